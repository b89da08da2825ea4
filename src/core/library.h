// What the core tells the other entry points: the version text.
#pragma once

#include <cstdint>

#include "QuorlynCapTypes.h"

namespace qc {

extern const char kVersionText[];   // the project's version, "5.0.0.1" (quorlyncap_version.h)

struct SensorDriver;

// The device list's following (device_list.cpp). Load and unload: from the module entry.
void deviceListLoad();
void deviceListUnload(uint32_t graceMs);
// With the global lock held: after the plug-ins' initialisation, and before their release.
void deviceListAttach();
void deviceListDetach();
// With the global lock held, around a count: the reader at index before it (false: its plug-in
// has no keys of its own, or no device is there), and whether the count left it at index.
bool deviceListKeyBefore(int32_t index, SensorDriver** driver, char (&key)[SENSOR_DEVICE_KEY_SIZE]);
bool deviceListSameReader(int32_t index, SensorDriver* before, const char* keyBefore);

}   // namespace qc
