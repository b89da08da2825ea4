// Device information and device lists over all plug-ins.
#include <cstring>

#include "QuorlynCap.h"
#include "drivers/registry.h"
#include "platform/log.h"

using namespace qc;
using qc::platform::LockGuard;

namespace {

// Copies one plug-in entry; the text stops at its terminator, and one without a terminator
// in its 64 bytes is cut to 63 bytes and a terminator.
void copyEntry(DeviceListEntry* out, const DeviceListEntry& in, int32_t base) {
    out->index = static_cast<int32_t>(static_cast<uint32_t>(in.index) + static_cast<uint32_t>(base));
    out->driverValue1 = in.driverValue1;
    out->driverValue2 = in.driverValue2;
    const void* end = std::memchr(in.text, '\0', sizeof in.text);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - in.text) : sizeof in.text - 1;
    std::memcpy(out->text, in.text, length);
    out->text[length] = '\0';
}

}   // namespace

extern "C" {

QCAP_API int32_t QCAP_CALL sensorGetDevInfo(int32_t index, void* info) {
    if (!info || index < 0) return SENSOR_ERR_INVALID_PARAM;
    // The library serves indexes 0 to 15 only: a plug-in's devices past them are no device of its.
    if (index >= SENSOR_MAX_DEVICES) return SENSOR_ERR_FAILED;
    LockGuard guard(&globalLock);
    int32_t remaining = index;
    for (DriverNode* node = registry.head; node; node = node->next) {
        const int32_t count = node->driver->deviceCount;
        if (count <= 0) continue;
        if (count > remaining)
            return log::logged(node->driver->name, node->driver->sensorGetDevInfo(remaining, info),
                               "sensorGetDevInfo(%d)", static_cast<int>(remaining));
        remaining -= count;
    }
    return SENSOR_ERR_FAILED;
}

QCAP_API int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    if (maxCount <= 0 || !entries) return SENSOR_ERR_INVALID_PARAM;
    LockGuard guard(&globalLock);
    // The list names the devices the count covers and an open reaches: at most 16 entries, and
    // none whose rebased index is outside 0 to 15 (those are left out, and move no other entry).
    const int32_t room = maxCount < SENSOR_MAX_DEVICES ? maxCount : SENSOR_MAX_DEVICES;
    int32_t written = 0;
    int32_t base = 0;   // entries taken from the plug-ins before this one
    DeviceListEntry local[SENSOR_PLUGIN_LIST_SIZE];
    for (DriverNode* node = registry.head; node && written < room && base < SENSOR_MAX_DEVICES; node = node->next) {
        std::memset(local, 0, sizeof local);
        int32_t listed = log::logged(node->driver->name, node->driver->sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, local),
                                     "sensorGetDevList(%d)", SENSOR_PLUGIN_LIST_SIZE);
        if (listed <= 0) continue;
        if (listed > SENSOR_PLUGIN_LIST_SIZE) listed = SENSOR_PLUGIN_LIST_SIZE;
        for (int32_t i = 0; i < listed && written < room; ++i) {
            const int64_t index = static_cast<int64_t>(local[i].index) + base;
            if (index < 0 || index >= SENSOR_MAX_DEVICES) {
                QCAP_LOG(log::kError,
                         "plug-in \"%s\": list entry %d names device %lld: left out (the library serves 0 to %d)",
                         node->driver->name, static_cast<int>(i), static_cast<long long>(index),
                         SENSOR_MAX_DEVICES - 1);
                continue;
            }
            copyEntry(&entries[written++], local[i], base);
        }
        base += listed;
    }
    return written;
}

}   // extern "C"
