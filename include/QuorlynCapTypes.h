/* QuorlynCap: records, result codes and conventions shared by applications and plug-ins. */
#ifndef QUORLYNCAP_TYPES_H
#define QUORLYNCAP_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of every exported function and every plug-in entry point: the one of the
 * platform's system interfaces (stdcall on 32-bit Windows, the default elsewhere). */
#if defined(_WIN32) && !defined(_WIN64)
#define QCAP_CALL __stdcall
#else
#define QCAP_CALL
#endif

/* Targets: 32-bit Windows (x86), 64-bit Windows (x86-64) and Linux (x86-64), with the same
 * function names everywhere (undecorated in both DLLs). Every integer keeps its width on all three.
 * What is pointer-sized differs: a device handle, CaptureEvent.data, CaptureCallback.onEvent and
 * the uintptr_t context are 4 bytes on 32-bit Windows and 8 on the others, so CaptureEvent is 12
 * or 16 bytes and CaptureCallback 36 or 40. DeviceListEntry (76 bytes) and SensorParameterInfo
 * (320 bytes) are the same on every target. A 64-bit process loads the 64-bit DLL only, and each
 * DLL loads plug-ins of its own architecture from its own QuorlynSensors folder. */

/* Result codes. Values of 0 and above are success results (counts, byte counts, plug-in results). */
#define SENSOR_OK                     0
#define SENSOR_ERR_FAILED            (-1)    /* no plug-in initialised or serving the index; a wait ended by a stop */
#define SENSOR_ERR_INVALID_PARAM     (-2)    /* a required pointer or handle is null, or a value is out of range */
#define SENSOR_ERR_BUFFER_TOO_SMALL  (-3)    /* the caller's buffer is too short */
#define SENSOR_ERR_INVALID_HANDLE    (-110)  /* not a handle that the library handed out and has not closed */
#define SENSOR_ERR_NO_IMAGE          (-111)  /* no new image since the last one was taken or discarded */
#define SENSOR_ERR_DEVICE_GONE       (-112)  /* the device's reader was unplugged: no more images come */
#define SENSOR_ERR_BAD_RECORD        (-113)  /* not a finger image record that sensorDecodeRecord reads */
#define SENSOR_ERR_ALREADY_INIT      (-1001) /* sensorInit on an initialised library */

#define SENSOR_MAX_DEVICES        16       /* devices over all plug-ins, numbered 0 to 15 */
#define SENSOR_IMAGE_BUFFER_SIZE  307200   /* bytes of the largest image: width x height, 8 bits a pixel */
#define SENSOR_DEVICE_KEY_SIZE    256      /* bytes of a device key, terminator included */

/* Parameter codes the library itself reads at open, each a 32-bit integer at the buffer's start. */
#define SENSOR_PARAM_IMAGE_WIDTH   1
#define SENSOR_PARAM_IMAGE_HEIGHT  2

/* Codes 3 to 0xFF mean the same on every device; a plug-in's own codes lie outside them (the
 * bundled ones use 0x100 and up). Each of the following is optional: a plug-in that does not
 * answer one returns its error for an unknown code, and callers then take the resolution as
 * unknown. Each is a read-only 32-bit integer, described by sensorGetParameterInfo where the
 * plug-in describes its parameters. */
#define SENSOR_PARAM_RESOLUTION_X       0x10   /* pixels per inch across the image; 0: unknown */
#define SENSOR_PARAM_RESOLUTION_Y       0x11   /* pixels per inch down the image; 0: unknown */
#define SENSOR_PARAM_RESOLUTION_SOURCE  0x12   /* where the two figures come from: SENSOR_RESOLUTION_* */

#define SENSOR_RESOLUTION_UNKNOWN  0   /* no figure (both are 0) */
#define SENSOR_RESOLUTION_OWN      1   /* the reader's (or the image file's) own figure */
#define SENSOR_RESOLUTION_ASSUMED  2   /* the reader gives none: 500 pixels per inch, the field's usual figure, is assumed */

