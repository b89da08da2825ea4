// The touch cycle of a bundled plug-in's device: a finger placed for some frames, then lifted for
// some, a frame being one poll of the library's capture thread. Polled only, the cycle advances
// one frame per capture. Once the library has attached to the device (sensorSetNotify), frames are
// 200 ms of the clock instead, and a thread of the device's own notifies when each touch begins.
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
    static constexpr std::chrono::milliseconds kFrame{200};   // the library's poll period

    TouchCycle(int32_t touchFrames, int32_t pauseFrames) : touchFrames_(touchFrames), pauseFrames_(pauseFrames) {}
    ~TouchCycle() { detach(); }
    TouchCycle(const TouchCycle&) = delete;
    TouchCycle& operator=(const TouchCycle&) = delete;

    struct Frame {
        bool placed;     // the finger is on the sensor: the capture delivers this touch's image
        bool newTouch;   // the first capture that sees this touch: make its image now
    };

    // Where the next capture falls in the cycle.
    Frame next() {
        std::lock_guard<std::mutex> guard(mutex_);
        const int32_t cycle = touchFrames_ + pauseFrames_;
        if (!notify_) {
            if (frame_ >= cycle) frame_ = 0;
            const int32_t frame = frame_++;
            return {frame < touchFrames_, frame == 0};
        }
        const auto now = Clock::now();
        if (now < epoch_) return {false, false};
        const int64_t frame = (now - epoch_) / kFrame;
        const int64_t touch = frame / cycle;
        if (frame % cycle >= touchFrames_) return {false, false};
        const bool first = touch != seenTouch_;
        seenTouch_ = touch;
        return {true, first};
    }

    void setFrames(int32_t touchFrames, int32_t pauseFrames) {
        std::lock_guard<std::mutex> guard(mutex_);
        touchFrames_ = touchFrames;
        pauseFrames_ = pauseFrames;
        reschedule(Clock::now());
    }
    int32_t touchFrames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return touchFrames_;
    }
    int32_t pauseFrames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return pauseFrames_;
    }

    // A new touch begins with the next capture, or at once when notifying.
    void restart() {
        std::lock_guard<std::mutex> guard(mutex_);
        frame_ = 0;
        epoch_ = Clock::now();
        seenTouch_ = -1;
        nextTouch_ = 0;
        ++schedule_;
        changed_.notify_all();
    }

    // While quiet (nothing to show), touches begin unnotified.
    void setQuiet(bool quiet) {
        std::lock_guard<std::mutex> guard(mutex_);
        quiet_ = quiet;
    }

    // sensorSetNotify: a notify attaches (the first touch begins one frame from now, when the
    // first poll would come), null detaches and returns once no notification can follow.
    int32_t attach(SensorNotifyFn notify, void* context) {
        detach();
        if (!notify) return 0;
        std::lock_guard<std::mutex> guard(mutex_);
        notify_ = notify;
        context_ = context;
        epoch_ = Clock::now() + kFrame;
        seenTouch_ = -1;
        nextTouch_ = 0;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return 0;
    }

    void detach() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!thread_.joinable()) return;
            stopping_ = true;
            changed_.notify_all();
        }
        thread_.join();
        std::lock_guard<std::mutex> guard(mutex_);
        notify_ = nullptr;
        context_ = nullptr;
        frame_ = 0;
    }

private:
    // The first touch that begins at or after now.
    void reschedule(Clock::time_point now) {
        if (!notify_) return;
        const auto cycle = kFrame * (touchFrames_ + pauseFrames_);
        nextTouch_ = now <= epoch_ ? 0 : (now - epoch_ + cycle - std::chrono::nanoseconds(1)) / cycle;
        ++schedule_;
        changed_.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const auto due = epoch_ + kFrame * (touchFrames_ + pauseFrames_) * nextTouch_;
            const uint64_t schedule = schedule_;
            changed_.wait_until(lock, due, [&] { return stopping_ || schedule_ != schedule; });
            if (stopping_ || schedule_ != schedule || Clock::now() < due) continue;
            ++nextTouch_;
            if (quiet_) continue;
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
    int32_t frame_ = 0;            // polled: position in the cycle
    SensorNotifyFn notify_ = nullptr;
    void* context_ = nullptr;
    Clock::time_point epoch_{};    // notifying: when touch 0 begins
    int64_t seenTouch_ = -1;       // the touch the last placed capture saw
    int64_t nextTouch_ = 0;        // the next touch to notify
    uint64_t schedule_ = 0;        // counts changes of the schedule, which the thread re-reads
    bool quiet_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace plugin
