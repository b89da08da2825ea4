// The operating system's part of an isolated plug-in's link: the channel, the shared memory, the
// host process. link_posix.cpp and link_win32.cpp implement it; the proxy and the host use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wire.h"

namespace isolation {

// The private channel to the peer: a socket pair (POSIX) or two anonymous pipes (Windows), whose
// ends only the two processes hold. Whole messages, blocking; send may be called from any thread.
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    bool send(const Header& header, const void* payload);
    // False at the end of the stream or on a malformed message.
    bool receive(Header& header, std::vector<uint8_t>& payload);
    // Ends the proxy's sending: the host reads the end and leaves.
    void shutdownSend();
    void close();

    intptr_t in = -1;    // POSIX: the socket (in and out); Windows: the read end
    intptr_t out = -1;   // Windows: the write end

private:
    std::mutex sending_;
};

// The shared memory of one host, mapped.
struct Mapping {
    Shared* shared = nullptr;
    intptr_t handle = -1;   // the memfd or file mapping
    void release();
};

// A started host.
struct Child {
    intptr_t process = -1;   // the pid, or the process handle
    intptr_t job = -1;       // Windows: the job object that ends it with the proxy
};

// How a host ended: by a signal (POSIX) or with an exit code (Windows: an exception code when it
// crashed).
struct Ending {
    bool known = false;
    bool signalled = false;
    int32_t code = 0;
};

// Proxy side. Starts program as a host with a fresh channel and zeroed shared memory; false with
// why in error.
bool startHost(const std::string& program, Channel& channel, Mapping& mapping, Child& child, std::string& error);
// Waits up to timeoutMs for the host to end (kills it when asked and it has not), leaving it to
// releaseHost: until then its process id or handle stays its own, and killHost stays safe.
Ending awaitHost(const Child& child, int timeoutMs, bool killLate);
// Reaps the host (which has ended) and lets go of it.
void releaseHost(Child& child);
// Ends the host now.
void killHost(const Child& child);
// "SIGSEGV", "exception 0xc0000005", "exit status 3".
std::string describe(const Ending& ending);
// The folder of the file holding this code (the proxy's own), links resolved; UTF-8.
std::string ownFolder();
// Writes a line to the process's standard error as the library's log does; QUORLYNCAP_DEBUG as
// the library reads it.
void errorOutput(const char* text, std::size_t length);
int debugVariableLevel();
// The host program's file name.
const char* hostProgramName();

// A thread of the proxy, joined before the proxy's file can go: on Windows it holds a reference
// to that file and ends with FreeLibraryAndExitThread, so that a join under the loader's lock
// (the library's unload) waits only for its routine, never for its exit.
class ProxyThread {
public:
    bool start(void (*routine)(void*), void* argument);
    // Waits until the routine has returned.
    void join();
    bool joinable() const { return started_; }

private:
    bool started_ = false;
    intptr_t thread_ = -1;
    intptr_t done_ = -1;
    void (*routine_)(void*) = nullptr;
    void* argument_ = nullptr;
#if defined(_WIN32)
    static unsigned long __stdcall trampoline(void* self);
#else
    static void* trampoline(void* self);
#endif
};

// Host side. Takes the channel and the shared memory the proxy handed over; false when started
// by anything else.
bool attachToProxy(Channel& channel, Mapping& mapping);
// Installs the handlers that write the crash record before the host dies of a fault.
void installCrashRecord(Shared* shared);
// The name of the plug-in call the calling thread is in (for the crash record), null between calls.
void setThreadCall(const char* name);
// Starts the watch that ends the host when its proxy's process is gone, even while a plug-in call
// holds the thread that reads the channel.
void watchProxy(const Channel& channel);
// Ends the host at once, running nothing of the plug-in's (no unload, no static destructors).
[[noreturn]] void leave(int code);
// Loads the plug-in file; null with the loader's message in error.
void* loadPlugin(const std::string& file, std::string& error);
void* pluginSymbol(void* module, const char* name);

}   // namespace isolation
