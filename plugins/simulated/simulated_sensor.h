/* The simulated sensor plug-in: its synthetic devices, their information record and parameters.
 *
 * Devices (local index, image width x height, 500 dpi, 8 bits a pixel, key):
 *   0  "Simulated sensor 256x360"   driverValue1 = 256, driverValue2 = 360   key "sim-256x360"
 *   1  "Simulated sensor 640x480"   driverValue1 = 640, driverValue2 = 480   key "sim-640x480"
 *
 * Plugging in and out, for tests: with the environment variable QUORLYNCAP_SIMULATED set (when the
 * plug-in first counts) to a file's path, the devices are that file's lines instead, one line a
 * device, "WIDTHxHEIGHT KEY", e.g. "256x360 sim-a": an image size of at most 307,200 pixels and a
 * key without spaces of at most 255 bytes; blank lines and lines starting with '#' are passed
 * over, and so are lines of another form and a key listed before. At most 16 devices; a missing
 * file lists none. The plug-in reads the file again at every sensorGetCount and sensorOpen and,
 * while the library listens for changes (sensorSetListNotify), every 50 ms, so within 200 ms of a
 * change; it then tells the library that its list changed. A device whose line went is gone: an
 * open device's captures return SENSOR_ERR_DEVICE_GONE (it is notified at once when attached),
 * and an index that the last count listed for it opens nothing. Its line coming back (or a line
 * of the same key with another size) is a new device; the gone one stays gone. The text is
 * "Simulated sensor WIDTHxHEIGHT", the values the size, and the devices are seeded 1, 2, ... in
 * the order of the count they were opened from.
 *
 * Each device shows one synthetic finger, made from its seed, in a touch cycle: the finger is
 * placed for SIM_PARAM_TOUCH_FRAMES captures (each returns width x height and delivers the image
 * of this touch) and then lifted for SIM_PARAM_PAUSE_FRAMES captures (each returns 0). Every
 * touch shows the same finger with a new small shift, rotation, pressure and noise, all derived
 * from the seed and the touch number, so a run is reproducible. The first capture after an open
 * or a change of seed begins a touch.
 *
 * With a library that attaches to the device (sensorSetNotify), the plug-in notifies it as a
 * touch begins: the finger of each touch after the first lands 100 ms (half the library's poll
 * period) after the last capture of the pause before it, and at once after a change of seed. The
 * capture it brings begins the touch, so images and their order stay those of a polled device.
 *
 * Parameters (sensorGetParameter returns the value; sensorGetParameterEx writes it as a 32-bit
 * integer at the buffer's start and sets *length to 4; sensorSetParameter and
 * sensorSetParameterEx with a 4-byte buffer set it). Results: 0 or the value on success;
 * SENSOR_ERR_INVALID_PARAM for an unknown code, a value out of range, a null pointer or a wrong
 * length; SENSOR_ERR_BUFFER_TOO_SMALL when *length is below 4 (*length is then set to 4). */
#ifndef QUORLYN_SIMULATED_SENSOR_H
#define QUORLYN_SIMULATED_SENSOR_H

#include <stdint.h>

#define SIM_PARAM_IMAGE_WIDTH 1      /* read only: image width in pixels */
#define SIM_PARAM_IMAGE_HEIGHT 2     /* read only: image height in pixels */
#define SIM_PARAM_FINGER_SEED 0x100  /* 0 to 2147483647; default 1 (device 0), 2 (device 1) */
#define SIM_PARAM_TOUCH_FRAMES 0x101 /* captures a finger stays placed, 1 to 1000; default 3 */
#define SIM_PARAM_PAUSE_FRAMES 0x102 /* captures between touches, 0 to 1000; default 4 */
#define SIM_PARAM_TOUCH_COUNT 0x103  /* read only: touches begun since the open */
/* And the common resolution codes (QuorlynCapTypes.h), read only: SENSOR_PARAM_RESOLUTION_X and
 * _Y 500, SENSOR_PARAM_RESOLUTION_SOURCE SENSOR_RESOLUTION_OWN. */

#define SIM_INFO_MAGIC 0x4D495351u /* "QSIM" in memory order on little-endian machines */

/* The record sensorGetDevInfo writes: 64 bytes, no padding. The caller's buffer must hold it. */
typedef struct SimulatedSensorInfo {
    uint32_t magic; /* SIM_INFO_MAGIC */
    int32_t size;   /* sizeof(SimulatedSensorInfo) */
    int32_t width;  /* pixels */
    int32_t height; /* pixels */
    int32_t dpi;    /* 500 */
    char model[44]; /* zero-terminated, e.g. "Simulated sensor 256x360" */
} SimulatedSensorInfo;

#endif
