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

// How long a join waits for a thread that has left the library to be gone from the system. It is
// gone in a moment unless the loader lock, held by someone else, keeps it from ending.
constexpr DWORD kThreadEndWaitMs = 200;

// Resolved at attach: looking them up later would take the loader lock, which an unload holds.
void* setEventEntry = nullptr;
void* exitThreadEntry = nullptr;

// Runs the routine; returns the event it named for the thread's end, or null.
HANDLE runRoutine(Thread* thread) {
    ThreadRoutine routine = thread->routine;
    void* argument = thread->argument;
    dropReference(thread);
    return reinterpret_cast<HANDLE>(routine(argument));
}
}   // namespace

// The thread's end after a routine that named an event: while the library is being unloaded
// the loader lock keeps an ending thread from finishing, so the owner waits for the event
// instead of the thread. Once it is set the library may be unmapped at any moment: not one more
// instruction of this library may run after SetEvent.
#if defined(_WIN64)
// 64-bit Windows: the thread's entry tail-calls SetEvent once the routine has returned, so that
// SetEvent returns straight into the system's thread start, which ends the thread. A forged
// return address, as the 32-bit entry uses, would trip the shadow stack of processes that enable
// one (hardware-enforced stack protection exists for 64-bit processes only) and leave the stack
// misaligned for ExitThread.
extern "C" HANDLE qcapRunThreadRoutine(Thread* thread) { return runRoutine(thread); }
extern "C" void* qcapSetEventEntry;
void* qcapSetEventEntry = nullptr;
// DWORD WINAPI qcapThreadEntry(LPVOID): calls qcapRunThreadRoutine; a non-null event is handed to
// SetEvent by a jump, with this frame already gone.
extern "C" DWORD WINAPI qcapThreadEntry(LPVOID);
asm(".text\n"
    ".globl qcapThreadEntry\n"
    ".def qcapThreadEntry; .scl 2; .type 32; .endef\n"
    ".seh_proc qcapThreadEntry\n"
    "qcapThreadEntry:\n"
    "    subq $40, %rsp\n"   // the callee's 32 bytes of home space, and alignment
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    call qcapRunThreadRoutine\n"
    "    addq $40, %rsp\n"
    "    testq %rax, %rax\n"
    "    jz 1f\n"
    "    movq %rax, %rcx\n"
    "    jmp *qcapSetEventEntry(%rip)\n"   // returns (TRUE) into the thread start: the thread ends
    "1:  xorl %eax, %eax\n"
    "    ret\n"
    ".seh_endproc\n");
#define QCAP_THREAD_ENTRY qcapThreadEntry
#else
namespace {
// 32-bit Windows: SetEvent is entered with ExitThread as its return address.
[[noreturn]] void exitSignalling(HANDLE event) {
    if (!setEventEntry || !exitThreadEntry) {
        SetEvent(event);
        ExitThread(0);
    }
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

DWORD WINAPI threadMain(LPVOID raw) {
    HANDLE event = runRoutine(static_cast<Thread*>(raw));
    if (event) exitSignalling(event);
    return 0;
}
}   // namespace
#define QCAP_THREAD_ENTRY threadMain
#endif

Thread* threadStart(ThreadRoutine routine, void* argument) {
    if (shouldFail(Resource::kThread)) return nullptr;
    auto* thread = static_cast<Thread*>(allocate(sizeof(Thread)));
    if (!thread) return nullptr;
    new (thread) Thread{};
    thread->routine = routine;
    thread->argument = argument;
    thread->references.store(2);
    thread->handle = CreateThread(nullptr, 0, QCAP_THREAD_ENTRY, thread, 0, nullptr);
    if (!thread->handle) {
        release(thread);
        return nullptr;
    }
    return thread;
}

void resolveThreadExit() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    setEventEntry = reinterpret_cast<void*>(GetProcAddress(kernel, "SetEvent"));
    exitThreadEntry = reinterpret_cast<void*>(GetProcAddress(kernel, "ExitThread"));
#if defined(_WIN64)
    qcapSetEventEntry = setEventEntry;
#endif
}

void threadJoinAndClose(Thread* thread) {
    if (!thread) return;
    // The thread has left the library; it may still be ending inside the system. It gets a moment
    // to be gone: a process whose end meets a thread in the middle of its own end can crash under
    // Wine, and the application's exit often follows right after a close or sensorFree. Inside the
    // library's unload the ending thread waits for the loader, which that unload holds: no wait.
    if (unloadingThread.load() != GetCurrentThreadId()) {
        const DWORD ended = WaitForSingleObject(thread->handle, kThreadEndWaitMs);
        if (ended == WAIT_FAILED) systemCallFailed("WaitForSingleObject", GetLastError());
    }
    checkWinCall("CloseHandle", CloseHandle(thread->handle));
    dropReference(thread);
}

void threadAbandon(Thread* thread) {
    if (!thread) return;
    checkWinCall("CloseHandle", CloseHandle(thread->handle));
    dropReference(thread);
}

bool reapThreads(uint32_t) {
    // Windows threads need no join; an ending thread leaves the library by its entry's end
    // (exitSignalling, qcapThreadEntry) or pinExitThread.
    return true;
}

}   // namespace qc::platform
