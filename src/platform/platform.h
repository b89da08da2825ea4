// The platform layer: everything the library needs from the operating system, and nothing more.
// src/platform/posix and src/platform/win32 implement it in files of the same names, one a job
// (each section below names its file); no other file includes an OS header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qc::platform {

// ---- Dynamic libraries (dynlib.cpp) ---------------------------------------------------------

using Module = void*;

// Loads the library at a full path (UTF-8, as every path here); null on failure. Never shows a
// dialog. On Windows the library's own dependencies are looked for in its folder and the system
// folder only.
Module loadLibrary(const char* path);
void unloadLibrary(Module module);
// The address of an exported name, or null.
void* findSymbol(Module module, const char* name);

// Full path of the library's own file into buffer (size bytes, terminator included).
// The length written, or 0 when the path is unknown or does not fit.
std::size_t ownModulePath(char* buffer, std::size_t size);
// Where the file name starts in a path (after the last separator).
const char* fileNamePart(const char* path);
// Up to size bytes from the start of the file at path into buffer; the number read, 0 when the
// file cannot be read.
std::size_t readFileHead(const char* path, uint8_t* buffer, std::size_t size);

// True when anyone on the machine may change the file or folder at path: the others' write
// permission (for a folder without the sticky bit). Always false on Windows, whose access lists
// are the system's to judge.
bool anyoneMayWrite(const char* path);

// What the system said about the last loadLibrary that failed, into buffer; "" when nothing.
void loadErrorText(char* buffer, std::size_t size);

// Paths are UTF-8 on both systems (on Windows the wide system calls get their UTF-16 form).
constexpr std::size_t kMaxPath = 260;      // buffers for paths in bytes, terminator included
extern const char* const kPluginPattern;   // "QuorlynSensors\\*.dll" or "QuorlynSensors/*.so"
extern const char* const kPluginFolder;    // "QuorlynSensors\\" or "QuorlynSensors/"

// ---- Directory listing (dynlib.cpp) ---------------------------------------------------------

struct DirEntry {
    char name[kMaxPath];
    bool isDirectory;
};
struct DirListing;
// Opens a listing of a pattern "<dir><sep><*suffix>"; null when nothing matches or the folder is
// missing. The first entry is stored in first. POSIX lists in byte-wise name order.
DirListing* listFirst(const char* pattern, DirEntry* first);
// The next entry; false when there is none.
bool listNext(DirListing* listing, DirEntry* entry);
void listClose(DirListing* listing);

// ---- Locks: re-entrant and fair; every helper does nothing for a null lock ------------------
// Waiters are served in the order they came: a thread that leaves and enters again at once
// queues behind the threads already waiting (fair_lock.cpp, over the system's mutex of
// system_mutex.cpp).

#if defined(_WIN32)
// Two 32-bit words and the rest pointer-sized (the system's lock is one pointer): 32 bytes on
// 32-bit Windows, 48 on 64-bit Windows.
constexpr std::size_t kLockSize = 16 + 4 * sizeof(void*);
#else
constexpr std::size_t kLockSize = 72;
#endif
struct Lock {
    alignas(8) unsigned char opaque[kLockSize];
};
void lockInit(Lock* lock);
void lockEnter(Lock* lock);
// Enters within timeoutMs; false when the time ran out.
bool lockEnterFor(Lock* lock, uint32_t timeoutMs);
void lockLeave(Lock* lock);
void lockDelete(Lock* lock);

