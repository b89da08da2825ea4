// Finding, loading, initialising, counting and unloading the driver plug-ins.
#include "drivers/registry.h"

#include <cstdio>
#include <cstring>

#include "drivers/plugin_file.h"
#include "platform/log.h"

namespace qc {

// Builds a linked list of loaded plug-ins and turns their separate device counts into one global
// numbering. loadAllDrivers makes the lock, scans the folder and hands each candidate to
// loadDriver, which appends a record at the tail. initAllDrivers then starts the plug-ins and
// stores their first counts, which countAllDevices refreshes. mapDeviceIndex asks no plug-in: it
// walks the list and sums the stored counts, so list order decides which global index belongs to
// which plug-in. freeAllDrivers sets the counts to zero but keeps the list, and unloadAllDrivers
// takes the list down.
DriverRegistry registry;
platform::Lock globalLock;

namespace {

// Appends parts into a buffer of kMaxPath bytes; false (and nothing usable) when they do not fit.
bool joinPath(char (&out)[platform::kMaxPath], const char* a, const char* b, const char* c = "") {
    std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    // The extra byte is for the terminator, which the last copy brings along from c. Testing
    // before the first copy leaves out untouched on failure.
    if (la + lb + lc + 1 > sizeof out) return false;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb);
    std::memcpy(out + la + lb, c, lc + 1);
    return true;
}

// Why a file did not load, in the doctor's words: what its head says, or the loader's message.
void logLoadFailure(const char* path) {
    char message[512];
    platform::loadErrorText(message, sizeof message);
    uint8_t head[pluginfile::kHeadBytes];
    const std::size_t size = platform::readFileHead(path, head, sizeof head);
    QCAP_LOG(log::kWarning, "refused %s: %s", path,
             pluginfile::loadFailure(pluginfile::classify(head, size), message).text);
}

// "device numbering: 0-1 "alpha" (its 0-1), 2 "beta" (its 0), "gamma" none"
void logNumbering() {
    char line[768];
    std::size_t used = 0;
    auto append = [&](const char* format, auto... arguments) {
        const int n = std::snprintf(line + used, sizeof line - used, format, arguments...);
        if (n > 0)
            used =
                used + static_cast<std::size_t>(n) < sizeof line ? used + static_cast<std::size_t>(n) : sizeof line - 1;
    };
    int64_t base = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        const SensorDriver* driver = node->driver;
        const int32_t count = driver->deviceCount;
        append("%s", node == registry.head ? "" : ", ");
        if (count <= 0) append("\"%s\" none (count %d)", driver->name, static_cast<int>(count));
        else if (count == 1) append("%lld \"%s\" (its 0)", static_cast<long long>(base), driver->name);
        else
            append("%lld-%lld \"%s\" (its 0-%d)", static_cast<long long>(base),
                   static_cast<long long>(base + count - 1), driver->name, static_cast<int>(count - 1));
        base += count;
    }
    QCAP_LOG(log::kInfo, "device numbering: %s", registry.head ? line : "no plug-ins");
}

}   // namespace

int loadDriver(const char* path) {
    // Each line before the code it names runs, so that a plug-in that crashes at its load (in
    // its own start-up code or in sensorGetName) is named by the last line of the log.
    QCAP_LOG(log::kInfo, "loading %s", path);
    platform::Module module = platform::loadLibrary(path);
    if (!module) {
        if (log::level >= log::kWarning) logLoadFailure(path);
        return kLoadFailed;
    }
    auto* driver = static_cast<SensorDriver*>(platform::allocate(sizeof(SensorDriver)));
    if (!driver) {
        QCAP_LOG(log::kWarning, "refused %s: out of memory", path);
        platform::unloadLibrary(module);
        return kLoadNoRecord;
    }
    std::memset(driver, 0, sizeof *driver);

    const auto find = [module](const char* name) { return platform::findSymbol(module, name); };
    const char* missing[pluginfile::kEntryPointCount];
    if (const int missingCount = pluginfile::bind(*driver, find, missing)) {
        QCAP_LOG(log::kWarning, "refused %s: %s", path,
                 pluginfile::missingEntryPoints(missing, missingCount, find).text);
        platform::release(driver);
        platform::unloadLibrary(module);
        return kLoadMissingEntry;
    }

    QCAP_LOG(log::kCalls, "%s: calling sensorGetName", path);
    driver->sensorGetName(driver->name);
    driver->name[sizeof driver->name - 1] = '\0';   // a name without terminator stays in bounds
    QCAP_LOG(log::kCalls, "plug-in \"%s\": sensorGetName()", driver->name);
    driver->module = module;
    std::snprintf(driver->fileName, sizeof driver->fileName, "%s", platform::fileNamePart(path));

    auto* node = static_cast<DriverNode*>(platform::allocate(sizeof(DriverNode)));
    if (!node) {
        QCAP_LOG(log::kWarning, "refused %s: out of memory", path);
        platform::release(driver);
        platform::unloadLibrary(module);
        return kLoadNoNode;
    }
    node->driver = driver;
    node->next = nullptr;
    if (!registry.tail) {
        registry.head = registry.tail = node;
    } else {
        registry.tail->next = node;
        registry.tail = node;
    }
    QCAP_LOG(log::kInfo, "accepted %s: \"%s\"%s", path, driver->name,
             driver->sensorSetParameter ? "" : " (without the optional sensorSetParameter)");
    return kLoadOk;
}

