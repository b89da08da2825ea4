// Inside the platform layer only: the end of the process when a system call on a mutex, a
// condition variable, an event or a thread fails where only a bug can make it fail (an object
// destroyed, never made or overwritten; a mutex unlocked by a thread that does not hold it).
// Going on would leave a lock that locks nothing or a wait that never waits. Results that are
// legitimate (a timeout, a busy trylock) are the callers' to tell apart; they never come here.
#pragma once

namespace qc::platform {

// Writes "QuorlynCap: <call> failed: <the error>" to the standard error and aborts. error is the
// system's code: the call's result on POSIX, GetLastError() on Windows (system_mutex.cpp).
[[noreturn]] void systemCallFailed(const char* call, unsigned long error);

// For the POSIX calls whose result is 0 or an error number.
inline void checkCall(const char* call, int result) {
    if (result != 0) systemCallFailed(call, static_cast<unsigned long>(result));
}

}   // namespace qc::platform
