// Inside the platform layer only: the system's clock, and the bookkeeping of timed waits that the
// virtual clock of the test build needs. The library above uses platform.h.
#pragma once

#include <cstdint>

#include "platform.h"

namespace qc::platform {

// Implemented per system (posix/time.cpp, win32/time.cpp).
uint64_t systemMonotonicMs();
void systemSleepMs(uint32_t ms);

// True while the test build runs on its virtual clock.
bool clockIsVirtual();

// For the test build's hooks: switch to the virtual clock (it starts where the system's clock is),
// move it on, and count the waits on it that end later than fromMs from now and no later than
// toMs from now (kInfinite: also those without deadline).
void clockUseVirtual();
void clockAdvance(uint32_t ms);
int32_t clockPendingWaits(uint32_t fromMs = 0, uint32_t toMs = kInfinite);

// One timed wait from its start to its end, on whichever clock runs: its deadline, and the real
// time the caller may block before it looks at the clock again. On the real clock that is all the
// time left; on the virtual clock it is a short slice, since only the virtual time says when the
// wait is over. A wait on the virtual clock is counted as waiting while it lasts.
class TimedWait {
public:
    explicit TimedWait(uint32_t timeoutMs);   // kInfinite: no deadline
    ~TimedWait();
    TimedWait(const TimedWait&) = delete;
    TimedWait& operator=(const TimedWait&) = delete;

    bool expired() const;
    // Real milliseconds to block for now; kInfinite for a wait without deadline.
    uint32_t sliceMs() const;

private:
    uint64_t deadline_;   // UINT64_MAX: none
    int slot_;            // its entry among the virtual clock's waits, or -1
};

}   // namespace qc::platform
