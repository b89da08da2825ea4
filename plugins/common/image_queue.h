// What the bundled plug-ins over real readers share about images: the declared frame, each image
// placed in it, and the small queue of images not yet taken, with the library's notification.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "QuorlynSensorPlugin.h"
#include "wipe.h"

namespace plugin {

// An environment variable of the process now, "" when unset. On Windows the process's own
// block, which SetEnvironmentVariable and _putenv change, not a runtime's copy of it.
inline std::string environment(const char* name) {
#if defined(_WIN32)
    char small[256];
    const DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
    if (length == 0) return "";
    if (length < sizeof small) return small;
    std::string text(length, '\0');
    const DWORD copied = GetEnvironmentVariableA(name, &text[0], length);
    text.resize(copied < length ? copied : 0);
    return text;
#else
    const char* text = std::getenv(name);
    return text ? text : "";
#endif
}

// The debug log's level, read once: QUORLYNCAP_DEBUG as the library reads it. A plug-in writes
// lines of its own at 3 or more.
inline int debugLevel() {
    static const int level = sensorDebugLevel(environment(SENSOR_DEBUG_VARIABLE).c_str());
    return level;
}

constexpr int32_t kDefaultFrameWidth = 640;
constexpr int32_t kDefaultFrameHeight = 480;
constexpr int32_t kMaxFrameSide = 5000;

// The frame an environment variable declares ("WxH", sides 1 to 5000, at most the library's image
// buffer), 640 x 480 when it is unset or empty; false, with the reason, for an unusable value.
inline bool frameSetting(const char* variable, int32_t* width, int32_t* height, std::string* why) {
    *width = kDefaultFrameWidth;
    *height = kDefaultFrameHeight;
    const std::string text = environment(variable);
    if (text.empty()) return true;
    int w = 0, h = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > kMaxFrameSide ||
        h > kMaxFrameSide || static_cast<int64_t>(w) * h > SENSOR_IMAGE_BUFFER_SIZE) {
        *why = std::string(variable) + "='" + text + "' is not WxH with sides 1 to 5000 and at most 307200 pixels";
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

// One image as the reader gave it: width x height bytes, one per pixel, row by row.
struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// The part of a width x height image that place() shows in a frameWidth x frameHeight frame, so
// that a queued image never holds more than a frame, however large the reader's.
inline Image visiblePart(const uint8_t* pixels, int32_t width, int32_t height, int32_t frameWidth,
                         int32_t frameHeight) {
    Image image;
    image.width = std::min(width, frameWidth);
    image.height = std::min(height, frameHeight);
    const int32_t x0 = (width - image.width) / 2, y0 = (height - image.height) / 2;
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.width,
                    pixels + static_cast<std::size_t>(y + y0) * width + x0, static_cast<std::size_t>(image.width));
    return image;
}

// The image centred in the frame: cropped where larger, background where smaller. Every byte of
// the frame is written, so nothing of an earlier image stays.
inline void place(const Image& image, uint8_t* frame, int32_t width, int32_t height, uint8_t background) {
    std::memset(frame, background, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const int32_t dx = (width - image.width) / 2, dy = (height - image.height) / 2;   // negative: crop
    const int32_t x0 = std::max<int32_t>(0, dx), x1 = std::min<int32_t>(width, dx + image.width);
    if (x1 <= x0) return;
    for (int32_t y = std::max<int32_t>(0, dy); y < std::min<int32_t>(height, dy + image.height); ++y)
        std::memcpy(frame + static_cast<std::size_t>(y) * width + x0,
                    image.pixels.data() + static_cast<std::size_t>(y - dy) * image.width + (x0 - dx),
                    static_cast<std::size_t>(x1 - x0));
}

// The images of one device not yet taken by sensorCapture. When it is full the oldest is dropped
// and counted. A library attached through sensorSetNotify is notified as each image enters, and
// again when one is taken while more wait (the library merges notifications into one capture).
// Once stopped (the reader failed or went away), take answers SENSOR_ERR_FAILED (or
// SENSOR_ERR_DEVICE_GONE) when empty.
class ImageQueue {
public:
    ImageQueue(std::size_t capacity, uint8_t background) : capacity_(capacity), background_(background) {}
    ImageQueue(const ImageQueue&) = delete;
    ImageQueue& operator=(const ImageQueue&) = delete;
    ~ImageQueue() { clear(); }

    // Zeros and drops every waiting image (the device closes).
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Image& image : queue_) wipe(image.pixels);
        queue_.clear();
    }

    void push(Image image) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++images_;
            if (queue_.size() >= capacity_) {
                wipe(queue_.front().pixels);
                queue_.pop_front();
                ++dropped_;
            }
            queue_.push_back(std::move(image));
        }
        notify();
    }

    // The oldest image placed in the frame: width x height; 0 when none waits.
    int32_t take(uint8_t* buffer, int32_t width, int32_t height) {
        Image image;
        bool more;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) return stopped_ ? stopResult_ : 0;
            image = std::move(queue_.front());
            queue_.pop_front();
            more = !queue_.empty();
        }
        place(image, buffer, width, height, background_);
        wipe(image.pixels);
        if (more) notify();
        return width * height;
    }

    // result: what take answers once the queue is empty, SENSOR_ERR_FAILED for a reader that
    // failed, SENSOR_ERR_DEVICE_GONE for one unplugged (the library is notified, so that it learns
    // of it at once).
    void stop(int32_t result = SENSOR_ERR_FAILED) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!stopped_) stopResult_ = result;
            stopped_ = true;
        }
        if (result == SENSOR_ERR_DEVICE_GONE) notify();
    }

    // sensorSetNotify. Once it returns with a null notify, no notification follows: a call in
    // flight holds the notify lock.
    int32_t attach(SensorNotifyFn notify, void* context) {
        std::lock_guard<std::mutex> guard(notifyMutex_);
        notify_ = notify;
        context_ = context;
        return 0;
    }

    int32_t images() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return images_;
    }
    int32_t dropped() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return dropped_;
    }
    bool stopped() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return stopped_;
    }

private:
    void notify() {
        std::lock_guard<std::mutex> guard(notifyMutex_);
        if (notify_) notify_(context_);
    }

    const std::size_t capacity_;
    const uint8_t background_;
    mutable std::mutex mutex_;
    std::deque<Image> queue_;
    int32_t images_ = 0, dropped_ = 0;
    bool stopped_ = false;
    int32_t stopResult_ = SENSOR_ERR_FAILED;
    std::mutex notifyMutex_;
    SensorNotifyFn notify_ = nullptr;
    void* context_ = nullptr;
};

}   // namespace plugin
