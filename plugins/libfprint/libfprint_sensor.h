/* The real-reader plug-in for Linux (file system-readers.so): every libfprint device that can
 * capture images is one device of the plug-in.
 *
 * Devices: those libfprint finds and that have its capture feature, in libfprint's order; a
 * device that only matches prints on its own chip gives no image and is not offered (see
 * LFP_DIAGNOSTICS_EXPORT). Enumeration works before sensorInit too. List entries: text
 * "<driver>: <device name> (<W>x<H>)", cut to fit, driverValue1 = W, driverValue2 = H.
 *
 * The frame: the library fixes an image's size at the open, libfprint reports a size per image
 * (swipe sensors vary). Every device therefore declares one frame, 640 x 480 unless the
 * environment variable QUORLYNCAP_LIBFPRINT_FRAME holds "WxH" (1 to 5000 each, W x H at most
 * 307200), read at each open; an unusable value makes the open fail. Each image is placed in
 * the frame centred: a larger one is cropped, a smaller one padded with LFP_BACKGROUND; every
 * byte of the frame is written for every image.
 *
 * Capture: from the open to the close the plug-in keeps libfprint waiting for a finger on a
 * thread of its own. Images it delivers wait in a queue of LFP_QUEUE_SIZE (when it is full the
 * oldest is dropped and counted); sensorCapture returns at once with the oldest waiting image
 * (W x H) or 0. A library that attaches to the device (sensorSetNotify) is notified as each image
 * enters the queue, so that its capture thread takes it at once. A scan libfprint rejects (no
 * minutiae, too short) starts the next one at once; another error, after a second; a removed
 * reader stops for good and sensorCapture then returns SENSOR_ERR_FAILED once its queue is empty.
 *
 * GLib: the plug-in's thread runs a main context of its own, made its thread-default, from
 * sensorInit (and for an enumeration before it) until sensorFree and the last close; every
 * libfprint call is made on that thread and completes there. GLib's global default context is
 * taken only while libfprint makes its one probe for readers (at sensorInit, or an enumeration
 * with nothing open), because libfprint waits for that probe on the default context; then it is
 * given back. So a host that starts its own GLib main loop after sensorInit (as GTK applications
 * do) keeps its default context and its sources run on its own thread. A host whose loop already
 * runs (owns the default context) at that probe makes sensorInit fail with SENSOR_ERR_FAILED at
 * once, the count is 0, and the diagnostics say why: call sensorInit before starting the loop.
 *
 * Images and memory: only the part of an image that the frame shows is kept in the queue, so
 * a reader's image of any size (a 5000 x 5000 one, say) costs one frame while it waits. Queued
 * images are zeroed when they are taken, dropped, or left at the close.
 *
 * Messages: libfprint's log and the plug-in's own lines go to a handler of the plug-in's, silent
 * unless QUORLYNCAP_DEBUG is 3 or more (as sensorDebugLevel reads it); then they are written to stderr.
 *
 * Resolution: the common codes SENSOR_PARAM_RESOLUTION_X, _Y and _SOURCE (QuorlynCapTypes.h) give
 * the latest image's figure, libfprint's pixels per millimetre in pixels per inch, or 500 assumed
 * before the first image and for a driver that gives none.
 *
 * Parameters: codes 1 and 2 (the frame), the resolution, and the read-only counters below, through
 * sensorGetParameter (the value) and sensorGetParameterEx (a 32-bit integer, *length 4). There
 * is nothing to set: the set calls return SENSOR_ERR_INVALID_PARAM. Other results:
 * SENSOR_ERR_INVALID_PARAM for an unknown code or device or a null pointer,
 * SENSOR_ERR_BUFFER_TOO_SMALL when *length is below 4 (*length is then set to 4). */
#ifndef QUORLYN_LIBFPRINT_SENSOR_H
#define QUORLYN_LIBFPRINT_SENSOR_H

#include <stdint.h>

#define LFP_DEFAULT_FRAME_WIDTH 640
#define LFP_DEFAULT_FRAME_HEIGHT 480
#define LFP_BACKGROUND 255 /* the grey around an image smaller than the frame */
#define LFP_QUEUE_SIZE 4   /* images kept until sensorCapture takes them */

#define LFP_PARAM_IMAGE_WIDTH 1  /* read only: the frame's width */
#define LFP_PARAM_IMAGE_HEIGHT 2 /* read only: the frame's height */
#define LFP_PARAM_IMAGES 0x300   /* read only: images libfprint delivered since the open */
#define LFP_PARAM_DROPPED 0x301  /* read only: of them, dropped because the queue was full */
#define LFP_PARAM_RETRIES 0x302  /* read only: scans libfprint rejected (no image) */
#define LFP_PARAM_REMOVED 0x303  /* read only: 1 once the reader was removed, else 0 */

#define LFP_INFO_MAGIC 0x5046514Cu /* "LQFP" in memory order on little-endian machines */

/* The record sensorGetDevInfo writes: 152 bytes, no padding. */
typedef struct LibfprintSensorInfo {
    uint32_t magic; /* LFP_INFO_MAGIC */
    int32_t size;   /* sizeof(LibfprintSensorInfo) */
    int32_t width;  /* the frame, as the current QUORLYNCAP_LIBFPRINT_FRAME gives it; 0 if unusable */
    int32_t height;
    int32_t scanType;  /* libfprint's FpScanType: 0 swipe, 1 press */
    uint32_t features; /* libfprint's FpDeviceFeature bits (1: capture) */
    char driver[32];   /* libfprint's driver id, e.g. "uru4000", zero-terminated */
    char name[96];     /* libfprint's device name, zero-terminated, cut to fit */
} LibfprintSensorInfo;

/* Tool-only, optional: `quorlyn-cap doctor` calls this export when a plug-in has it; the library
 * never does. It writes what the plug-in found and why it serves or skips each reader as
 * zero-terminated text lines into buffer (at most size bytes, cut short if need be), and returns
 * the length of the whole text without its terminator. Callable before sensorInit. */
#define LFP_DIAGNOSTICS_EXPORT "qcapPluginDiagnostics"
typedef int32_t (*LibfprintDiagnosticsFn)(char* buffer, int32_t size);

#endif
