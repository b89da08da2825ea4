// POSIX: the plain mutex and condition variable under the library's fair lock.
#include "../system_mutex.h"

#include <pthread.h>
#include <time.h>

#include "../platform.h"
#include "internal.h"

namespace qc::platform {

static_assert(sizeof(pthread_mutex_t) <= kSysMutexSize && alignof(pthread_mutex_t) <= 8, "SysMutex too small");
static_assert(sizeof(pthread_cond_t) <= kSysCondSize && alignof(pthread_cond_t) <= 8, "SysCond too small");

namespace {
pthread_mutex_t* mutexOf(SysMutex* mutex) { return reinterpret_cast<pthread_mutex_t*>(mutex->opaque); }
pthread_cond_t* condOf(SysCond* cond) { return reinterpret_cast<pthread_cond_t*>(cond->opaque); }
}  // namespace

void sysMutexInit(SysMutex* mutex) { pthread_mutex_init(mutexOf(mutex), nullptr); }
void sysMutexLock(SysMutex* mutex) { pthread_mutex_lock(mutexOf(mutex)); }
void sysMutexUnlock(SysMutex* mutex) { pthread_mutex_unlock(mutexOf(mutex)); }
void sysMutexDelete(SysMutex* mutex) { pthread_mutex_destroy(mutexOf(mutex)); }

void sysCondInit(SysCond* cond) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condOf(cond), &attributes);
    pthread_condattr_destroy(&attributes);
}

void sysCondWait(SysCond* cond, SysMutex* mutex, uint32_t ms) {
    if (ms == kInfinite) {
        pthread_cond_wait(condOf(cond), mutexOf(mutex));
        return;
    }
    const timespec until = deadlineAfter(CLOCK_MONOTONIC, ms);
    pthread_cond_timedwait(condOf(cond), mutexOf(mutex), &until);
}

void sysCondSignal(SysCond* cond) { pthread_cond_signal(condOf(cond)); }
void sysCondDelete(SysCond* cond) { pthread_cond_destroy(condOf(cond)); }

// pthread_t is an address on glibc and musl, never 0 for a running thread.
uintptr_t currentThreadId() { return static_cast<uintptr_t>(pthread_self()); }

}  // namespace qc::platform
