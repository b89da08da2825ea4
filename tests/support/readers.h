// What the tests of the two system-readers plug-ins (libfprint on Linux, the biometric framework on
// Windows) share: the plug-in loaded once and called directly, the frame it is expected to make of
// an image, and the images that reach an application through the library.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "support/instance.h"

namespace qctest {

// A plug-in file's entry points and its diagnostics export (the same signature in both readers),
// bound once for the process; the file is never unloaded.
template <typename DiagnosticsFn>
struct DirectPlugin : qc::pluginfile::EntryPoints {
    DiagnosticsFn diagnostics = nullptr;

    static DirectPlugin load(const char* file, const char* diagnosticsExport) {
        void* module = loadModule(file);
        if (!module) throw std::runtime_error(std::string("cannot load ") + file);
        auto sym = [module](const char* name) {
            void* p = moduleSymbol(module, name);
            if (!p) throw std::runtime_error(std::string("missing ") + name);
            return p;
        };
        DirectPlugin p{};
        qc::pluginfile::bind(p, sym);
        p.diagnostics = reinterpret_cast<DiagnosticsFn>(sym(diagnosticsExport));
        return p;
    }

    std::string diagnosticsText() const {
        std::vector<char> text(4096);
        diagnostics(text.data(), static_cast<int32_t>(text.size()));
        return text.data();
    }

    // Polls the plug-in's capture as the library's worker does, until an image comes or timeoutMs.
    int32_t captureOne(void* device, std::vector<uint8_t>& buffer, int timeoutMs) const {
        int32_t result = 0;
        waitUntil([&] { return (result = sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE)) != 0; },
                  timeoutMs);
        return result;
    }
};

// What a reader plug-in makes of a w x h image: centred in the frame, cropped or padded with the
// background.
inline std::vector<uint8_t> placedInFrame(const std::vector<uint8_t>& image, int w, int h, int frameW, int frameH,
                                          uint8_t background) {
    std::vector<uint8_t> frame(static_cast<std::size_t>(frameW) * frameH, background);
    const int dx = (frameW - w) / 2, dy = (frameH - h) / 2;
    for (int y = 0; y < frameH; ++y)
        for (int x = 0; x < frameW; ++x) {
            const int sx = x - dx, sy = y - dy;
            if (sx >= 0 && sx < w && sy >= 0 && sy < h)
                frame[static_cast<std::size_t>(y) * frameW + x] = image[static_cast<std::size_t>(sy) * w + sx];
        }
    return frame;
}

// Every CAPTURE_EVENT_IMAGE of one handle, as an application's callback receives them.
class ImageEvents {
public:
    int32_t link(const Api& api, void* handle) {
        CaptureCallback callback{};
        callback.onEvent = [](const CaptureEvent* event, uintptr_t context) {
            if (event->type != CAPTURE_EVENT_IMAGE) return;
            auto* self = reinterpret_cast<ImageEvents*>(context);
            const auto* bytes = static_cast<const uint8_t*>(event->data);
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->images_.emplace_back(bytes, bytes + event->length);
            self->changed_.notify_all();
        };
        return api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(this));
    }
    // True once n images have come, false after timeoutMs.
    bool waitFor(std::size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return images_.size() >= n; });
    }
    std::vector<std::vector<uint8_t>> images() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return images_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> images_;
};

}   // namespace qctest
