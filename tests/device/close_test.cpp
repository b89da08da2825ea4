// Closing under trouble: a worker stuck in its plug-in, a thread waiting for status, a release or
// an unload of the library with devices still open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "device/device_support.h"

using namespace devtest;

namespace {

using Clock = qctest::Clock;

TEST(CloseUnderTrouble, AWorkerStuckInItsPlugInIsLeftToFinishTheTeardown) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("capture.block", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(alpha.waitBlocked(1));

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
    ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1; })) << "the worker never tore down";
    EXPECT_EQ(alpha.get("inside.at.close"), 0) << "sensorClose came while the capture was inside";
    EXPECT_EQ(alpha.get("open.devices"), 0);
    const auto lines = logLines(alpha);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sensorClose 1");
    EXPECT_EQ(alpha.calls("sensorCapture"), 1) << "the worker captured again after the close";

    // The slot is free again.
    alpha.set("capture.block", 0);
    void* again = lib.api.sensorOpen(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lib.api.sensorClose(again), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// Only the last close stops the worker: one that merely gives back a reference does not wait for
// the handle's lock, which a worker stuck in its plug-in holds.
TEST(CloseUnderTrouble, AnEarlierCloseDoesNotWaitForAStuckWorker) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("capture.block", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_EQ(lib.api.sensorOpen(0), handle);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(alpha.waitBlocked(1));
    const auto start = Clock::now();
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_LT(msSince(start), 1000) << "the close waited for the worker";
    alpha.set("capture.block", 0);
    alpha.release(1);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005) << "the first close ended the handle";
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
}

// A thread that waits in sensorGetStatus when the last close runs returns -1, and the close waits
// for it to leave. A thread that comes too late for the wait gets -110 instead: then try again
// with more time for it to get in.
TEST(CloseUnderTrouble, AStatusWaiterIsWokenByTheLastClose) {
    constexpr int32_t kPending = 12345;
    bool waited = false;
    for (int delayMs = 20; delayMs <= 640 && !waited; delayMs *= 2) {
        SCOPED_TRACE("waiter given " + std::to_string(delayMs) + " ms");
        Instance lib({"alpha"});
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        std::atomic<int32_t> result{kPending};
        std::thread waiter([&] { result = lib.api.sensorGetStatus(handle); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        EXPECT_EQ(result.load(), kPending) << "sensorGetStatus returned with no image taken";
        const auto start = Clock::now();
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_LT(msSince(start), 4000);
        waiter.join();
        if (result.load() == SENSOR_ERR_INVALID_HANDLE) continue;
        EXPECT_EQ(result.load(), SENSOR_ERR_FAILED);
        waited = true;
    }
    EXPECT_TRUE(waited) << "the waiter never got into its wait";
}

TEST(CloseUnderTrouble, AReleaseClosesTheOpenDevices) {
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
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("capture.block", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(alpha.waitBlocked(1));
    const auto start = Clock::now();
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_LT(msSince(start), 4000);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(alpha.calls("sensorClose"), 0);
    alpha.release(1);
    ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1; }));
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
        Instance lib({"alpha", "beta"});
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
        ASSERT_TRUE(waitUntil([&] { return alpha.get("images") >= 2 && beta.get("images") >= 2; }));

        const auto start = Clock::now();
        lib.unload();
        EXPECT_LT(msSince(start), 2000);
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
// loaded. (Letting the capture return after that would run into the unmapped library; the test
// that lets it go during the grace is in the core tests.) The worker never leaves, so the check
// runs in a child process that ends without exit handlers: the fixture's would wait for it.
void unloadWithAWorkerThatNeverReturns() {
    auto* lib = new Instance({"alpha"});   // never destroyed: the worker is inside its plug-in
    auto& alpha = lib->fixture("alpha");
    alpha.set("capture.block", 1);
    if (lib->api.sensorInit() != 0 || !lib->api.sensorOpen(0) || !alpha.waitBlocked(1)) {
        std::fprintf(stderr, "no device with a blocked capture\n");
        std::_Exit(2);
    }
    const auto start = Clock::now();
    lib->unload();
    const int64_t took = msSince(start);
    const int32_t closes = alpha.calls("sensorClose"), frees = alpha.calls("sensorFree");
    const int32_t inside = alpha.get("inside.now");
    std::fprintf(stderr, "unload %lld ms, sensorClose %d, sensorFree %d, inside %d\n",
                 static_cast<long long>(took), closes, frees, inside);
    std::error_code ignored;
    std::filesystem::remove_all(lib->folder(), ignored);
    // Still inside its capture, and still mapped.
    const bool ok = took > 1500 && took < 10000 && closes == 0 && frees == 1 && inside == 1;
    std::_Exit(ok ? 0 : 1);
}

TEST(CloseUnderTroubleDeathTest, UnloadingWithAWorkerThatNeverReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWithAWorkerThatNeverReturns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
