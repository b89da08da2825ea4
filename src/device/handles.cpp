// Sensor handles: the live set, the handle test, opening and closing devices.
#include "device/handle.h"

#include <cstddef>
#include <cstring>

#include "core/library.h"
#include "platform/log.h"

namespace qc {

// The records callers and plug-ins share, exactly as they lay them out.
static_assert(sizeof(DeviceListEntry) == 76 && offsetof(DeviceListEntry, text) == 12, "DeviceListEntry layout");
static_assert(sizeof(CaptureCallback) == sizeof(void*) + 32, "CaptureCallback: onEvent and 32 reserved bytes");
static_assert(offsetof(CaptureEvent, data) == 8, "CaptureEvent layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(CaptureCallback) == 36 && sizeof(CaptureEvent) == 12, "32-bit record sizes");
// On the 32-bit target every field of the record but the lock is 32 bits wide, magic first.
static_assert(offsetof(SensorHandle, magic) == 0 && offsetof(SensorHandle, deviceIndex) == 4 &&
                  offsetof(SensorHandle, driverDevice) == 8 && offsetof(SensorHandle, refCount) == 16 &&
                  offsetof(SensorHandle, imageHeight) == 28 && offsetof(SensorHandle, statusEvent) == 44 &&
                  offsetof(SensorHandle, imageReady) == 56,
              "SensorHandle field order");
#endif

std::atomic<bool> unloading{false};

namespace {

std::atomic<SensorHandle*> liveHandles[MAX_DEVICES];
// One bit per live handle's hash: most values that are no handle are turned away by one load.
// Rebuilt under the global lock after every change of the set; a bit is set before the open
// returns its handle and cleared only once the handle is dead, so no live handle is turned away.
std::atomic<uint64_t> liveMask{0};

uint64_t maskBit(const void* value) {
    const auto bits = reinterpret_cast<uintptr_t>(value);
    return uint64_t{1} << (((bits >> 4) ^ (bits >> 10)) & 63);
}

void publishLive(int slot, SensorHandle* handle) {
    liveHandles[slot].store(handle, std::memory_order_release);
    uint64_t mask = 0;
    for (auto& live : liveHandles)
        if (SensorHandle* h = live.load(std::memory_order_relaxed)) mask |= maskBit(h);
    liveMask.store(mask, std::memory_order_release);
}
// Threads inside sensorGetStatus per slot; counted outside the record so that a waiter that
// loses the race with a close never touches freed memory.
std::atomic<int32_t> statusWaiters[MAX_DEVICES];

void zeroAndFree(SensorHandle* handle) {
    std::memset(static_cast<void*>(handle), 0, sizeof *handle);
    platform::release(handle);
}

bool dimensionsFit(int32_t width, int32_t height);

// Undoes a first open that could not be completed: nothing stays stored or open.
void* abandonOpen(SensorHandle* handle, SensorDriver* driver, void* device) {
    QCAP_LOG(log::kError, "plug-in \"%s\": open given up: %s", driver->name,
             handle && handle->imageBuffer && !dimensionsFit(handle->imageWidth, handle->imageHeight)
                 ? "its image dimensions are negative or above 307200 bytes" : "out of memory or system resources");
    if (handle) {
        platform::eventClose(handle->workerDone);
        platform::release(handle->imageBuffer);
        platform::lockDelete(&handle->lock);
        zeroAndFree(handle);
    }
    driver->sensorClose(device);
    return nullptr;
}

int32_t readDimension(SensorDriver* driver, void* device, int32_t code) {
    uint8_t buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    int32_t length = sizeof buffer;
    log::logged(driver->name, driver->sensorGetParameterEx(device, code, buffer, &length), "sensorGetParameterEx(code %d)",
                code);
    int32_t value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

bool dimensionsFit(int32_t width, int32_t height) {
    return width >= 0 && height >= 0 &&
           static_cast<int64_t>(width) * height <= IMAGE_BUFFER_SIZE;
}

int findSlot(const SensorHandle* handle) {
    if (!slotTable) return -1;
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (slotTable->slots[i] == handle) return i;
    return -1;
}

}  // namespace

SensorHandle* findLiveHandle(const void* value) {
    if (!value || !(liveMask.load(std::memory_order_acquire) & maskBit(value))) return nullptr;
    for (auto& live : liveHandles) {
        SensorHandle* handle = live.load(std::memory_order_acquire);
        if (handle == value) return handle;
    }
    return nullptr;
}

int32_t checkHandle(const void* value, SensorHandle** handle) {
    if (!value) return SENSOR_ERR_INVALID_PARAM;
    SensorHandle* live = findLiveHandle(value);
    if (!live || live->magic.load(std::memory_order_acquire) != HANDLE_MAGIC)
        return SENSOR_ERR_INVALID_HANDLE;
    *handle = live;
    return SENSOR_OK;
}

SensorHandle* enterStatusWait(const void* value) {
    if (!value) return nullptr;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (liveHandles[i].load() != value) continue;
        statusWaiters[i].fetch_add(1);
        // Still live after we announced ourselves: its close will now wait for us.
        if (liveHandles[i].load() == value) return static_cast<SensorHandle*>(const_cast<void*>(value));
        statusWaiters[i].fetch_sub(1);
        return nullptr;
    }
    return nullptr;
}

void leaveStatusWait(SensorHandle* handle) {
    int32_t slot = handle->deviceIndex;
    statusWaiters[slot].fetch_sub(1);   // the last touch of the record
}

SensorHandle* openDevice(int32_t index) {
    if (!slotTable || index < 0 || index >= MAX_DEVICES) return nullptr;
    if (SensorHandle* open = slotTable->slots[index]) {
        ++open->refCount;
        QCAP_LOG(log::kInfo, "device %d is open already: reference %d", index, open->refCount);
        return open;
    }
    const uint64_t started = log::clock();
    int32_t localIndex = 0;
    SensorDriver* driver = mapDeviceIndex(index, &localIndex);
    if (!driver) return nullptr;
    void* device = driver->sensorOpen(localIndex);
    QCAP_LOG(device ? log::kCalls : log::kError, "plug-in \"%s\": sensorOpen(%d) = %p%s", driver->name, localIndex,
             device, device ? "" : " (an error)");
    if (!device) return nullptr;

    auto* handle = static_cast<SensorHandle*>(platform::allocate(sizeof(SensorHandle)));
    if (!handle) return static_cast<SensorHandle*>(abandonOpen(nullptr, driver, device));
    std::memset(static_cast<void*>(handle), 0, sizeof *handle);
    platform::lockInit(&handle->lock);
    handle->magic.store(HANDLE_MAGIC);
    handle->driver = driver;
    handle->driverDevice = device;
    handle->refCount = 1;
    handle->deviceIndex = index;

    handle->imageBuffer = static_cast<uint8_t*>(platform::allocate(IMAGE_BUFFER_SIZE));
    if (!handle->imageBuffer) return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));
    std::memset(handle->imageBuffer, 0, IMAGE_BUFFER_SIZE);

