// Shared helpers of the capture tests: an event recorder behind the callback, waiting for
// conditions, and delivering an exact number of images with the blocking fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/instance.h"

namespace capturetest {

using Clock = std::chrono::steady_clock;

using qctest::msSince;
using qctest::waitUntil;

struct Event {
    int32_t type;
    int32_t length;
    bool dataNull;
    int32_t number;   // fixtureImageNumber of an IMAGE event's data, else 0
    uintptr_t context;
    int via;   // which callback function delivered it (1 or 2)
};

// Records the events of one link; the worker thread writes, the test reads, under one mutex.
class Recorder {
public:
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_.size();
    }
    bool waitFor(size_t n, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
    }
    Clock::time_point lastEventAt() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lastAt_;
    }
    // Runs on the capture thread inside each event, before it is recorded (set before linking).
    std::function<void(const CaptureEvent*)> during;

    void add(const CaptureEvent* e, uintptr_t context, int via) {
        if (during) during(e);
        Event entry{e->type, e->length, e->data == nullptr, 0, context, via};
        if (e->type == CAPTURE_EVENT_IMAGE && e->data)
            entry.number = qctest::fixtureImageNumber(static_cast<const uint8_t*>(e->data), e->length);
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(entry);
        lastAt_ = Clock::now();
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    Clock::time_point lastAt_{};
};

// Plain C-convention callbacks; context is the Recorder.
inline void onEventOne(const CaptureEvent* e, uintptr_t context) {
    reinterpret_cast<Recorder*>(context)->add(e, context, 1);
}
inline void onEventTwo(const CaptureEvent* e, uintptr_t context) {
    reinterpret_cast<Recorder*>(context)->add(e, context, 2);
}

inline int32_t link(const qctest::Api& api, void* handle, Recorder& recorder, CaptureEventFn fn = onEventOne) {
    CaptureCallback record{};
    record.onEvent = fn;
    return api.sensorCallbackLink(handle, &record, reinterpret_cast<uintptr_t>(&recorder));
}

// An initialised instance of the test variant on the virtual clock, with one fixture device open,
// delivering no images until told. Its capture thread captures once per step of the clock.
struct Device {
    explicit Device(int32_t width = 16, int32_t height = 8, bool quiet = true)
        : lib(qctest::Layout{.plugins = {{"alpha"}}, .library = qctest::kTestVariant}),
          clock(lib),
          fixture(lib.fixture("alpha")) {
        fixture.set("width", width);
        fixture.set("height", height);
        if (quiet) fixture.set("capture", 0);
        EXPECT_EQ(lib.api.sensorInit(), 0);
        handle = lib.api.sensorOpen(0);
        EXPECT_NE(handle, nullptr);
    }
    ~Device() {
        // Let a worker held in the plug-in go, so that the close does not wait for it.
        fixture.set("capture.block", 0);
        fixture.release(1000);
        if (handle) lib.api.sensorClose(handle);
        lib.api.sensorFree();
    }
    int32_t size() const { return fixture.get("width") * fixture.get("height"); }
    int32_t captureCalls() const { return fixture.calls("sensorCapture"); }

    // One capture period: the capture thread wakes, runs its cycle (an image stored and its events
    // delivered, unless the device is suspended or the plug-in has none) and is back in its wait.
    void period() {
        ASSERT_TRUE(clock.step(qctest::kCapturePeriodMs)) << "the capture thread is not waiting";
        ASSERT_TRUE(clock.capturing()) << "the capture thread did not come back to its wait";
    }
    // Makes the plug-in deliver exactly n more images, one per period, and then none.
    void deliver(int n) {
        fixture.set("capture", 1);
        for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(period()) << "image " << i + 1 << " of " << n;
        fixture.set("capture", 0);
    }

    qctest::Instance lib;
    qctest::VirtualClock clock;
    qctest::Fixture& fixture;
    void* handle = nullptr;
};

// Takes the ready image: the result, and the fixture's image number when one came.
struct Take {
    int32_t result;
    int32_t number;
};
inline Take take(const qctest::Api& api, void* handle, int32_t size) {
    std::vector<uint8_t> buffer(static_cast<size_t>(size > 0 ? size : 1));
    int32_t result = api.sensorCapture(handle, buffer.data(), size);
    return {result, result > 0 ? qctest::fixtureImageNumber(buffer.data(), result) : 0};
}

}   // namespace capturetest
