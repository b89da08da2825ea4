// What the two system-readers plug-ins (libfprint, the Windows Biometric Framework) share beside
// the image queue: their devices keep the images not yet taken in a plugin::ImageQueue, and the
// plug-in keeps the devices it handed out in a map under one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"

namespace plugin {

// The device handed out as device, or null once it is closed (or was never this plug-in's).
template <class Device>
Device* findHeld(std::mutex& mutex, const std::map<void*, std::shared_ptr<Device>>& held, void* device) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = held.find(device);
    return it == held.end() ? nullptr : it->second.get();
}

// sensorCapture and sensorSetNotify of a device with a width, a height and an ImageQueue.
template <class Device>
struct QueuedReaders : SensorDefaults {
    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        if (!buffer) return SENSOR_ERR_INVALID_PARAM;
        if (static_cast<int64_t>(size) < static_cast<int64_t>(d.width) * d.height) return SENSOR_ERR_BUFFER_TOO_SMALL;
        return d.queue.take(buffer, d.width, d.height);
    }
    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) { return d.queue.attach(notify, context); }
};

}  // namespace plugin
