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
    Faults() : lib([] {
        Layout layout;
        layout.plugins = {{"alpha"}};
        layout.library = "QuorlynCapFaults";
        return layout;
    }()), alpha(lib.fixture("alpha")) {}

    void SetUp() override {
        inject = reinterpret_cast<void (*)(int, int)>(lib.symbol("qcapInjectFailure"));
        ASSERT_NE(inject, nullptr);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        alpha.clearLog();
    }

    Instance lib;
    Fixture& alpha;
    void (*inject)(int resource, int nth) = nullptr;
};

TEST_F(Faults, AnOpenThatCannotGetItsRecordGivesTheDeviceBack) {
    struct Case {
        const char* what;
        Injection injection;
    };
    int device = 0;   // the fixture numbers the devices it opens
    for (const Case& c : {Case{"record", {kMemory, 1}}, Case{"image buffer", {kMemory, 2}},
                          Case{"worker-done event", {kEvent, 1}}}) {
        SCOPED_TRACE(c.what);
        alpha.clearLog();
        inject(c.injection.resource, c.injection.nth);
        EXPECT_EQ(lib.api.sensorOpen(0), nullptr);
        EXPECT_EQ(alpha.calls().back(), "sensorClose " + std::to_string(++device))
            << "the plug-in did not get its device back";
        EXPECT_EQ(alpha.calls("sensorOpen"), 1);
        EXPECT_EQ(alpha.calls("sensorClose"), 1);
        EXPECT_EQ(alpha.get("open.devices"), 0);
    }
    settle();
    EXPECT_EQ(alpha.calls("sensorCapture"), 0);
    // Nothing stayed stored: the index opens normally now.
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

// The handle is handed out, but its worker cannot run: it ends at once and captures nothing.
TEST_F(Faults, AnOpenWhoseWorkerCannotRunStillClosesCleanly) {
    struct Case {
        const char* what;
        std::vector<Injection> injections;
    };
    const Case cases[] = {
        {"stop event", {{kEvent, 2}}},
        {"worker thread", {{kThread, 1}}},
        // Failing the status event by its own resource keeps it from taking the memory request
        // that races with the scratch buffer on Linux.
        {"scratch buffer", {{kEvent, 3}, {kMemory, kScratchRequest}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alpha.clearLog();
        for (const Injection& i : c.injections) inject(i.resource, i.nth);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        settle();
        EXPECT_EQ(alpha.calls("sensorCapture"), 0);
        EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
            << "the close waited out a worker that had ended";
        EXPECT_EQ(alpha.calls("sensorClose"), 1);
        EXPECT_EQ(alpha.get("open.devices"), 0);
        EXPECT_EQ(lib.api.sensorClose(handle), SENSOR_ERR_INVALID_HANDLE);
        for (int r = kMemory; r <= kThread; ++r) inject(r, 0);
    }
}

std::atomic<int> eventsSeen{0};
void countEvent(const CaptureEvent*, uintptr_t) { ++eventsSeen; }

TEST_F(Faults, ACallbackLinkWithoutMemoryLeavesTheHandleUnlinked) {
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // The worker's own request is behind us once it has captured.
    ASSERT_TRUE(waitUntil([&] { return alpha.get("images") >= 1; }));
    eventsSeen = 0;
    CaptureCallback callback{};
    callback.onEvent = countEvent;
    inject(kMemory, 1);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 1), SENSOR_ERR_FAILED);
    int32_t images = alpha.get("images");
    ASSERT_TRUE(waitUntil([&] { return alpha.get("images") >= images + 2; }));
    EXPECT_EQ(eventsSeen.load(), 0) << "a failed link was linked";

    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 1), 0);
    images = alpha.get("images");
    EXPECT_TRUE(waitUntil([&] { return alpha.get("images") >= images + 2 && eventsSeen.load() >= 3; }));
    // A later link reuses the copy: it needs no memory.
    inject(kMemory, 1);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, &callback, 2), 0);
    inject(kMemory, 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

}  // namespace
