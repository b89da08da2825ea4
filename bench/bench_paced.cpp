// A plug-in for the isolation figures: one 640x480 device that makes an image ready on its own,
// every 2 to 8 ms, stamped with the steady clock (shared by every process of the machine) in its
// first 8 bytes, and notifies. The same file runs in process and in QuorlynSensors/isolated/.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "QuorlynSensorPlugin.h"

namespace {

// One byte per pixel: an image is 640 * 480 = 307,200 bytes.
constexpr int32_t kWidth = 640, kHeight = 480;

struct Device {
    // Guards image, ready, notify and context. stop is atomic instead, as the pacer tests it
    // without the lock.
    std::mutex mutex;
    std::vector<uint8_t> image = std::vector<uint8_t>(kWidth * kHeight);
    bool ready = false;
    SensorNotifyFn notify = nullptr;
    void* context = nullptr;
    std::atomic<bool> stop{false};
    std::thread pacer;
};
// The one open device, or null. A second open is refused until sensorClose has cleared it.
Device* opened = nullptr;

void pace(Device* d) {
    std::mt19937 random(777);
    std::uniform_int_distribution<int> pause(2000, 8000);
    while (!d->stop.load()) {
        // Sleeps before it takes the lock, so captures are not held up during the pause.
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        std::lock_guard<std::mutex> guard(d->mutex);
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Overwrites the stamp of an image nobody has fetched yet: images do not queue, and a
        // capture gets the newest.
        std::memcpy(d->image.data(), &now, sizeof now);
        d->ready = true;
        // Called with the mutex held, so the notify function must not call sensorCapture or
        // sensorSetNotify on this thread. In return, a detach cannot finish while a notification
        // is running.
        if (d->notify) d->notify(d->context);
    }
}

}   // namespace

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return 1; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    // The text "1.0" and its closing zero need 4 bytes.
    if (!buffer || size < 4) return SENSOR_ERR_INVALID_PARAM;
    std::memcpy(buffer, "1.0", 4);
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    std::strcpy(name, "paced");
    return 0;
}
QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    if (localIndex != 0 || opened) return nullptr;
    opened = new Device;
    return opened;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device) {
    auto* d = static_cast<Device*>(device);
    if (!d || d != opened) return SENSOR_ERR_INVALID_PARAM;
    d->stop.store(true);
    // The pacer uses the device until it ends, so the join comes before the delete. It may first
    // sleep out its pause, about 8 ms at most.
    if (d->pacer.joinable()) d->pacer.join();
    delete d;
    opened = nullptr;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size) {
    auto* d = static_cast<Device*>(device);
    if (!d || !buffer || size < kWidth * kHeight) return SENSOR_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(d->mutex);
    if (!d->ready) return 0;
    d->ready = false;
    // Copied under the lock, so the pacer cannot write a new stamp halfway through.
    std::memcpy(buffer, d->image.data(), d->image.size());
    return kWidth * kHeight;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void*, int32_t code) {
    return code == SENSOR_PARAM_IMAGE_WIDTH    ? kWidth
           : code == SENSOR_PARAM_IMAGE_HEIGHT ? kHeight
                                               : SENSOR_ERR_INVALID_PARAM;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* device, int32_t code, uint8_t* buffer,
                                                          int32_t* length) {
    if (!buffer || !length || *length < 4) return SENSOR_ERR_INVALID_PARAM;
    const int32_t value = sensorGetParameter(device, code);
    // Works as an error test because both sizes are positive; the caller's buffer and length stay
    // untouched.
    if (value < 0) return value;
    std::memcpy(buffer, &value, 4);
    *length = 4;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void*, int32_t, const uint8_t*, int32_t) {
    return SENSOR_ERR_INVALID_PARAM;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t, void*) { return SENSOR_ERR_FAILED; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t, DeviceListEntry*) { return 0; }
// The pacer starts once the library listens, so that no image waits for a poll.
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void* device, SensorNotifyFn notify, void* context) {
    auto* d = static_cast<Device*>(device);
    if (!d || d != opened) return SENSOR_ERR_INVALID_PARAM;
    {
        // Function and context change together, so the pacer cannot call a new function with an
        // old context.
        std::lock_guard<std::mutex> guard(d->mutex);
        d->notify = notify;
        d->context = context;
    }
    // Started on the first attach and kept until the close: a detach leaves it making images
    // without notifying, and a later attach finds it running.
    if (notify && !d->pacer.joinable()) d->pacer = std::thread(pace, d);
    return 0;
}
