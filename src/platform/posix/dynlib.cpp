// POSIX: loading plug-ins, the library's own path, the plug-in folder listing, the debug log's outlets.
#include "../platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qc::platform {

// Loads plug-ins, finds the library's own path and lists folders through dlfcn, dirent and stat. A
// listing is a snapshot: listFirst reads the whole folder, sorts the matching names and hands out
// the first, listNext moves on through the same DirListing, and listClose frees it. Results go
// into buffers of the caller's. A load's error text is kept in lastLoadError, which the next
// loadLibrary overwrites, so loadErrorText has to be called before that.
const char* const kPluginPattern = "QuorlynSensors/*.so";
const char* const kPluginFolder = "QuorlynSensors/";

namespace {
// dlerror's text is gone at the next dl call: kept for loadErrorText.
char lastLoadError[512];
}   // namespace

Module loadLibrary(const char* path) {
    // RTLD_NOW makes an unresolved symbol fail the load here rather than at a later call;
    // RTLD_LOCAL keeps the module's symbols out of the lookups of modules loaded later.
    Module module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    lastLoadError[0] = '\0';
    if (!module) {
        const char* error = dlerror();
        if (error) std::snprintf(lastLoadError, sizeof lastLoadError, "%s", error);
    }
    return module;
}

void loadErrorText(char* buffer, std::size_t size) {
    if (size) std::snprintf(buffer, size, "%s", lastLoadError);
}

// Follows symbolic links, and a path that can't be examined counts as not writable. A directory
// with the sticky bit is exempt, since others can't replace entries they don't own: mode 0777
// gives true, 1777 false, and a file with 0666 true.
bool anyoneMayWrite(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) return false;
    if (!(status.st_mode & S_IWOTH)) return false;
    return !(S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX));
}

void unloadLibrary(Module module) {
    if (module) dlclose(module);
}

void* findSymbol(Module module, const char* name) { return module ? dlsym(module, name) : nullptr; }

// Looks up its own address to learn which loaded file contains it. Returns the length without the
// terminator, or 0 with buffer untouched: a path of 20 characters needs a size of 21.
std::size_t ownModulePath(char* buffer, std::size_t size) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ownModulePath), &info) || !info.dli_fname) return 0;
    std::size_t length = std::strlen(info.dli_fname);
    if (length == 0 || length + 1 > size) return 0;
    std::memcpy(buffer, info.dli_fname, length + 1);
    return length;
}

const char* fileNamePart(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::size_t readFileHead(const char* path, uint8_t* buffer, std::size_t size) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    const std::size_t read = std::fread(buffer, 1, size, file);
    std::fclose(file);
    return read;
}

// directory keeps its trailing slash, so a name can be appended directly. The listing owns names
// and each string in it; next is the index of the first name not yet handed out.
struct DirListing {
    char directory[kMaxPath];
    char** names;
    std::size_t count;
    std::size_t next;
};

namespace {

int byteOrder(const void* a, const void* b) {
    return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

void freeListing(DirListing* listing) {
    for (std::size_t i = 0; i < listing->count; ++i) std::free(listing->names[i]);
    std::free(listing->names);
    release(listing);
}

// Fills entry with listing's next name; false at the end.
bool take(DirListing* listing, DirEntry* entry) {
    while (listing->next < listing->count) {
        const char* name = listing->names[listing->next++];
        std::size_t nameLength = std::strlen(name);
        std::size_t dirLength = std::strlen(listing->directory);
        if (nameLength + 1 > sizeof entry->name) continue;
        std::memcpy(entry->name, name, nameLength + 1);
        entry->isDirectory = false;
        char full[kMaxPath];
        if (dirLength + nameLength + 1 <= sizeof full) {
            std::memcpy(full, listing->directory, dirLength);
            std::memcpy(full + dirLength, name, nameLength + 1);
            struct stat status {};
            if (stat(full, &status) == 0 && S_ISDIR(status.st_mode)) entry->isDirectory = true;
        }
        return true;
    }
    return false;
}

}   // namespace

DirListing* listFirst(const char* pattern, DirEntry* first) {
    const char* slash = std::strrchr(pattern, '/');
    if (!slash) return nullptr;
    std::size_t dirLength = static_cast<std::size_t>(slash - pattern) + 1;
    if (dirLength + 1 > kMaxPath) return nullptr;
    auto* listing = static_cast<DirListing*>(allocate(sizeof(DirListing)));
    if (!listing) return nullptr;
    // The zeroed names and count let freeListing run at any later point, even before a name is
    // stored.
    std::memset(listing, 0, sizeof *listing);
    std::memcpy(listing->directory, pattern, dirLength);
    listing->directory[dirLength] = '\0';

    DIR* dir = opendir(listing->directory);
    if (!dir) {
        freeListing(listing);
        return nullptr;
    }
    std::size_t capacity = 0;
    while (dirent* item = readdir(dir)) {
        // With FNM_PERIOD a leading dot must be matched explicitly, so "*" skips ".", ".." and
        // hidden files.
        if (fnmatch(slash + 1, item->d_name, FNM_PERIOD) != 0) continue;
        if (listing->count == capacity) {
            std::size_t grown = capacity ? capacity * 2 : 16;
            auto** names = static_cast<char**>(std::realloc(listing->names, grown * sizeof(char*)));
            // A failed realloc leaves the old array valid, so the names gathered so far are still
            // listed.
            if (!names) break;
            listing->names = names;
            capacity = grown;
        }
        // A later readdir may overwrite d_name, hence the copy.
        char* copy = strdup(item->d_name);
        if (!copy) break;
        listing->names[listing->count++] = copy;
    }
    closedir(dir);
    // readdir promises no order; sorting by bytes makes it repeatable and independent of locale.
    if (listing->count) std::qsort(listing->names, listing->count, sizeof(char*), byteOrder);
    if (!take(listing, first)) {
        freeListing(listing);
        return nullptr;
    }
    return listing;
}

bool listNext(DirListing* listing, DirEntry* entry) { return listing && take(listing, entry); }

void listClose(DirListing* listing) {
    if (listing) freeListing(listing);
}

// False, with buffer untouched, if the variable is unset or doesn't fit with its terminator; one
// set to nothing gives true and an empty string.
bool environmentValue(const char* name, char* buffer, std::size_t size) {
    const char* value = std::getenv(name);
    if (!value || std::strlen(value) + 1 > size) return false;
    std::memcpy(buffer, value, std::strlen(value) + 1);
    return true;
}

void debugOutput(const char* line, std::size_t length) {
    while (length > 0) {
        // write may accept only part of the line, so the loop goes on from where it stopped. An
        // interrupted call is repeated; any other error drops the rest silently.
        const ssize_t written = ::write(STDERR_FILENO, line, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line += written;
        length -= static_cast<std::size_t>(written);
    }
}

}   // namespace qc::platform
