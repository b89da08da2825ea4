// quorlyn-cap: argument reading, result names, and the few OS services the tool needs.
#include "cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace cli {

// Returns true when the command should go on and false once help has been printed; other parse
// errors leave as UsageError. CallForHelp derives from ParseError, so its handler has to come
// first, or a request for help would be reported as a usage error.
bool Args::parse(CLI::App& app) {
    app.name("quorlyn-cap " + command_);
    std::vector<std::string> reversed(args_.rbegin(), args_.rend());   // CLI11 takes them from the back
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return false;
    } catch (const CLI::ParseError& error) {
        throw UsageError{error.what()};
    }
    return true;
}

void setUpApp(CLI::App& app, const std::string& footer) {
    app.footer(footer);
    app.allow_windows_style_options(false);   // "/path" is a path, on Windows too
    // An option given twice takes its last value instead of failing: "--n 1 --n 2" gives 2. CLI11
    // copies these defaults into an option when it is added, so call this before adding options.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.get_formatter()->column_width(24);
}

// Both bounds are inclusive and are checked after parseNumber has folded large hex values:
// 0xFFFFFFFF arrives as -1, so a range starting at 0 refuses it.
int64_t Args::number(const std::string& what, const std::string& text, int64_t lo, int64_t hi) {
    int64_t value = 0;
    if (!parseNumber(text, &value)) throw UsageError{"invalid number '" + text + "' for " + what};
    if (value < lo || value > hi)
        throw UsageError{what + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + text};
    return value;
}

// Takes an optional sign, then decimal digits or 0x and hex digits, up to the end of the text; a
// blank or stray character fails. On false, *out is left untouched.
bool parseNumber(const std::string& text, int64_t* out) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int base = 10;
    // A lone "0" stays decimal. "0x" gets in here but has no digits left, so the next check
    // refuses it.
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    // The digit limits keep the loop below from overflowing int64_t: at most 0xFFFFFFFF in hex or
    // 999999999999 in decimal. Leading zeros count towards them.
    if (at >= text.size() || text.size() - at > (base == 16 ? 8u : 12u)) return false;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // For "0x1F" the value goes from 1 to 1 * 16 + 15 = 31.
        value = value * base + digit;
    }
    // Hex beyond 0x7FFFFFFF is a 32-bit pattern, as a register dump would show it.
    if (base == 16 && value > 0x7FFFFFFF) value = static_cast<int32_t>(static_cast<uint32_t>(value));
    *out = negative ? -value : value;
    return true;
}

std::string resultName(int32_t result) {
    // The library's own names; whatever it has no name for (a plug-in's own code) stays a number.
    const std::string name = sensorResultName(result);
    return name.compare(0, 7, "SENSOR_") == 0 ? name : "";
}

std::string describeResult(int32_t result) {
    const std::string name = resultName(result);
    return std::to_string(result) + (name.empty() ? "" : " (" + name + ")");
}

// The line break goes before each row but the first, so the text has no trailing newline and zero
// bytes give an empty string. With 17 bytes the second row starts with "0010:".
std::string hexDump(const uint8_t* bytes, std::size_t count) {
    std::string out;
    char cell[32];
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            std::snprintf(cell, sizeof cell, "%s%04zx:", i ? "\n" : "", i);
            out += cell;
        }
        std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
        out += cell;
    }
    return out;
}

// ---- The operating system -----------------------------------------------------------------

namespace {
// A handler may interrupt the program at any point, so it only stores into this type, which the
// language allows it to write.
volatile std::sig_atomic_t interruptFlag = 0;   // the signal that came, 0 before one
extern "C" void onInterrupt(int signal) { interruptFlag = signal; }
}   // namespace

// After this call the first Ctrl-C no longer ends the program by itself; long loops have to poll
// interrupted() and stop.
void watchInterrupt() {
    std::signal(SIGINT, onInterrupt);
#if !defined(_WIN32)
    std::signal(SIGTERM, onInterrupt);
#endif
}

bool interrupted() { return interruptFlag != 0; }

// Follows the shell convention of 128 plus the signal: SIGINT (2) gives 130, SIGTERM (15) gives
// 143. Without a recorded signal the fixed code is used.
int interruptedExit() { return interruptFlag ? 128 + interruptFlag : kExitInterrupted; }

std::string systemReason(int code) {
    const char* text = std::strerror(code);
    return text && *text ? text : "error " + std::to_string(code);
}

#if defined(_WIN32)

bool isTerminal(int fd) { return _isatty(fd) != 0; }

// Measures the visible window, not the scroll buffer. The edges are inclusive, hence the + 1: Left
// 0 and Right 119 make 120 columns. Any fd other than 1 is looked up as standard error.
bool terminalSize(int fd, int* columns, int* rows) {
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!isTerminal(fd) ||
        !GetConsoleScreenBufferInfo(GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &screen))
        return false;
    *columns = screen.srWindow.Right - screen.srWindow.Left + 1;
    *rows = screen.srWindow.Bottom - screen.srWindow.Top + 1;
    return *columns > 0 && *rows > 0;
}

