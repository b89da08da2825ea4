// Closing under trouble: a worker stuck in its plug-in, a thread waiting for status, a release or
// an unload of the library with devices still open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "device/device_support.h"

using namespace devtest;

namespace {

using Clock = qctest::Clock;

// On the system's clock: the close's bound in real time.
TEST(CloseUnderTrouble, Timed_AWorkerStuckInItsPlugInIsLeftToFinishTheTeardown) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    const qctest::StrandedThreads stranded;
    void* handle = openStuckDevice(lib, alpha);
    ASSERT_NE(handle, nullptr);

    const auto start = Clock::now();
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    const int64_t took = msSince(start);
    EXPECT_GT(took, 1500) << "the close did not wait for the worker";
    EXPECT_LT(took, 4000) << "the close waited for the stuck plug-in";
    EXPECT_EQ(lib.api.sensorClose(handle), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(lib.api.sensorGetStatus(handle), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(alpha.calls("sensorClose"), 0) << "the device was closed under its running capture";

    alpha.release(1);
    ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1 && alpha.get("open.devices") == 0; }))
        << "the worker never tore down";
    EXPECT_EQ(alpha.get("inside.at.close"), 0) << "sensorClose came while the capture was inside";
    EXPECT_EQ(alpha.get("open.devices"), 0);
    const auto lines = alpha.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sensorClose 1");
    EXPECT_EQ(alpha.calls("sensorCapture"), 1) << "the worker captured again after the close";

    // The slot is free again.
    alpha.set("capture.block", 0);
    void* again = lib.api.sensorOpen(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lib.api.sensorClose(again), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_TRUE(stranded.allOver());
}

// Only the last close stops the worker: one that merely gives back a reference does not wait for
// the handle's lock, which a worker stuck in its plug-in holds.
TEST(CloseUnderTrouble, AnEarlierCloseDoesNotWaitForAStuckWorker) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = openStuckDevice(lib, alpha, 0, &clock);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(lib.api.sensorOpen(0), handle);
    int32_t closed = -1;
    EXPECT_TRUE(qctest::returnsAtOnce(
        clock, [&] { return lib.api.sensorClose(handle); }, &closed))
        << "the close waited for the worker";
    EXPECT_EQ(closed, 0);
    alpha.set("capture.block", 0);
    alpha.release(1);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005) << "the first close ended the handle";
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
}

// A thread that waits in sensorGetStatus when the last close runs returns -1, and the close waits
// for it to leave, not for time to pass.
TEST(CloseUnderTrouble, AStatusWaiterIsWokenByTheLastClose) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    Background waiter([&] { return lib.api.sensorGetStatus(handle); });
    ASSERT_TRUE(clock.forever()) << "the waiter never got into its wait";
    EXPECT_FALSE(waiter.done()) << "sensorGetStatus returned with no image taken";
    int32_t closed = -1;
    EXPECT_TRUE(qctest::returnsAtOnce(
        clock, [&] { return lib.api.sensorClose(handle); }, &closed));
    EXPECT_EQ(closed, 0);
    ASSERT_TRUE(waiter.finishes());
    EXPECT_EQ(waiter.result(), SENSOR_ERR_FAILED);
}

TEST(CloseUnderTrouble, Timed_AReleaseClosesTheOpenDevices) {
    struct Case {
        const char* what;
        int32_t (*init)(const qctest::Api&);
        int32_t (*release)(const qctest::Api&);
    };
    const Case cases[] = {
        {"sensorFree", [](const qctest::Api& a) { return a.sensorInit(); },
         [](const qctest::Api& a) { return a.sensorFree(); }},
        {"sensorFreeEx", [](const qctest::Api& a) { return a.sensorInitEx(); },
         [](const qctest::Api& a) { return a.sensorFreeEx(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instance lib({"alpha"});
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 3);
        ASSERT_EQ(c.init(lib.api), 0);
        void* a = lib.api.sensorOpen(0);
        ASSERT_EQ(lib.api.sensorOpen(0), a);   // two references: both given back
        void* b = lib.api.sensorOpen(2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        alpha.clearLog();
        EXPECT_EQ(c.release(lib.api), 0);
        EXPECT_EQ(alpha.calls(), (std::vector<std::string>{"sensorClose 1", "sensorClose 2", "sensorFree"}));
        EXPECT_EQ(alpha.get("open.devices"), 0);
        EXPECT_EQ(lib.api.sensorClose(a), SENSOR_ERR_INVALID_HANDLE);
        EXPECT_EQ(lib.api.sensorClose(b), SENSOR_ERR_INVALID_HANDLE);
    }
}

// A release that meets a worker stuck in its plug-in does not wait for it beyond the close's
// bound; the worker closes its device when it returns. (The plug-in then gets that sensorClose
// after its sensorFree.)
TEST(CloseUnderTrouble, AReleaseLeavesAStuckWorkerToCloseItsDevice) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    const qctest::StrandedThreads stranded;
    void* handle = openStuckDevice(lib, alpha, 0, &clock);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorFree(); }), 0);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(alpha.calls("sensorClose"), 0);
    alpha.release(1);
    ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1 && alpha.get("open.devices") == 0; }));
    EXPECT_EQ(alpha.get("inside.at.close"), 0);
    EXPECT_EQ(alpha.get("open.devices"), 0);
    // Initialised afresh, the index opens a new device.
    alpha.set("capture.block", 0);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* again = lib.api.sensorOpen(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lib.api.sensorClose(again), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 2);
    EXPECT_TRUE(stranded.allOver());
}

