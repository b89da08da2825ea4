// POSIX: the plain mutex and condition variable under the library's fair lock, and the end of
// the process for a system call that fails by a bug.
#include "../system_mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform.h"
#include "../system_check.h"
#include "internal.h"

namespace qc::platform {

static_assert(sizeof(pthread_mutex_t) <= kSysMutexSize && alignof(pthread_mutex_t) <= 8, "SysMutex too small");
static_assert(sizeof(pthread_cond_t) <= kSysCondSize && alignof(pthread_cond_t) <= 8, "SysCond too small");

void systemCallFailed(const char* call, unsigned long error) {
    std::fprintf(stderr, "QuorlynCap: %s failed: %s (%lu)\n", call, std::strerror(static_cast<int>(error)), error);
    std::fflush(stderr);
    std::abort();
}

namespace {
pthread_mutex_t* mutexOf(SysMutex* mutex) { return reinterpret_cast<pthread_mutex_t*>(mutex->opaque); }
pthread_cond_t* condOf(SysCond* cond) { return reinterpret_cast<pthread_cond_t*>(cond->opaque); }
}   // namespace

// A default mutex and a condition variable need no memory of their own (glibc, musl): their
// initialisation fails only on bad arguments.
void sysMutexInit(SysMutex* mutex) { checkCall("pthread_mutex_init", pthread_mutex_init(mutexOf(mutex), nullptr)); }
void sysMutexLock(SysMutex* mutex) { checkCall("pthread_mutex_lock", pthread_mutex_lock(mutexOf(mutex))); }
void sysMutexUnlock(SysMutex* mutex) { checkCall("pthread_mutex_unlock", pthread_mutex_unlock(mutexOf(mutex))); }
void sysMutexDelete(SysMutex* mutex) { checkCall("pthread_mutex_destroy", pthread_mutex_destroy(mutexOf(mutex))); }

void monotonicCondInit(pthread_cond_t* cond) {
    pthread_condattr_t attributes;
    checkCall("pthread_condattr_init", pthread_condattr_init(&attributes));
    checkCall("pthread_condattr_setclock", pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC));
    checkCall("pthread_cond_init", pthread_cond_init(cond, &attributes));
    checkCall("pthread_condattr_destroy", pthread_condattr_destroy(&attributes));
}

bool condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until) {
    if (!until) {
        checkCall("pthread_cond_wait", pthread_cond_wait(cond, mutex));
        return true;
    }
    const int result = pthread_cond_timedwait(cond, mutex, until);
    if (result == ETIMEDOUT) return false;
    checkCall("pthread_cond_timedwait", result);
    return true;
}

void sysCondInit(SysCond* cond) { monotonicCondInit(condOf(cond)); }

void sysCondWait(SysCond* cond, SysMutex* mutex, uint32_t ms) {
    if (ms == kInfinite) {
        condWaitUntil(condOf(cond), mutexOf(mutex), nullptr);
        return;
    }
    const timespec until = deadlineAfter(CLOCK_MONOTONIC, ms);
    condWaitUntil(condOf(cond), mutexOf(mutex), &until);
}

void sysCondSignal(SysCond* cond) { checkCall("pthread_cond_signal", pthread_cond_signal(condOf(cond))); }
void sysCondDelete(SysCond* cond) { checkCall("pthread_cond_destroy", pthread_cond_destroy(condOf(cond))); }

// pthread_t is an address on glibc and musl, never 0 for a running thread.
uintptr_t currentThreadId() { return static_cast<uintptr_t>(pthread_self()); }

}   // namespace qc::platform
