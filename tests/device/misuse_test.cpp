// Handles misused the way a careless or hostile application would: values kept after their
// close, calls that overlap the last close or a release, and an unload after a close that gave up.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_support.h"
#include "stress/process_stats.h"

using namespace devtest;

namespace {

using Clock = qctest::Clock;

// The values themselves are compared, so this holds whatever the allocator (or a sanitizer's
// quarantine) does with freed memory.
TEST(StaleHandles, Timed_AClosedValueIsRefusedForTheNextThousandOpens) {
    constexpr int kOpens = 1000;
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);   // so that the opens' pauses take no real time
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 3);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    std::map<void*, int> closedAt;   // value -> the number of opens before its close
    void* stale = nullptr;
    for (int n = 0; n < kOpens; ++n) {
        if (n % 97 == 96) {
            // Across a release and a new initialisation too.
            ASSERT_EQ(lib.api.sensorFree(), 0);
            ASSERT_EQ(lib.api.sensorInit(), 0);
        }
        void* handle = lib.api.sensorOpen(n % 3);
        ASSERT_NE(handle, nullptr) << "open " << n;
        auto earlier = closedAt.find(handle);
        ASSERT_TRUE(earlier == closedAt.end())
            << "open " << n << " gave the value closed after open " << earlier->second;
        if (stale) {
            // The last closed value acts on nothing; the live handle is undisturbed.
            ASSERT_EQ(lib.api.sensorGetParameter(stale, 5), SENSOR_ERR_INVALID_HANDLE) << "open " << n;
            ASSERT_EQ(lib.api.sensorClose(stale), SENSOR_ERR_INVALID_HANDLE) << "open " << n;
            lib.api.sensorSuspend(stale);
            ASSERT_EQ(lib.api.sensorGetParameter(handle, 5), 1005) << "open " << n;
        }
        ASSERT_EQ(lib.api.sensorClose(handle), 0);
        closedAt[handle] = n + 1;
        stale = handle;
    }
    EXPECT_EQ(alpha.calls("sensorOpen"), kOpens);
    EXPECT_EQ(alpha.calls("sensorClose"), kOpens);
}

// Values closed before an unload are refused after the next load too: each load's records lie
// where no earlier load's did, so a new open never hands out a value an earlier load gave.
TEST(StaleHandles, Timed_AValueClosedBeforeAnUnloadIsRefusedAfterTheNextLoad) {
    std::set<void*> earlier;   // every value handed out by the loads before
    void* stale = nullptr;
    for (int load = 0; load < 8; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        Instance lib({"alpha"});
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 3);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        std::set<void*> mine;
        for (int n = 0; n < 6; ++n) {
            void* handle = lib.api.sensorOpen(n % 3);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(earlier.count(handle), 0u) << "open " << n << " gave a value of an earlier load";
            if (stale) {
                EXPECT_EQ(lib.api.sensorGetParameter(stale, 5), SENSOR_ERR_INVALID_HANDLE) << "open " << n;
                EXPECT_EQ(lib.api.sensorClose(stale), SENSOR_ERR_INVALID_HANDLE) << "open " << n;
            }
            mine.insert(handle);
            ASSERT_EQ(lib.api.sensorClose(handle), 0);
            stale = handle;
        }
        ASSERT_EQ(lib.api.sensorFree(), 0);
        earlier.insert(mine.begin(), mine.end());
    }
}

