/* The real-reader plug-in for Windows (file system-readers.dll): every fingerprint unit of the
 * Windows Biometric Framework is one device of the plug-in, captured in the framework's raw mode.
 *
 * The framework: winbio.dll, loaded at run time from the system folder only
 * (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32; a winbio.dll beside the application, in the
 * current folder or on PATH is never loaded). No winbio.dll, the biometric service stopped, or
 * no unit: 0 devices; `quorlyn-cap doctor` says which (WBP_DIAGNOSTICS_EXPORT).
 *
 * Devices: the units WinBioEnumBiometricUnits gives for fingerprints, in its order, enumerated
 * anew at each sensorGetCount, sensorGetDevList and sensorGetDevInfo (before sensorInit too).
 * List entries: text "<description>: <manufacturer> <model> (<W>x<H>)" in UTF-8, cut to fit at a
 * character boundary, driverValue1 = W, driverValue2 = H.
 *
 * The frame: every device declares one frame, 640 x 480 unless the environment variable
 * QUORLYNCAP_WINBIO_FRAME holds "WxH" (1 to 5000 each, W x H at most 307200), read at each open;
 * an unusable value makes the open fail. Each image is centred in the frame: a larger one is
 * cropped, a smaller one padded with WBP_BACKGROUND; every byte of the frame is written.
 *
 * Capture: while any device is open the plug-in holds one raw session of the system pool
 * (WinBioOpenSession with WINBIO_FLAG_RAW, no unit array), and a thread of its own waits in
 * WinBioCaptureSample, which returns the sample of whichever unit is touched. The sample goes to
 * the device of that unit (a sample of a unit whose device is not open is dropped and counted in
 * WBP_PARAM_FOREIGN), into a queue of WBP_QUEUE_SIZE (when it is full the oldest is dropped and
 * counted); sensorCapture returns at once with the oldest waiting image (W x H) or 0. A library
 * that attaches (sensorSetNotify) is notified as each image enters the queue. A bad capture
 * (WINBIO_E_BAD_CAPTURE: too high, too fast, poor quality...) and a sample without a readable
 * 8-bit image give no image and a log line; capture goes on, also after a second's pause when the
 * unit was busy for a moment (WINBIO_E_DEVICE_BUSY, _ENROLLMENT_IN_PROGRESS,
 * _DATA_COLLECTION_IN_PROGRESS) or its capture was ended by someone else (WINBIO_E_CANCELED,
 * _CAPTURE_ABORTED). An answer without an image that comes at once (within 100 ms of the call:
 * the framework did not wait for a finger) is followed by the same second's pause, so that a
 * framework that answers so again and again does not keep a processor busy. A unit that fails
 * otherwise or is unplugged stops for good: sensorCapture
 * then returns SENSOR_ERR_FAILED once its queue is empty. The
 * framework completes a capture only while the application has the window focus (a console
 * program: its console window in front); the plug-in never takes the focus itself.
 *
 * Open: needs sensorInit. The session's open fails for a process that is not elevated (raw
 * capture is for Administrators), for a unit that is busy or gone: the open returns null, and
 * the debug log and `quorlyn-cap doctor` say why. Close: the capture is cancelled (again until the
 * thread has left it) and the session closed with the last device, within 1.5 s even while a
 * capture waits for a finger.
 *
 * Messages: the plug-in's lines go to stderr when QUORLYNCAP_DEBUG is 3 or more (as sensorDebugLevel
 * reads it). The capture thread writes a line for each change of what the framework answers, not
 * for each capture; a run of the same answer ends with "(the answer before came N more times)".
 *
 * Parameters: codes 1 and 2 (the frame) and the read-only counters below, through
 * sensorGetParameter (the value) and sensorGetParameterEx (a 32-bit integer, *length 4). Nothing
 * is settable: the set calls return SENSOR_ERR_INVALID_PARAM. Other results:
 * SENSOR_ERR_INVALID_PARAM for an unknown code or device or a null pointer,
 * SENSOR_ERR_BUFFER_TOO_SMALL when *length is below 4 (*length is then set to 4). */
#ifndef QUORLYN_WINBIO_SENSOR_H
#define QUORLYN_WINBIO_SENSOR_H

#include <stdint.h>

#define WBP_DEFAULT_FRAME_WIDTH 640
#define WBP_DEFAULT_FRAME_HEIGHT 480
#define WBP_BACKGROUND 255 /* the grey around an image smaller than the frame */
#define WBP_QUEUE_SIZE 4   /* images kept until sensorCapture takes them */

#define WBP_PARAM_IMAGE_WIDTH 1    /* read only: the frame's width */
#define WBP_PARAM_IMAGE_HEIGHT 2   /* read only: the frame's height */
#define WBP_PARAM_IMAGES 0x300     /* read only: images of this unit since the open */
#define WBP_PARAM_DROPPED 0x301    /* read only: of them, dropped because the queue was full */
#define WBP_PARAM_REJECTS 0x302    /* read only: bad captures of this unit (no image) */
#define WBP_PARAM_FAILED 0x303     /* read only: 1 once the unit failed or went away, else 0 */
#define WBP_PARAM_UNREADABLE 0x304 /* read only: samples of this unit without a readable image */
#define WBP_PARAM_FOREIGN 0x305    /* read only: samples of units not open, dropped (all devices) */
/* And the common resolution codes (QuorlynCapTypes.h), read only: the image resolution of the
 * latest sample's ANSI 381 header in pixels per inch (SENSOR_RESOLUTION_OWN), or 500 assumed
 * before the first sample and for a header without it (SENSOR_RESOLUTION_ASSUMED). */

#define WBP_INFO_MAGIC 0x50425751u /* "QWBP" in memory order on little-endian machines */

/* The record sensorGetDevInfo writes: 320 bytes, no padding. */
typedef struct WinbioSensorInfo {
    uint32_t magic; /* WBP_INFO_MAGIC */
    int32_t size;   /* sizeof(WinbioSensorInfo) */
    int32_t width;  /* the frame, as the current QUORLYNCAP_WINBIO_FRAME gives it; 0 if unusable */
    int32_t height;
    uint32_t unitId;        /* the framework's unit id */
    uint32_t sensorSubType; /* WINBIO_FP_SENSOR_SUBTYPE_SWIPE 1, _TOUCH 2, unknown 0 */
    uint32_t capabilities;  /* WINBIO_CAPABILITY_* bits */
    uint32_t poolType;      /* WINBIO_POOL_SYSTEM 1 ... */
    char description[96];   /* the unit's texts in UTF-8, zero-terminated, cut to fit */
    char manufacturer[64];
    char model[64];
    char serialNumber[64];
} WinbioSensorInfo;

/* Tool-only, optional: `quorlyn-cap doctor` calls this export when a plug-in has it; the library
 * never does. It writes why there are as many devices as there are (no winbio.dll, the service
 * stopped, no unit, the last open refused) and, when there are units, whether this process may
 * capture: it opens a raw session and closes it again at once (none while a device holds one),
 * and says why the framework refused it ("a raw session is refused: raw capture needs an
 * elevated process: run as administrator"). The lines go as zero-terminated text into buffer
 * (at most size bytes, cut short if need be); the result is the length of the whole text without
 * its terminator. Callable before sensorInit. */
#define WBP_DIAGNOSTICS_EXPORT "qcapPluginDiagnostics"
typedef int32_t (*WinbioDiagnosticsFn)(char* buffer, int32_t size);

#endif
