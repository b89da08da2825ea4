// The touch cycle of a bundled plug-in's device: a finger placed for some frames, then lifted for
// some, a frame being one capture (one poll of the library's capture thread). Once the library
// has attached to the device (sensorSetNotify), the finger of each further touch lands half a
// poll period after the last capture of the pause before it has returned, and the device says so
// at once: a thread of its own, started with the first such touch, notifies the library, whose
// capture then begins the touch. The images and their order stay those of the polled device, and
// an application has half a poll period to take each image before the next one comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "QuorlynSensorPlugin.h"

namespace plugin {

class TouchCycle {
public:
    using Clock = std::chrono::steady_clock;
    // After the pause's last capture: half of the library's 200 ms poll period.
    static constexpr std::chrono::milliseconds kLanding{100};

    TouchCycle(int32_t touchFrames, int32_t pauseFrames) : touchFrames_(touchFrames), pauseFrames_(pauseFrames) {}
    ~TouchCycle() { detach(); }
    TouchCycle(const TouchCycle&) = delete;
    TouchCycle& operator=(const TouchCycle&) = delete;

    struct Frame {
        bool placed;     // the finger is on the sensor: the capture delivers this touch's image
        bool newTouch;   // the capture begins a touch: make its image now
    };

    // The frame of this capture; the cycle moves on by one.
    Frame next() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (frame_ >= touchFrames_ + pauseFrames_) frame_ = 0;
        const int32_t frame = frame_++;
        if (armed_) disarm();   // this capture is the one a landing would have brought
        return {frame < touchFrames_, frame == 0};
    }

    // The capture is done (its image, if any, is in the library's buffer): when the next capture
    // begins a touch, its finger lands kLanding from now.
    void captured() {
        std::lock_guard<std::mutex> guard(mutex_);
        scheduleLanding();
    }

    // The two lengths as a plug-in's parameters: 1 to 1000 captures placed, 0 to 1000 lifted.
    // 0, or SENSOR_ERR_INVALID_PARAM for a value out of range (the cycle unchanged).
    int32_t setTouchFrames(int32_t frames) { return setLength(&touchFrames_, frames, 1); }
    int32_t setPauseFrames(int32_t frames) { return setLength(&pauseFrames_, frames, 0); }
    int32_t touchFrames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return touchFrames_;
    }
    int32_t pauseFrames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return pauseFrames_;
    }

    // A new touch begins with the next capture; when notifying, its finger lands at once.
    void restart() {
        std::lock_guard<std::mutex> guard(mutex_);
        frame_ = 0;
        if (notify_) arm(Clock::now());
    }

    // While quiet (nothing to show), touches begin unnotified.
    void setQuiet(bool quiet) {
        std::lock_guard<std::mutex> guard(mutex_);
        quiet_ = quiet;
    }

    // sensorSetNotify: a notify attaches (the first touch still begins with the next capture, as
    // when polled); null detaches and returns once no notification can follow.
    int32_t attach(SensorNotifyFn notify, void* context) {
        detach();
        if (!notify) return 0;
        std::lock_guard<std::mutex> guard(mutex_);
        notify_ = notify;
        context_ = context;
        return 0;
    }

    void detach() {
        std::unique_lock<std::mutex> lock(mutex_);
        notify_ = nullptr;
        context_ = nullptr;
        armed_ = false;
        if (!thread_.joinable()) return;
        stopping_ = true;
        changed_.notify_all();
        lock.unlock();
        thread_.join();
        lock.lock();
        stopping_ = false;
    }

private:
    int32_t setLength(int32_t* length, int32_t frames, int32_t least) {
        if (frames < least || frames > 1000) return SENSOR_ERR_INVALID_PARAM;
        std::lock_guard<std::mutex> guard(mutex_);
        *length = frames;
        scheduleLanding();
        return 0;
    }

    // With the lock held: when the next capture begins a touch, its finger lands after kLanding.
    void scheduleLanding() {
        if (!notify_) return;
        if (frame_ >= touchFrames_ + pauseFrames_) arm(Clock::now() + kLanding);
        else if (armed_) disarm();
    }

    void arm(Clock::time_point due) {
        armed_ = true;
        due_ = due;
        ++schedule_;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    void disarm() {
        armed_ = false;
        ++schedule_;
        changed_.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const uint64_t schedule = schedule_;
            const auto changed = [&] { return stopping_ || schedule_ != schedule; };
            if (!armed_) {
                changed_.wait(lock, changed);
                continue;
            }
            if (changed_.wait_until(lock, due_, changed) || Clock::now() < due_) continue;
            armed_ = false;
            if (quiet_ || !notify_) continue;
            // Outside the lock, which captures want meanwhile; detach joins this thread, so no
            // notification follows it.
            SensorNotifyFn notify = notify_;
            void* context = context_;
            lock.unlock();
            notify(context);
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int32_t touchFrames_, pauseFrames_;
    int32_t frame_ = 0;   // the next capture's position in the cycle
    SensorNotifyFn notify_ = nullptr;
    void* context_ = nullptr;
    bool armed_ = false;   // a finger is to land at due_
    Clock::time_point due_{};
    uint64_t schedule_ = 0;   // counts changes of the schedule, which the thread re-reads
    bool quiet_ = false;
    bool stopping_ = false;
    std::thread thread_;   // started with the first landing, joined by detach
};

}   // namespace plugin