void sleepMs(unsigned ms) { Sleep(ms); }

// Converts in two passes, one to measure and one to fill. Invalid UTF-8 gives an empty string,
// which openFile and pathStatus treat as a file that does not exist.
std::wstring widened(const std::string& utf8) {
    if (utf8.empty()) return L"";
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (units <= 0) return L"";
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], units);
    return wide;
}

std::string narrowed(const wchar_t* wide, std::size_t units) {
    if (units == 0) return "";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), &text[0], bytes, nullptr, nullptr);
    return text;
}

char pathSeparator() { return '\\'; }

// Appends bare names without the folder, then sorts the whole vector, including whatever the
// caller already had in it.
bool listFiles(const std::string& folder, std::vector<std::string>* names) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(widened(folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names->push_back(narrowed(data.cFileName, wcslen(data.cFileName)));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names->begin(), names->end());
    return true;
}

std::FILE* openFile(const std::string& path, const char* mode) {
    const std::wstring wide = widened(path);
    if (wide.empty()) {
        // Sets errno as a failed open would, so the caller can read the reason the same way in
        // both cases.
        errno = ENOENT;
        return nullptr;
    }
    return _wfopen(wide.c_str(), widened(mode).c_str());
}

bool removeFile(const std::string& path) { return _wremove(widened(path).c_str()) == 0; }

PathStatus pathStatus(const std::string& path) {
    PathStatus status;
    const std::wstring wide = widened(path);
    const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = wide.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
        // Translates Windows codes to errno values, the kind systemReason expects and the POSIX
        // version stores.
        status.error = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
                           ? ENOENT
                       : error == ERROR_ACCESS_DENIED ? EACCES
                                                      : EIO;
        return status;
    }
    status.exists = true;
    status.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return status;
}

Module::Module(const std::string& path, bool alreadyLoaded) {
    if (alreadyLoaded) {
        HMODULE found = nullptr;
        // Flag 0 adds a reference to the module, which the FreeLibrary in the destructor gives
        // back; without it the destructor would release somebody else's.
        if (GetModuleHandleExW(0, widened(path).c_str(), &found)) handle_ = found;   // a reference, freed below
        else error_ = "not loaded";
        return;
    }
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // As the library loads plug-ins: their dependencies from their own folder and the system
    // folder only (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32).
    const std::wstring wide = widened(path);
    handle_ = LoadLibraryExW(wide.c_str(), nullptr, 0x00000100 | 0x00000800);
    // This error means the search flags themselves were not accepted, so only then is the load
    // tried again with the older search rule. Other failures are final.
    if (!handle_ && GetLastError() == ERROR_INVALID_PARAMETER)
        handle_ = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetErrorMode(previous);
    if (!handle_) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
}

Module::~Module() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

// Null means either that nothing was loaded or that the module has no such symbol.
void* Module::symbol(const char* name) const {
    return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
}

#else

bool isTerminal(int fd) { return isatty(fd) != 0; }

bool terminalSize(int fd, int* columns, int* rows) {
    winsize size{};
    // Some terminals report a size of 0, which counts as unknown; the outputs are then left as
    // they were.
    if (!isTerminal(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

void sleepMs(unsigned ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so an unrelated signal only resumes the rest,
    // while a watched interrupt ends the sleep early.
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !interrupted()) {
    }
}

char pathSeparator() { return '/'; }

bool listFiles(const std::string& folder, std::vector<std::string>* names) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    while (dirent* item = readdir(dir)) {
        struct stat status {};
        const std::string full = folder + "/" + item->d_name;
        // stat follows links, so a link to a folder is skipped like "." and "..", while a name
        // that cannot be examined, such as a dangling link, is still listed.
        if (stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
        names->push_back(item->d_name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

PathStatus pathStatus(const std::string& path) {
    PathStatus status;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        status.error = errno;
        return status;
    }
    status.exists = true;
    status.folder = S_ISDIR(info.st_mode);
    status.mode = static_cast<unsigned>(info.st_mode);
    return status;
}

Module::Module(const std::string& path, bool alreadyLoaded) {
    // A name without a slash would be searched for on the library path: load this file only.
    const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_NOLOAD yields
    // a handle only if the file is already loaded, and that handle too holds a reference for
    // dlclose to release.
    handle_ = dlopen(exact.c_str(), RTLD_NOW | RTLD_LOCAL | (alreadyLoaded ? RTLD_NOLOAD : 0));
    if (!handle_) {
        const char* message = dlerror();
        error_ = message ? message : "dlopen failed";
    }
}

Module::~Module() {
    // Pointers obtained from symbol() must not be used after this, since the module may be
    // unloaded.
    if (handle_) dlclose(handle_);
}

void* Module::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

#endif

}   // namespace cli
