// Inside the POSIX platform files only: what one of them lends another.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "../system_check.h"

namespace qc::platform {

// The moment ms from now on clock, as the deadline of a timed pthread call (time.cpp).
timespec deadlineAfter(clockid_t clock, uint32_t ms);

// A condition variable whose timed waits run on the monotonic clock (system_mutex.cpp).
void monotonicCondInit(pthread_cond_t* cond);
// Waits on cond until signalled or until (null: no limit); false when the time ran out. Any
// other failure ends the process (system_mutex.cpp).
bool condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until);

// Ends a thread of threadStart's from inside its routine, through the routine's return, so that
// whoever joins it knows it has left the library (threads.cpp).
[[noreturn]] void threadEndHere();

}   // namespace qc::platform
