/* QuorlynCap: records, result codes and conventions shared by applications and plug-ins. */
#ifndef QUORLYNCAP_TYPES_H
#define QUORLYNCAP_TYPES_H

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
#define SENSOR_ERR_ALREADY_INIT      (-1001) /* sensorInit on an initialised library */

#define SENSOR_MAX_DEVICES        16       /* devices over all plug-ins, numbered 0 to 15 */
#define SENSOR_IMAGE_BUFFER_SIZE  307200   /* bytes of the largest image: width x height, 8 bits a pixel */

/* Parameter codes the library itself reads at open, each a 32-bit integer at the buffer's start. */
#define SENSOR_PARAM_IMAGE_WIDTH   1
#define SENSOR_PARAM_IMAGE_HEIGHT  2

/* Capture event types, sent in the order BEGIN, IMAGE, END for every delivered image. */
#define CAPTURE_EVENT_IMAGE  1   /* the new image is at data, length bytes; it is ready for sensorCapture */
#define CAPTURE_EVENT_BEGIN  2   /* the plug-in delivered an image; the buffer still holds the previous one */
#define CAPTURE_EVENT_END    3   /* the last event of this image */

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

#ifdef __cplusplus
}
#endif

#endif