    handle->imageWidth = readDimension(driver, device, SENSOR_PARAM_IMAGE_WIDTH);
    handle->imageHeight = readDimension(driver, device, SENSOR_PARAM_IMAGE_HEIGHT);
    // Every image copy moves width x height bytes: a device whose images cannot fit is refused.
    if (!dimensionsFit(handle->imageWidth, handle->imageHeight))
        return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));

    handle->workerDone = platform::eventCreate();
    if (!handle->workerDone) return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));
    handle->stopEvent = platform::eventCreate();
    platform::sleepMs(kOpenPauseMs);
    handle->workerThread = platform::threadStart(captureWorker, handle);
    platform::sleepMs(kOpenPauseMs);
    handle->statusEvent.store(platform::eventCreate());

    slotTable->slots[index] = handle;
    publishLive(index, handle);
    QCAP_LOG(log::kInfo, "opened device %d (plug-in \"%s\", its device %d): %d x %d, handle %p, in %u ms", index,
             driver->name, localIndex, handle->imageWidth, handle->imageHeight, static_cast<void*>(handle),
             static_cast<unsigned>(log::clock() - started));
    return handle;
}

void finishTeardown(SensorHandle* handle) {
    platform::eventClose(handle->stopEvent);
    platform::eventClose(handle->workerDone);
    platform::eventClose(handle->retiredStatusEvent);
    platform::release(handle->callback);
    platform::release(handle->imageBuffer);
    {
        // The plug-in's devices are opened and closed under the global lock.
        LockGuard guard(&globalLock);
        log::logged(handle->driver->name, handle->driver->sensorClose(handle->driverDevice), "sensorClose(%p)",
                    handle->driverDevice);
    }
    platform::lockDelete(&handle->lock);
    zeroAndFree(handle);
}

