// Windows: manual-reset events, threads, sleep and the module entry.
#include "../clock.h"
#include "../platform.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace qc::platform {

extern HMODULE ownModuleHandle;

// ---- Events ---------------------------------------------------------------------------------

Event* eventCreate() {
    if (shouldFail(Resource::kEvent)) return nullptr;
    return reinterpret_cast<Event*>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

void eventSet(Event* event) {
    if (event) SetEvent(reinterpret_cast<HANDLE>(event));
}

void eventReset(Event* event) {
    if (event) ResetEvent(reinterpret_cast<HANDLE>(event));
}

WaitResult eventWait(Event* event, uint32_t timeoutMs) {
    if (!event) return WaitResult::kFailed;
    TimedWait wait(timeoutMs);
    // On the system's clock the first slice is the whole timeout, without a second reading. The
    // reading after a timeout stays: the wait's timer and the tick count may differ by a tick.
    DWORD slice = clockIsVirtual() ? wait.sliceMs() : timeoutMs;
    for (;;) {
        switch (WaitForSingleObject(reinterpret_cast<HANDLE>(event), slice)) {
            case WAIT_OBJECT_0: return WaitResult::kSignalled;
            case WAIT_TIMEOUT:
                if (wait.expired()) return WaitResult::kTimedOut;
                slice = wait.sliceMs();
                break;
            default: return WaitResult::kFailed;
        }
    }
}

void eventClose(Event* event) {
    if (event) CloseHandle(reinterpret_cast<HANDLE>(event));
}

// ---- Threads --------------------------------------------------------------------------------

struct Thread {
    HANDLE handle;
    ThreadRoutine routine;
    void* argument;
    std::atomic<int> references;
};

namespace {
void dropReference(Thread* thread) {
    if (thread->references.fetch_sub(1) == 1) release(thread);
}

DWORD WINAPI threadMain(LPVOID raw) {
    auto* thread = static_cast<Thread*>(raw);
    ThreadRoutine routine = thread->routine;
    void* argument = thread->argument;
    dropReference(thread);
    routine(argument);
    return 0;
}
}  // namespace

Thread* threadStart(ThreadRoutine routine, void* argument) {
    if (shouldFail(Resource::kThread)) return nullptr;
    auto* thread = static_cast<Thread*>(allocate(sizeof(Thread)));
    if (!thread) return nullptr;
    new (thread) Thread{};
    thread->routine = routine;
    thread->argument = argument;
    thread->references.store(2);
    thread->handle = CreateThread(nullptr, 0, threadMain, thread, 0, nullptr);
    if (!thread->handle) {
        release(thread);
        return nullptr;
    }
    return thread;
}

// Resolved at attach: looking them up later would take the loader lock, which an unload holds.
void* setEventEntry = nullptr;
void* exitThreadEntry = nullptr;

void resolveThreadExit() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    setEventEntry = reinterpret_cast<void*>(GetProcAddress(kernel, "SetEvent"));
    exitThreadEntry = reinterpret_cast<void*>(GetProcAddress(kernel, "ExitThread"));
}

void threadExitSignalling(Event* done) {
    // While the library is being unloaded the loader lock keeps an ending thread from finishing,
    // so the owner waits for done instead of the thread. Once done is set the library may be
    // unmapped at any moment: SetEvent is entered with ExitThread as its return address, so that
    // not one more instruction of this library runs.
    if (!setEventEntry || !exitThreadEntry) {
        eventSet(done);
        ExitThread(0);
    }
    HANDLE event = reinterpret_cast<HANDLE>(done);
    asm volatile(
        "pushl $0\n\t"   // ExitThread's exit code
        "pushl $0\n\t"   // ExitThread's return address, never used
        "pushl %0\n\t"   // SetEvent's argument
        "pushl %1\n\t"   // SetEvent returns into ExitThread
        "jmp *%2\n\t"
        :
        : "r"(event), "r"(exitThreadEntry), "r"(setEventEntry)
        : "memory");
    __builtin_unreachable();
}

void threadJoinAndClose(Thread* thread) {
    if (!thread) return;
    // The thread has left the library; it may still be ending inside the system.
    CloseHandle(thread->handle);
    dropReference(thread);
}

void threadAbandon(Thread* thread) {
    if (!thread) return;
    CloseHandle(thread->handle);
    dropReference(thread);
}

bool reapThreads(uint32_t) {
    // Windows threads need no join; an ending thread leaves the library by threadExitSignalling
    // or pinExitThread.
    return true;
}

ModulePin pinOwnModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&pinOwnModule), &module))
        return nullptr;
    return module;
}

void pinExitThread(ModulePin pin) {
    if (pin) FreeLibraryAndExitThread(static_cast<HMODULE>(pin), 0);
    ExitThread(0);
}

void unpinModule(ModulePin pin) {
    if (pin) FreeLibrary(static_cast<HMODULE>(pin));
}

uint64_t systemMonotonicMs() { return GetTickCount64(); }

void systemSleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace qc::platform

// ---- Module entry -----------------------------------------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using namespace qc::platform;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            ownModuleHandle = instance;
            resolveThreadExit();
            onProcessAttach();
            break;
        case DLL_PROCESS_DETACH:
            // A non-null reserved value means the process is ending: its other threads are gone,
            // and the plug-ins, loaded after this library, have had their own notification first
            // (their static objects are destroyed). Calling into them now could crash the exit,
            // so the library leaves everything to the system. An unload by FreeLibrary releases.
            if (!reserved) onProcessDetach();
            break;
        default:
            break;
    }
    return TRUE;
}
