// The isolated plug-ins' link on Windows: two anonymous pipes and a file mapping, inherited by
// the host as an explicit list of handles; a job object ends the host with its proxy's process.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "link.h"

#include "../common/thread_end.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace isolation {

namespace {

// Starts a plug-in's host with inherited pipe and mapping handles and exchanges whole messages
// with it. startHost passes the request pipe as standard input and writes a Preamble into it, from
// which attachToProxy learns the other two handle values before ordinary messages begin. A job
// object ties the host's life to the proxy's. In the host, onFault records the crash in shared
// memory and ends the process with the exception code, which awaitHost reads back and describe
// turns into text. ProxyThread signals an event when its routine is done, so join need not wait
// for the thread's exit first.
HANDLE handleOf(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t valueOf(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// What the proxy writes first into a new host's input: the handle values the host inherited.
struct Preamble {
    // Followed by 4 bytes of padding, so 24 bytes cross the pipe. Both programs must agree on this
    // layout. The handle values travel as 64-bit integers whatever the pointer size.
    uint32_t magic;
    uint64_t replies;   // the write end of the host's replies
    uint64_t mapping;   // the shared memory
};

// Goes on after a partial write. Zero bytes written counts as failure, since the loop would
// otherwise never end.
bool writeAll(HANDLE handle, const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, p, static_cast<DWORD>(size), &written, nullptr) || written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

// Once every write end of the pipe is closed and its data is drained, ReadFile fails, which is how
// the end of the stream becomes false here.
bool readAll(HANDLE handle, void* data, std::size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        DWORD read = 0;
        if (!ReadFile(handle, p, static_cast<DWORD>(size), &read, nullptr) || read == 0) return false;
        p += read;
        size -= read;
    }
    return true;
}

// The length -1 makes the count include the terminating null: "ab" gives n = 3, and the final
// resize drops the null to leave 2 characters. An empty string gives n = 1 and comes out empty, as
// does a failed conversion.
std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// Must be called before any cleanup, because CloseHandle and other calls may replace the last
// error.
std::string lastError(const char* what) {
    char text[64];
    std::snprintf(text, sizeof text, "%s: error %lu", what, static_cast<unsigned long>(GetLastError()));
    return text;
}

Shared* mapHandle(HANDLE mapping) {
    return static_cast<Shared*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
}

Shared* crashShared = nullptr;
thread_local const char* threadCall = nullptr;

// The filter runs in the thread that faulted, so threadCall is that thread's own. The exchange
// lets the first crashing thread alone fill the record, and a long name is cut to leave room for
// the terminator.
LONG WINAPI onFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception && exception->ExceptionRecord ? exception->ExceptionRecord->ExceptionCode : 0;
    if (crashShared && crashShared->crashed.exchange(1) == 0) {
        crashShared->crashCode = static_cast<int32_t>(code);
        const char* call = threadCall ? threadCall : "";
        std::size_t n = 0;
        while (call[n] && n + 1 < kCallNameSize) {
            crashShared->crashCall[n] = call[n];
            ++n;
        }
        crashShared->crashCall[n] = '\0';
    }
    // The exception code becomes the exit code, so the proxy can tell a crash from an ordinary
    // exit even without the record.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

}   // namespace

// Header and payload go out under one lock, so messages from different threads cannot mix. A
// failure between the two leaves the peer waiting in the middle of a message, so the channel is of
// no further use.
bool Channel::send(const Header& header, const void* payload) {
    std::lock_guard<std::mutex> guard(sending_);
    if (out == -1) return false;
    return writeAll(handleOf(out), &header, sizeof header) &&
           (header.length == 0 || writeAll(handleOf(out), payload, header.length));
}

// One thread at a time may receive, as nothing is locked. The length is checked before it sizes
// the buffer.
bool Channel::receive(Header& header, std::vector<uint8_t>& payload) {
    if (in == -1 || !readAll(handleOf(in), &header, sizeof header)) return false;
    if (header.magic != kMagic || header.length > kMaxPayload) return false;
    payload.resize(header.length);
    return header.length == 0 || readAll(handleOf(in), payload.data(), header.length);
}

// A pipe has no half-close, so the write end itself is closed. The host sees the end because no
// other process holds a copy of it. Later sends find -1 and return false.
void Channel::shutdownSend() {
    std::lock_guard<std::mutex> guard(sending_);
    if (out != -1) CloseHandle(handleOf(out));
    out = -1;
}

void Channel::close() {
    // shutdownSend takes sending_ itself; holding that mutex around this call would deadlock, as
    // it is not recursive.
    shutdownSend();
    if (in != -1) CloseHandle(handleOf(in));
    in = -1;
}

void Mapping::release() {
    if (shared) UnmapViewOfFile(shared);
    if (handle != -1) CloseHandle(handleOf(handle));
    shared = nullptr;
    handle = -1;
}

// Creates the pipes, memory and error handle, starts the host suspended, puts it in the job, lets
// it run, and last writes the preamble. Up to the process's creation a failure closes everything
// here; after it the handles belong to channel, mapping and child.
bool startHost(const std::string& program, Channel& channel, Mapping& mapping, Child& child, std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE requestRead = nullptr, requestWrite = nullptr, replyRead = nullptr, replyWrite = nullptr;
    if (!CreatePipe(&requestRead, &requestWrite, &inherit, 0)) {
        error = lastError("CreatePipe");
        return false;
    }
    if (!CreatePipe(&replyRead, &replyWrite, &inherit, 0)) {
        error = lastError("CreatePipe");
        CloseHandle(requestRead);
        CloseHandle(requestWrite);
        return false;
    }
    // Only the host's ends are inheritable; the proxy's stay with the proxy.
    SetHandleInformation(requestWrite, HANDLE_FLAG_INHERIT, 0);
    // An inherited copy of the proxy's own ends would keep the pipes open in the host, and neither
    // side would see the other's end.
    SetHandleInformation(replyRead, HANDLE_FLAG_INHERIT, 0);
    // With no file behind it the mapping is backed by the paging file and starts zeroed.
    HANDLE memory = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(Shared), nullptr);
    // The process's own error handle may not be inheritable, so an inheritable duplicate is made.
    // It stays null in a process without standard error.
    HANDLE errors = nullptr;
    const HANDLE ownErrors = GetStdHandle(STD_ERROR_HANDLE);
    if (ownErrors && ownErrors != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), ownErrors, GetCurrentProcess(), &errors, 0, TRUE, DUPLICATE_SAME_ACCESS);
    auto closeAll = [&] {
        for (HANDLE h : {requestRead, requestWrite, replyRead, replyWrite, memory, errors})
            if (h) CloseHandle(h);
    };
    if (!memory) {
        error = lastError("CreateFileMapping");
        closeAll();
        return false;
    }

    // The list limits inheritance to these handles, even if other threads have inheritable ones
    // open. errors stands last so that a count of 3 leaves it out when it is null.
    HANDLE inherited[4] = {requestRead, replyWrite, memory, errors};
    const DWORD inheritedCount = errors ? 4 : 3;
    SIZE_T attributeSize = 0;
    // This first call is expected to fail: it reports the size needed for the list.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBytes(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    // The list refers to the inherited array and does not copy it, so the array must live until
    // the list is deleted.
    const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  inheritedCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // Standard input is the one handle the host can find unaided. Its standard output goes to the
    // error handle too, so what a plug-in prints stays out of the proxy process's own output.
    startup.StartupInfo.hStdInput = requestRead;
    startup.StartupInfo.hStdOutput = errors;
    startup.StartupInfo.hStdError = errors;
    startup.lpAttributeList = listed ? attributes : nullptr;
    std::wstring path = wide(program);
    // The quotes keep a path with spaces as one argument. CreateProcessW may write to the command
    // line, so it has to be a modifiable buffer.
    std::wstring commandLine = L"\"" + path + L"\"";
    PROCESS_INFORMATION process{};
    // Suspended, the host runs none of its own code until it has been offered to the job.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL created = CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    if (listed) DeleteProcThreadAttributeList(attributes);
    if (!created) {
        error = program + ": " + lastError("CreateProcess");
        closeAll();
        return false;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // The system closes the proxy's handles when its process ends in whatever way; closing the
        // last handle of the job then ends the host.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // The proxy gives up the host's ends. With replyWrite still open here, a read of the replies
    // would never end after the host is gone. The preamble below uses its value as a number that
    // is valid in the host.
    CloseHandle(requestRead);
    CloseHandle(replyWrite);
    if (errors) CloseHandle(errors);

    mapping.handle = valueOf(memory);
    mapping.shared = mapHandle(memory);
    channel.in = valueOf(replyRead);
    channel.out = valueOf(requestWrite);
    child.process = valueOf(process.hProcess);
    child.job = job ? valueOf(job) : -1;
    // The host's handle values are the proxy's (inherited handles keep them).
    const Preamble preamble{kMagic, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(replyWrite)),
                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(memory))};
    if (!mapping.shared || !writeAll(requestWrite, &preamble, sizeof preamble)) {
        error = lastError("the host's start");
        TerminateProcess(process.hProcess, 1);
        return false;
    }
    return true;
}