/* Capture event types, sent in the order BEGIN, IMAGE, END for every delivered image. */
#define CAPTURE_EVENT_IMAGE  1   /* the new image is at data, length bytes; it is ready for sensorCapture */
#define CAPTURE_EVENT_BEGIN  2   /* the plug-in delivered an image; the buffer still holds the previous one */
#define CAPTURE_EVENT_END    3   /* the last event of this image */
#define CAPTURE_EVENT_DEVICE_GONE 4   /* the reader was unplugged: sent once, no image follows */

#ifdef __cplusplus
extern "C" {
#endif

/* One device of a device list: 76 bytes, no padding. In a plug-in's list, index is the plug-in's
 * own device number; in the library's list, the global index (also a descriptor for sensorOpenExt). */
typedef struct DeviceListEntry {
    int32_t index;
    int32_t driverValue1;   /* the plug-in's own value, copied unchanged */
    int32_t driverValue2;   /* the plug-in's own value, copied unchanged */
    char text[64];          /* zero-terminated, at most 63 characters */
} DeviceListEntry;

/* An event as the capture callback receives it; valid only during the call. */
typedef struct CaptureEvent {
    int32_t type;     /* CAPTURE_EVENT_* */
    int32_t length;   /* CAPTURE_EVENT_IMAGE: width x height bytes at data; otherwise 0 */
    void* data;       /* CAPTURE_EVENT_IMAGE: the library's image buffer; otherwise null */
} CaptureEvent;

/* The capture callback: told of each capture event of its device, in the platform's default
 * calling convention. event: valid during the call only; context: the value given to
 * sensorCallbackLink. Threads: the device's capture thread, with the device's lock held. */
typedef void (*CaptureEventFn)(const CaptureEvent* event, uintptr_t context);

/* The record given to sensorCallbackLink. The library copies it whole and reads only onEvent;
 * a null onEvent stops the calls. 36 bytes on 32-bit Windows, 40 on the 64-bit targets. */
typedef struct CaptureCallback {
    CaptureEventFn onEvent;
    uint32_t reserved[8];
} CaptureCallback;

/* The device-list callback (sensorLinkDeviceListCallback): told that the plug-ins reported a
 * change of their devices, in the platform's default calling convention. context: the value
 * given at the link. Threads: a thread of the library's own, with no lock of the library held. */
typedef void (*DeviceListChangedFn)(uintptr_t context);

/* ---- Parameter descriptions (sensorGetParameterInfo) ------------------------------------ */

#define SENSOR_PARAM_INFO_VERSION  1
/* The most parameters the library passes on from one device's description (a larger count is cut). */
#define SENSOR_MAX_PARAMETER_INFOS 256

/* Types of a parameter's value. */
#define SENSOR_PARAM_TYPE_INTEGER  1   /* a 32-bit integer: sensorGetParameter / sensorSetParameter */
#define SENSOR_PARAM_TYPE_TEXT     2   /* bytes of text: sensorGetParameterEx writes it with its terminator */
#define SENSOR_PARAM_TYPE_BYTES    3   /* bytes of the plug-in's own layout, through the Ex calls */

/* Bits of flags. */
#define SENSOR_PARAM_FLAG_READ_ONLY  1   /* the set calls refuse it */

/* One parameter of a device, as its plug-in describes it: 320 bytes, no padding, the same on
 * every target. Fixed in size: later versions put new fields into reserved (zero until then)
 * and raise version; a reader takes the fields of the versions it knows.
 *   offset   0  version       SENSOR_PARAM_INFO_VERSION of the fields filled
 *   offset   4  code          the parameter's code
 *   offset   8  type          SENSOR_PARAM_TYPE_*
 *   offset  12  flags         SENSOR_PARAM_FLAG_*
 *   offset  16  minimum       integer: the least value accepted; text, bytes: 0
 *   offset  20  maximum       integer: the greatest value; text, bytes: the most bytes accepted
 *                             (a text's terminator not counted)
 *   offset  24  defaultValue  integer: the value after an open; text, bytes: 0
 *   offset  28  name[32]      short name: lower-case letters, digits and '-', e.g. "touch-frames"
 *   offset  60  unit[16]      e.g. "pixels", "captures"; "" for none
 *   offset  76  defaultText[64]  text: the default value (or what it stands for); else ""
 *   offset 140  description[160] one line, no final stop
 *   offset 300  reserved[5]   zero
 * Every text is zero-terminated within its field. */
typedef struct SensorParameterInfo {
    int32_t version;
    int32_t code;
    int32_t type;
    int32_t flags;
    int32_t minimum;
    int32_t maximum;
    int32_t defaultValue;
    char name[32];
    char unit[16];
    char defaultText[64];
    char description[160];
    int32_t reserved[5];
} SensorParameterInfo;

/* ---- Finger image records (sensorEncodeRecord, sensorDecodeRecord) ------------------------ */

#define SENSOR_RECORD_ISO_19794_4  1   /* ISO/IEC 19794-4:2005 finger image record (file suffix .fir) */
#define SENSOR_RECORD_ANSI_381     2   /* ANSI/INCITS 381-2004 finger image record (file suffix .ansi) */

#define SENSOR_RECORD_INFO_VERSION  1

/* What a record holds besides its pixels: 224 bytes, no padding, the same on every target. The
 * caller zeroes it and sets version to SENSOR_RECORD_INFO_VERSION. Both records are uncompressed
 * 8-bit grey with resolutions in pixels per inch, one finger image header per image.
 *   offset   0  version           SENSOR_RECORD_INFO_VERSION
 *   offset   4  format            SENSOR_RECORD_*; decoding: 0 reads either and says which
 *   offset   8  width, height     pixels of each image (horizontal and vertical line length), 1 to 65535
 *   offset  16  resolutionX, Y    pixels per inch, 1 to 65535 (written as scan and image resolution)
 *   offset  24  images            encoding: images at pixels, views 1 to N of one finger, 1 to 255;
 *                                 decoding: finger image headers in the record
 *   offset  28  finger            finger position: 0 unknown, 1 right thumb ... 5 right little,
 *                                 6 left thumb ... 10 left little
 *   offset  32  viewNumber        decoding: the image's view number (encoding numbers them 1 to N)
 *   offset  36  viewCount         decoding: its count of views (encoding writes images)
 *   offset  40  quality           decoding: as recorded; encoding always writes 254, "not computed"
 *   offset  44  impression        impression type: 0 live-scan plain
 *   offset  48  acquisitionLevel  image acquisition setting level; encoding: 0 takes it from the
 *                                 lower resolution (40 from 1000 ppi, 30 from 500, 20 from 250, else 10)
 *   offset  52  captureDeviceId   0: not reported
 *   offset  56  productOwner, productType  the CBEFF product identifier (ANSI 381 only); 0: not reported
 *   offset  64  reserved[8]       zero
 *   offset  96  reason[128]       decoding: why the record was refused, zero-terminated; else "" */
typedef struct SensorRecordInfo {
    int32_t version;
    int32_t format;
    int32_t width;
    int32_t height;
    int32_t resolutionX;
    int32_t resolutionY;
    int32_t images;
    int32_t finger;
    int32_t viewNumber;
    int32_t viewCount;
    int32_t quality;
    int32_t impression;
    int32_t acquisitionLevel;
    int32_t captureDeviceId;
    int32_t productOwner;
    int32_t productType;
    int32_t reserved[8];
    char reason[128];
} SensorRecordInfo;

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
#define QCAP_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QCAP_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
#ifdef QCAP_STATIC_ASSERT
QCAP_STATIC_ASSERT(sizeof(SensorParameterInfo) == 320, "SensorParameterInfo is 320 bytes");
QCAP_STATIC_ASSERT(offsetof(SensorParameterInfo, name) == 28 && offsetof(SensorParameterInfo, unit) == 60 &&
                       offsetof(SensorParameterInfo, defaultText) == 76 &&
                       offsetof(SensorParameterInfo, description) == 140 &&
                       offsetof(SensorParameterInfo, reserved) == 300,
                   "SensorParameterInfo's documented offsets");
QCAP_STATIC_ASSERT(sizeof(SensorRecordInfo) == 224 && offsetof(SensorRecordInfo, images) == 24 &&
                       offsetof(SensorRecordInfo, productOwner) == 56 && offsetof(SensorRecordInfo, reserved) == 64 &&
                       offsetof(SensorRecordInfo, reason) == 96,
                   "SensorRecordInfo's documented layout");
#endif

#endif
