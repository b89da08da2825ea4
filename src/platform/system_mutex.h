// Inside the platform layer only: the system's plain mutex and condition variable, on which the
// library's fair lock (fair_lock.cpp) is built. Implemented per system in posix/system_mutex.cpp
// and win32/system_mutex.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qc::platform {

#if defined(_WIN32)
constexpr std::size_t kSysMutexSize = sizeof(void*);   // SRWLOCK
constexpr std::size_t kSysCondSize = sizeof(void*);    // CONDITION_VARIABLE
#else
constexpr std::size_t kSysMutexSize = 40;   // pthread_mutex_t
constexpr std::size_t kSysCondSize = 48;    // pthread_cond_t
#endif

// Not re-entrant, untimed: held only for a few instructions at a time.
struct SysMutex {
    alignas(8) unsigned char opaque[kSysMutexSize];
};
struct SysCond {
    alignas(8) unsigned char opaque[kSysCondSize];
};

void sysMutexInit(SysMutex* mutex);
void sysMutexLock(SysMutex* mutex);
void sysMutexUnlock(SysMutex* mutex);
void sysMutexDelete(SysMutex* mutex);

void sysCondInit(SysCond* cond);
// Waits with mutex held (released during the wait) for a signal or up to ms of real time
// (kInfinite: no limit). It may return early; the caller checks its condition.
void sysCondWait(SysCond* cond, SysMutex* mutex, uint32_t ms);
void sysCondSignal(SysCond* cond);
void sysCondDelete(SysCond* cond);

// A value that identifies the calling thread among the running ones; never 0.
uintptr_t currentThreadId();

}   // namespace qc::platform
