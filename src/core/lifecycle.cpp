// Module entry, initialisation and release with and without a reference count, count, version.
#include "core/library.h"

#include <cstring>

#include "QuorlynCap.h"
#include "device/handle.h"
#include "drivers/registry.h"
#include "platform/log.h"

namespace qc {

platform::Lock globalLock;
DeviceSlotTable* slotTable = nullptr;
int32_t initRefCount = 0;
const char kVersionText[] = "5.0.0.1";

int32_t initLibrary() {
    if (slotTable) return SENSOR_ERR_ALREADY_INIT;
    if (const int drivers = initAllDrivers()) {
        QCAP_LOG(log::kError, "initialisation failed: %s",
                 drivers < 0 ? "the plug-ins are initialised already"
                 : registry.head ? "no plug-in's sensorInit returned 0" : "no plug-in was accepted at load");
        return SENSOR_ERR_FAILED;
    }
    auto* table = static_cast<DeviceSlotTable*>(platform::allocate(sizeof(DeviceSlotTable)));
    if (!table) {
        // The plug-ins are initialised already: give them back, as a release would.
        freeAllDrivers();
        return SENSOR_ERR_FAILED;
    }
    std::memset(table, 0, sizeof *table);
    slotTable = table;
    QCAP_LOG(log::kInfo, "initialised");
    return 0;
}

int32_t releaseLibrary() {
    if (slotTable) {
        for (int i = 0; i < SENSOR_MAX_DEVICES; ++i) {
            SensorHandle* handle = slotTable->slots[i];
            if (!handle) continue;
            for (int32_t n = handle->refCount; n > 0; --n) closeDevice(handle);
        }
        platform::release(slotTable);
        slotTable = nullptr;
    }
    freeAllDrivers();
    QCAP_LOG(log::kInfo, "released");
    return 0;
}

namespace {

int32_t freeOneReference() {
    LockGuard guard(&globalLock);
    if (--initRefCount == 0) return releaseLibrary();
    return initRefCount;
}

}  // namespace

void platform::onProcessAttach() {
    platform::lockInit(&globalLock);
    log::readLevel();
    scanDriverFolder();
}

namespace {

int32_t strandedWorkers() {
    LockGuard guard(&globalLock);
    int32_t count = 0;
    for (DriverNode* node = registry.head; node; node = node->next) count += node->driver->strandedWorkers;
    return count;
}

}  // namespace

void platform::onProcessDetach() {
    QCAP_LOG(log::kInfo, "unloading");
    unloading.store(true);
    while (freeOneReference() > 0) {
    }
    {
        // Still initialised (by sensorInit, or with no reference left to give back): release
        // fully, so that no device runs on while its plug-in is unloaded.
        LockGuard guard(&globalLock);
        if (slotTable) releaseLibrary();
    }
    // A capture thread whose close gave up on it returns into the library when its plug-in lets
    // it go: give it a while to finish before the library is unmapped.
    const uint64_t deadline = platform::monotonicMs() + kUnloadGraceMs;
    while (strandedWorkers() > 0 && platform::monotonicMs() < deadline) platform::waitMs(5);
    const uint64_t now = platform::monotonicMs();
    const bool threadsGone = platform::reapThreads(now < deadline ? static_cast<uint32_t>(deadline - now) : 0);
    const bool stranded = strandedWorkers() > 0;
    unloadAllDrivers();
    if (threadsGone && !stranded) {
        releaseRecordPool();
        platform::lockDelete(&globalLock);
    }
}

}  // namespace qc

using namespace qc;

extern "C" {

QCAP_API int32_t QCAP_CALL sensorInit(void) {
    LockGuard guard(&globalLock);
    return initLibrary();
}

QCAP_API int32_t QCAP_CALL sensorInitEx(void) {
    LockGuard guard(&globalLock);
    if (slotTable) return ++initRefCount;
    int32_t result = initLibrary();
    if (result == 0) initRefCount = 1;
    return result;
}

QCAP_API int32_t QCAP_CALL sensorFree(void) {
    LockGuard guard(&globalLock);
    return releaseLibrary();
}

QCAP_API int32_t QCAP_CALL sensorFreeEx(void) { return freeOneReference(); }

QCAP_API int32_t QCAP_CALL sensorGetCount(void) {
    LockGuard guard(&globalLock);
    return countAllDevices();
}

QCAP_API int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    if (!buffer) return SENSOR_ERR_INVALID_PARAM;
    if (size < 20) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, kVersionText, sizeof kVersionText);
    return 0;
}

}  // extern "C"
