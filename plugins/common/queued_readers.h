// What the two system-readers plug-ins (libfprint, the Windows Biometric Framework) share beside
// the image queue: their devices keep the images not yet taken in a plugin::ImageQueue, and the
// plug-in keeps the devices it handed out in a map under one mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

// sensorGetDevList of a plug-in whose devices all take the one frame: at most maxCount (and the
// list's size) entries, index i for readers[i], the frame as the two values, text(reader, width,
// height, out, size) writing the text. How many were written.
template <class Reader, class Text>
int32_t listReaders(int32_t maxCount, DeviceListEntry* entries, const std::vector<Reader>& readers, int32_t width,
                    int32_t height, Text text) {
    const int32_t n = std::min<int32_t>(std::min(maxCount, SENSOR_PLUGIN_LIST_SIZE), static_cast<int32_t>(readers.size()));
    for (int32_t i = 0; i < n; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].index = i;
        entries[i].driverValue1 = width;
        entries[i].driverValue2 = height;
        text(readers[static_cast<std::size_t>(i)], width, height, entries[i].text, sizeof entries[i].text);
    }
    return n;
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
