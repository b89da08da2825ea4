// Windows: threads and their end.
#include "internal.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "../platform.h"

namespace qc::platform {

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

namespace {
// Resolved at attach: looking them up later would take the loader lock, which an unload holds.
void* setEventEntry = nullptr;
void* exitThreadEntry = nullptr;
}  // namespace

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

}  // namespace qc::platform
