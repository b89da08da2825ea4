// POSIX: the library's own module: pins that keep it loaded, and its load and unload entry.
#include "internal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "../platform.h"

namespace qc::platform {

namespace {
std::atomic<bool> pinHandedOut{false};
}   // namespace

ModulePin pinOwnModule() {
    // One more reference to the library, for a thread that may run its code after its close.
    pinHandedOut.store(true);
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pinOwnModule), &info) || !info.dli_fname) return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void pinExitThread(ModulePin pin) {
    // The pin may be the library's last reference, and its dlclose then unmaps the library: it
    // runs on a thread of its own whose routine is dlclose itself, so no code of the library runs
    // after it. The unload that dlclose may run joins this thread (abandoned by its close) before
    // the library is unmapped. Without that thread the library stays pinned, as before.
    if (pin) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t unpinner;
        using Routine = void* (*)(void*);
        Routine routine;
        int (*close)(void*) = &dlclose;
        static_assert(sizeof routine == sizeof close, "function pointers");
        std::memcpy(&routine, &close, sizeof routine);   // dlclose's int result is ignored
        pthread_create(&unpinner, &attributes, routine, pin);
        pthread_attr_destroy(&attributes);
    }
    // Returns through threadMain, so that whoever reaps the thread knows it has left the library.
    threadEndHere();
}

void unpinModule(ModulePin pin) {
    if (pin) dlclose(pin);
}

}   // namespace qc::platform

// The C++ runtime's exit-handler registration: handlers tied to this library's handle also run
// when it is unloaded, and are then forgotten.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_acquire(void* address);
#endif

namespace qc::platform {

namespace {
std::atomic<bool> detached{false};

void detachOnce(void* = nullptr) {
    if (detached.exchange(true)) return;
    // At process exit a stranded capture thread may end during this release and hand its pin to
    // the thread that dlcloses it; were that the last reference, the library would be unmapped
    // under this very call. One more reference, never given back, keeps it mapped until the
    // process has ended. (Within a dlclose no pin is left, and the reference changes nothing.)
    if (pinHandedOut.load()) (void)pinOwnModule();
    onProcessDetach();
#if defined(__SANITIZE_THREAD__)
    // The last unload may run on the thread that gives back a stranded worker's pin, and the next
    // load of the library (or of a copy of it) then reuses its addresses. The loader orders the
    // two under its own lock, which the thread sanitizer does not see: it is told here and in the
    // constructor below, on an address that outlives every load.
    __tsan_release(reinterpret_cast<void*>(&dlclose));
#endif
}

__attribute__((constructor)) void moduleLoaded() {
#if defined(__SANITIZE_THREAD__)
    // Runs under the loader's lock, after any earlier unload has left the addresses it reuses.
    __tsan_acquire(reinterpret_cast<void*>(&dlclose));
#endif
    onProcessAttach();
    // Exit handlers run in reverse order of registration, and all of them before the ELF
    // destructors: registered after the plug-ins were loaded (and had registered the destructors
    // of their own statics), the release at process exit still finds every plug-in whole. A
    // dlclose of the library runs it too, as its first step.
    __cxa_atexit(detachOnce, nullptr, &__dso_handle);
}

__attribute__((destructor)) void moduleUnloading() { detachOnce(); }
}   // namespace

}   // namespace qc::platform
