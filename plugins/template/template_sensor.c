/* A skeleton QuorlynCap sensor plug-in: one device that delivers a test pattern.
 *
 * The library loads this file from its QuorlynSensors folder when a process loads the library,
 * calls sensorGetName once, and then everything else on the application's behalf. The contract,
 * entry point by entry point, is in QuorlynSensorPlugin.h; the comments here say what matters for
 * each. Replace the pattern with your sensor's own code and keep the rest of the shape.
 *
 * Threads: sensorInit, sensorFree, sensorGetCount, sensorOpen, sensorClose, sensorGetDevInfo and
 * sensorGetDevList come one at a time, under the library's global lock. sensorCapture (from the
 * device's capture thread, every 200 ms) and the parameter calls come under that device's own
 * lock: one at a time per device, but calls for different devices can overlap. With a single
 * device, as here, no lock of our own is needed; with several, guard what they share. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "QuorlynSensorPlugin.h"

/* The entry points' prototypes: a definition below that strays from the contract (another
 * calling convention, result or parameter) stops the build instead of crashing the library. */
SENSOR_PLUGIN_PROTOTYPES;

/* Our device: the image size, fixed here; a real device would ask its hardware at open. */
#define TEMPLATE_WIDTH 320
#define TEMPLATE_HEIGHT 240

/* A parameter of our own: the number of images delivered since the open (read-only). Codes 1 and
 * 2 (SENSOR_PARAM_IMAGE_WIDTH, SENSOR_PARAM_IMAGE_HEIGHT) are the library's. Document your codes
 * in a header of your own, for the applications that use them. */
#define TEMPLATE_PARAM_FRAMES 0x100
/* Another one, to show sensorSetParameter: the width of the pattern's stripes in pixels (1..64). */
#define TEMPLATE_PARAM_STRIPE 0x101

typedef struct TemplateDevice {
    int open;
    int32_t frames;
    int32_t stripe;
} TemplateDevice;

static int initialised;
static TemplateDevice device;

/* Every call that takes a device checks it is ours and open: the library passes back what
 * sensorOpen returned, but a plug-in that never trusts a pointer cannot be crashed by one. */
static TemplateDevice* ours(void* value) { return value == &device && device.open ? &device : NULL; }

/* Our own functions for our own work. On Linux the library exports the same names as we do; an
 * internal call of an entry point by name could end in the library instead (the build links with
 * -Bsymbolic-functions against that, but not calling them is the plainer rule). */
static void drawPattern(const TemplateDevice* d, uint8_t* image) {
    /* Diagonal stripes that move by two pixels with every image, in a dark frame. */
    for (int y = 0; y < TEMPLATE_HEIGHT; ++y)
        for (int x = 0; x < TEMPLATE_WIDTH; ++x) {
            const int edge = x < 4 || y < 4 || x >= TEMPLATE_WIDTH - 4 || y >= TEMPLATE_HEIGHT - 4;
            const int band = ((x + y + 2 * d->frames) / d->stripe) % 2;
            image[y * TEMPLATE_WIDTH + x] = (uint8_t)(edge ? 16 : band ? 224 : 48);
        }
}

static int32_t writeInt(int32_t value, uint8_t* buffer, int32_t* length) {
    if (!buffer || !length) return SENSOR_ERR_INVALID_PARAM;
    if (*length < 4) {
        *length = 4;
        return SENSOR_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, &value, 4);
    *length = 4;
    return SENSOR_OK;
}

/* ---- Called once, when the library loads this file ------------------------------------- */

/* Writes the plug-in's name (at most 127 characters) into the library's 128 zero bytes. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    strcpy(name, "Template sensor (test pattern)");
    return 0;
}

/* ---- Life: init and free come in pairs; free also after a failed init -------------------- */

/* 0: ready. Anything else: the library serves none of our devices, and asks again next time. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) {
    initialised = 1;
    return 0;
}

/* Releases what init made. The result is ignored. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) {
    initialised = 0;
    return 0;
}

/* Must exist; the library never calls it. Tools show it. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    static const char version[] = "1.0.0";
    if (!buffer) return SENSOR_ERR_INVALID_PARAM;
    if (size < (int32_t)sizeof version) return SENSOR_ERR_BUFFER_TOO_SMALL;
    memcpy(buffer, version, sizeof version);
    return 0;
}

/* ---- Which devices there are ------------------------------------------------------------- */

