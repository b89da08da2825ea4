// Opening and linking when the system refuses memory, an event or a thread.
//
// The requests of a first open, in order: the handle's record (memory 1), its image buffer
// (memory 2), the worker-done event (event 1), the stop event (event 2), the worker thread
// (thread 1; on Linux with its record), then the worker's scratch buffer on the new thread and
// the status event (event 3). On Linux an event is a memory request too, so the memory requests
// are record, image buffer, worker-done, stop event, thread record, scratch (6); on Windows
// record, image buffer, thread record, scratch (4).
#include <atomic>
#include <cstring>

#include "device/device_support.h"

using namespace devtest;

namespace {

enum Resource { kMemory = 0, kEvent = 1, kThread = 2 };

#if defined(_WIN32)
constexpr int kScratchRequest = 4;
#else
constexpr int kScratchRequest = 6;
#endif

struct Injection {
    int resource;
    int nth;
};

class Faults : public ::testing::Test {
protected:
    Faults() : lib(onTestVariant({"alpha"})), clock(lib), alpha(lib.fixture("alpha")) {}

    void SetUp() override {
        inject = reinterpret_cast<void (*)(int, int)>(lib.symbol("qcapInjectFailure"));
        ASSERT_NE(inject, nullptr);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        alpha.clearLog();
    }

    Instance lib;
    VirtualClock clock;
    Fixture& alpha;
    void (*inject)(int resource, int nth) = nullptr;
};

// Each request of a first open, failed in turn. Up to the worker-done event the open gives the
// plug-in its device back and stores nothing; from the stop event on the handle is handed out,
// but its worker cannot run: it ends at once, captures nothing, and the close waits for no time.
TEST_F(Faults, Timed_AnOpenWhoseRequestFails) {
    struct Case {
        const char* name;
        std::vector<Injection> injections;
        bool opens;
    };
    const Case cases[] = {
        {"AnOpenThatCannotGetItsRecordGivesTheDeviceBack: record", {{kMemory, 1}}, false},
        {"AnOpenThatCannotGetItsRecordGivesTheDeviceBack: image buffer", {{kMemory, 2}}, false},
        {"AnOpenThatCannotGetItsRecordGivesTheDeviceBack: worker-done event", {{kEvent, 1}}, false},
        {"AnOpenWhoseWorkerCannotRunStillClosesCleanly: stop event", {{kEvent, 2}}, true},
        {"AnOpenWhoseWorkerCannotRunStillClosesCleanly: worker thread", {{kThread, 1}}, true},
        // Failing the status event by its own resource keeps it from taking the memory request
        // that races with the scratch buffer on Linux.
        {"AnOpenWhoseWorkerCannotRunStillClosesCleanly: scratch buffer",
         {{kEvent, 3}, {kMemory, kScratchRequest}},
         true},
    };
    int opened = 0;   // the fixture numbers the devices it opens
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alpha.reset();
        ++opened;
        for (const Injection& i : c.injections) inject(i.resource, i.nth);
        void* handle = lib.api.sensorOpen(0);
        EXPECT_EQ(handle != nullptr, c.opens);
        EXPECT_EQ(alpha.calls("sensorOpen"), 1);
        if (!c.opens) {
            EXPECT_EQ(alpha.calls().back(), "sensorClose " + std::to_string(opened))
                << "the plug-in did not get its device back";
            EXPECT_EQ(alpha.calls("sensorClose"), 1);
            EXPECT_EQ(alpha.get("open.devices"), 0);
        }
        settle(clock);
        EXPECT_EQ(alpha.calls("sensorCapture"), 0);
        if (c.opens) {
            EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005);
            int32_t closed = -1;
            EXPECT_TRUE(qctest::returnsAtOnce(
                clock, [&] { return lib.api.sensorClose(handle); }, &closed))
                << "the close waited out a worker that had ended";
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(alpha.calls("sensorClose"), 1);
            EXPECT_EQ(alpha.get("open.devices"), 0);
            EXPECT_EQ(lib.api.sensorClose(handle), SENSOR_ERR_INVALID_HANDLE);
        }
        for (int r = kMemory; r <= kThread; ++r) inject(r, 0);
        // Nothing stayed stored: the index opens normally now.
        void* again = lib.api.sensorOpen(0);
        ++opened;
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(lib.api.sensorClose(again), 0);
    }
}

std::atomic<int> eventsSeen{0};
void countEvent(const CaptureEvent*, uintptr_t) { ++eventsSeen; }

TEST_F(Faults, ACallbackLinkWithoutMemoryLeavesTheHandleUnlinked) {
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // The worker's own request is behind us once it has captured.
    ASSERT_TRUE(clock.step(kCapturePeriodMs));
    ASSERT_TRUE(waitUntil([&] { return alpha.get("images") >= 1; }));
    eventsSeen = 0;
    CaptureCallback callback{};
    callback.onEvent = countEvent;
    inject(kMemory, 1);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 1), SENSOR_ERR_FAILED);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(clock.step(kCapturePeriodMs));
        ASSERT_TRUE(clock.capturing());
    }
    EXPECT_EQ(alpha.get("images"), 3);
    EXPECT_EQ(eventsSeen.load(), 0) << "a failed link was linked";

    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 1), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(clock.step(kCapturePeriodMs));
        ASSERT_TRUE(clock.capturing());
    }
    EXPECT_EQ(eventsSeen.load(), 6);
    // A later link reuses the copy: it needs no memory.
    inject(kMemory, 1);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 2), 0);
    inject(kMemory, 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

}   // namespace
