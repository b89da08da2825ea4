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
    int32_t deviceCount;          // as last stored; guarded by the global lock
    int32_t initialised;          // global lock: its last sensorInit returned 0
    int32_t listNotifyAttached;   // global lock: its sensorSetListNotify accepted the library's notify
    int32_t keepLoaded;           // set at the unload: a capture thread may still return into it
    char name[SENSOR_PLUGIN_NAME_SIZE];
    char fileName[64];   // the file's name, cut to 63 bytes: part of the keys the library makes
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
// folder beside the library; unloading unloads every plug-in but those marked keepLoaded (their
// records stay then, for the rest of the process), and deletes the global lock when asked.
int loadAllDrivers();
int loadDriver(const char* path);
void unloadAllDrivers(bool deleteLock);

// With the global lock held.
int initAllDrivers();   // 0: one initialised; 1: none did; -1: already initialised
void freeAllDrivers();
int32_t countAllDevices();   // at most SENSOR_MAX_DEVICES
// The driver serving global index and its own index, or null.
SensorDriver* mapDeviceIndex(int32_t index, int32_t* localIndex);
// The number of devices the stored counts number, 0 to SENSOR_MAX_DEVICES.
int32_t storedDeviceCount();

// The key of driver's local index into key (SENSOR_DEVICE_KEY_SIZE bytes): the plug-in's own, or
// one made of the file's name, the local index and the list text. False when there is none (the
// plug-in does not list that index).
bool deviceKey(SensorDriver* driver, int32_t localIndex, char (&key)[SENSOR_DEVICE_KEY_SIZE]);
// Whether the driver's keys are its own (stable across its list changes).
inline bool ownKeys(const SensorDriver* driver) { return driver->sensorGetDeviceKey != nullptr; }

// Offers notify to every initialised plug-in that exports sensorSetListNotify; how many took it.
int attachListNotify(SensorListNotifyFn notify);
// Takes it back from those that took it (before their sensorFree).
void detachListNotify();

}   // namespace qc
