/* The stored-images plug-in (file stored-images.so / stored-images.dll): one device that serves the
 * images of a folder as if a finger touched a sensor.
 *
 * Device 0 always exists. It serves the folder "replay" inside the plug-in folder (the one the
 * plug-in file is in, "QuorlynSensors/replay/" beside the library) until STORED_IMAGES_PARAM_FOLDER
 * points it elsewhere; the setting holds for the plug-in's life in the process, also across a
 * close and a new open. The files named *.png, *.pgm, *.fir or *.ansi (any case) are served in
 * byte-wise name order, one image per touch, from the first again after the last; each image of
 * a finger image record file (.fir: ISO/IEC 19794-4:2005, .ansi: ANSI/INCITS 381-2004; either
 * suffix reads either) is one touch, in the record's order. Each touch lasts
 * STORED_IMAGES_PARAM_TOUCH_FRAMES captures (each delivers the touch's image), then
 * STORED_IMAGES_PARAM_PAUSE_FRAMES captures return 0. With a library that attaches to the device
 * (sensorSetNotify), the plug-in notifies it when the next image is due: 100 ms (half the
 * library's poll period) after the last capture of a pause, at once after the folder is set, and
 * never while it has no image to serve. The order of the images stays that of a polled device.
 *
 * PGM files are binary ("P5") with 8-bit or 16-bit (big-endian) samples, scaled so that the
 * file's maximum value is 255; PNG files are read as grey. A file that ends before its last
 * sample is broken and is treated as unreadable. Records are read by the library's record
 * reader (src/records/finger_record.h): one whose lengths do not add up, that is compressed, of
 * a depth other than 8 bits or larger than 64 MiB is unreadable, and QUORLYNCAP_DEBUG=3 names
 * the reason.
 *
 * Resolution: the common codes SENSOR_PARAM_RESOLUTION_X, _Y and _SOURCE (QuorlynCapTypes.h)
 * give the first readable image's at the open, as the size: a record's image resolution or a
 * PNG's pHYs chunk (SENSOR_RESOLUTION_OWN); PGM files and PNG files without pHYs give 500
 * assumed (SENSOR_RESOLUTION_ASSUMED). Images of another resolution are served all the same.
 *
 * The device's width and height (codes 1 and 2) are those of the first readable image when the
 * device is opened, 0 x 0 when there is none. An image that cannot be read, or whose size differs
 * (also after pointing an open device at a new folder; open the device again to take the new
 * folder's size) or exceeds 307200 pixels, is skipped and counted, never served. The file
 * name is the plug-in file's name because the library numbers devices in the order of the
 * plug-in files' names: this one comes after the simulated sensor.
 *
 * The device's key (sensorGetDeviceKey) is the folder's path as the last sensorGetCount found it.
 *
 * Parameters: integer codes as for the simulated sensor (sensorGetParameter returns the value;
 * sensorGetParameterEx writes a 32-bit integer and sets *length to 4; sensorSetParameter and a
 * 4-byte sensorSetParameterEx set it). Results: SENSOR_ERR_INVALID_PARAM for an unknown code, a
 * value out of range, a null pointer or a wrong length; SENSOR_ERR_BUFFER_TOO_SMALL when *length
 * is too small (*length is then set to what is needed). */
#ifndef QUORLYN_STORED_IMAGES_SENSOR_H
#define QUORLYN_STORED_IMAGES_SENSOR_H

#include <stdint.h>

#define STORED_IMAGES_PARAM_IMAGE_WIDTH 1  /* read only */
#define STORED_IMAGES_PARAM_IMAGE_HEIGHT 2 /* read only */
/* The folder's path, bytes without or with a terminator, at most 259 bytes; 0 bytes restore the
 * default folder. sensorSetParameterEx re-points the device and reads the folder afresh;
 * sensorGetParameterEx writes the path and its terminator. */
#define STORED_IMAGES_PARAM_FOLDER 0x200
#define STORED_IMAGES_PARAM_SKIPPED 0x201      /* read only: images skipped since the folder was read */
#define STORED_IMAGES_PARAM_FILES 0x202        /* read only: *.png, *.pgm, *.fir and *.ansi files in the folder */
#define STORED_IMAGES_PARAM_TOUCH_FRAMES 0x203 /* captures an image stays, 1 to 1000; default 2 */
#define STORED_IMAGES_PARAM_PAUSE_FRAMES 0x204 /* captures between images, 0 to 1000; default 3 */

#define STORED_IMAGES_INFO_MAGIC 0x4C505251u /* "QRPL" in memory order on little-endian machines */

/* The record sensorGetDevInfo writes: 280 bytes, no padding. */
typedef struct StoredImagesSensorInfo {
    uint32_t magic; /* STORED_IMAGES_INFO_MAGIC */
    int32_t size;   /* sizeof(StoredImagesSensorInfo) */
    int32_t width;  /* of the first readable image; 0 when there is none */
    int32_t height;
    int32_t files;    /* *.png, *.pgm, *.fir and *.ansi files in the folder */
    char folder[260]; /* zero-terminated path */
} StoredImagesSensorInfo;

#endif
