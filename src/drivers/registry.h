// The plug-in registry: one SensorDriver per accepted plug-in, in the order the folder scan met
// them, its loading and unloading, and the global lock.
#pragma once

#include <cstdint>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "platform/platform.h"

namespace qc {

// The entry points (one member each, named as exported; an optional one may be null) and what the
// library keeps beside them.
struct SensorDriver : pluginfile::EntryPoints {
    platform::Module module;
    int32_t deviceCount;   // as last stored; guarded by the global lock
    char name[SENSOR_PLUGIN_NAME_SIZE];
};

struct DriverNode {
    SensorDriver* driver;
    DriverNode* next;
};

struct DriverRegistry {
    DriverNode* head;
    DriverNode* tail;
    int32_t driversInitialised;   // guarded by the global lock
};

extern DriverRegistry registry;

// The global lock: it guards the registry and the stored counts, and serialises every plug-in call
// that is not per device (init, free, count, open, the notify attach and detach, close, device
// information and lists). The
// device folder's slot table and the core's init count are guarded by it too. Re-entrant.
extern platform::Lock globalLock;

// Results of loadDriver.
constexpr int kLoadOk = 0;
constexpr int kLoadFailed = -1;
constexpr int kLoadNoRecord = -2;
constexpr int kLoadMissingEntry = -3;
constexpr int kLoadNoNode = -4;

// Only inside the module entry. Loading makes the global lock and registers the plug-ins of the
// folder beside the library; unloading unloads every plug-in that inUse does not claim (their
// records stay then, for the rest of the process), and deletes the global lock when asked.
int loadAllDrivers();
int loadDriver(const char* path);
void unloadAllDrivers(bool (*inUse)(const SensorDriver* driver), bool deleteLock);

// With the global lock held.
int initAllDrivers();   // 0: one initialised; 1: none did; -1: already initialised
void freeAllDrivers();
int32_t countAllDevices();   // at most SENSOR_MAX_DEVICES
// The driver serving global index and its own index, or null.
SensorDriver* mapDeviceIndex(int32_t index, int32_t* localIndex);

}  // namespace qc
