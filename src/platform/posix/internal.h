// Inside the POSIX platform files only: what one of them lends another.
#pragma once

#include <time.h>

#include <cstdint>

namespace qc::platform {

// The moment ms from now on clock, as the deadline of a timed pthread call (time.cpp).
timespec deadlineAfter(clockid_t clock, uint32_t ms);

// Ends a thread of threadStart's from inside its routine, through the routine's return, so that
// whoever joins it knows it has left the library (threads.cpp).
[[noreturn]] void threadEndHere();

}  // namespace qc::platform