/* May be called at any time, also before init: the number of devices now, never below 0. Our
 * local indexes are 0 to count - 1; the library numbers them after the devices of the plug-ins
 * whose files sort before ours. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return 1; }

/* One entry per device, from the first: our local index, two values of our own (here width and
 * height) and a terminated text of at most 63 characters. Returns how many were filled. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    if (maxCount < 1 || !entries) return 0;
    entries[0].index = 0;
    entries[0].driverValue1 = TEMPLATE_WIDTH;
    entries[0].driverValue2 = TEMPLATE_HEIGHT;
    snprintf(entries[0].text, sizeof entries[0].text, "Template sensor %dx%d", TEMPLATE_WIDTH, TEMPLATE_HEIGHT);
    return 1;
}

/* Our own information record; its layout is ours, so a real plug-in documents it in its header.
 * The library passes the application's pointer and our result through unchanged. */
typedef struct TemplateSensorInfo {
    int32_t width;
    int32_t height;
} TemplateSensorInfo;

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info) {
    if (localIndex != 0 || !info) return SENSOR_ERR_INVALID_PARAM;
    TemplateSensorInfo record = {TEMPLATE_WIDTH, TEMPLATE_HEIGHT};
    memcpy(info, &record, sizeof record);
    return 0;
}

/* ---- Open and close -------------------------------------------------------------------------- */

/* A non-null pointer of our own for the device, or null. The library opens each device once
 * however often the application does, and asks at once for codes 1 and 2: width x height must
 * not exceed 307,200 bytes (SENSOR_IMAGE_BUFFER_SIZE), or the library closes the device again. */
QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    if (!initialised || localIndex != 0 || device.open) return NULL;
    device.open = 1;
    device.frames = 0;
    device.stripe = 12;
    return &device;
}

/* Once per open, after the device's capture thread has stopped. Release everything: the device
 * must open again afterwards. A capture that hangs past the application's close delays this
 * call until it returns; it may then come after sensorFree. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* value) {
    TemplateDevice* d = ours(value);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    d->open = 0;
    return 0;
}

/* ---- Images ---------------------------------------------------------------------------------- */

/* Called every 200 ms by the device's capture thread with a buffer of 307,200 bytes. Above 0:
 * an image of width x height bytes now stands at the buffer's start (write no more than that).
 * 0 or below: no image, e.g. no finger on the sensor, which is no error. Return within a capture
 * period: the device's lock is held meanwhile. This one has an image every time. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* value, uint8_t* buffer, int32_t size) {
    TemplateDevice* d = ours(value);
    if (!d || !buffer) return SENSOR_ERR_INVALID_PARAM;
    if (size < TEMPLATE_WIDTH * TEMPLATE_HEIGHT) return SENSOR_ERR_BUFFER_TOO_SMALL;
    drawPattern(d, buffer);
    ++d->frames;
    return TEMPLATE_WIDTH * TEMPLATE_HEIGHT;
}

/* ---- Parameters: our own codes, results passed to the application unchanged ---------------- */

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* value, int32_t code) {
    TemplateDevice* d = ours(value);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    switch (code) {
        case SENSOR_PARAM_IMAGE_WIDTH: return TEMPLATE_WIDTH;
        case SENSOR_PARAM_IMAGE_HEIGHT: return TEMPLATE_HEIGHT;
        case TEMPLATE_PARAM_FRAMES: return d->frames;
        case TEMPLATE_PARAM_STRIPE: return d->stripe;
        default: return SENSOR_ERR_INVALID_PARAM;
    }
}