// The unload closes every device in its plug-in; each worker ends on its stop event, so the
// closes do not add up to a wait per device (under Wine the loader lock is held meanwhile).
TEST(CloseUnderTrouble, UnloadingTheLibraryClosesEveryDevice) {
    struct Case {
        const char* what;
        int inits;   // 0: sensorInit; n: sensorInitEx n times
    };
    for (const Case& c : {Case{"sensorInit", 0}, Case{"sensorInitEx once", 1}, Case{"sensorInitEx twice", 2}}) {
        SCOPED_TRACE(c.what);
        Instance lib(onTestVariant({"alpha", "beta"}));
        VirtualClock clock(lib);
        lib.fixture("alpha");   // loading beta may move alpha's control
        auto& beta = lib.fixture("beta");
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 2);
        beta.set("count", 2);
        if (c.inits == 0) {
            ASSERT_EQ(lib.api.sensorInit(), 0);
        }
        for (int i = 0; i < c.inits; ++i) ASSERT_GE(lib.api.sensorInitEx(), 0);
        for (int32_t index = 0; index < 4; ++index) ASSERT_NE(lib.api.sensorOpen(index), nullptr) << index;
        ASSERT_NE(lib.api.sensorOpen(3), nullptr);   // one of them twice
        for (int period = 0; period < 2; ++period) {
            ASSERT_TRUE(clock.step(kCapturePeriodMs, 4));
            ASSERT_TRUE(clock.capturing(4));
        }
        ASSERT_EQ(alpha.get("images"), 4);
        ASSERT_EQ(beta.get("images"), 4);

        // No close waits for time to pass: the unload ends while the clock stands still.
        Background unloading([&] {
            lib.unload();
            return 0;
        });
        EXPECT_TRUE(unloading.finishes()) << "a close waited for its capture thread";
        for (Fixture* f : {&alpha, &beta}) {
            EXPECT_EQ(f->get("open.devices"), 0);
            EXPECT_EQ(f->calls("sensorClose"), 2);
            auto calls = f->calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), "sensorFree");
        }
    }
}

// An unload that meets a worker stuck in its plug-in waits for it a bounded while (the close's
// 2 s, then a grace of 5 s), then gives up: it returns, and the plug-in the worker is inside stays
// loaded, while one that no thread is inside is unloaded. (Letting the capture return after that would run into the unmapped library; the test
// that lets it go during the grace is in the core tests.) The worker never leaves, so the check
// runs in a child process that ends without exit handlers: the fixture's would wait for it.
void unloadWithAWorkerThatNeverReturns() {
    // Never destroyed: the worker is inside its plug-in.
    // beta is never loaded by the test itself: only the library's load maps it.
    auto* lib = new Instance(onTestVariant({"alpha", "beta"}));
    auto* clock = new VirtualClock(*lib);
    auto& alpha = lib->fixture("alpha");
    const auto beta = lib->pluginFolder() / (std::string("beta") + qctest::pluginSuffix());
    if (lib->api.sensorInit() != 0 || !openStuckDevice(*lib, alpha, 0, clock) || !qctest::moduleLoaded(beta)) {
        std::fprintf(stderr, "no device with a blocked capture\n");
        std::_Exit(2);
    }
    auto* unloading = new Background([lib] {
        lib->unload();
        return 0;
    });
    // The close's bound, then the grace: each a wait the clock ends, and nothing ends it sooner.
    bool waited = true;
    for (const uint32_t bound : {kCloseBoundMs, qctest::kUnloadGraceMs}) {
        waited = waited && clock->bounded() && !unloading->done();
        if (!waited) break;
        clock->advance(bound);
    }
    // From here on the library may be gone: no more calls into it.
    const bool returned = unloading->finishes();
    const int32_t closes = alpha.calls("sensorClose"), frees = alpha.calls("sensorFree");
    const int32_t inside = alpha.get("inside.now");
    const bool betaMapped = qctest::moduleLoaded(beta);
    std::fprintf(stderr, "waited %d, returned %d, sensorClose %d, sensorFree %d, inside %d, beta mapped %d\n", waited,
                 returned, closes, frees, inside, betaMapped);
    std::error_code ignored;
    std::filesystem::remove_all(lib->folder(), ignored);
    // Still inside its capture, and still mapped; the other plug-in unloaded.
    const bool ok = waited && returned && closes == 0 && frees == 1 && inside == 1 && !betaMapped;
    std::_Exit(ok ? 0 : 1);
}