// A timeout of 0 just looks. TerminateProcess does not wait for the process to be gone, hence the
// second wait; a host still there after 5 seconds gives an unknown end. One killed here has exit
// code 1 and reads as "exit status 1".
Ending awaitHost(const Child& child, int timeoutMs, bool killLate) {
    Ending ending;
    if (child.process == -1) return ending;
    HANDLE process = handleOf(child.process);
    if (WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        if (!killLate) return ending;
        TerminateProcess(process, 1);
        if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) return ending;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
        ending.known = true;
        ending.code = static_cast<int32_t>(code);
        // Both top bits set marks an exception: 0xC0000005 passes the mask, while exit code 3
        // gives 0. 0x80000003 has only the top bit set, so it needs its own test.
        ending.signalled = (code & 0xC0000000u) == 0xC0000000u || code == 0x80000003u;
    }
    return ending;
}

// Closing the job handle also ends a host that is still running in it.
void releaseHost(Child& child) {
    if (child.process != -1) CloseHandle(handleOf(child.process));
    if (child.job != -1) CloseHandle(handleOf(child.job));
    child.process = -1;
    child.job = -1;
}

void killHost(const Child& child) {
    if (child.process != -1) TerminateProcess(handleOf(child.process), 1);
}

std::string describe(const Ending& ending) {
    char text[48];
    if (!ending.known) return "an unknown end";
    if (ending.signalled)
        std::snprintf(text, sizeof text, "exception 0x%08lx", static_cast<unsigned long>(ending.code));
    else std::snprintf(text, sizeof text, "exit status %ld", static_cast<long>(ending.code));
    return text;
}

