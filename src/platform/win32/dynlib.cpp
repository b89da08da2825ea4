// Windows: loading plug-ins, the library's own path, the plug-in folder listing, the debug log's outlets.
#include "../platform.h"
#include "internal.h"

#include <windows.h>
#include <shlwapi.h>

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
}  // namespace

bool anyoneMayWrite(const char*) { return false; }

Module loadLibrary(const char* path) {
    // No "cannot load" dialog for a file that is not a library.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The plug-in's own dependencies from its folder and the system folder, never the current
    // folder or PATH, where anyone may have placed a library of the same name. A system without
    // these flags (Windows 7 before its loader update) refuses them: then the plug-in's folder
    // first, as before.
    HMODULE module = LoadLibraryExA(path, nullptr, kSearchPluginFolderAndSystem);
    if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
        module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    lastLoadError = module ? 0 : GetLastError();
    SetErrorMode(previous);
    return module;
}

void loadErrorText(char* buffer, std::size_t size) {
    if (!size) return;
    buffer[0] = '\0';
    if (!lastLoadError) return;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, lastLoadError, 0,
                                  buffer, static_cast<DWORD>(size), nullptr);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' '))
        buffer[--length] = '\0';
    if (length == 0) std::snprintf(buffer, size, "system error %lu", static_cast<unsigned long>(lastLoadError));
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
    DWORD length = GetModuleFileNameA(ownModuleHandle, buffer, static_cast<DWORD>(size));
    // A path that filled the whole buffer was cut short: treat it as unknown.
    if (length == 0 || length >= size) return 0;
    return length;
}

const char* fileNamePart(const char* path) { return PathFindFileNameA(path); }

struct DirListing {
    HANDLE find;
};

namespace {
void copyEntry(const WIN32_FIND_DATAA& data, DirEntry* entry) {
    std::memcpy(entry->name, data.cFileName, sizeof entry->name);
    entry->name[sizeof entry->name - 1] = '\0';
    entry->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

DirListing* listFirst(const char* pattern, DirEntry* first) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return nullptr;
    auto* listing = static_cast<DirListing*>(allocate(sizeof(DirListing)));
    if (!listing) {
        FindClose(find);
        return nullptr;
    }
    listing->find = find;
    copyEntry(data, first);
    return listing;
}

bool listNext(DirListing* listing, DirEntry* entry) {
    if (!listing) return false;
    WIN32_FIND_DATAA data;
    if (!FindNextFileA(listing->find, &data)) return false;
    copyEntry(data, entry);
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
    OutputDebugStringA(line);
}

}  // namespace qc::platform