// A close made on the device's own capture thread, from its callback (as a binding does when an
// application ends its process from an image handler): the thread cannot end while it is inside
// the close, so the close does not wait for it; the thread finishes the close after the callback.
struct SelfClose {
    Instance* lib;
    void* handle;
    std::atomic<int> calls{0};
    std::atomic<int32_t> result{1};
    std::atomic<int64_t> tookMs{-1};
};

void closeFromCallback(const CaptureEvent* event, uintptr_t context) {
    auto* self = reinterpret_cast<SelfClose*>(context);
    if (event->type != CAPTURE_EVENT_IMAGE || self->calls.fetch_add(1) != 0) return;
    const auto start = Clock::now();
    self->result.store(self->lib->api.sensorClose(self->handle));
    self->tookMs.store(msSince(start));
}

TEST(CloseUnderTrouble, Timed_ACloseFromItsOwnCaptureThreadDoesNotWaitForItself) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    SelfClose self;
    self.lib = &lib;
    self.handle = lib.api.sensorOpen(0);
    ASSERT_NE(self.handle, nullptr);
    const CaptureCallback callback{closeFromCallback, {}};
    ASSERT_EQ(lib.api.sensorCallbackLink(self.handle, &callback, reinterpret_cast<uintptr_t>(&self)), 0);
    ASSERT_TRUE(waitUntil([&] { return self.tookMs.load() >= 0; })) << "no image reached the callback";
    EXPECT_EQ(self.result.load(), 0);
    EXPECT_LT(self.tookMs.load(), 1000) << "the close waited for its own thread";
    ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1; })) << "the thread never finished the close";
    EXPECT_EQ(lib.api.sensorGetParameter(self.handle, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// A process that ends from a capture callback: the library's unload runs on that capture thread,
// which its own close left to finish later; the unload does not wait out its grace for it.
[[noreturn]] void exitFromCallbackProcess() {
    static Instance* lib = new Instance({"alpha"});   // left to the process's end on purpose
    if (lib->api.sensorInit() != 0) std::_Exit(2);
    static void* handle = lib->api.sensorOpen(0);
    if (!handle) std::_Exit(3);
    struct Exit {
        static void onEvent(const CaptureEvent* event, uintptr_t) {
            if (event->type == CAPTURE_EVENT_IMAGE) std::exit(7);
        }
    };
    const CaptureCallback callback{Exit::onEvent, {}};
    if (lib->api.sensorCallbackLink(handle, &callback, 0) != 0) std::_Exit(4);
    // Through the unload, as a process's end runs it: the process ends in the callback.
    std::atexit([] {
        lib->api.sensorClose(handle);
        lib->unload();
    });
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(5);
}

TEST(CloseUnderTroubleDeathTest, Timed_AnExitFromACaptureCallbackEndsTheProcessWithinTheCloseBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    // The process ends with its device stranded on purpose: what that device holds is not a
    // leak to report at the child's exit.
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string before = given ? given : "";
    setenv("ASAN_OPTIONS", (before.empty() ? "detect_leaks=0" : before + ":detect_leaks=0").c_str(), 1);
#endif
    const auto start = Clock::now();
    EXPECT_EXIT(exitFromCallbackProcess(), ::testing::ExitedWithCode(7), "");
    EXPECT_LT(msSince(start), 4000) << "the unload waited for the thread it runs on";
#if defined(__SANITIZE_ADDRESS__)
    if (given) setenv("ASAN_OPTIONS", before.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
#endif
}

TEST(CloseUnderTroubleDeathTest, UnloadingWithAWorkerThatNeverReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWithAWorkerThatNeverReturns(), ::testing::ExitedWithCode(0), "");
}

}   // namespace