std::string ownFolder() {
    HMODULE self = nullptr;
    // The address of this function finds the module it lives in. The reference count stays
    // unchanged, so there is nothing to free afterwards.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ownFolder), &self))
        return {};
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer's size means the path was cut, and a cut path would name the
    // wrong folder.
    if (n == 0 || n >= path.size()) return {};
    std::string file = narrow(path.data());
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

const char* hostProgramName() { return "quorlyn-sensor-host.exe"; }

// OutputDebugStringA takes no length, so text must also end with a null.
void errorOutput(const char* text, std::size_t length) {
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (errors && errors != INVALID_HANDLE_VALUE)
        WriteFile(errors, text, static_cast<DWORD>(length), &written, nullptr);
    OutputDebugStringA(text);
}

int debugVariableLevel() {
    char value[16];
    const DWORD n = GetEnvironmentVariableA(SENSOR_DEBUG_VARIABLE, value, sizeof value);
    // A value of up to 15 characters fits. For a longer one n is the size required, 17 for 16
    // characters, and the level is 0, as it is for an unset variable.
    return n > 0 && n < sizeof value ? sensorDebugLevel(value) : 0;
}

bool attachToProxy(Channel& channel, Mapping& mapping) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // The type is checked before the read, so a host started from a console returns at once and
    // does not wait for input.
    if (!input || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE) return false;
    Preamble preamble{};
    if (!readAll(input, &preamble, sizeof preamble) || preamble.magic != kMagic) return false;
    HANDLE replies = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(preamble.replies));
    HANDLE memory = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(preamble.mapping));
    // Not for a plug-in to read: its standard input is nothing from here on.
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    // Windows processes started by a plug-in would otherwise be able to inherit these handles and
    // keep the pipes open after the host is gone.
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(replies, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(memory, HANDLE_FLAG_INHERIT, 0);
    mapping.shared = mapHandle(memory);
    if (!mapping.shared) return false;
    mapping.handle = valueOf(memory);
    channel.in = valueOf(input);
    channel.out = valueOf(replies);
    return true;
}

