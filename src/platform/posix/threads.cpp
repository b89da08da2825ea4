// POSIX: manual-reset events, threads, sleep and the module entry.
#include "../clock.h"
#include "../platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace qc::platform {

// Also used by locks.cpp.
timespec deadlineAfter(clockid_t clock, uint32_t ms) {
    timespec t{};
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// ---- Events ---------------------------------------------------------------------------------

// A set releases every thread waiting at that moment: waiters remember the generation they
// began in and leave once it has moved on, even if the flag was cleared again meanwhile.
struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool signalled;
    uint64_t generation;
};

Event* eventCreate() {
    if (shouldFail(Resource::kEvent)) return nullptr;
    auto* event = static_cast<Event*>(allocate(sizeof(Event)));
    if (!event) return nullptr;
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&event->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    event->signalled = false;
    event->generation = 0;
    return event;
}

void eventSet(Event* event) {
    if (!event) return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    ++event->generation;
    pthread_cond_broadcast(&event->changed);
    pthread_mutex_unlock(&event->mutex);
}

void eventReset(Event* event) {
    if (!event) return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

namespace {
bool eventDone(const Event* event, uint64_t start) { return event->signalled || event->generation != start; }

// On the virtual clock: real slices until the set or the virtual deadline, the wait counted as
// waiting while it lasts.
WaitResult eventWaitVirtual(Event* event, uint32_t timeoutMs) {
    WaitResult result = WaitResult::kSignalled;
    TimedWait wait(timeoutMs);
    pthread_mutex_lock(&event->mutex);
    const uint64_t start = event->generation;
    while (!eventDone(event, start)) {
        if (wait.expired()) {
            result = WaitResult::kTimedOut;
            break;
        }
        const uint32_t slice = wait.sliceMs();
        int error;
        if (slice == kInfinite) {
            error = pthread_cond_wait(&event->changed, &event->mutex);
        } else {
            const timespec until = deadlineAfter(CLOCK_MONOTONIC, slice);
            error = pthread_cond_timedwait(&event->changed, &event->mutex, &until);
        }
        if (error != 0 && error != ETIMEDOUT) {
            result = WaitResult::kFailed;
            break;
        }
    }
    pthread_mutex_unlock(&event->mutex);
    return result;
}
}  // namespace

WaitResult eventWait(Event* event, uint32_t timeoutMs) {
    if (!event) return WaitResult::kFailed;
    if (clockIsVirtual()) return eventWaitVirtual(event, timeoutMs);
    // The system's clock is read once, for the deadline: the condition runs on the same monotonic
    // clock, so its timeout is the end of the wait. (The capture thread waits here every cycle.)
    const bool timed = timeoutMs != kInfinite;
    timespec until{};
    if (timed && timeoutMs > 0) until = deadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    WaitResult result = WaitResult::kSignalled;
    pthread_mutex_lock(&event->mutex);
    const uint64_t start = event->generation;
    while (!eventDone(event, start)) {
        if (timeoutMs == 0) {
            result = WaitResult::kTimedOut;
            break;
        }
        const int error = timed ? pthread_cond_timedwait(&event->changed, &event->mutex, &until)
                                : pthread_cond_wait(&event->changed, &event->mutex);
        if (error == ETIMEDOUT) {
            if (!eventDone(event, start)) result = WaitResult::kTimedOut;
            break;
        }
        if (error != 0) {
            result = WaitResult::kFailed;
            break;
        }
    }
    pthread_mutex_unlock(&event->mutex);
    return result;
}

void eventClose(Event* event) {
    if (!event) return;
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->mutex);
    release(event);
}

// ---- Threads --------------------------------------------------------------------------------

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

// Thrown by threadExitSignalling to end the thread through threadMain's return.
struct ThreadExit {};

void* threadMain(void* raw) {
    auto* thread = static_cast<Thread*>(raw);
    ThreadRoutine routine = thread->routine;
    void* argument = thread->argument;
    dropReference(thread);
    try {
        routine(argument);
    } catch (const ThreadExit&) {
    }
    return nullptr;
}
}  // namespace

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

void threadExitSignalling(Event* done) {
    // The owner joins the thread after done, so returning through library code here is safe.
    // Not pthread_exit: its first use in a process loads the unwinder with dlopen, which waits
    // for the loader lock, and a dlclose of the library holds that lock while its release joins
    // this thread.
    eventSet(done);
    throw ThreadExit{};
}

void threadJoinAndClose(Thread* thread) {
    if (!thread) return;
    pthread_join(thread->id, nullptr);
    dropReference(thread);
}

