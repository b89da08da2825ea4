// What the two system-readers plug-ins (libfprint, the Windows Biometric Framework) share beside
// the image queue: their devices keep the images not yet taken in a plugin::ImageQueue, and the
// plug-in keeps the devices it handed out in a map under one mutex (ReaderSet); the entry points'
// init, release, count, open and close around the plug-in's own part (SystemReaders); the frame's
// and the queue's parameters; their debug lines and the frame's line of their diagnostics text.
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
#include "parameter_table.h"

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
    else appendLine(text, why + ": the devices will not open");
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
    const int32_t n =
        std::min<int32_t>(std::min(maxCount, SENSOR_PLUGIN_LIST_SIZE), static_cast<int32_t>(readers.size()));
    for (int32_t i = 0; i < n; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].index = i;
        entries[i].driverValue1 = width;
        entries[i].driverValue2 = height;
        text(readers[static_cast<std::size_t>(i)], width, height, entries[i].text, sizeof entries[i].text);
    }
    return n;
}

// The codes of the frame and the queue's counters, the same in both plug-ins (their headers name
// them LFP_PARAM_* and WBP_PARAM_*).
constexpr int32_t kParamWidth = 1;
constexpr int32_t kParamHeight = 2;
constexpr int32_t kParamImages = 0x300;
constexpr int32_t kParamDropped = 0x301;
constexpr int kQueueRows = 4;

// The texts the frame's rows point into, kept as long as the rows.
struct QueueRowTexts {
    std::string width, height;
};

// The first four rows of the parameter table of a device with the frame width x height (that
// variable sets at the open) and an ImageQueue; images says where its images come from.
inline void queueRows(int32_t width, int32_t height, const char* variable, const char* images, QueueRowTexts& texts,
                      Parameter rows[kQueueRows]) {
    texts.width = std::string("the frame's width (") + variable + " at the open)";
    texts.height = std::string("the frame's height (") + variable + " at the open)";
    rows[0] = {kParamWidth, "width", SENSOR_PARAM_TYPE_INTEGER, true, width, width, width,
               "pixels",    "",      texts.width.c_str()};
    rows[1] = {kParamHeight, "height", SENSOR_PARAM_TYPE_INTEGER, true, height, height, height,
               "pixels",     "",       texts.height.c_str()};
    rows[2] = {kParamImages, "images", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "images", "", images};
    rows[3] = {kParamDropped,
               "dropped",
               SENSOR_PARAM_TYPE_INTEGER,
               true,
               0,
               INT32_MAX,
               0,
               "images",
               "",
               "of them, dropped because the queue was full"};
}

// sensorCapture and sensorSetNotify of a device with a width, a height and an ImageQueue, and
// its four shared parameters.
template <class Device>
struct QueuedReaders : SensorDefaults {
    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        if (!buffer) return SENSOR_ERR_INVALID_PARAM;
        if (static_cast<int64_t>(size) < static_cast<int64_t>(d.width) * d.height) return SENSOR_ERR_BUFFER_TOO_SMALL;
        return d.queue.take(buffer, d.width, d.height);
    }
    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) { return d.queue.attach(notify, context); }

    // The frame and the queue's counters: true and *value for their codes, false for any other.
    static bool readQueued(Device& d, int32_t code, int32_t* value) {
        switch (code) {
            case kParamWidth: *value = d.width; return true;
            case kParamHeight: *value = d.height; return true;
            case kParamImages: *value = d.queue.images(); return true;
            case kParamDropped: *value = d.queue.dropped(); return true;
            default: return false;
        }
    }
};

// The devices a system-readers plug-in handed out and not yet closed, and whether it is between
// sensorInit and sensorFree.
template <class DeviceType>
struct ReaderSet {
    using Ref = std::shared_ptr<DeviceType>;
    // Entry points that start or stop the plug-in's machinery run one at a time (the library
    // already calls them so; tools and tests may not).
    std::recursive_mutex api;
    std::mutex state;   // guards held and initialised, and what the plug-in adds
    std::map<void*, Ref> held;
    bool initialised = false;
};

// init, release, count, open, close and live of a system-readers plug-in, written once around
// its own part. Plugin (derived from it) gives:
//   static ReaderSet<Device>& readers();
//   static constexpr const char* kFrame;         the variable that sets the frame at each open
//   static bool start();                          sensorInit's work before it is ready
//   static void releaseIfIdle();                  ends its machinery once nothing needs it
//   static std::size_t readersNow();              how many readers it serves now (a fresh count)
//   static bool openReader(int32_t localIndex, const Ref& d);   opens the reader at localIndex
//                                                 for d (framed already): false if it cannot
//   static void startReader(const Ref& d);        after d is held (capture begins)
//   static void openFailed(const std::string& why);  the frame was unusable
//   static void closeReader(const Ref& d, bool last);  closes d (no longer held); last: none
//                                                 is left open
// All but readers() and the frame's variable run with readers().api held.
template <class Plugin, class DeviceType>
struct SystemReaders : QueuedReaders<DeviceType> {
    using Device = DeviceType;
    using Ref = std::shared_ptr<Device>;

    static int32_t init() {
        ReaderSet<Device>& r = Plugin::readers();
        std::lock_guard<std::recursive_mutex> api(r.api);
        if (!Plugin::start()) return SENSOR_ERR_FAILED;
        std::lock_guard<std::mutex> guard(r.state);
        r.initialised = true;
        return 0;
    }

    // Devices still open keep the plug-in's machinery until their close.
    static int32_t release() {
        ReaderSet<Device>& r = Plugin::readers();
        std::lock_guard<std::recursive_mutex> api(r.api);
        {
            std::lock_guard<std::mutex> guard(r.state);
            r.initialised = false;
        }
        Plugin::releaseIfIdle();
        return 0;
    }

    static int32_t count() {
        return static_cast<int32_t>(std::min<std::size_t>(Plugin::readersNow(), SENSOR_MAX_DEVICES));
    }

    static void* open(int32_t localIndex) {
        ReaderSet<Device>& r = Plugin::readers();
        std::lock_guard<std::recursive_mutex> api(r.api);
        {
            std::lock_guard<std::mutex> guard(r.state);
            if (!r.initialised) return nullptr;
        }
        auto d = std::make_shared<Device>();
        std::string why;
        if (!frameSetting(Plugin::kFrame, &d->width, &d->height, &why)) {
            say("device %d not opened: %s", static_cast<int>(localIndex), why.c_str());
            Plugin::openFailed(why);
            return nullptr;
        }
        if (!Plugin::openReader(localIndex, d)) return nullptr;
        {
            std::lock_guard<std::mutex> guard(r.state);
            r.held[d.get()] = d;
        }
        Plugin::startReader(d);
        return d.get();
    }

    static int32_t close(void* device) {
        ReaderSet<Device>& r = Plugin::readers();
        std::lock_guard<std::recursive_mutex> api(r.api);
        Ref d;
        bool last;
        {
            std::lock_guard<std::mutex> guard(r.state);
            auto it = r.held.find(device);
            if (it == r.held.end()) return SENSOR_ERR_INVALID_PARAM;
            d = it->second;
            r.held.erase(it);
            last = r.held.empty();
        }
        Plugin::closeReader(d, last);
        Plugin::releaseIfIdle();
        return 0;
    }

    static Device* live(void* device) {
        ReaderSet<Device>& r = Plugin::readers();
        return findHeld(r.state, r.held, device);
    }
};

}   // namespace plugin