void installCrashRecord(Shared* shared) {
    crashShared = shared;
    // Keeps the system's error boxes away: a host waiting for someone to dismiss one would not
    // end, and the proxy would not learn of the crash.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onFault);
}

// Stores the pointer alone, so the string must outlast the call it names.
void setThreadCall(const char* name) { threadCall = name; }

// The job object ends the host when the proxy's process is gone; a broken pipe ends the read.
void watchProxy(const Channel&) {}

void leave(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Never reached in practice; it keeps the promise of a function that does not return.
    for (;;) Sleep(INFINITE);
}

void* loadPlugin(const std::string& file, std::string& error) {
    // The altered search path looks for the plug-in's own dependencies in its folder instead of
    // the host program's.
    HMODULE module = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = lastError("LoadLibrary");
    return reinterpret_cast<void*>(module);
}

void* pluginSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}   // namespace isolation

namespace isolation {

// Takes a reference to the module first, so the code stays mapped while it runs.
// FreeLibraryAndExitThread drops that reference and ends the thread in one step; returning after a
// plain FreeLibrary could land in unmapped code. The event's handle is copied beforehand because
// join may let the object go once it is set.
unsigned long __stdcall ProxyThread::trampoline(void* self) {
    auto* t = static_cast<ProxyThread*>(self);
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ProxyThread::trampoline),
                       &module);
    const HANDLE done = handleOf(t->done_);
    t->routine_(t->argument_);
    SetEvent(done);   // t may be gone from here on
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

bool ProxyThread::start(void (*routine)(void*), void* argument) {
    routine_ = routine;
    argument_ = argument;
    // A manual-reset event, created before the thread because the trampoline reads done_. The
    // object must stay in place until join.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) return false;
    done_ = valueOf(done);
    HANDLE thread = CreateThread(nullptr, 0, trampoline, this, 0, nullptr);
    if (!thread) {
        CloseHandle(done);
        done_ = -1;
        return false;
    }
    thread_ = valueOf(thread);
    started_ = true;
    return true;
}

void ProxyThread::join() {
    if (!started_) return;
    // Waits for the event and not the thread, since a thread cannot finish exiting while the
    // caller holds the loader lock. Setting the event is the thread's last use of it, so it can be
    // closed right after.
    WaitForSingleObject(handleOf(done_), INFINITE);
    CloseHandle(handleOf(done_));
    // Past its routine: a moment to be gone, unless the loader lock (the library's unload) keeps it.
    plugin::awaitThreadEnd(handleOf(thread_));
    started_ = false;
}

}   // namespace isolation
