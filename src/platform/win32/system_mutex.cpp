// Windows: the slim reader/writer lock and condition variable under the library's fair lock, and
// the end of the process for a system call that fails by a bug.
#include "../system_mutex.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "../platform.h"
#include "internal.h"

namespace qc::platform {

static_assert(sizeof(SRWLOCK) <= kSysMutexSize, "SysMutex too small for SRWLOCK");
static_assert(sizeof(CONDITION_VARIABLE) <= kSysCondSize, "SysCond too small for CONDITION_VARIABLE");

void systemCallFailed(const char* call, unsigned long error) {
    char text[256];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
    DWORD end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
    text[end] = '\0';
    std::fprintf(stderr, "QuorlynCap: %s failed: %s (%lu)\n", call, end ? text : "unknown error", error);
    std::fflush(stderr);
    std::abort();
}

namespace {
SRWLOCK* srwOf(SysMutex* mutex) { return reinterpret_cast<SRWLOCK*>(mutex->opaque); }
CONDITION_VARIABLE* condOf(SysCond* cond) { return reinterpret_cast<CONDITION_VARIABLE*>(cond->opaque); }
}   // namespace

// The SRW lock's and condition variable's calls cannot fail, but for the wait.
void sysMutexInit(SysMutex* mutex) { InitializeSRWLock(srwOf(mutex)); }
void sysMutexLock(SysMutex* mutex) { AcquireSRWLockExclusive(srwOf(mutex)); }
void sysMutexUnlock(SysMutex* mutex) { ReleaseSRWLockExclusive(srwOf(mutex)); }
void sysMutexDelete(SysMutex*) {}

void sysCondInit(SysCond* cond) { InitializeConditionVariable(condOf(cond)); }
void sysCondWait(SysCond* cond, SysMutex* mutex, uint32_t ms) {
    if (!SleepConditionVariableSRW(condOf(cond), srwOf(mutex), ms == kInfinite ? INFINITE : ms, 0)) {
        const DWORD error = GetLastError();
        if (error != ERROR_TIMEOUT) systemCallFailed("SleepConditionVariableSRW", error);
    }
}
void sysCondSignal(SysCond* cond) { WakeConditionVariable(condOf(cond)); }
void sysCondDelete(SysCond*) {}

// Thread ids are never 0.
uintptr_t currentThreadId() { return GetCurrentThreadId(); }

}   // namespace qc::platform