int32_t closeDevice(SensorHandle* handle) {
    // Giving back a reference that is not the last needs neither the worker nor the handle's
    // lock (which a worker stuck in its plug-in holds): reference counts are under the global lock.
    if (handle->refCount > 1 && findSlot(handle) >= 0) {
        --handle->refCount;
        QCAP_LOG(log::kInfo, "device %d: a reference given back, %d left", handle->deviceIndex, handle->refCount);
        return 0;
    }
    platform::reapThreads(0);
    const uint64_t deadline = platform::monotonicMs() + kCloseTimeoutMs;
    // A worker stuck in its plug-in holds the handle's lock: the wait for it is bounded too.
    const bool locked = platform::lockEnterFor(&handle->lock, kCloseTimeoutMs);
    if (locked && handle->magic.load() != HANDLE_MAGIC) {
        platform::lockLeave(&handle->lock);
        return SENSOR_ERR_INVALID_HANDLE;
    }
    const int slot = findSlot(handle);
    if (slot < 0 || --handle->refCount > 0) {
        if (locked) platform::lockLeave(&handle->lock);
        return 0;
    }

    // The last close: from here on the handle is dead to callers.
    publishLive(slot, nullptr);
    handle->stopRequested.store(1);
    // Waiters wake and report the stop; the event itself is destroyed only with the record,
    // after the worker (whose callback may still be signalling it) has ended.
    handle->retiredStatusEvent = handle->statusEvent.exchange(nullptr);
    platform::eventSet(handle->retiredStatusEvent);
    while (statusWaiters[slot].load() > 0) platform::sleepMs(1);
    platform::eventSet(handle->stopEvent);
    if (locked) platform::lockLeave(&handle->lock);

    bool ended = true;
    if (handle->workerThread) {
        uint64_t now = platform::monotonicMs();
        uint32_t left = now < deadline ? static_cast<uint32_t>(deadline - now) : 0;
        if (platform::eventWait(handle->workerDone, left) != platform::WaitResult::Signalled) {
            // Keep the library mapped for the worker; an unload instead waits for it.
            platform::ModulePin pin = unloading.load() ? nullptr : platform::pinOwnModule();
            ++handle->driver->strandedWorkers;
            handle->pin = pin;
            int32_t expected = kTeardownOpen;
            if (handle->teardownOwner.compare_exchange_strong(expected, kTeardownStranded)) {
                ended = false;
            } else {
                // The worker ended just now.
                handle->pin = nullptr;
                --handle->driver->strandedWorkers;
                platform::unpinModule(pin);
                platform::eventWait(handle->workerDone, platform::kInfinite);
            }
        }
    }
    slotTable->slots[slot] = nullptr;
    if (!ended) {
        QCAP_LOG(log::kError, "close of device %d gave up waiting for its capture thread after %u ms: the thread, inside "
                 "plug-in \"%s\", finishes the close when that returns", slot, static_cast<unsigned>(kCloseTimeoutMs),
                 handle->driver->name);
        // The worker finishes the teardown when its plug-in lets it go.
        platform::threadAbandon(handle->workerThread);
        return 0;
    }
    platform::threadJoinAndClose(handle->workerThread);
    finishTeardown(handle);
    QCAP_LOG(log::kInfo, "closed device %d in %u ms", slot,
             static_cast<unsigned>(platform::monotonicMs() + kCloseTimeoutMs - deadline));
    return 0;
}

}  // namespace qc

using namespace qc;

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
    {
        LockGuard guard(&globalLock);
        count = countAllDevices();
    }
    if (index >= count) return nullptr;
    LockGuard guard(&globalLock);
    return openDevice(index);
}

QCAP_API int32_t QCAP_CALL sensorClose(void* value) {
    SensorHandle* handle = nullptr;
    if (int32_t check = checkHandle(value, &handle)) return check;
    LockGuard guard(&globalLock);
    return closeDevice(handle);
}

}  // extern "C"
