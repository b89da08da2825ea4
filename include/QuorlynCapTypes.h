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

/* Result codes. Values of 0 and above are success results (counts, byte counts, plug-in results). */
#define SENSOR_OK                     0
#define SENSOR_ERR_FAILED            (-1)    /* no plug-in initialised or serving the index; a wait ended by a stop */
#define SENSOR_ERR_INVALID_PARAM     (-2)    /* a required pointer or handle is null, or a value is out of range */
#define SENSOR_ERR_BUFFER_TOO_SMALL  (-3)    /* the caller's buffer is too short */
#define SENSOR_ERR_INVALID_HANDLE    (-110)  /* not a handle that the library handed out and has not closed */
#define SENSOR_ERR_NO_IMAGE          (-111)  /* no new image since the last one was taken or discarded */
#define SENSOR_ERR_DEVICE_GONE       (-112)  /* the device's reader was unplugged: no more images come */
#define SENSOR_ERR_ALREADY_INIT      (-1001) /* sensorInit on an initialised library */

#define SENSOR_MAX_DEVICES        16       /* devices over all plug-ins, numbered 0 to 15 */
#define SENSOR_IMAGE_BUFFER_SIZE  307200   /* bytes of the largest image: width x height, 8 bits a pixel */
#define SENSOR_DEVICE_KEY_SIZE    256      /* bytes of a device key, terminator included */

/* Parameter codes the library itself reads at open, each a 32-bit integer at the buffer's start. */
#define SENSOR_PARAM_IMAGE_WIDTH   1
#define SENSOR_PARAM_IMAGE_HEIGHT  2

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

/* The capture callback: called on the device's capture thread with the device's lock held, in the
 * platform's default calling convention. context is the value given to sensorCallbackLink. */
typedef void (*CaptureEventFn)(const CaptureEvent* event, uintptr_t context);

/* The record given to sensorCallbackLink. The library copies it whole and reads only onEvent;
 * a null onEvent stops the calls. 36 bytes on 32-bit Windows. */
typedef struct CaptureCallback {
    CaptureEventFn onEvent;
    uint32_t reserved[8];
} CaptureCallback;

/* The device-list callback (sensorLinkDeviceListCallback): called on a thread of the library's
 * own, with no lock of the library held, after the plug-ins reported that their devices changed;
 * in the platform's default calling convention. context is the value given at the link. */
typedef void (*DeviceListChangedFn)(uintptr_t context);

/* ---- Parameter descriptions (sensorGetParameterInfo) ------------------------------------ */

#define SENSOR_PARAM_INFO_VERSION  1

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
#endif

#endif
