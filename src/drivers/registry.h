// The plug-in registry: one SensorDriver per accepted plug-in, in the order the folder scan met them.
#pragma once

#include <cstdint>

#include "QuorlynSensorPlugin.h"
#include "platform/platform.h"

namespace qc {

struct SensorDriver {
    platform::Module module;
    int32_t deviceCount;   // as last stored; guarded by the global lock
    char name[SENSOR_PLUGIN_NAME_SIZE];
    // One member per entry point, named as exported; an optional one may be null.
#define QCAP_ENTRY_POINT_MEMBER(entry, type, required) type entry;
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_ENTRY_POINT_MEMBER)
#undef QCAP_ENTRY_POINT_MEMBER
    // Capture threads that outlived their close and may still call into this plug-in; while
    // any remain, the plug-in's library is not unloaded.
    int32_t strandedWorkers;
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

// Results of loadDriver.
constexpr int kLoadOk = 0;
constexpr int kLoadFailed = -1;
constexpr int kLoadNoRecord = -2;
constexpr int kLoadMissingEntry = -3;
constexpr int kLoadNoNode = -4;

// Only inside the module entry.
int scanDriverFolder();
int loadDriver(const char* path);
void unloadAllDrivers();

// With the global lock held.
int initAllDrivers();   // 0: one initialised; 1: none did; -1: already initialised
void freeAllDrivers();
int32_t countAllDevices();   // at most SENSOR_MAX_DEVICES
// The driver serving global index and its own index, or null.
SensorDriver* mapDeviceIndex(int32_t index, int32_t* localIndex);

}  // namespace qc
