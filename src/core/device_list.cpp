// Following the readers: device keys, finding a device by its key, and the library's own thread
// that answers the plug-ins' notifications of a changed list with the application's callback.
#include "core/library.h"

#include <atomic>
#include <cstring>

#include "QuorlynCap.h"
#include "device/handle.h"
#include "drivers/registry.h"
#include "platform/log.h"

namespace qc {

namespace {

using platform::LockGuard;

// A plug-in's notification only marks the change and wakes the thread: it takes no lock and calls
// no plug-in, so that it may come from any thread of a plug-in, one holding a lock of its own
// included.
std::atomic<int32_t> listMarked{0};
std::atomic<platform::Event*> listWake{nullptr};

// The thread (global lock): started at the first initialisation that a plug-in offers
// notifications to, for the rest of the library's load; it sets watcherDone as its very last act.
platform::Thread* watcher = nullptr;
platform::Event* watcherDone = nullptr;
std::atomic<int32_t> watcherStop{0};

// The application's callback, under its own lock, which the thread holds while it calls it: a
// link waits for a call under way on another thread, and one from within the call re-enters.
platform::Lock callbackLock;
DeviceListChangedFn listCallback = nullptr;
uintptr_t listContext = 0;

void QCAP_CALL listChanged(void*) {
    listMarked.store(1);
    platform::eventSet(listWake.load());
}

// Its result: the event its stop waits for, which the thread sets as its last act.
platform::Event* watchDeviceList(void*) {
    platform::Event* wake = listWake.load();
    QCAP_LOG(log::kInfo, "device-list thread started");
    for (;;) {
        if (platform::eventWait(wake, platform::kInfinite) != platform::WaitResult::kSignalled) break;
        // Reset before the mark is taken: a notification after it sets the event again.
        platform::eventReset(wake);
        if (watcherStop.load()) break;
        if (listMarked.exchange(0) == 0) continue;
        bool initialised;
        {
            LockGuard guard(&globalLock);
            initialised = slotTableExists();
        }
        if (!initialised) continue;
        QCAP_LOG(log::kInfo, "a plug-in's devices changed");
        LockGuard guard(&callbackLock);
        if (listCallback) listCallback(listContext);
    }
    QCAP_LOG(log::kInfo, "device-list thread stopped");
    return watcherDone;
}

// Walks the stored counts as sensorGetDevInfo does: plug-ins whose count is 0 or below serve none.
SensorDriver* storedDevice(int32_t index, int32_t* localIndex) {
    if (index < 0 || index >= SENSOR_MAX_DEVICES) return nullptr;
    int32_t remaining = index, total = 0;
    for (DriverNode* node = registry.head; node; node = node->next) {
        const int32_t count = node->driver->deviceCount;
        if (count <= 0) continue;
        if (count > remaining) {
            if (total + remaining >= SENSOR_MAX_DEVICES) return nullptr;
            *localIndex = remaining;
            return node->driver;
        }
        remaining -= count;
        total += count;
    }
    return nullptr;
}

}   // namespace

void deviceListLoad() { platform::lockInit(&callbackLock); }

// With the global lock held, after the plug-ins were initialised.
void deviceListAttach() {
    if (!listWake.load()) listWake.store(platform::eventCreate());
    if (!listWake.load()) return;
    if (attachListNotify(listChanged) == 0 || watcher) return;
    watcherDone = platform::eventCreate();
    if (watcherDone) watcher = platform::threadStart(watchDeviceList, nullptr);
    if (!watcher) QCAP_LOG(log::kError, "no thread for the device-list callback: changes are seen at counts only");
}

// With the global lock held, before the plug-ins are freed.
void deviceListDetach() { detachListNotify(); }

bool deviceListSameReader(int32_t index, SensorDriver* before, const char* keyBefore) {
    int32_t local = 0;
    SensorDriver* after = storedDevice(index, &local);
    if (!before || !ownKeys(before)) return true;
    char key[SENSOR_DEVICE_KEY_SIZE];
    return after == before && deviceKey(after, local, key) && std::strcmp(key, keyBefore) == 0;
}

bool deviceListKeyBefore(int32_t index, SensorDriver** driver, char (&key)[SENSOR_DEVICE_KEY_SIZE]) {
    int32_t local = 0;
    *driver = storedDevice(index, &local);
    return *driver && ownKeys(*driver) && deviceKey(*driver, local, key);
}

// At the unload, without the global lock: the thread ends (a callback under way gets the unload's
// grace to return), and the wake event goes.
void deviceListUnload(uint32_t graceMs) {
    platform::Thread* thread;
    {
        LockGuard guard(&globalLock);
        thread = watcher;
        watcher = nullptr;
    }
    if (thread) {
        watcherStop.store(1);
        platform::eventSet(listWake.load());
        if (platform::eventWait(watcherDone, graceMs) == platform::WaitResult::kSignalled) {
            platform::threadJoinAndClose(thread);
        } else {
            QCAP_LOG(log::kError, "the device-list callback did not return within %u ms of the unload",
                     static_cast<unsigned>(graceMs));
            platform::threadAbandon(thread);
        }
    }
    platform::eventClose(watcherDone);
    watcherDone = nullptr;
    platform::eventClose(listWake.exchange(nullptr));
    watcherStop.store(0);
    listMarked.store(0);
    listCallback = nullptr;
    listContext = 0;
    platform::lockDelete(&callbackLock);
}

}   // namespace qc

using namespace qc;

extern "C" {

QCAP_API int32_t QCAP_CALL sensorGetDeviceKey(int32_t index, char* buffer, int32_t size) {
    if (!buffer || index < 0) return SENSOR_ERR_INVALID_PARAM;
    char key[SENSOR_DEVICE_KEY_SIZE];
    {
        LockGuard guard(&globalLock);
        int32_t local = 0;
        SensorDriver* driver = storedDevice(index, &local);
        if (!driver || !deviceKey(driver, local, key)) return SENSOR_ERR_FAILED;
    }
    const std::size_t length = std::strlen(key) + 1;
    if (size < 0 || static_cast<std::size_t>(size) < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, key, length);
    return 0;
}

QCAP_API int32_t QCAP_CALL sensorFindDevice(const char* key) {
    if (!key) return SENSOR_ERR_INVALID_PARAM;
    LockGuard guard(&globalLock);
    char candidate[SENSOR_DEVICE_KEY_SIZE];
    for (int32_t index = 0; index < SENSOR_MAX_DEVICES; ++index) {
        int32_t local = 0;
        SensorDriver* driver = storedDevice(index, &local);
        if (!driver) break;
        if (deviceKey(driver, local, candidate) && std::strcmp(candidate, key) == 0) return index;
    }
    return SENSOR_ERR_FAILED;
}

QCAP_API int32_t QCAP_CALL sensorLinkDeviceListCallback(DeviceListChangedFn fn, uintptr_t context) {
    LockGuard guard(&callbackLock);
    listCallback = fn;
    listContext = context;
    return 0;
}

}   // extern "C"
