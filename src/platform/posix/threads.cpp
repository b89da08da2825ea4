// POSIX: threads, their end, and the collection of abandoned ones.
#include "internal.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "../clock.h"
#include "../platform.h"

namespace qc::platform {

// Shared by the creator and the thread until both have read what they need.
struct Thread {
    pthread_t id;
    ThreadRoutine routine;
    void* argument;
    std::atomic<int> references;
};

namespace {
void dropReference(Thread* thread) {
    if (thread->references.fetch_sub(1) == 1) release(thread);
}

// Thrown by threadEndHere to end the thread through threadMain's return.
struct ThreadExit {};

void* threadMain(void* raw) {
    auto* thread = static_cast<Thread*>(raw);
    ThreadRoutine routine = thread->routine;
    void* argument = thread->argument;
    dropReference(thread);
    Event* done = nullptr;
    try {
        done = routine(argument);
    } catch (const ThreadExit&) {
    }
    // The owner joins the thread after done, so returning through library code here is safe.
    // Not pthread_exit: its first use in a process loads the unwinder with dlopen, which waits
    // for the loader lock, and a dlclose of the library holds that lock while its release joins
    // this thread.
    if (done) eventSet(done);
    return nullptr;
}
}   // namespace

Thread* threadStart(ThreadRoutine routine, void* argument) {
    if (shouldFail(Resource::kThread)) return nullptr;
    auto* thread = static_cast<Thread*>(allocate(sizeof(Thread)));
    if (!thread) return nullptr;
    new (thread) Thread{};
    thread->routine = routine;
    thread->argument = argument;
    thread->references.store(2);
    if (pthread_create(&thread->id, nullptr, threadMain, thread) != 0) {
        release(thread);
        return nullptr;
    }
    return thread;
}

void threadEndHere() { throw ThreadExit{}; }

void threadJoinAndClose(Thread* thread) {
    if (!thread) return;
    checkCall("pthread_join", pthread_join(thread->id, nullptr));
    dropReference(thread);
}

// Threads whose owner stopped waiting for them; joined once they end, so that none is still
// inside the library when it is unmapped.
namespace {
pthread_mutex_t abandonedLock = PTHREAD_MUTEX_INITIALIZER;
constexpr int kMaxAbandoned = 64;
Thread* abandoned[kMaxAbandoned];
int abandonedCount = 0;
}   // namespace

void threadAbandon(Thread* thread) {
    if (!thread) return;
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&abandonedLock));
    if (abandonedCount < kMaxAbandoned) {
        abandoned[abandonedCount++] = thread;
        thread = nullptr;
    }
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&abandonedLock));
    if (thread) {
        checkCall("pthread_detach", pthread_detach(thread->id));
        dropReference(thread);
    }
}

namespace {
// Joins the abandoned threads that have ended; with a deadline (real clock only) waits for them.
int joinAbandoned(const timespec* deadline) {
    int kept = 0;
    for (int i = 0; i < abandonedCount; ++i) {
        Thread* thread = abandoned[i];
        const int joined =
            deadline ? pthread_timedjoin_np(thread->id, nullptr, deadline) : pthread_tryjoin_np(thread->id, nullptr);
        if (joined == 0) {
            dropReference(thread);
        } else {
            // Still running: EBUSY from the try, ETIMEDOUT once the deadline has passed.
            if (joined != EBUSY && joined != ETIMEDOUT)
                systemCallFailed(deadline ? "pthread_timedjoin_np" : "pthread_tryjoin_np", joined);
            abandoned[kept++] = thread;
        }
    }
    abandonedCount = kept;
    return kept;
}
}   // namespace

bool reapThreads(uint32_t timeoutMs) {
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&abandonedLock));
    int kept;
    if (timeoutMs == 0) {
        kept = joinAbandoned(nullptr);
    } else if (!clockIsVirtual()) {
        timespec deadline = deadlineAfter(CLOCK_REALTIME, timeoutMs);
        kept = joinAbandoned(&deadline);
    } else {
        TimedWait wait(timeoutMs);
        while ((kept = joinAbandoned(nullptr)) > 0 && !wait.expired()) systemSleepMs(wait.sliceMs());
    }
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&abandonedLock));
    return kept == 0;
}

}   // namespace qc::platform