/* Optional: without it the library answers -1 (SENSOR_ERR_FAILED) to the application. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void* value, int32_t code, int32_t setting) {
    TemplateDevice* d = ours(value);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    if (code != TEMPLATE_PARAM_STRIPE || setting < 1 || setting > 64) return SENSOR_ERR_INVALID_PARAM;
    d->stripe = setting;
    return 0;
}

/* Values as bytes. For codes 1 and 2 the library reads a 32-bit integer at the buffer's start; at
 * open it passes 64 zero bytes with *length 64. On success set *length to the bytes written. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* value, int32_t code, uint8_t* buffer, int32_t* length) {
    TemplateDevice* d = ours(value);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    switch (code) {
        case SENSOR_PARAM_IMAGE_WIDTH: return writeInt(TEMPLATE_WIDTH, buffer, length);
        case SENSOR_PARAM_IMAGE_HEIGHT: return writeInt(TEMPLATE_HEIGHT, buffer, length);
        case TEMPLATE_PARAM_FRAMES: return writeInt(d->frames, buffer, length);
        case TEMPLATE_PARAM_STRIPE: return writeInt(d->stripe, buffer, length);
        default: return SENSOR_ERR_INVALID_PARAM;
    }
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void* value, int32_t code, const uint8_t* buffer,
                                                          int32_t length) {
    TemplateDevice* d = ours(value);
    int32_t setting;
    if (!d || !buffer || length != 4) return SENSOR_ERR_INVALID_PARAM;
    if (code != TEMPLATE_PARAM_STRIPE) return SENSOR_ERR_INVALID_PARAM;
    memcpy(&setting, buffer, 4);
    if (setting < 1 || setting > 64) return SENSOR_ERR_INVALID_PARAM;
    d->stripe = setting;
    return 0;
}

/* ---- Optional: what the device can do ----------------------------------------------------- */

/* Applications and `quorlyn-cap params` list a device's parameters from this; check-plugin tries
 * each one as described. One row per code the calls above accept, codes 1 and 2 included. */
static const struct {
    int32_t code, type, flags, minimum, maximum, defaultValue;
    const char *name, *unit, *description;
} parameters[] = {
    {SENSOR_PARAM_IMAGE_WIDTH, SENSOR_PARAM_TYPE_INTEGER, SENSOR_PARAM_FLAG_READ_ONLY, TEMPLATE_WIDTH, TEMPLATE_WIDTH,
     TEMPLATE_WIDTH, "width", "pixels", "image width"},
    {SENSOR_PARAM_IMAGE_HEIGHT, SENSOR_PARAM_TYPE_INTEGER, SENSOR_PARAM_FLAG_READ_ONLY, TEMPLATE_HEIGHT,
     TEMPLATE_HEIGHT, TEMPLATE_HEIGHT, "height", "pixels", "image height"},
    {TEMPLATE_PARAM_FRAMES, SENSOR_PARAM_TYPE_INTEGER, SENSOR_PARAM_FLAG_READ_ONLY, 0, INT32_MAX, 0, "frames", "images",
     "images delivered since the open"},
    {TEMPLATE_PARAM_STRIPE, SENSOR_PARAM_TYPE_INTEGER, 0, 1, 64, 12, "stripe", "pixels",
     "width of the pattern's stripes"},
};
#define PARAMETER_COUNT ((int32_t)(sizeof parameters / sizeof parameters[0]))

/* Fill info for the parameter at position and return how many there are; at or beyond the last
 * write nothing. The library's record comes zeroed with its version set: leave that field. */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterInfo(void* value, int32_t position, SensorParameterInfo* info) {
    if (!ours(value) || !info || position < 0) return SENSOR_ERR_INVALID_PARAM;
    if (position >= PARAMETER_COUNT) return PARAMETER_COUNT;
    info->code = parameters[position].code;
    info->type = parameters[position].type;
    info->flags = parameters[position].flags;
    info->minimum = parameters[position].minimum;
    info->maximum = parameters[position].maximum;
    info->defaultValue = parameters[position].defaultValue;
    snprintf(info->name, sizeof info->name, "%s", parameters[position].name);
    snprintf(info->unit, sizeof info->unit, "%s", parameters[position].unit);
    snprintf(info->description, sizeof info->description, "%s", parameters[position].description);
    return PARAMETER_COUNT;
}
