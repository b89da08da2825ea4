// POSIX: manual-reset events.
#include "internal.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "../clock.h"
#include "../platform.h"

namespace qc::platform {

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

}  // namespace qc::platform
