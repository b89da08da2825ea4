// POSIX: the system's monotonic clock, pauses, and deadlines for the timed pthread calls.
#include "internal.h"

#include <time.h>

#include <cerrno>

#include "../clock.h"

namespace qc::platform {

// The clock must be the one the waiting call measures by: CLOCK_MONOTONIC for condWaitUntil,
// CLOCK_REALTIME for pthread_timedjoin_np.
timespec deadlineAfter(clockid_t clock, uint32_t ms) {
    timespec t{};
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both addends are below one second, so one carry is enough: 10.7 s plus 1500 ms gives 11 s
    // and 1200000000 ns, then 12.2 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

uint64_t systemMonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec / 1000000L);
}

void systemSleepMs(uint32_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the unslept time in t, so the loop sleeps only the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}   // namespace qc::platform
