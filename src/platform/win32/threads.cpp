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

// Runs the routine; returns the event that threadExitSignalling named (64-bit), or null.
HANDLE runRoutine(Thread* thread);
}  // namespace

#if defined(_WIN64)
// 64-bit Windows: the thread's last act is a tail call of SetEvent from the thread's own entry,
// so that SetEvent returns straight into the system's thread start, which ends the thread. Forging
// a return address, as the 32-bit path does, would trip the shadow stack of processes that enable
// it (hardware-enforced stack protection exists for 64-bit processes only), and would leave the
// stack misaligned for ExitThread. threadExitSignalling unwinds to runRoutine with this.
struct ThreadExitSignal {
    HANDLE event;
};
extern "C" HANDLE qcapRunThreadRoutine(Thread* thread) { return runRoutine(thread); }
extern "C" void* qcapSetEventEntry;
void* qcapSetEventEntry = nullptr;
// DWORD WINAPI qcapThreadEntry(LPVOID): calls qcapRunThreadRoutine; a non-null event is handed
// to SetEvent by a jump, with this frame already gone.
extern "C" DWORD WINAPI qcapThreadEntry(LPVOID);
asm(".text\n"
    ".globl qcapThreadEntry\n"
    ".def qcapThreadEntry; .scl 2; .type 32; .endef\n"
    ".seh_proc qcapThreadEntry\n"
    "qcapThreadEntry:\n"
    "    subq $40, %rsp\n"           // the callee's 32 bytes of home space, and alignment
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
DWORD WINAPI threadMain(LPVOID raw) {
    runRoutine(static_cast<Thread*>(raw));
    return 0;
}
#define QCAP_THREAD_ENTRY threadMain
#endif

namespace {
HANDLE runRoutine(Thread* thread) {
    ThreadRoutine routine = thread->routine;
    void* argument = thread->argument;
    dropReference(thread);
#if defined(_WIN64)
    try {
        routine(argument);
    } catch (const ThreadExitSignal& signal) {
        return signal.event;
    }
#else
    routine(argument);
#endif
    return nullptr;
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
    thread->handle = CreateThread(nullptr, 0, QCAP_THREAD_ENTRY, thread, 0, nullptr);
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
#if defined(_WIN64)
    qcapSetEventEntry = setEventEntry;
#endif
}

#if defined(_WIN64)
void threadExitSignalling(Event* done) {
    // Unwinds to the thread's entry, which signals done as its last act (see qcapThreadEntry).
    if (!setEventEntry) {
        eventSet(done);
        ExitThread(0);
    }
    throw ThreadExitSignal{reinterpret_cast<HANDLE>(done)};
}
#else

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
#endif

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
