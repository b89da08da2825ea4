// quorlyn-cap: running this program again as a child process, so that a plug-in that crashes
// takes the child down and not the command that reports on it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

// Hands complete lines of what arrives to onLine; the rest waits for its end.
class Lines {
public:
    explicit Lines(const std::function<void(const std::string&)>& onLine) : onLine_(onLine) {}
    void add(const char* data, std::size_t size) {
        pending_.append(data, size);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, end + 1);
            onLine_(line);
        }
    }
    void finish() {
        if (!pending_.empty()) onLine_(pending_);
        pending_.clear();
    }

private:
    const std::function<void(const std::string&)>& onLine_;
    std::string pending_;
};

}   // namespace

#if defined(_WIN32)

namespace {
// Ends the process with the exception's code, before the system starts a debugger (whose report
// would go to the parent's pipe).
LONG WINAPI endWithException(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
}   // namespace

void crashQuietly() { SetUnhandledExceptionFilter(endWithException); }

void endNow(int code) {
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::abort();   // not reached
}

ChildResult runSelf(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine) {
    ChildResult result;
    std::vector<wchar_t> wideSelf(32768);
    const DWORD length = GetModuleFileNameW(nullptr, wideSelf.data(), static_cast<DWORD>(wideSelf.size()));
    if (length == 0 || length >= wideSelf.size()) return result;
    const std::string self = narrowed(wideSelf.data(), length);
    // The command line as the C runtime splits it again: quotes around each argument, a quote
    // inside doubled backslashes before it.
    std::string line;
    auto quote = [&](const std::string& arg) {
        line += line.empty() ? "\"" : " \"";
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    };
    quote(self);
    for (const std::string& arg : args) quote(arg);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // The arguments are UTF-8 (main reads them so): the wide call passes them on whole.
    const std::wstring wideLine = widened(line);
    std::vector<wchar_t> commandLine(wideLine.begin(), wideLine.end());
    commandLine.push_back(L'\0');
    // No error box for a crash of the child: it is reported here.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const BOOL started = CreateProcessW(wideSelf.data(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    SetErrorMode(previous);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return result;
    }
    result.started = true;
    Lines lines(onLine);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) lines.add(buffer, got);
    lines.finish();
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // An exception that ended the process leaves its NTSTATUS (0xC0000005 and the like).
    if ((code & 0xF0000000u) == 0xC0000000u) {
        char text[64];
        std::snprintf(text, sizeof text, "exception 0x%08lx%s", static_cast<unsigned long>(code),
                      code == 0xC0000005u ? " (access violation)" : "");
        result.crashed = true;
        result.crash = text;
    } else {
        result.exitCode = static_cast<int>(code);
    }
    return result;
}

#else

void crashQuietly() {}

void endNow(int code) {
    std::fflush(stdout);
    _exit(code);
}

ChildResult runSelf(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine) {
    ChildResult result;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return result;
    self[length] = '\0';
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return result;
    std::vector<char*> argv{self};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return result;
    }
    if (pid == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(self, argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    result.started = true;
    Lines lines(onLine);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0) lines.add(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) break;
    }
    lines.finish();
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // "SIGSEGV (signal 11, Segmentation fault)"
        const char* abbreviation = sigabbrev_np(signal);
        const char* name = strsignal(signal);
        result.crashed = true;
        result.crash = (abbreviation ? "SIG" + std::string(abbreviation) + " (signal " : "signal (") +
                       std::to_string(signal) + (name ? std::string(", ") + name : std::string()) + ")";
    } else {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed;
    }
    return result;
}

#endif

}   // namespace cli
