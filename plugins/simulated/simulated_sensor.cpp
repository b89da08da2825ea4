// The simulated sensor plug-in: two synthetic devices in a touch cycle, no hardware needed.
#include "simulated_sensor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "synth.h"
#include "touch_cycle.h"

namespace {

struct Geometry {
    int32_t width, height;
};
constexpr Geometry kGeometries[] = {{256, 360}, {640, 480}};
constexpr int32_t kDeviceCount = 2;
constexpr int32_t kDpi = 500;
static_assert(sizeof(SimulatedSensorInfo) == 64, "the record's documented size");

struct Device {
    int32_t index;
    Geometry geometry;
    uint32_t seed;
    plugin::TouchCycle cycle{3, 4};
    int32_t touches = 0;
    sim::Finger finger;         // made at the first touch after a change of seed
    std::vector<uint8_t> image; // this touch's image, rendered once at its start
};

// The devices handed out and not yet closed: calls with any other pointer are refused.
std::mutex devicesMutex;
std::set<Device*> devices;
bool initialised = false;

Device* live(void* device) {
    std::lock_guard<std::mutex> guard(devicesMutex);
    auto* d = static_cast<Device*>(device);
    return devices.count(d) ? d : nullptr;
}

void modelText(int32_t index, char* out, std::size_t size) {
    std::snprintf(out, size, "Simulated sensor %dx%d", static_cast<int>(kGeometries[index].width),
                  static_cast<int>(kGeometries[index].height));
}

int32_t readParameter(Device* d, int32_t code, int32_t* value) {
    switch (code) {
        case SIM_PARAM_IMAGE_WIDTH: *value = d->geometry.width; return 0;
        case SIM_PARAM_IMAGE_HEIGHT: *value = d->geometry.height; return 0;
        case SIM_PARAM_FINGER_SEED: *value = static_cast<int32_t>(d->seed); return 0;
        case SIM_PARAM_TOUCH_FRAMES: *value = d->cycle.touchFrames(); return 0;
        case SIM_PARAM_PAUSE_FRAMES: *value = d->cycle.pauseFrames(); return 0;
        case SIM_PARAM_TOUCH_COUNT: *value = d->touches; return 0;
        default: return SENSOR_ERR_INVALID_PARAM;
    }
}

int32_t writeParameter(Device* d, int32_t code, int32_t value) {
    switch (code) {
        case SIM_PARAM_FINGER_SEED:
            if (value < 0) return SENSOR_ERR_INVALID_PARAM;
            d->seed = static_cast<uint32_t>(value);
            d->cycle.restart();   // the new finger is placed at the next capture
            return 0;
        case SIM_PARAM_TOUCH_FRAMES:
            if (value < 1 || value > 1000) return SENSOR_ERR_INVALID_PARAM;
            d->cycle.setFrames(value, d->cycle.pauseFrames());
            return 0;
        case SIM_PARAM_PAUSE_FRAMES:
            if (value < 0 || value > 1000) return SENSOR_ERR_INVALID_PARAM;
            d->cycle.setFrames(d->cycle.touchFrames(), value);
            return 0;
        default: return SENSOR_ERR_INVALID_PARAM;
    }
}

int32_t capture(Device* d, uint8_t* buffer, int32_t size) {
    const int32_t length = d->geometry.width * d->geometry.height;
    if (!buffer || size < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
    const plugin::TouchCycle::Frame frame = d->cycle.next();
    if (!frame.placed) return 0;   // lifted
    if (frame.newTouch) {
        if (d->finger.ridges.empty() || d->finger.seed != d->seed)
            d->finger = sim::makeFinger(d->seed, d->geometry.width, d->geometry.height);
        d->image.resize(static_cast<std::size_t>(length));
        sim::renderTouch(d->finger, static_cast<uint32_t>(d->touches), d->image.data(), d->geometry.width,
                         d->geometry.height);
        ++d->touches;
    }
    std::memcpy(buffer, d->image.data(), static_cast<std::size_t>(length));
    return length;
}

}  // namespace

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) {
    std::lock_guard<std::mutex> guard(devicesMutex);
    initialised = true;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) {
    // Devices still open stay valid until their close.
    std::lock_guard<std::mutex> guard(devicesMutex);
    initialised = false;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return kDeviceCount; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    static const char version[] = "1.0.0";
    if (!buffer) return SENSOR_ERR_INVALID_PARAM;
    if (size < static_cast<int32_t>(sizeof version)) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, version, sizeof version);
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    if (name) std::snprintf(name, SENSOR_PLUGIN_NAME_SIZE, "Simulated sensors (synthetic fingerprints)");
    return 0;
}

QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    if (localIndex < 0 || localIndex >= kDeviceCount) return nullptr;
    auto* d = new (std::nothrow) Device{};
    if (!d) return nullptr;
    d->index = localIndex;
    d->geometry = kGeometries[localIndex];
    d->seed = static_cast<uint32_t>(localIndex) + 1;
    std::lock_guard<std::mutex> guard(devicesMutex);
    if (!initialised) {
        delete d;
        return nullptr;
    }
    devices.insert(d);
    return d;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device) {
    std::lock_guard<std::mutex> guard(devicesMutex);
    auto* d = static_cast<Device*>(device);
    if (!devices.erase(d)) return SENSOR_ERR_INVALID_PARAM;
    delete d;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size) {
    Device* d = live(device);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    const int32_t result = capture(d, buffer, size);
    d->cycle.captured();
    return result;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void* device, SensorNotifyFn notify, void* context) {
    Device* d = live(device);
    return d ? d->cycle.attach(notify, context) : SENSOR_ERR_INVALID_PARAM;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* device, int32_t code) {
    Device* d = live(device);
    int32_t value = 0;
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    int32_t result = readParameter(d, code, &value);
    return result ? result : value;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void* device, int32_t code, int32_t value) {
    Device* d = live(device);
    return d ? writeParameter(d, code, value) : SENSOR_ERR_INVALID_PARAM;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* device, int32_t code, uint8_t* buffer, int32_t* length) {
    Device* d = live(device);
    if (!d || !buffer || !length) return SENSOR_ERR_INVALID_PARAM;
    int32_t value = 0;
    if (int32_t result = readParameter(d, code, &value)) return result;
    const int32_t capacity = *length;
    *length = sizeof value;
    if (capacity < static_cast<int32_t>(sizeof value)) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &value, sizeof value);
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void* device, int32_t code, const uint8_t* buffer, int32_t length) {
    Device* d = live(device);
    if (!d || !buffer || length != 4) return SENSOR_ERR_INVALID_PARAM;
    int32_t value;
    std::memcpy(&value, buffer, sizeof value);
    return writeParameter(d, code, value);
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info) {
    if (!info || localIndex < 0 || localIndex >= kDeviceCount) return SENSOR_ERR_INVALID_PARAM;
    SimulatedSensorInfo record{};
    record.magic = SIM_INFO_MAGIC;
    record.size = sizeof record;
    record.width = kGeometries[localIndex].width;
    record.height = kGeometries[localIndex].height;
    record.dpi = kDpi;
    modelText(localIndex, record.model, sizeof record.model);
    std::memcpy(info, &record, sizeof record);
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    if (!entries || maxCount <= 0) return SENSOR_ERR_INVALID_PARAM;
    const int32_t n = std::min(maxCount, kDeviceCount);
    for (int32_t i = 0; i < n; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].index = i;
        entries[i].driverValue1 = kGeometries[i].width;
        entries[i].driverValue2 = kGeometries[i].height;
        modelText(i, entries[i].text, sizeof entries[i].text);
    }
    return n;
}
