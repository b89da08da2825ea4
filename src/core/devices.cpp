// Opening and closing devices: the entry points over the registry's numbering and the device's life.
#include <cstring>

#include "QuorlynCap.h"
#include "core/library.h"
#include "device/handle.h"
#include "drivers/registry.h"

using namespace qc;
using qc::platform::LockGuard;

extern "C" {

QCAP_API void* QCAP_CALL sensorOpen(int32_t index) {
    LockGuard guard(&globalLock);
    return openDevice(index);
}

QCAP_API void* QCAP_CALL sensorOpenExt(const void* descriptor) {
    if (!descriptor) return nullptr;
    int32_t index;
    std::memcpy(&index, descriptor, sizeof index);
    if (index < 0) return nullptr;
    int32_t count;
    SensorDriver* before = nullptr;
    char key[SENSOR_DEVICE_KEY_SIZE] = {};
    {
        // The reader the descriptor's list showed at index: a count that moved another one there
        // does not open that one instead.
        LockGuard guard(&globalLock);
        const bool keyed = deviceListKeyBefore(index, &before, key);
        count = countAllDevices();
        if (keyed && index < count && !deviceListSameReader(index, before, key)) return nullptr;
    }
    if (index >= count) return nullptr;
    LockGuard guard(&globalLock);
    return openDevice(index);
}

QCAP_API int32_t QCAP_CALL sensorClose(void* value) {
    if (!value) return SENSOR_ERR_INVALID_PARAM;
    // A value that is not live is turned away without a lock. The full test is under the global
    // lock, which every last close holds, so that a close that lost the race with another one
    // (or with sensorFree) never reaches the record.
    if (!findLiveHandle(value)) return SENSOR_ERR_INVALID_HANDLE;
    LockGuard guard(&globalLock);
    SensorHandle* handle = nullptr;
    if (int32_t check = checkHandle(value, &handle)) return check;
    return closeDevice(handle);
}

}   // extern "C"
