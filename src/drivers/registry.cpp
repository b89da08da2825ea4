// Finding, loading, initialising, counting and unloading the driver plug-ins.
#include "drivers/registry.h"

#include <cstring>

namespace qc {

DriverRegistry registry;

namespace {

// Appends parts into a buffer of kMaxPath bytes; false (and nothing usable) when they do not fit.
bool joinPath(char (&out)[platform::kMaxPath], const char* a, const char* b, const char* c = "") {
    std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    if (la + lb + lc + 1 > sizeof out) return false;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb);
    std::memcpy(out + la + lb, c, lc + 1);
    return true;
}

template <typename Fn>
bool lookUp(platform::Module module, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(platform::findSymbol(module, name));
    return *slot != nullptr;
}

}  // namespace

int loadDriver(const char* path) {
    platform::Module module = platform::loadLibrary(path);
    if (!module) return kLoadFailed;
    auto* driver = static_cast<SensorDriver*>(platform::allocate(sizeof(SensorDriver)));
    if (!driver) {
        platform::unloadLibrary(module);
        return kLoadNoRecord;
    }
    std::memset(driver, 0, sizeof *driver);

    bool complete = true;
#define QCAP_LOOK_UP(entry, type, required) complete &= lookUp(module, #entry, &driver->entry) || !(required);
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_LOOK_UP)
#undef QCAP_LOOK_UP
    if (!complete) {
        platform::release(driver);
        platform::unloadLibrary(module);
        return kLoadMissingEntry;
    }

    driver->sensorGetName(driver->name);
    driver->name[sizeof driver->name - 1] = '\0';   // a name without terminator stays in bounds
    driver->module = module;

    auto* node = static_cast<DriverNode*>(platform::allocate(sizeof(DriverNode)));
    if (!node) {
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
    return kLoadOk;
}

int scanDriverFolder() {
    char directory[platform::kMaxPath];
    if (platform::ownModulePath(directory, sizeof directory) == 0) return 0;
    *const_cast<char*>(platform::fileNamePart(directory)) = '\0';

    char pattern[platform::kMaxPath];
    if (!joinPath(pattern, directory, platform::kPluginPattern)) return 0;

    platform::DirEntry entry;
    platform::DirListing* listing = platform::listFirst(pattern, &entry);
    if (!listing) return 0;
    int registered = 0;
    do {
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
        if (entry.isDirectory) continue;
        char path[platform::kMaxPath];
        if (!joinPath(path, directory, platform::kPluginFolder, entry.name)) continue;
        if (loadDriver(path) == kLoadOk) ++registered;
    } while (platform::listNext(listing, &entry));
    platform::listClose(listing);
    return registered;
}

void unloadAllDrivers() {
    DriverNode* node = registry.head;
    while (node) {
        DriverNode* next = node->next;
        SensorDriver* driver = node->driver;
        if (driver->strandedWorkers > 0) {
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
}

int initAllDrivers() {
    if (registry.driversInitialised) return -1;
    int result = 1;
    for (DriverNode* node = registry.head; node; node = node->next) {
        SensorDriver* driver = node->driver;
        if (driver->sensorInit() == 0) {
            driver->deviceCount = driver->sensorGetCount();
            registry.driversInitialised = 1;
            result = 0;
        }
    }
    return result;
}

void freeAllDrivers() {
    registry.driversInitialised = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        node->driver->sensorFree();
        node->driver->deviceCount = 0;
    }
}

int32_t countAllDevices() {
    // The sum is kept wide: counts are added unchanged, and a plug-in may report anything.
    int64_t total = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        node->driver->deviceCount = node->driver->sensorGetCount();
        total += node->driver->deviceCount;
        if (total >= SENSOR_MAX_DEVICES) return SENSOR_MAX_DEVICES;
    }
    return static_cast<int32_t>(total < INT32_MIN ? INT32_MIN : total);
}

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

}  // namespace qc
