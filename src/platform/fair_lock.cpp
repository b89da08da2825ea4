// The library's lock: re-entrant, timed, and fair. Waiters are served first come, first served:
// a thread that leaves the lock and asks for it again at once queues behind those already
// waiting, so one busy caller cannot shut out the capture thread or a close. Neither the POSIX
// mutex nor a Windows critical section or SRW lock promises that, so the queue is our own; the
// system's mutex only guards it.
#include "clock.h"
#include "platform.h"
#include "system_mutex.h"

#include <atomic>
#include <new>

namespace qc::platform {

namespace {

// A thread waiting for the lock: lives on that thread's stack while it is queued.
struct LockWaiter {
    LockWaiter* next;
    SysCond wake;
    bool granted;   // the lock was handed to this waiter; under queueMutex
};

// word: kHeld while some thread owns the lock, plus kWaiter for every queued waiter. The fast
// paths are one exchange each: enter 0 -> kHeld, leave kHeld -> 0. Any waiter makes both fail,
// so that newcomers queue and the leaving owner hands the lock to the queue's head.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kWaiter = 2;

struct FairLock {
    std::atomic<uint32_t> word;
    uint32_t depth;                 // the owner's entries; the owner's alone
    std::atomic<uintptr_t> owner;   // 0 while nobody owns it
    LockWaiter* head;               // the queue, oldest first; under queueMutex
    LockWaiter* tail;
    SysMutex queueMutex;
};
static_assert(sizeof(FairLock) <= kLockSize, "Lock storage too small for the fair lock");
static_assert(alignof(FairLock) <= alignof(Lock), "Lock storage not aligned for the fair lock");

FairLock* fairOf(Lock* lock) { return std::launder(reinterpret_cast<FairLock*>(lock->opaque)); }

// The calling thread's mark as the owner: where the compiler reads the thread pointer inline
// (Linux), that register, unique to each running thread and never 0; elsewhere the system's
// thread id. Not a call on every enter, as pthread_self() would be.
#if defined(__linux__) && defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define QCAP_OWNER_IS_THREAD_POINTER 1
#endif
#endif
inline uintptr_t ownerMark() {
#if defined(QCAP_OWNER_IS_THREAD_POINTER)
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    return currentThreadId();
#endif
}

bool tryTake(FairLock* lock) {
    uint32_t free = 0;
    return lock->word.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

void unlink(FairLock* lock, LockWaiter* waiter) {
    LockWaiter** at = &lock->head;
    LockWaiter* previous = nullptr;
    while (*at != waiter) {
        previous = *at;
        at = &(*at)->next;
    }
    *at = waiter->next;
    if (lock->tail == waiter) lock->tail = previous;
}

// Queues the calling thread and waits until the lock is handed to it, or the time runs out
// (timed only). True when the caller owns the lock. Out of line, like handOn: the uncontended
// enter and leave then save no registers and set up no frame.
[[gnu::noinline]] bool enterQueued(FairLock* lock, bool timed, uint32_t timeoutMs) {
    LockWaiter self{};
    sysCondInit(&self.wake);
    sysMutexLock(&lock->queueMutex);
    if (lock->tail) lock->tail->next = &self;
    else lock->head = &self;
    lock->tail = &self;
    // Counted from here on: no thread takes the lock past this one any more.
    const uint32_t word = lock->word.fetch_add(kWaiter, std::memory_order_relaxed) + kWaiter;
    if (!(word & kHeld) && lock->head == &self) {
        // The owner left before this thread was counted, and nobody is ahead of it.
        lock->word.fetch_add(kHeld - kWaiter, std::memory_order_acquire);
        unlink(lock, &self);
        self.granted = true;
    }
    bool owned = true;
    if (!self.granted) {
        testPoint(TestPoint::kLockQueued);
        if (timed) {
            const TimedWait wait(timeoutMs);
            while (!self.granted) {
                if (wait.expired()) {
                    unlink(lock, &self);
                    lock->word.fetch_sub(kWaiter, std::memory_order_relaxed);
                    owned = false;
                    break;
                }
                sysCondWait(&self.wake, &lock->queueMutex, wait.sliceMs());
            }
        } else {
            while (!self.granted) sysCondWait(&self.wake, &lock->queueMutex, kInfinite);
        }
    }
    sysMutexUnlock(&lock->queueMutex);
    sysCondDelete(&self.wake);
    return owned;
}

// The owner leaves while waiters are counted: the lock passes to the oldest, still held.
[[gnu::noinline]] void handOn(FairLock* lock) {
    sysMutexLock(&lock->queueMutex);
    LockWaiter* next = lock->head;
    if (next) {
        lock->head = next->next;
        if (!lock->head) lock->tail = nullptr;
        lock->word.fetch_sub(kWaiter, std::memory_order_release);
        next->granted = true;
        sysCondSignal(&next->wake);
    } else {
        // The waiters counted when the exchange failed have all timed out since; no new one can
        // be counted while the queue is ours.
        lock->word.store(0, std::memory_order_release);
    }
    sysMutexUnlock(&lock->queueMutex);
}

inline bool enter(Lock* lock, bool timed, uint32_t timeoutMs) {
    FairLock* fair = fairOf(lock);
    const uintptr_t self = ownerMark();
    if (fair->owner.load(std::memory_order_relaxed) == self) {
        ++fair->depth;
        return true;
    }
    if (!tryTake(fair) && !enterQueued(fair, timed, timeoutMs)) return false;
    fair->owner.store(self, std::memory_order_relaxed);
    fair->depth = 1;
    return true;
}

}   // namespace

void lockInit(Lock* lock) {
    if (!lock) return;
    FairLock* fair = new (lock->opaque) FairLock{};
    sysMutexInit(&fair->queueMutex);
}

void lockEnter(Lock* lock) {
    if (lock) enter(lock, false, kInfinite);
}

bool lockEnterFor(Lock* lock, uint32_t timeoutMs) { return !lock || enter(lock, true, timeoutMs); }

void lockLeave(Lock* lock) {
    if (!lock) return;
    FairLock* fair = fairOf(lock);
    if (--fair->depth > 0) return;
    fair->owner.store(0, std::memory_order_relaxed);
    uint32_t held = kHeld;
    if (!fair->word.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed))
        handOn(fair);
}

void lockDelete(Lock* lock) {
    if (!lock) return;
    FairLock* fair = fairOf(lock);
    sysMutexDelete(&fair->queueMutex);
    fair->~FairLock();
}

}   // namespace qc::platform