// Threads whose owner stopped waiting for them; joined once they end, so that none is still
// inside the library when it is unmapped.
namespace {
pthread_mutex_t abandonedLock = PTHREAD_MUTEX_INITIALIZER;
constexpr int kMaxAbandoned = 64;
Thread* abandoned[kMaxAbandoned];
int abandonedCount = 0;
}  // namespace

void threadAbandon(Thread* thread) {
    if (!thread) return;
    pthread_mutex_lock(&abandonedLock);
    if (abandonedCount < kMaxAbandoned) {
        abandoned[abandonedCount++] = thread;
        thread = nullptr;
    }
    pthread_mutex_unlock(&abandonedLock);
    if (thread) {
        pthread_detach(thread->id);
        dropReference(thread);
    }
}

namespace {
// Joins the abandoned threads that have ended; with a deadline (real clock only) waits for them.
int joinAbandoned(const timespec* deadline) {
    int kept = 0;
    for (int i = 0; i < abandonedCount; ++i) {
        Thread* thread = abandoned[i];
        int joined = deadline ? pthread_timedjoin_np(thread->id, nullptr, deadline)
                              : pthread_tryjoin_np(thread->id, nullptr);
        if (joined == 0)
            dropReference(thread);
        else
            abandoned[kept++] = thread;
    }
    abandonedCount = kept;
    return kept;
}
}  // namespace

bool reapThreads(uint32_t timeoutMs) {
    pthread_mutex_lock(&abandonedLock);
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
    pthread_mutex_unlock(&abandonedLock);
    return kept == 0;
}

namespace {
std::atomic<bool> pinHandedOut{false};
}  // namespace

ModulePin pinOwnModule() {
    // One more reference to the library, for a thread that may run its code after its close.
    pinHandedOut.store(true);
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pinOwnModule), &info) || !info.dli_fname) return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void pinExitThread(ModulePin pin) {
    // The pin may be the library's last reference, and its dlclose then unmaps the library: it
    // runs on a thread of its own whose routine is dlclose itself, so no code of the library runs
    // after it. The unload that dlclose may run joins this thread (abandoned by its close) before
    // the library is unmapped. Without that thread the library stays pinned, as before.
    if (pin) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t unpinner;
        using Routine = void* (*)(void*);
        Routine routine;
        int (*close)(void*) = &dlclose;
        static_assert(sizeof routine == sizeof close, "function pointers");
        std::memcpy(&routine, &close, sizeof routine);   // dlclose's int result is ignored
        pthread_create(&unpinner, &attributes, routine, pin);
        pthread_attr_destroy(&attributes);
    }
    // Returns through threadMain, so that whoever reaps the thread knows it has left the library.
    throw ThreadExit{};
}

void unpinModule(ModulePin pin) {
    if (pin) dlclose(pin);
}

uint64_t systemMonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec / 1000000L);
}

void systemSleepMs(uint32_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// ---- Module entry ---------------------------------------------------------------------------

}  // namespace qc::platform

// The C++ runtime's exit-handler registration: handlers tied to this library's handle also run
// when it is unloaded, and are then forgotten.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* address);
#endif

namespace qc::platform {

namespace {
std::atomic<bool> detached{false};

void detachOnce(void* = nullptr) {
    if (detached.exchange(true)) return;
    // At process exit a stranded capture thread may end during this release and hand its pin to
    // the thread that dlcloses it; were that the last reference, the library would be unmapped
    // under this very call. One more reference, never given back, keeps it mapped until the
    // process has ended. (Within a dlclose no pin is left, and the reference changes nothing.)
    if (pinHandedOut.load()) (void)pinOwnModule();
    onProcessDetach();
#if defined(__SANITIZE_THREAD__)
    // The last unload may run on the thread that gives back a stranded worker's pin, and the next
    // load of the library then reuses its addresses. The loader orders the two, but the thread
    // sanitizer does not see it: it is told here, on an address that outlives every load (hosts
    // that load the library again acquire it first; see the tests' loadModule).
    __tsan_release(reinterpret_cast<void*>(&dlclose));
#endif
}

__attribute__((constructor)) void moduleLoaded() {
    onProcessAttach();
    // Exit handlers run in reverse order of registration, and all of them before the ELF
    // destructors: registered after the plug-ins were loaded (and had registered the destructors
    // of their own statics), the release at process exit still finds every plug-in whole. A
    // dlclose of the library runs it too, as its first step.
    __cxa_atexit(detachOnce, nullptr, &__dso_handle);
}

__attribute__((destructor)) void moduleUnloading() { detachOnce(); }
}  // namespace

}  // namespace qc::platform
