// quorlyn-cap: finding and loading the library at run time, and the functions that call into it.
#include "library.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <vector>

#include "QuorlynCap.h"
#include "cli.h"
#include "quorlyncap_version.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

const char kLoadCrashed[] =
    "quorlyn-cap: the process crashed while the library loaded its plug-ins: a plug-in file crashes at its load.\n"
    "Run 'quorlyn-cap doctor' to find it (or set QUORLYNCAP_DEBUG=3: the last 'loading' line names the file).\n";

// The functions as the library exports them, convention included; each checked against the
// library's own header.
struct Functions {
#define QCAP_TOOL_POINTER(result, name, parameters, arguments)                                             \
    using name##Type = result(QCAP_CALL*) parameters;                                                      \
    static_assert(std::is_same<name##Type, decltype(&::name)>::value, #name " differs from QuorlynCap.h"); \
    name##Type name = nullptr;
    QCAP_TOOL_LIBRARY_FUNCTIONS(QCAP_TOOL_POINTER)
#undef QCAP_TOOL_POINTER
};

#if defined(_WIN32)

// Beside the tool, where the installation puts it; else the system's search, as a program that
// links it would have it.
std::string findLibrary() {
    std::vector<wchar_t> self(32768);
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length > 0 && length < self.size()) {
        std::wstring path(self.data(), length);
        const std::size_t cut = path.find_last_of(L"\\/");
        path = (cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1)) + widened(QCAP_TOOL_LIBRARY_NAME);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return narrowed(path.data(), path.size());
    }
    std::vector<wchar_t> found(32768);
    const DWORD size = SearchPathW(nullptr, widened(QCAP_TOOL_LIBRARY_NAME).c_str(), nullptr,
                                   static_cast<DWORD>(found.size()), found.data(), nullptr);
    return size > 0 && size < found.size() ? narrowed(found.data(), size) : "";
}

void* openLibrary(const std::string& path, std::string* error) {
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExW(widened(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD code = GetLastError();
    SetErrorMode(previous);
    if (!module) {
        *error = "LoadLibrary failed with error " + std::to_string(code);
        // The loader turns a crash in the library's load notification (where it loads its
        // plug-ins) into a failed load.
        if (code == ERROR_NOACCESS || code == ERROR_DLL_INIT_FAILED)
            *error +=
                " (its load crashed: a plug-in file crashes at its load; run 'quorlyn-cap doctor' to find it, "
                "or set QUORLYNCAP_DEBUG=3: the last 'loading' line names the file)";
    }
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

LONG WINAPI sayLoadCrashed(EXCEPTION_POINTERS*) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kLoadCrashed, sizeof kLoadCrashed - 1, &written, nullptr);
    return EXCEPTION_CONTINUE_SEARCH;   // and the process ends as it would have
}

// While the library loads, a crash (of a plug-in it loads) says what happened before it ends the process.
class LoadCrashNotice {
public:
    LoadCrashNotice() : previous_(SetUnhandledExceptionFilter(sayLoadCrashed)) {}
    ~LoadCrashNotice() { SetUnhandledExceptionFilter(previous_); }

private:
    LPTOP_LEVEL_EXCEPTION_FILTER previous_;
};

#else

// The first folder of this program's search path (LD_LIBRARY_PATH, its run path, the system's
// folders) that holds the library under its soname: where the loader would take it from.
std::string findLibrary() {
    void* self = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return "";
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) != 0) return "";
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + QCAP_TOOL_LIBRARY_NAME;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return "";
}

void* openLibrary(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = dlerror();
        *error = message ? message : "dlopen failed";
    }
    return handle;
}

void* librarySymbol(void* module, const char* name) { return dlsym(module, name); }

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void sayLoadCrashed(int) {
    // Async-signal-safe: one write. The handler is reset by now, so that the fault, met again
    // as the handler returns, ends the process with its signal as it would have.
    const ssize_t ignored = write(2, kLoadCrashed, sizeof kLoadCrashed - 1);
    (void)ignored;
}

// While the library loads, a crash (of a plug-in it loads) says what happened before it ends the process.
class LoadCrashNotice {
public:
    LoadCrashNotice() {
        struct sigaction action {};
        action.sa_handler = sayLoadCrashed;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &action, &previous_[i]);
    }
    ~LoadCrashNotice() {
        for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &previous_[i], nullptr);
    }

private:
    struct sigaction previous_[std::size(kCrashSignals)]{};
};

#endif

// Loaded once, by the first call of any of the library's functions (command threads start later).
const Functions& library() {
    static const Functions functions = [] {
        Functions loaded;
        const std::string path = libraryPath();
        std::string error = "not found beside the tool or on the library path";
        void* module = nullptr;
        if (!path.empty()) {
            LoadCrashNotice notice;
            module = openLibrary(path, &error);
        }
        if (!module) {
            std::fprintf(stderr, "quorlyn-cap: cannot load the library %s: %s\n",
                         path.empty() ? QCAP_TOOL_LIBRARY_NAME : path.c_str(), error.c_str());
            std::exit(kExitFailed);
        }
#define QCAP_TOOL_BIND(result, name, parameters, arguments)                                            \
    loaded.name = reinterpret_cast<Functions::name##Type>(librarySymbol(module, #name));               \
    if (!loaded.name) {                                                                                \
        std::fprintf(stderr, "quorlyn-cap: the library %s does not export %s\n", path.c_str(), #name); \
        std::exit(kExitFailed);                                                                        \
    }
        QCAP_TOOL_LIBRARY_FUNCTIONS(QCAP_TOOL_BIND)
#undef QCAP_TOOL_BIND
        return loaded;   // the library stays loaded until the process ends
    }();
    return functions;
}

}   // namespace

#define QCAP_TOOL_DEFINE_FUNCTION(result, name, parameters, arguments) \
    result name parameters { return library().name arguments; }
QCAP_TOOL_LIBRARY_FUNCTIONS(QCAP_TOOL_DEFINE_FUNCTION)
#undef QCAP_TOOL_DEFINE_FUNCTION

std::string libraryPath() {
    static const std::string path = findLibrary();
    return path;
}

}   // namespace cli
