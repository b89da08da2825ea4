// What the two system-readers plug-ins (libfprint, the Windows Biometric Framework) share beside
// the image queue: their devices keep the images not yet taken in a plugin::ImageQueue, and the
// plug-in keeps the devices it handed out in a map under one mutex; their debug lines and the
// frame's line of their diagnostics text.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "image_queue.h"

namespace plugin {

// One line of the debug log on stderr, "system-readers: ...", at QUORLYNCAP_DEBUG 3 or more.
inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...) {
    if (debugLevel() < 3) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "system-readers: %s\n", line);
}

// The diagnostics text, line by line.
inline void appendLine(std::string& text, const std::string& line) { text += line + "\n"; }

// The diagnostics line of the frame that variable declares, or why the devices will not open.
inline void appendFrameLine(std::string& text, const char* variable) {
    int32_t width = 0, height = 0;
    std::string why;
    if (frameSetting(variable, &width, &height, &why))
        appendLine(text, "frame " + std::to_string(width) + " x " + std::to_string(height) + " (" + variable +
                             "=WxH sets it)");
    else
        appendLine(text, why + ": the devices will not open");
}

// A diagnostics export's result: text into buffer (cut to size, terminated), its whole length.
inline int32_t diagnosticsResult(const std::string& text, char* buffer, int32_t size) {
    if (buffer && size > 0) std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
    return static_cast<int32_t>(text.size());
}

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