// Holds a lock for a scope, also when an exception passes through.
class LockGuard {
public:
    explicit LockGuard(Lock* lock) : lock_(lock) { lockEnter(lock_); }
    ~LockGuard() { lockLeave(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock* lock_;
};

// ---- Manual-reset events (events.cpp) -------------------------------------------------------
// Setting an event releases every thread waiting at that moment, even if it is reset at once.

struct Event;
Event* eventCreate();   // unsignalled; null on failure
void eventSet(Event* event);
void eventReset(Event* event);
enum class WaitResult { kSignalled, kTimedOut, kFailed };
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// A null event fails at once.
WaitResult eventWait(Event* event, uint32_t timeoutMs);
void eventClose(Event* event);

// ---- Threads (threads.cpp) ------------------------------------------------------------------

struct Thread;
// A thread's routine. A non-null result is an event that the thread sets as its very last act,
// after which it runs no more code of this library, so that an owner waiting for that event may
// have the library unmapped at once.
using ThreadRoutine = Event* (*)(void* argument);
// Starts a thread running routine(argument); null on failure.
Thread* threadStart(ThreadRoutine routine, void* argument);
// A value that identifies the calling thread among the running ones; never 0 (system_mutex.cpp).
uintptr_t currentThreadId();
// After done was signalled: waits for the thread to be gone (POSIX; on Windows for a moment, and
// not inside the library's unload, where it cannot end) and frees the record.
void threadJoinAndClose(Thread* thread);
// Gives up waiting for a thread that still runs; reapThreads collects it once it has ended.
void threadAbandon(Thread* thread);
// Collects abandoned threads that have ended, waiting up to timeoutMs for the others.
// True when no abandoned thread is left.
bool reapThreads(uint32_t timeoutMs);

// ---- Time (time.cpp, and the virtual clock of clock.cpp) ------------------------------------
// Every reading of time and every timed wait above (eventWait, lockEnterFor, reapThreads) runs on
// one clock: the system's monotonic clock in the product. The test build can switch it to a
// virtual clock that only the test moves (see clock.cpp).

// Milliseconds of a clock that never jumps.
uint64_t monotonicMs();
// One step of a poll for something other threads do, with a deadline on the clock: pauses sliceMs
// of real time and tells whether the deadline is still ahead. On the virtual clock the pause is
// still real, so the poll sees the change at once, while only the clock ends it.
bool pollUntil(uint64_t deadlineMs, uint32_t sliceMs);
// A pause of the calling thread's own: ms of real time; on the virtual clock the pause moves the
// clock on by ms itself, as the pausing thread's time passes for every other wait too.
void sleepMs(uint32_t ms);

// ---- Memory: one seam, so tests can make allocations fail (common.cpp, memory.cpp) ----------

enum class Resource { kMemory, kEvent, kThread, kCount };
void* allocate(std::size_t size);   // null on failure
void release(void* block);

// A region of size bytes, readable and writable, zeroed, at an address drawn at random for each
// call: a later load of the library in the same process then gets other addresses than an
// earlier one did (the handle records live here). Null when none could be made.
void* reserveScatteredRegion(std::size_t size);
void releaseScatteredRegion(void* region, std::size_t size);

// Fault injection for tests: the nth next request of a resource (1 = the next) fails.
void injectFailure(Resource resource, int nth);
bool shouldFail(Resource resource);

// ---- Test points (common.cpp) ---------------------------------------------------------------
// Named places in the library where the test build can hold a thread, to force an interleaving
// that the scheduler gives only rarely. In the product nothing is ever installed: one load.

enum class TestPoint : int32_t {
    kStatusChecked = 1,   // sensorGetStatus: the stop flag read, the wait not yet begun
    kStatusWoken = 2,     // sensorGetStatus: woken, the event not yet reset
    kLockQueued = 3,      // a lock's waiter queued, its wait not yet begun (the hook must not block)
};
using TestPointHook = void (*)(int32_t point);
extern std::atomic<TestPointHook> testPointHook;
inline void testPoint(TestPoint point) {
    if (TestPointHook hook = testPointHook.load(std::memory_order_acquire)) hook(static_cast<int32_t>(point));
}

// ---- The debug log's outlets (dynlib.cpp) ---------------------------------------------------

// The value of an environment variable into buffer; false when it is unset or does not fit.
bool environmentValue(const char* name, char* buffer, std::size_t size);
// Writes one finished line (with its newline) to stderr, on Windows also to the debugger.
void debugOutput(const char* line, std::size_t length);

// ---- The library's own module: pins and the load entry (module.cpp) -------------------------

// The module keeps itself loaded until pinExitThread: for a thread that must outlive a close.
using ModulePin = void*;
ModulePin pinOwnModule();
// Ends the calling thread (one of threadStart's) and gives back the pin, without returning into
// the library.
[[noreturn]] void pinExitThread(ModulePin pin);
// Gives back a pin that no thread took over.
void unpinModule(ModulePin pin);

// Implemented by the core; called by the platform's load and unload notification.
void onProcessAttach();
void onProcessDetach();

}   // namespace qc::platform
