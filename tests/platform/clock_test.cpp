// The clock behind the platform layer: timed waits on the system's clock, and on the virtual clock
// that the test build can switch to, where a wait ends only when the clock is moved to its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/platform.h"

namespace qc::platform {
// The module entry of the library, which the platform calls at load and unload; no library here.
void onProcessAttach() {}
void onProcessDetach() {}
}   // namespace qc::platform

using namespace qc::platform;

namespace {

// A lock held by a thread of its own until the object ends, so that lockEnterFor must wait.
class HeldLock {
public:
    HeldLock() {
        lockInit(&lock);
        holder_ = std::thread([this] {
            lockEnter(&lock);
            held_.store(true);
            while (!done_.load()) systemSleepMs(1);
            lockLeave(&lock);
        });
        while (!held_.load()) systemSleepMs(1);
    }
    ~HeldLock() {
        done_.store(true);
        holder_.join();
        lockDelete(&lock);
    }
    Lock lock;

private:
    std::atomic<bool> held_{false}, done_{false};
    std::thread holder_;
};

// What a timed wait of 100 ms gives when nothing ends it early: true for a time-out.
struct TimedCase {
    const char* what;
    std::function<bool(uint32_t timeoutMs)> waitOut;
};

std::vector<TimedCase> timedCases() {
    return {
        {"eventWait on an unsignalled event",
         [](uint32_t ms) {
             Event* event = eventCreate();
             const bool out = eventWait(event, ms) == WaitResult::kTimedOut;
             eventClose(event);
             return out;
         }},
        {"lockEnterFor on a lock another thread holds",
         [](uint32_t ms) {
             HeldLock held;
             return !lockEnterFor(&held.lock, ms);
         }},
    };
}

}   // namespace

// ---- The system's clock (these run first: the virtual clock, once on, stays on) -------------

TEST(SystemClock, Timed_TimedWaitsLastTheirTimeout) {
    for (const auto& c : timedCases()) {
        SCOPED_TRACE(c.what);
        const uint64_t start = monotonicMs();
        EXPECT_TRUE(c.waitOut(60));
        EXPECT_GE(monotonicMs() - start, 60u);
    }
    // A pause, measured by a finer clock than the system's tick, which Windows moves in steps of
    // about 16 ms.
    const auto start = std::chrono::steady_clock::now();
    sleepMs(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(SystemClock, Timed_APollLastsUntilItsDeadline) {
    const uint64_t start = monotonicMs();
    while (pollUntil(start + 60, 5)) {
    }
    EXPECT_GE(monotonicMs() - start, 60u);
}

TEST(SystemClock, Timed_ASignalEndsAWaitAtOnce) {
    Event* event = eventCreate();
    std::thread setter([&] {
        systemSleepMs(20);
        eventSet(event);
    });
    const uint64_t start = monotonicMs();
    EXPECT_EQ(eventWait(event, 10000), WaitResult::kSignalled);
    EXPECT_LT(monotonicMs() - start, 5000u);
    setter.join();
    eventClose(event);
}

// A close whose bound has run out still waits with 0: it must answer from the event's state alone.
TEST(SystemClock, AWaitWithoutTimeLeftAnswersFromTheEventsState) {
    Event* event = eventCreate();
    EXPECT_EQ(eventWait(event, 0), WaitResult::kTimedOut);
    eventSet(event);
    EXPECT_EQ(eventWait(event, 0), WaitResult::kSignalled);
    EXPECT_EQ(eventWait(event, 60), WaitResult::kSignalled);
    eventReset(event);
    EXPECT_EQ(eventWait(event, 0), WaitResult::kTimedOut);
    eventClose(event);
}

// ---- The virtual clock ------------------------------------------------------------------------

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { clockUseVirtual(); }

    // Waits in real time until n waits on the virtual clock are still to end.
    static bool waiting(int32_t n) {
        for (int i = 0; i < 10000; ++i) {
            if (clockPendingWaits() >= n) return true;
            systemSleepMs(1);
        }
        return false;
    }
};

TEST_F(VirtualClock, Timed_AWaitEndsWhenTheClockReachesItsDeadlineAndNotBefore) {
    for (const auto& c : timedCases()) {
        SCOPED_TRACE(c.what);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result.store(c.waitOut(100) ? 1 : 0); });
        ASSERT_TRUE(waiting(1));
        clockAdvance(99);
        systemSleepMs(20);   // real time alone ends nothing: the wait is still there
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(clockPendingWaits(), 1);
        clockAdvance(1);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(clockPendingWaits(), 0);
    }
}

TEST_F(VirtualClock, APollEndsOnlyWhenTheClockPassesItsDeadline) {
    const uint64_t deadline = monotonicMs() + 50;
    EXPECT_TRUE(pollUntil(deadline, 1));   // its pause is real: real time alone ends nothing
    clockAdvance(49);
    EXPECT_TRUE(pollUntil(deadline, 1));
    clockAdvance(1);
    EXPECT_FALSE(pollUntil(deadline, 1));
}

TEST_F(VirtualClock, ASignalStillEndsAWaitAtOnce) {
    Event* event = eventCreate();
    std::atomic<int> result{-1};
    std::thread waiter([&] { result.store(eventWait(event, 1000) == WaitResult::kSignalled); });
    ASSERT_TRUE(waiting(1));
    eventSet(event);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    eventClose(event);
}

TEST_F(VirtualClock, APauseMovesTheClockByItsLength) {
    const uint64_t before = monotonicMs();
    sleepMs(25);
    EXPECT_EQ(monotonicMs(), before + 25);
    // A pause elsewhere is time that passes for every wait.
    Event* event = eventCreate();
    std::atomic<int> result{-1};
    std::thread waiter([&] { result.store(eventWait(event, 10) == WaitResult::kTimedOut); });
    ASSERT_TRUE(waiting(1));
    sleepMs(10);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    eventClose(event);
}

TEST_F(VirtualClock, AWaitWithoutDeadlineCountsAsWaiting) {
    Event* event = eventCreate();
    std::thread waiter([&] { eventWait(event, kInfinite); });
    ASSERT_TRUE(waiting(1));
    clockAdvance(1000000);
    EXPECT_EQ(clockPendingWaits(), 1);
    eventSet(event);
    waiter.join();
    EXPECT_EQ(clockPendingWaits(), 0);
    eventClose(event);
}
