// Windows: loading plug-ins, the library's own path, the plug-in folder listing.
#include "../platform.h"

#include <windows.h>
#include <shlwapi.h>

#include <cstring>

namespace qc::platform {

const char* const kPluginPattern = "QuorlynSensors\\*.dll";
const char* const kPluginFolder = "QuorlynSensors\\";

HMODULE ownModuleHandle = nullptr;   // set by DllMain

Module loadLibrary(const char* path) {
    // No "cannot load" dialog for a file that is not a library.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path);
    SetErrorMode(previous);
    return module;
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

}  // namespace qc::platform
