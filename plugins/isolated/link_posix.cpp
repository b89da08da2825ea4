// The isolated plug-ins' link on POSIX: a socket pair, a memfd, posix_spawn.
#include "link.h"

#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

// Starts a plug-in's host as a separate process and carries whole messages between it and the
// proxy over a stream socket, with a memfd mapped into both. startHost puts the host's ends at
// descriptors 3 and 4, where attachToProxy finds them without being told anything else. awaitHost
// observes the end and releaseHost reaps it, and that order keeps the pid valid in between. In the
// host, setThreadCall notes the current plug-in call, and onFault copies that name into the shared
// memory before the process dies.
extern char** environ;

namespace isolation {

namespace {

// The host's descriptors: the channel and the shared memory; nothing else stays open in it.
constexpr int kChannelFd = 3;
constexpr int kSharedFd = 4;

// Loops because the socket may take part of the data: of 10 bytes with 4 accepted, p moves on by 4
// and 6 remain. MSG_NOSIGNAL turns a vanished peer into a false return; without it SIGPIPE would
// by default kill the sender.
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Blocks until size bytes have arrived. The end of the stream gives false even when part of the
// data was already read.
bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A descriptor at 10 or above (close-on-exec), so that the child's dup2 onto 3 and 4 cannot
// overwrite one with the other.
int highFd(int fd) {
    // A failed call's -1 passes through, so startHost can check its three descriptors together. A
    // low descriptor is closed whether or not the duplication worked.
    if (fd < 0 || fd >= 10) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

Shared* mapFd(int fd) {
    void* address = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<Shared*>(address);
}

Shared* crashShared = nullptr;
thread_local const char* threadCall = nullptr;

// Runs in the faulting thread for a hardware fault, so threadCall names that thread's call. The
// heap or a lock may be in any state here, hence the hand-written copy with no allocation. The
// exchange lets one thread fill the record when several crash together. A name too long for the
// field is cut to kCallNameSize - 1 characters and the terminator.
void onFault(int signal) {
    if (crashShared && crashShared->crashed.exchange(1) == 0) {
        crashShared->crashCode = signal;
        const char* call = threadCall ? threadCall : "";
        std::size_t n = 0;
        while (call[n] && n + 1 < kCallNameSize) {
            crashShared->crashCall[n] = call[n];
            ++n;
        }
        crashShared->crashCall[n] = '\0';
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}   // namespace

// The lock covers both writes, so another thread's message cannot land between a header and its
// payload. payload may be null when header.length is 0.
bool Channel::send(const Header& header, const void* payload) {
    std::lock_guard<std::mutex> guard(sending_);
    if (in < 0) return false;
    const int fd = static_cast<int>(in);
    return writeAll(fd, &header, sizeof header) && (header.length == 0 || writeAll(fd, payload, header.length));
}

// Takes no lock, so one thread at a time may receive. The length is checked before the resize, so
// a malformed header cannot demand more than kMaxPayload bytes of memory.
bool Channel::receive(Header& header, std::vector<uint8_t>& payload) {
    const int fd = static_cast<int>(in);
    if (fd < 0 || !readAll(fd, &header, sizeof header)) return false;
    if (header.magic != kMagic || header.length > kMaxPayload) return false;
    payload.resize(header.length);
    return header.length == 0 || readAll(fd, payload.data(), header.length);
}

// Shuts the writing half alone: the descriptor stays open, and receive can still read what the
// host sends.
void Channel::shutdownSend() {
    if (in >= 0) ::shutdown(static_cast<int>(in), SHUT_WR);
}

void Channel::close() {
    std::lock_guard<std::mutex> guard(sending_);
    if (in >= 0) ::close(static_cast<int>(in));
    in = -1;
}

void Mapping::release() {
    if (shared) ::munmap(shared, sizeof(Shared));
    if (handle >= 0) ::close(static_cast<int>(handle));
    shared = nullptr;
    handle = -1;
}

// On failure channel and child are left untouched and mapping is empty again. On success the
// caller owns the socket, the memory and a process that must be reaped through releaseHost.
bool startHost(const std::string& program, Channel& channel, Mapping& mapping, Child& child, std::string& error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const int mine = highFd(pair[0]);
    const int theirs = highFd(pair[1]);
    const int memory = highFd(::memfd_create("quorlyn-isolated", MFD_CLOEXEC));
    // ftruncate gives the empty memfd its size, and the added bytes read as zero, which is what
    // makes the shared memory start zeroed.
    if (mine < 0 || theirs < 0 || memory < 0 || ::ftruncate(memory, sizeof(Shared)) != 0) {
        error = std::string("shared memory: ") + std::strerror(errno);
        for (int fd : {mine, theirs, memory})
            if (fd >= 0) ::close(fd);
        return false;
    }
    mapping.handle = memory;
    mapping.shared = mapFd(memory);
    if (!mapping.shared) {
        error = std::string("mmap: ") + std::strerror(errno);
        ::close(mine);
        ::close(theirs);
        mapping.release();
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added. Standard output and error are not redirected,
    // so the host shares the proxy's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, kChannelFd);
    posix_spawn_file_actions_adddup2(&actions, memory, kSharedFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Has to follow the two dup2 actions, since it also closes their sources at 10 and above. It
    // catches descriptors that other code in the process opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, kSharedFd + 1);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec. Clearing the mask and restoring the defaults
    // keeps the proxy process's signal setup out of the host.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(theirs);
    // posix_spawn returns its error number, so errno is not consulted. The proxy's copy of the
    // host's end is closed by now: kept open, it would hide the host's end from receive, which
    // would then block forever.
    if (spawned != 0) {
        error = program + ": " + std::strerror(spawned);
        ::close(mine);
        mapping.release();
        return false;
    }
    channel.in = mine;
    child.process = pid;
    return true;
}

Ending awaitHost(const Child& child, int timeoutMs, bool killLate) {
    Ending ending;
    if (child.process < 0) return ending;
    const pid_t pid = static_cast<pid_t>(child.process);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    siginfo_t info{};
    for (bool killed = false;;) {
        // With WNOHANG, waitid also returns 0 when the host is still running; the cleared si_pid
        // tells the two cases apart. WNOWAIT leaves the ended host unreaped, so its pid cannot be
        // given to another process.
        info.si_pid = 0;
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == pid) break;
        if (waited < 0 && errno != EINTR) return ending;   // reaped by someone else (SIGCHLD ignored)
        // A timeout of 0 still gets one look at the host before this test. After the kill the
        // deadline no longer counts, and the loop goes on until the end is seen.
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            if (!killLate) return ending;
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ending.known = true;
    ending.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    ending.code = info.si_status;
    return ending;
}

// Blocks while the host still runs, so its end must have been seen or forced first. A second call
// does nothing.
void releaseHost(Child& child) {
    if (child.process < 0) return;
    int status;
    while (::waitpid(static_cast<pid_t>(child.process), &status, 0) < 0 && errno == EINTR) {
    }
    child.process = -1;
}

void killHost(const Child& child) {
    // The test matters: kill with pid 0 would signal the caller's whole process group, and with -1
    // every process it may signal.
    if (child.process > 0) ::kill(static_cast<pid_t>(child.process), SIGKILL);
}

std::string describe(const Ending& ending) {
    if (!ending.known) return "an unknown end";
    if (!ending.signalled) return "exit status " + std::to_string(ending.code);
    const char* abbreviation = sigabbrev_np(ending.code);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(ending.code);
}

std::string ownFolder() {
    Dl_info info{};
    // The address of a function in this file leads dladdr to the binary that contains it, which
    // need not be the main program. For /opt/app/x.so the result is /opt/app.
    if (!::dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved)) return {};
    std::string path(resolved);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char* hostProgramName() { return "quorlyn-sensor-host"; }

void errorOutput(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

int debugVariableLevel() { return sensorDebugLevel(std::getenv(SENSOR_DEBUG_VARIABLE)); }

bool attachToProxy(Channel& channel, Mapping& mapping) {
    struct stat st {};
    int type = 0;
    socklen_t typeSize = sizeof type;
    // Descriptors 3 and 4 could be anything when the program is started by hand, so their kind and
    // size are checked before use. Both are then made close-on-exec, so a program the plug-in
    // executes does not hold the channel open.
    if (::getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) return false;
    if (::fstat(kSharedFd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Shared))) return false;
    ::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kSharedFd, F_SETFD, FD_CLOEXEC);
    mapping.shared = mapFd(kSharedFd);
    if (!mapping.shared) return false;
    mapping.handle = kSharedFd;
    channel.in = kChannelFd;
    return true;
}

void installCrashRecord(Shared* shared) {
    crashShared = shared;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        struct sigaction action {};
        action.sa_handler = onFault;
        // SA_RESETHAND makes a second fault inside the handler fatal instead of recursive.
        // SA_NODEFER leaves the signal unblocked, so the raise in onFault takes effect at once.
        action.sa_flags = SA_NODEFER | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// Keeps the pointer, not a copy: the string must stay valid until the next call replaces it.
void setThreadCall(const char* name) { threadCall = name; }

void watchProxy(const Channel& channel) {
    const int fd = static_cast<int>(channel.in);
    // The descriptor is copied because the detached thread may outlive the Channel object.
    // Arriving data does not wake the poll. The proxy's shutdownSend does, so an orderly end also
    // stops the host here, even with a plug-in call in progress.
    std::thread([fd] {
        pollfd watched{fd, POLLRDHUP, 0};
        for (;;) {
            const int n = ::poll(&watched, 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) leave(0);
        }
    }).detach();
}

void leave(int code) { ::_exit(code); }

void* loadPlugin(const std::string& file, std::string& error) {
    // RTLD_NOW makes a missing function fail here, with a message, and not in the middle of a
    // later call.
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* message = ::dlerror();
        error = message ? message : "cannot be loaded";
    }
    return module;
}

void* pluginSymbol(void* module, const char* name) { return ::dlsym(module, name); }

}   // namespace isolation

namespace isolation {

void* ProxyThread::trampoline(void* self) {
    auto* t = static_cast<ProxyThread*>(self);
    t->routine_(t->argument_);
    return nullptr;
}

// The new thread reads routine_ and argument_ through this, so both are set before it is created,
// and the object must stay in place until join.
bool ProxyThread::start(void (*routine)(void*), void* argument) {
    routine_ = routine;
    argument_ = argument;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, trampoline, this) != 0) return false;
    thread_ = static_cast<intptr_t>(thread);
    started_ = true;
    return true;
}

void ProxyThread::join() {
    if (!started_) return;
    ::pthread_join(static_cast<pthread_t>(thread_), nullptr);
    started_ = false;
}

}   // namespace isolation
