// The library's lock: re-entrant, timed, and fair, so that a thread that leaves and enters again at
// once never shuts out the threads already waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/system_check.h"

using namespace qc::platform;

namespace {

constexpr uint32_t kGenerousMs = 10000;

// Holds the lock for holdMs at a time, leaving and entering again at once, until stopped.
class BusyHolder {
public:
    BusyHolder(Lock* lock, uint32_t holdMs) {
        thread_ = std::thread([=] {
            while (!stop_.load()) {
                lockEnter(lock);
                rounds_.fetch_add(1);
                systemSleepMs(holdMs);
                lockLeave(lock);
            }
        });
        while (rounds_.load() == 0) systemSleepMs(1);
    }
    ~BusyHolder() {
        stop_.store(true);
        thread_.join();
    }
    int rounds() const { return rounds_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// Runs enter on a thread of its own and gives up after kGenerousMs: an untimed enter that never
// returns ends the test process with a message rather than hanging it.
bool enteredInTime(const std::function<bool()>& enter) {
    std::atomic<int> result{-1};
    std::thread caller([&] { result.store(enter() ? 1 : 0); });
    const uint64_t deadline = systemMonotonicMs() + kGenerousMs;
    while (result.load() < 0 && systemMonotonicMs() < deadline) systemSleepMs(1);
    if (result.load() < 0) {
        std::fprintf(stderr, "a waiter was never served in %u ms\n", kGenerousMs);
        std::_Exit(1);
    }
    caller.join();
    return result.load() == 1;
}

struct EnterCase {
    const char* what;
    std::function<bool(Lock*)> enter;
};

// A waiter gets the lock from a thread that keeps re-entering it, by either kind of enter. Served
// in turn, it waits for at most the hold under way and the ones of threads queued before it; an
// unfair lock lets the busy thread take it back every time.
TEST(FairLock, Timed_AWaiterIsServedWhileAnotherThreadKeepsReentering) {
    const std::vector<EnterCase> cases = {
        {"lockEnter",
         [](Lock* lock) {
             lockEnter(lock);
             return true;
         }},
        {"lockEnterFor", [](Lock* lock) { return lockEnterFor(lock, kGenerousMs); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lock lock;
        lockInit(&lock);
        {
            BusyHolder first(&lock, 2), second(&lock, 2);
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(enteredInTime([&] {
                    if (!c.enter(&lock)) return false;
                    lockLeave(&lock);
                    return true;
                })) << "round "
                    << i;
            }
        }
        lockDelete(&lock);
    }
}

TEST(FairLock, Timed_IsReentrantAndPassesOnOnlyAtTheLastLeave) {
    Lock lock;
    lockInit(&lock);
    lockEnter(&lock);
    ASSERT_TRUE(lockEnterFor(&lock, 0)) << "the owner enters again without waiting";
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lockEnter(&lock);
        entered.store(true);
        lockLeave(&lock);
    });
    lockLeave(&lock);
    systemSleepMs(50);
    EXPECT_FALSE(entered.load()) << "the lock passed on while its owner still held it once";
    lockLeave(&lock);
    other.join();
    EXPECT_TRUE(entered.load());
    lockDelete(&lock);
}

// Counts the threads that have queued on a lock, through the library's test point.
std::atomic<int> queuedWaiters{0};
void countQueued(int32_t point) {
    if (point == static_cast<int32_t>(TestPoint::kLockQueued)) queuedWaiters.fetch_add(1);
}
class QueueCounter {
public:
    QueueCounter() {
        queuedWaiters.store(0);
        testPointHook.store(countQueued);
    }
    ~QueueCounter() { testPointHook.store(nullptr); }
    // Waits until n threads in all have queued; false after kGenerousMs.
    bool reached(int n) const {
        return waitFor([&] { return queuedWaiters.load() >= n; });
    }
    static bool waitFor(const std::function<bool()>& done) {
        const uint64_t deadline = systemMonotonicMs() + kGenerousMs;
        while (!done()) {
            if (systemMonotonicMs() >= deadline) return false;
            systemSleepMs(1);
        }
        return true;
    }
};

// The owner that took the lock at once holds it three deep while a waiter queues: the lock passes
// only at its last leave. The waiter, served through the queue, is then the owner for its own
// re-entries (a timed enter of 0 ms succeeds only for the owner) and passes the lock on to the
// next waiter only at its own last leave; afterwards the lock is free.
TEST(FairLock, Timed_AQueuedWaiterGetsTheLockOnlyWhenTheRecursiveOwnerHasUnwoundAndOwnsItAsDeeply) {
    Lock lock;
    lockInit(&lock);
    QueueCounter counter;
    lockEnter(&lock);
    lockEnter(&lock);
    ASSERT_TRUE(lockEnterFor(&lock, 0));

    std::atomic<bool> firstEntered{false}, firstReentered{false}, firstLeftTwice{false}, firstMayLeave{false};
    std::thread first([&] {
        lockEnter(&lock);
        firstReentered.store(lockEnterFor(&lock, 0) && lockEnterFor(&lock, 0));
        firstEntered.store(true);
        lockLeave(&lock);
        lockLeave(&lock);
        firstLeftTwice.store(true);
        while (!firstMayLeave.load()) systemSleepMs(1);
        lockLeave(&lock);
    });
    ASSERT_TRUE(counter.reached(1));
    lockLeave(&lock);
    lockLeave(&lock);
    systemSleepMs(20);
    EXPECT_FALSE(firstEntered.load()) << "the lock passed on while its owner still held it once";
    lockLeave(&lock);
    ASSERT_TRUE(QueueCounter::waitFor([&] { return firstLeftTwice.load(); }));
    EXPECT_TRUE(firstReentered.load()) << "the waiter served by the hand-off was not the lock's owner";

    std::atomic<bool> secondEntered{false};
    std::thread second([&] {
        lockEnter(&lock);
        secondEntered.store(true);
        lockLeave(&lock);
    });
    ASSERT_TRUE(counter.reached(2));
    systemSleepMs(20);
    EXPECT_FALSE(secondEntered.load()) << "the lock passed on before the served waiter's last leave";
    firstMayLeave.store(true);
    first.join();
    second.join();
    EXPECT_TRUE(secondEntered.load());
    EXPECT_TRUE(lockEnterFor(&lock, 0)) << "the lock stayed held after the hand-offs";
    lockLeave(&lock);
    lockDelete(&lock);
}

// A system call on a lock, an event or a thread that fails by a bug ends the process with the
// call and the system's error code on the standard error.
TEST(SystemCall, AFailureThatOnlyABugCausesEndsTheProcessNamingTheCallAndTheError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(_WIN32)
    const unsigned long invalidArgument = 87;   // ERROR_INVALID_PARAMETER
#else
    const unsigned long invalidArgument = EINVAL;
#endif
    EXPECT_DEATH(systemCallFailed("pthread_mutex_lock", invalidArgument),
                 "QuorlynCap: pthread_mutex_lock failed: .*" + std::to_string(invalidArgument));
    EXPECT_DEATH(checkCall("pthread_cond_wait", EINVAL), "pthread_cond_wait failed");
    checkCall("pthread_cond_wait", 0);   // success passes
}

// A waiter that gives up leaves the queue: the lock still passes to the one behind it, and is
// free again afterwards.
TEST(FairLock, Timed_AWaiterThatTimesOutLeavesTheQueue) {
    Lock lock;
    lockInit(&lock);
    lockEnter(&lock);
    std::atomic<int> timedOut{0};
    std::atomic<bool> quit{false};
    std::thread quitter([&] {
        if (!lockEnterFor(&lock, 30)) timedOut.store(1);
        else lockLeave(&lock);
        quit.store(true);
    });
    std::atomic<bool> entered{false};
    std::thread patient([&] {
        lockEnter(&lock);
        entered.store(true);
        lockLeave(&lock);
    });
    // Earlier tests of this process may have switched to the virtual clock: then it is moved here.
    while (!quit.load()) {
        if (clockIsVirtual()) clockAdvance(5);
        systemSleepMs(1);
    }
    quitter.join();
    EXPECT_EQ(timedOut.load(), 1);
    lockLeave(&lock);
    patient.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(lockEnterFor(&lock, 0)) << "the lock stayed held after the hand-off";
    lockLeave(&lock);
    lockDelete(&lock);
}

}   // namespace
