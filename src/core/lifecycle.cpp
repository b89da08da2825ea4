// Module entry, initialisation and release with and without a reference count, count, version.
#include "core/library.h"

#include <cstring>

#include "QuorlynCap.h"
#include "device/handle.h"
#include "drivers/registry.h"
#include "platform/log.h"
#include "quorlyncap_version.h"

namespace qc {

const char kVersionText[] = QCAP_VERSION_TEXT;

namespace {

using platform::LockGuard;

// The references of sensorInitEx and sensorFreeEx (global lock).
int32_t initRefCount = 0;

// With the global lock held.
int32_t initLibrary() {
    if (slotTableExists()) return SENSOR_ERR_ALREADY_INIT;
    if (const int drivers = initAllDrivers()) {
        QCAP_LOG(log::kError, "initialisation failed: %s",
                 drivers < 0     ? "the plug-ins are initialised already"
                 : registry.head ? "no plug-in's sensorInit returned 0"
                                 : "no plug-in was accepted at load");
        return SENSOR_ERR_FAILED;
    }
    if (!createSlotTable()) {
        // The plug-ins are initialised already: give them back, as a release would.
        freeAllDrivers();
        return SENSOR_ERR_FAILED;
    }
    deviceListAttach();
    QCAP_LOG(log::kInfo, "initialised");
    return 0;
}

// With the global lock held.
int32_t releaseLibrary() {
    releaseSlotTable();
    deviceListDetach();
    freeAllDrivers();
    QCAP_LOG(log::kInfo, "released");
    return 0;
}

int32_t freeOneReference() {
    LockGuard guard(&globalLock);
    if (--initRefCount == 0) return releaseLibrary();
    return initRefCount;
}

}   // namespace

void platform::onProcessAttach() {
    log::readLevel();
    deviceListLoad();
    loadAllDrivers();
}

void platform::onProcessDetach() {
    QCAP_LOG(log::kInfo, "unloading");
    beginUnload();
    while (freeOneReference() > 0) {
    }
    {
        // Still initialised (by sensorInit, or with no reference left to give back): release
        // fully, so that no device runs on while its plug-in is unloaded.
        LockGuard guard(&globalLock);
        if (slotTableExists()) releaseLibrary();
    }
    // On a capture thread (a process that exits from a capture callback) it waits for no thread.
    const uint32_t grace = unloadGraceMs();
    // Every plug-in has taken its list notification back: the thread that answered them ends.
    deviceListUnload(grace);
    // Capture threads whose close gave up on them, then the plug-ins they may still return into.
    const bool done = awaitStrandedWorkers(grace);
    unloadAllDrivers(done);
}

}   // namespace qc

using namespace qc;
using qc::platform::LockGuard;

extern "C" {

QCAP_API int32_t QCAP_CALL sensorInit(void) {
    LockGuard guard(&globalLock);
    return initLibrary();
}

QCAP_API int32_t QCAP_CALL sensorInitEx(void) {
    LockGuard guard(&globalLock);
    if (slotTableExists()) return ++initRefCount;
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

}   // extern "C"