int loadAllDrivers() {
    // Comes first so that the lock exists even when one of the early returns below leaves the
    // registry empty.
    platform::lockInit(&globalLock);
    char directory[platform::kMaxPath];
    if (platform::ownModulePath(directory, sizeof directory) == 0) {
        QCAP_LOG(log::kError, "the library's own path is unknown or longer than %u bytes: no plug-ins",
                 static_cast<unsigned>(platform::kMaxPath - 1));
        return 0;
    }
    *const_cast<char*>(platform::fileNamePart(directory)) = '\0';

    char pattern[platform::kMaxPath];
    if (!joinPath(pattern, directory, platform::kPluginPattern)) {
        QCAP_LOG(log::kError, "the plug-in folder's path in %s is longer than %u bytes: no plug-ins", directory,
                 static_cast<unsigned>(platform::kMaxPath - 1));
        return 0;
    }
    QCAP_LOG(log::kInfo, "scanning %s", pattern);
    char folder[platform::kMaxPath];
    if (joinPath(folder, directory, platform::kPluginFolder) && platform::anyoneMayWrite(folder)) {
        QCAP_LOG(log::kError, "no plug-ins: %s: %s", folder, pluginfile::kAnyoneMayWriteFolder);
        return 0;
    }

    platform::DirEntry entry;
    platform::DirListing* listing = platform::listFirst(pattern, &entry);
    if (!listing) {
        QCAP_LOG(log::kWarning, "no plug-ins: the folder is missing, cannot be read or has no match for %s", pattern);
        return 0;
    }
    int registered = 0;
    do {
        // In this do-while loop, continue jumps to the listNext condition, so a skipped entry
        // still moves the listing on.
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
        if (entry.isDirectory) {
            QCAP_LOG(log::kInfo, "skipped %s: a folder", entry.name);
            continue;
        }
        char path[platform::kMaxPath];
        if (!joinPath(path, directory, platform::kPluginFolder, entry.name)) {
            QCAP_LOG(log::kWarning, "skipped %s: its path is longer than %u bytes", entry.name,
                     static_cast<unsigned>(platform::kMaxPath - 1));
            continue;
        }
        // Has to come before loadDriver, since loading a library can already run code from it.
        if (platform::anyoneMayWrite(path)) {
            QCAP_LOG(log::kError, "skipped %s: %s", entry.name, pluginfile::kAnyoneMayWriteFile);
            continue;
        }
        // A refused file only goes uncounted; the scan carries on with the next one.
        if (loadDriver(path) == kLoadOk) ++registered;
    } while (platform::listNext(listing, &entry));
    platform::listClose(listing);
    QCAP_LOG(log::kInfo, "%d plug-in%s accepted", registered, registered == 1 ? "" : "s");
    return registered;
}

void unloadAllDrivers(bool deleteLock) {
    DriverNode* node = registry.head;
    while (node) {
        DriverNode* next = node->next;
        SensorDriver* driver = node->driver;
        if (driver->keepLoaded) {
            // A capture thread may still return into this plug-in: leave it mapped, and its
            // record with it, for the rest of the process.
        } else {
            if (driver->module) platform::unloadLibrary(driver->module);
            driver->module = nullptr;
            platform::release(driver);
        }
        platform::release(node);
        node = next;
    }
    registry.head = registry.tail = nullptr;
    if (deleteLock) platform::lockDelete(&globalLock);
}

int initAllDrivers() {
    if (registry.driversInitialised) return -1;
    int result = 1;
    for (DriverNode* node = registry.head; node; node = node->next) {
        SensorDriver* driver = node->driver;
        const int32_t initialised = driver->sensorInit();
        QCAP_LOG(initialised == 0 ? log::kCalls : log::kError, "plug-in \"%s\": sensorInit() = %d%s", driver->name,
                 static_cast<int>(initialised), initialised == 0 ? "" : " (failed: none of its devices is served)");
        driver->initialised = initialised == 0;
        if (initialised == 0) {
            driver->deviceCount = log::logged(driver->name, driver->sensorGetCount(), "sensorGetCount()");
            registry.driversInitialised = 1;
            result = 0;
        }
    }
    if (log::level >= log::kInfo) logNumbering();
    return result;
}

