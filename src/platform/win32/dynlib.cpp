// Windows: loading plug-ins, the library's own path, the plug-in folder listing, the debug log's outlets.
#include "../platform.h"
#include "internal.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace qc::platform {

const char* const kPluginPattern = "QuorlynSensors\\*.dll";
const char* const kPluginFolder = "QuorlynSensors\\";

HMODULE ownModuleHandle = nullptr;   // set by DllMain (module.cpp)

namespace {
DWORD lastLoadError = 0;   // GetLastError of the last failed load, for loadErrorText
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr DWORD kSearchPluginFolderAndSystem = 0x00000100 | 0x00000800;

// Paths are UTF-8 inside the library and UTF-16 at the system's wide calls, so that a folder
// whose name lies outside the ANSI code page is reached at all. Every UTF-16 unit takes at
// least one UTF-8 byte: a path that fits kMaxPath bytes of UTF-8 also fits kMaxPath units, the
// system's own limit, and neither conversion ever cuts a path short; what does not fit, or is
// not valid UTF-8 or UTF-16, fails whole.
bool widen(const char* text, wchar_t* out, std::size_t units) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, static_cast<int>(units));
    return n > 0;
}
bool narrow(const wchar_t* text, char* out, std::size_t bytes) {
    const int n =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, static_cast<int>(bytes), nullptr, nullptr);
    return n > 0;
}
}   // namespace

bool anyoneMayWrite(const char*) { return false; }

Module loadLibrary(const char* path) {
    // No "cannot load" dialog for a file that is not a library.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The plug-in's own dependencies from its folder and the system folder, never the current
    // folder or PATH, where anyone may have placed a library of the same name. A system without
    // these flags (Windows 7 before its loader update) refuses them: then the plug-in's folder
    // first, as before.
    wchar_t wide[kMaxPath];
    HMODULE module = nullptr;
    if (!widen(path, wide, kMaxPath)) {
        lastLoadError = ERROR_NO_UNICODE_TRANSLATION;   // the library's paths fit: only bad UTF-8 fails
    } else {
        module = LoadLibraryExW(wide, nullptr, kSearchPluginFolderAndSystem);
        if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
            module = LoadLibraryExW(wide, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        lastLoadError = module ? 0 : GetLastError();
    }
    SetErrorMode(previous);
    return module;
}

void loadErrorText(char* buffer, std::size_t size) {
    if (!size) return;
    buffer[0] = '\0';
    if (!lastLoadError) return;
    // The system's message in UTF-8, as every other text of the log.
    wchar_t message[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, lastLoadError, 0,
                                  message, sizeof message / sizeof message[0], nullptr);
    while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' || message[length - 1] == L' '))
        message[--length] = L'\0';
    if (length == 0 || !narrow(message, buffer, size))
        std::snprintf(buffer, size, "system error %lu", static_cast<unsigned long>(lastLoadError));
}

void unloadLibrary(Module module) {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

void* findSymbol(Module module, const char* name) {
    if (!module) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::size_t ownModulePath(char* buffer, std::size_t size) {
    std::memset(buffer, 0, size);
    wchar_t wide[kMaxPath];
    DWORD length = GetModuleFileNameW(ownModuleHandle, wide, kMaxPath);
    // A path that filled the whole buffer was cut short, and one whose UTF-8 form does not fit
    // is not to be cut either: both are unknown.
    if (length == 0 || length >= kMaxPath) return 0;
    if (!narrow(wide, buffer, size)) {
        std::memset(buffer, 0, size);
        return 0;
    }
    return std::strlen(buffer);
}

const char* fileNamePart(const char* path) {
    // No byte of a UTF-8 sequence is a separator, so the last one found is the last one.
    const char* part = path;
    for (const char* at = path; *at; ++at)
        if (*at == '\\' || *at == '/' || *at == ':') part = at + 1;
    return part;
}

std::size_t readFileHead(const char* path, uint8_t* buffer, std::size_t size) {
    wchar_t wide[kMaxPath];
    if (!widen(path, wide, kMaxPath)) return 0;
    HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD read = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(size), &read, nullptr)) read = 0;
    CloseHandle(file);
    return read;
}

struct DirListing {
    HANDLE find;
};

namespace {
// An entry's name in UTF-8; false for one that does not fit the entry or is not valid UTF-16
// (it is passed over, as on POSIX: its path could not fit either, and nothing is cut short).
bool copyEntry(const WIN32_FIND_DATAW& data, DirEntry* entry) {
    if (!narrow(data.cFileName, entry->name, sizeof entry->name)) return false;
    entry->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}
}   // namespace

DirListing* listFirst(const char* pattern, DirEntry* first) {
    wchar_t wide[kMaxPath];
    if (!widen(pattern, wide, kMaxPath)) return nullptr;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(wide, &data);
    if (find == INVALID_HANDLE_VALUE) return nullptr;
    while (!copyEntry(data, first)) {
        if (!FindNextFileW(find, &data)) {
            FindClose(find);
            return nullptr;
        }
    }
    auto* listing = static_cast<DirListing*>(allocate(sizeof(DirListing)));
    if (!listing) {
        FindClose(find);
        return nullptr;
    }
    listing->find = find;
    return listing;
}

bool listNext(DirListing* listing, DirEntry* entry) {
    if (!listing) return false;
    WIN32_FIND_DATAW data;
    do {
        if (!FindNextFileW(listing->find, &data)) return false;
    } while (!copyEntry(data, entry));
    return true;
}

void listClose(DirListing* listing) {
    if (!listing) return;
    FindClose(listing->find);
    release(listing);
}

bool environmentValue(const char* name, char* buffer, std::size_t size) {
    // The process's environment, not a C runtime's copy of it.
    const DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
    return length > 0 && length < size;
}

void debugOutput(const char* line, std::size_t length) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(error, line, static_cast<DWORD>(length), &written, nullptr);
    }
    // A debugger shows the wide form as the text it is; the A form would read it as ANSI.
    wchar_t wide[1200];
    if (widen(line, wide, sizeof wide / sizeof wide[0])) OutputDebugStringW(wide);
    else OutputDebugStringA(line);
}

}   // namespace qc::platform
