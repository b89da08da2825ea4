// POSIX: manual-reset events.
#include "internal.h"

#include <pthread.h>
#include <time.h>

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
    checkCall("pthread_mutex_init", pthread_mutex_init(&event->mutex, nullptr));
    monotonicCondInit(&event->changed);
    event->signalled = false;
    event->generation = 0;
    return event;
}

void eventSet(Event* event) {
    if (!event) return;
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&event->mutex));
    event->signalled = true;
    ++event->generation;
    checkCall("pthread_cond_broadcast", pthread_cond_broadcast(&event->changed));
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&event->mutex));
}

void eventReset(Event* event) {
    if (!event) return;
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&event->mutex));
    event->signalled = false;
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&event->mutex));
}

namespace {
bool eventDone(const Event* event, uint64_t start) { return event->signalled || event->generation != start; }

// On the virtual clock: real slices until the set or the virtual deadline, the wait counted as
// waiting while it lasts.
WaitResult eventWaitVirtual(Event* event, uint32_t timeoutMs) {
    WaitResult result = WaitResult::kSignalled;
    TimedWait wait(timeoutMs);
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&event->mutex));
    const uint64_t start = event->generation;
    while (!eventDone(event, start)) {
        if (wait.expired()) {
            result = WaitResult::kTimedOut;
            break;
        }
        const uint32_t slice = wait.sliceMs();
        if (slice == kInfinite) {
            condWaitUntil(&event->changed, &event->mutex, nullptr);
        } else {
            const timespec until = deadlineAfter(CLOCK_MONOTONIC, slice);
            condWaitUntil(&event->changed, &event->mutex, &until);
        }
    }
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&event->mutex));
    return result;
}
}   // namespace

WaitResult eventWait(Event* event, uint32_t timeoutMs) {
    if (!event) return WaitResult::kFailed;
    if (clockIsVirtual()) return eventWaitVirtual(event, timeoutMs);
    // The system's clock is read once, for the deadline: the condition runs on the same monotonic
    // clock, so its timeout is the end of the wait. (The capture thread waits here every cycle.)
    const bool timed = timeoutMs != kInfinite;
    timespec until{};
    if (timed && timeoutMs > 0) until = deadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    WaitResult result = WaitResult::kSignalled;
    checkCall("pthread_mutex_lock", pthread_mutex_lock(&event->mutex));
    const uint64_t start = event->generation;
    while (!eventDone(event, start)) {
        if (timeoutMs == 0) {
            result = WaitResult::kTimedOut;
            break;
        }
        if (!condWaitUntil(&event->changed, &event->mutex, timed ? &until : nullptr)) {
            if (!eventDone(event, start)) result = WaitResult::kTimedOut;
            break;
        }
    }
    checkCall("pthread_mutex_unlock", pthread_mutex_unlock(&event->mutex));
    return result;
}

void eventClose(Event* event) {
    if (!event) return;
    checkCall("pthread_cond_destroy", pthread_cond_destroy(&event->changed));
    checkCall("pthread_mutex_destroy", pthread_mutex_destroy(&event->mutex));
    release(event);
}

}   // namespace qc::platform
