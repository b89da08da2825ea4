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

// How long an unload waits for capture threads that outlived their close before it unmaps.
constexpr uint32_t kUnloadGraceMs = 5000;

// The references of sensorInitEx and sensorFreeEx (global lock).
int32_t initRefCount = 0;

// With the global lock held.
int32_t initLibrary() {
    if (slotTableExists()) return SENSOR_ERR_ALREADY_INIT;
    if (const int drivers = initAllDrivers()) {
        QCAP_LOG(log::kError, "initialisation failed: %s",
                 drivers < 0 ? "the plug-ins are initialised already"
                 : registry.head ? "no plug-in's sensorInit returned 0" : "no plug-in was accepted at load");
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

bool strandedOn(const SensorDriver* driver) { return hasStrandedWorkers(driver); }

}  // namespace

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
    // An unload on a capture thread (a process that exits from a capture callback) would wait
    // for the very thread it runs on, which its close left stranded: it waits for no thread, the
    // process ends, and the plug-ins of stranded threads stay loaded.
    const uint32_t grace = isCaptureThread(platform::currentThreadId()) ? 0 : kUnloadGraceMs;
    // Every plug-in has taken its list notification back: the thread that answered them ends.
    deviceListUnload(grace);
    // A capture thread whose close gave up on it returns into the library when its plug-in lets
    // it go: give it a while to finish before the library is unmapped.
    const uint64_t deadline = platform::monotonicMs() + grace;
    waitForStrandedWorkers(grace);
    const uint64_t now = platform::monotonicMs();
    const bool threadsGone = platform::reapThreads(now < deadline ? static_cast<uint32_t>(deadline - now) : 0);
    bool stranded;
    {
        LockGuard guard(&globalLock);
        stranded = strandedWorkers() > 0;
    }
    const bool done = threadsGone && !stranded;
    if (done) releaseRecordPool();
    unloadAllDrivers(strandedOn, done);
}

}  // namespace qc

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

}  // extern "C"
