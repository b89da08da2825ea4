// Windows: the slim reader/writer lock and condition variable under the library's fair lock.
#include "../system_mutex.h"

#include <windows.h>

#include "../platform.h"

namespace qc::platform {

static_assert(sizeof(SRWLOCK) <= kSysMutexSize, "SysMutex too small for SRWLOCK");
static_assert(sizeof(CONDITION_VARIABLE) <= kSysCondSize, "SysCond too small for CONDITION_VARIABLE");

namespace {
SRWLOCK* srwOf(SysMutex* mutex) { return reinterpret_cast<SRWLOCK*>(mutex->opaque); }
CONDITION_VARIABLE* condOf(SysCond* cond) { return reinterpret_cast<CONDITION_VARIABLE*>(cond->opaque); }
}  // namespace

void sysMutexInit(SysMutex* mutex) { InitializeSRWLock(srwOf(mutex)); }
void sysMutexLock(SysMutex* mutex) { AcquireSRWLockExclusive(srwOf(mutex)); }
void sysMutexUnlock(SysMutex* mutex) { ReleaseSRWLockExclusive(srwOf(mutex)); }
void sysMutexDelete(SysMutex*) {}

void sysCondInit(SysCond* cond) { InitializeConditionVariable(condOf(cond)); }
void sysCondWait(SysCond* cond, SysMutex* mutex, uint32_t ms) {
    SleepConditionVariableSRW(condOf(cond), srwOf(mutex), ms == kInfinite ? INFINITE : ms, 0);
}
void sysCondSignal(SysCond* cond) { WakeConditionVariable(condOf(cond)); }
void sysCondDelete(SysCond*) {}

// Thread ids are never 0.
uintptr_t currentThreadId() { return GetCurrentThreadId(); }

}  // namespace qc::platform