// A close that gives up on a parameter call inside the plug-in returns within its bound; the
// device is closed in the plug-in only when that call has left. With the device suspended its
// capture thread ends at once, so only the parameter call is left inside.
TEST(OverlappingClose, AClosePastItsBoundLeavesTheTeardownToTheLastCallInside) {
    for (bool suspended : {true, false}) {
        SCOPED_TRACE(suspended ? "suspended" : "capturing");
        Instance lib(onTestVariant({"alpha"}));
        VirtualClock clock(lib);
        auto& alpha = lib.fixture("alpha");
        alpha.set("capture", 0);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        if (suspended) lib.api.sensorSuspend(handle);
        alpha.set("param.block", 1);
        std::atomic<int32_t> result{0};
        std::thread caller([&] { result = lib.api.sensorGetParameter(handle, 5); });
        ASSERT_TRUE(alpha.waitBlocked(1));

        EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorClose(handle); }), 0)
            << "the close waited for the call";
        EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), SENSOR_ERR_INVALID_HANDLE);
        EXPECT_EQ(alpha.calls("sensorClose"), 0) << "the device was closed under the call";

        alpha.set("param.block", 0);
        alpha.release(1);
        caller.join();
        EXPECT_EQ(result.load(), 1005);
        ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1 && alpha.get("open.devices") == 0; }))
            << "nobody tore down";
        EXPECT_EQ(alpha.get("inside.at.close"), 0) << "sensorClose came while a call was inside";
        EXPECT_EQ(alpha.get("open.devices"), 0);
        // The index opens afresh.
        void* again = lib.api.sensorOpen(0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(lib.api.sensorClose(again), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
}

// A thread gives back its reference while sensorFree closes the same device: it has passed the
// lock-free test and waits for the global lock, which the release holds while the plug-in closes
// another device. Once the release has destroyed the handle, the close must not reach it.
TEST(OverlappingClose, Timed_ACloseThatLosesTheRaceWithARelease) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 2);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* first = lib.api.sensorOpen(0);
    void* second = lib.api.sensorOpen(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    alpha.set("close.block", 1);
    std::thread release([&] { EXPECT_EQ(lib.api.sensorFree(), 0); });
    ASSERT_TRUE(alpha.waitBlocked(1));   // the release holds the global lock, closing device 0
    std::atomic<int32_t> result{12345};
    std::thread closer([&] { result = lib.api.sensorClose(second); });
    // The closer cannot be seen waiting for the lock; this only gives it time to get there, and
    // the result expected is the same if it comes later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alpha.set("close.block", 0);
    alpha.release(1);
    release.join();
    closer.join();
    EXPECT_EQ(result.load(), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(alpha.calls("sensorClose"), 2);
    EXPECT_EQ(alpha.get("open.devices"), 0);
}

// Calls that keep coming while sensorFree closes their device: each gets its normal result or
// -110, every one returns, and the device is closed with none of them inside the plug-in.
TEST(OverlappingClose, Timed_CallsRacingAReleaseAllReturnAndNoneIsInsideAtTheClose) {
    constexpr int kParameterThreads = 8;
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("param.sleep", 2);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);

    std::atomic<int> finished{0};
    std::atomic<int> wrong{0};
    std::vector<std::atomic<int>> rounds(kParameterThreads + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kParameterThreads; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                int32_t r = lib.api.sensorGetParameter(handle, 5);
                ++rounds[t];
                if (r == SENSOR_ERR_INVALID_HANDLE) break;
                if (r != 1005) ++wrong;
            }
            ++finished;
        });
    threads.emplace_back([&] {
        uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
        for (;;) {
            int32_t r = lib.api.sensorCapture(handle, image, sizeof image);
            ++rounds[kParameterThreads];
            if (r == SENSOR_ERR_INVALID_HANDLE) break;
            if (r != 16 * 8 && r != SENSOR_ERR_NO_IMAGE) ++wrong;
        }
        ++finished;
    });
    threads.emplace_back([&] {
        for (;;) {
            int32_t r = lib.api.sensorGetStatus(handle);
            ++rounds[kParameterThreads + 1];
            if (r == SENSOR_ERR_INVALID_HANDLE || r == SENSOR_ERR_FAILED) break;
            if (r != 0) ++wrong;
        }
        ++finished;
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            for (int t = 0; t <= kParameterThreads; ++t)
                if (rounds[t] < 3) return false;
            return true;
        },
        60000));
    EXPECT_EQ(lib.api.sensorFree(), 0);
    const bool allReturned = waitUntil([&] { return finished == kParameterThreads + 2; }, 10000);
    if (!allReturned) {
        // They cannot be joined; the process ends with the failure.
        std::fprintf(stderr, "calls never returned: %d of %d finished\n", finished.load(), kParameterThreads + 2);
        std::_Exit(1);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
    EXPECT_EQ(alpha.get("inside.at.close"), 0) << "the device was closed with a call inside";
    EXPECT_EQ(alpha.get("open.devices"), 0);
}

// A callback that closes its own handle, against the rules: the close leaves the thread it runs
// on to finish it.
struct SelfClose {
    const Api* api;
    void* handle;
    std::atomic<bool> closed{false};
};

void closeOwnHandle(const CaptureEvent* event, uintptr_t context) {
    auto* self = reinterpret_cast<SelfClose*>(context);
    if (event->type == CAPTURE_EVENT_END && !self->closed.exchange(true)) self->api->sensorClose(self->handle);
}

// After a close that gave up on its capture thread, the thread keeps the library loaded only
// while it runs: once it has ended, the application's unload releases the library fully.
TEST(StrandedClose, TheLibraryUnloadsFullyOnceTheStrandedThreadHasEnded) {
    for (bool byCallback : {false, true}) {
        SCOPED_TRACE(byCallback ? "a callback closing its own handle" : "a capture stuck in its plug-in");
        Instance lib(onTestVariant({"alpha"}));
        VirtualClock clock(lib);
        auto& alpha = lib.fixture("alpha");
        ASSERT_EQ(lib.api.sensorInit(), 0);
        const int threadsBefore = qctest::processThreads();
        void* handle = byCallback ? lib.api.sensorOpen(0) : openStuckDevice(lib, alpha, 0, &clock);
        ASSERT_NE(handle, nullptr);
        SelfClose self{&lib.api, handle};
        if (byCallback) {
            CaptureCallback callback{};
            callback.onEvent = closeOwnHandle;
            ASSERT_EQ(lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&self)), 0);
            // The capture thread closes its own handle; that close cannot wait for the thread it
            // runs on, and returns at once.
            ASSERT_TRUE(clock.step(kCapturePeriodMs));
        } else {
            EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorClose(handle); }), 0);
            alpha.set("capture.block", 0);
            alpha.release(1);
        }
        ASSERT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1; }, 10000)) << "the thread never tore down";
        ASSERT_TRUE(waitUntil([&] { return qctest::processThreads() <= threadsBefore; })) << "the thread never ended";

        const auto file = lib.libraryFile();
        lib.unload();   // still initialised: the unload releases
        EXPECT_TRUE(waitUntil([&] { return alpha.calls("sensorFree") == 1; })) << "the unload did not release";
        EXPECT_TRUE(waitUntil([&] { return !qctest::moduleLoaded(file); })) << "the library stayed mapped";
    }
}

}   // namespace