void freeAllDrivers() {
    registry.driversInitialised = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        log::logged(node->driver->name, node->driver->sensorFree(), "sensorFree()");
        node->driver->deviceCount = 0;
        node->driver->initialised = 0;
    }
}

int32_t countAllDevices() {
    // The sum is kept wide: counts are added unchanged, and a plug-in may report anything.
    int64_t total = 0;
    bool renumbered = false;
    for (DriverNode* node = registry.head; node; node = node->next) {
        const int32_t before = node->driver->deviceCount;
        node->driver->deviceCount = log::logged(node->driver->name, node->driver->sensorGetCount(), "sensorGetCount()");
        renumbered |= node->driver->deviceCount != before;
        total += node->driver->deviceCount;
        // Once the limit is reached the answer is settled; plug-ins further down the list are not
        // asked and keep their stored counts.
        if (total >= SENSOR_MAX_DEVICES) break;
    }
    if (renumbered && log::level >= log::kInfo) logNumbering();
    if (total >= SENSOR_MAX_DEVICES) return SENSOR_MAX_DEVICES;
    // Only the lower end needs clamping here, as the line above dealt with large totals. Two
    // plug-ins that each report -2147483648 sum to -4294967296, which is returned as -2147483648.
    return static_cast<int32_t>(total < INT32_MIN ? INT32_MIN : total);
}

int32_t storedDeviceCount() {
    int64_t total = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        if (node->driver->deviceCount > 0) total += node->driver->deviceCount;
        if (total >= SENSOR_MAX_DEVICES) return SENSOR_MAX_DEVICES;
    }
    return static_cast<int32_t>(total);
}

bool deviceKey(SensorDriver* driver, int32_t localIndex, char (&key)[SENSOR_DEVICE_KEY_SIZE]) {
    std::memset(key, 0, sizeof key);
    if (driver->sensorGetDeviceKey) {
        const int32_t result = log::logged(driver->name, driver->sensorGetDeviceKey(localIndex, key, sizeof key),
                                           "sensorGetDeviceKey(%d)", static_cast<int>(localIndex));
        key[sizeof key - 1] = '\0';
        if (result == 0 && key[0]) return true;
        std::memset(key, 0, sizeof key);
    }
    // No key of the plug-in's own: the file's name, the local index and the list text.
    DeviceListEntry local[SENSOR_PLUGIN_LIST_SIZE];
    std::memset(local, 0, sizeof local);
    int32_t listed = log::logged(driver->name, driver->sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, local),
                                 "sensorGetDevList(%d)", SENSOR_PLUGIN_LIST_SIZE);
    if (listed > SENSOR_PLUGIN_LIST_SIZE) listed = SENSOR_PLUGIN_LIST_SIZE;
    for (int32_t i = 0; i < listed; ++i) {
        if (local[i].index != localIndex) continue;
        const void* end = std::memchr(local[i].text, '\0', sizeof local[i].text);
        const int length = end ? static_cast<int>(static_cast<const char*>(end) - local[i].text)
                               : static_cast<int>(sizeof local[i].text - 1);
        std::snprintf(key, sizeof key, "%s:%d:%.*s", driver->fileName, static_cast<int>(localIndex), length,
                      local[i].text);
        return true;
    }
    if (localIndex >= 0 && localIndex < driver->deviceCount) {
        // Counted but not listed: the place alone.
        std::snprintf(key, sizeof key, "%s:%d:", driver->fileName, static_cast<int>(localIndex));
        return true;
    }
    return false;
}

int attachListNotify(SensorListNotifyFn notify) {
    int attached = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        SensorDriver* driver = node->driver;
        if (!driver->sensorSetListNotify || !driver->initialised || driver->listNotifyAttached) continue;
        driver->listNotifyAttached =
            log::logged(driver->name, driver->sensorSetListNotify(notify, nullptr), "sensorSetListNotify(notify)") == 0;
        attached += driver->listNotifyAttached;
    }
    return attached;
}

void detachListNotify() {
    for (DriverNode* node = registry.head; node; node = node->next) {
        SensorDriver* driver = node->driver;
        if (!driver->listNotifyAttached) continue;
        log::logged(driver->name, driver->sensorSetListNotify(nullptr, nullptr), "sensorSetListNotify(null)");
        driver->listNotifyAttached = 0;
    }
}

// Walks the list with base as the first global index of the current driver and end as the one
// after its last. With counts 2, 0 and 1, index 2 is not below end 2 of the first or the second
// driver, but is below end 3 of the third, whose own index is 2 - 2 = 0. localIndex is written
// only when a driver is found.
SensorDriver* mapDeviceIndex(int32_t index, int32_t* localIndex) {
    int64_t base = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        int64_t end = base + node->driver->deviceCount;
        if (index < end) {
            *localIndex = static_cast<int32_t>(index - base);
            return node->driver;
        }
        base = end;
    }
    return nullptr;
}

}   // namespace qc
