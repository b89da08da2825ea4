// Library-wide state: the global lock, the table of open devices and the init reference count.
#pragma once

#include <cstdint>

#include "QuorlynCapTypes.h"
#include "platform/platform.h"

namespace qc {

struct SensorHandle;

// The DeviceSlotTable: slot i holds the open handle of global device index i, or null.
struct DeviceSlotTable {
    SensorHandle* slots[SENSOR_MAX_DEVICES];
};

extern platform::Lock globalLock;
extern DeviceSlotTable* slotTable;   // non-null exactly while initialised
extern int32_t initRefCount;

// Holds a re-entrant lock for a scope, also when an exception passes through.
class LockGuard {
public:
    explicit LockGuard(platform::Lock* lock) : lock_(lock) { platform::lockEnter(lock_); }
    ~LockGuard() { platform::lockLeave(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    platform::Lock* lock_;
};

// With the global lock held.
int32_t initLibrary();
int32_t releaseLibrary();

extern const char kVersionText[];   // "5.0.0.1"

}  // namespace qc
