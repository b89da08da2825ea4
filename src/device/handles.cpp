// Sensor handles: the slot table, the live set, the handle test, opening and closing devices, and
// the capture threads that outlived their close.
#include "device/handle.h"

#include <cstddef>
#include <cstring>

#include "platform/log.h"

namespace qc {

// The records callers and plug-ins share, exactly as they lay them out.
static_assert(sizeof(DeviceListEntry) == 76 && offsetof(DeviceListEntry, text) == 12, "DeviceListEntry layout");
static_assert(sizeof(CaptureCallback) == sizeof(void*) + 32, "CaptureCallback: onEvent and 32 reserved bytes");
static_assert(offsetof(CaptureEvent, data) == 8, "CaptureEvent layout");
#if defined(_WIN64) || defined(__x86_64__)
static_assert(sizeof(CaptureCallback) == 40 && sizeof(CaptureEvent) == 16, "64-bit record sizes");
#endif
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(CaptureCallback) == 36 && sizeof(CaptureEvent) == 12, "32-bit record sizes");
// On the 32-bit target every field of the record but the lock is 32 bits wide, magic first.
static_assert(offsetof(SensorHandle, magic) == 0 && offsetof(SensorHandle, deviceIndex) == 4 &&
                  offsetof(SensorHandle, driverDevice) == 8 && offsetof(SensorHandle, refCount) == 16 &&
                  offsetof(SensorHandle, imageHeight) == 28 && offsetof(SensorHandle, statusEvent) == 44 &&
                  offsetof(SensorHandle, imageReady) == 56,
              "SensorHandle field order");
#endif

using platform::LockGuard;

std::atomic<SensorHandle*> liveHandles[kMaxDevices];
std::atomic<uint64_t> liveMask{0};
namespace {
constexpr int kKnownCaptureThreads = 64;
std::atomic<uintptr_t> captureThreads[kKnownCaptureThreads];
}  // namespace

void captureThreadStarted(uintptr_t id) {
    for (auto& entry : captureThreads) {
        uintptr_t free = 0;
        if (entry.compare_exchange_strong(free, id)) return;
    }
}

void captureThreadEnded(uintptr_t id) {
    for (auto& entry : captureThreads) {
        uintptr_t mine = id;
        if (entry.compare_exchange_strong(mine, 0)) return;
    }
}

bool isCaptureThread(uintptr_t id) {
    for (const auto& entry : captureThreads)
        if (entry.load() == id) return true;
    return false;
}

namespace {

// The slot table: slot i holds the open handle of global device index i (global lock).
struct DeviceSlotTable {
    SensorHandle* slots[kMaxDevices];
};
DeviceSlotTable* slotTable = nullptr;

std::atomic<bool> unloading{false};

// The stranded capture threads per plug-in (global lock): a thread counts from the moment its
// close gives up on it until it no longer calls into its plug-in. Beyond the table's plug-ins,
// one count stands for all (so every plug-in then counts as in use). An event is set whenever
// the last of them ended; null until the first strands, or when it could not be made.
struct StrandedCount {
    const SensorDriver* driver;
    int32_t workers;
};
constexpr int kStrandedDrivers = 32;
StrandedCount strandedCounts[kStrandedDrivers];
int32_t strandedElsewhere = 0;
int32_t strandedTotal = 0;
platform::Event* noneStranded = nullptr;

// Publishes handle in slot (null withdraws it) and rebuilds the mask; global lock.
void publishLive(int slot, SensorHandle* handle) {
    liveHandles[slot].store(handle, std::memory_order_release);
    uint64_t mask = 0;
    for (auto& live : liveHandles)
        if (SensorHandle* h = live.load(std::memory_order_relaxed)) mask |= maskBit(h);
    liveMask.store(mask, std::memory_order_release);
}

// Records go back to a pool of the library's own and are drawn again first-in, first-out, only
// once kQuarantineOpens records were drawn after them (global lock).
SensorHandle* poolHead = nullptr;
SensorHandle* poolTail = nullptr;
uint64_t recordsDrawn = 0;

// Clears all of a record but the two counts at the end of its life, which late callers may still
// change while it is pooled (see DeviceLife).
void clearRecord(SensorHandle* record) {
    constexpr std::size_t keptFrom = offsetof(SensorHandle, life) + offsetof(DeviceLife, holds);
    static_assert(offsetof(DeviceLife, notifyGate) > offsetof(DeviceLife, holds) &&
                      offsetof(SensorHandle, life) + sizeof(DeviceLife) == sizeof(SensorHandle),
                  "the kept counts end the record");
    std::memset(static_cast<void*>(record), 0, keptFrom);
}

// New records are carved from one region per load of the library, at an address drawn at
// random: handle values are record addresses, and records allocated afresh after an unload
// would otherwise come back at the addresses an earlier load handed out, so that a handle kept
// from then would act on a new device. Quarantine and pool make this many records enough;
// beyond it (or without the region) they come from the allocator.
constexpr std::size_t kRecordStride = (sizeof(SensorHandle) + 63) & ~std::size_t{63};
constexpr std::size_t kArenaRecords = kQuarantineOpens + 4 * kMaxDevices;
constexpr std::size_t kArenaBytes = kArenaRecords * kRecordStride;
unsigned char* arena = nullptr;
std::size_t arenaUsed = 0;
bool arenaTried = false;

bool inArena(const SensorHandle* record) {
    const auto* at = reinterpret_cast<const unsigned char*>(record);
    return arena && at >= arena && at < arena + kArenaBytes;
}

SensorHandle* newRecord() {
    if (!arenaTried) {
        arenaTried = true;
        arena = static_cast<unsigned char*>(platform::reserveScatteredRegion(kArenaBytes));
    }
    if (arena && arenaUsed < kArenaRecords) {
        if (platform::shouldFail(platform::Resource::kMemory)) return nullptr;
        return reinterpret_cast<SensorHandle*>(arena + kRecordStride * arenaUsed++);
    }
    return static_cast<SensorHandle*>(platform::allocate(sizeof(SensorHandle)));
}

SensorHandle* drawRecord() {
    SensorHandle* record = poolHead;
    if (record && recordsDrawn - record->life.releasedAt >= kQuarantineOpens) {
        poolHead = record->life.poolNext;
        if (!poolHead) poolTail = nullptr;
    } else {
        record = newRecord();
        if (!record) return nullptr;
        record->life.holds.store(0, std::memory_order_relaxed);   // no one can see it yet
        record->life.notifyGate.store(kNotifyClosed, std::memory_order_relaxed);
    }
    ++recordsDrawn;
    clearRecord(record);
    return record;
}

void returnRecord(SensorHandle* handle) {
    LockGuard guard(&globalLock);
    clearRecord(handle);
    handle->life.releasedAt = recordsDrawn;
    if (poolTail)
        poolTail->life.poolNext = handle;
    else
        poolHead = handle;
    poolTail = handle;
}

bool dimensionsFit(int32_t width, int32_t height);

// From here on a notification with this record's context does nothing; those already inside
// (a plug-in's detach need not wait for them) leave first. notifyImage never blocks, so the wait
// is a few instructions long.
void closeNotifyGate(SensorHandle* handle) {
    handle->life.notifyGate.fetch_or(kNotifyClosed);
    while (handle->life.notifyGate.load() != kNotifyClosed) platform::sleepMs(0);
}

// Undoes a first open that could not be completed: nothing stays stored or open.
void* abandonOpen(SensorHandle* handle, SensorDriver* driver, void* device) {
    QCAP_LOG(log::kError, "plug-in \"%s\": open given up: %s", driver->name,
             handle && handle->imageBuffer && !dimensionsFit(handle->imageWidth, handle->imageHeight)
                 ? "its image dimensions are negative or above 307200 bytes" : "out of memory or system resources");
    if (handle) {
        platform::eventClose(handle->life.workerDone);
        platform::release(handle->imageBuffer);
        platform::lockDelete(&handle->lock);
        returnRecord(handle);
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
           static_cast<int64_t>(width) * height <= kImageBufferSize;
}

int findSlot(const SensorHandle* handle) {
    if (!slotTable) return -1;
    for (int i = 0; i < kMaxDevices; ++i)
        if (slotTable->slots[i] == handle) return i;
    return -1;
}

// The count of driver's stranded threads, made if needed; null when the table is full.
StrandedCount* strandedCountOf(const SensorDriver* driver, bool make) {
    StrandedCount* free = nullptr;
    for (auto& entry : strandedCounts) {
        if (entry.driver == driver) return &entry;
        if (!entry.driver && !free) free = &entry;
    }
    if (make && free) free->driver = driver;
    return make ? free : nullptr;
}

// With the global lock held.
void addStranded(const SensorDriver* driver) {
    if (strandedTotal == 0 && !noneStranded) noneStranded = platform::eventCreate();
    platform::eventReset(noneStranded);
    if (StrandedCount* entry = strandedCountOf(driver, true))
        ++entry->workers;
    else
        ++strandedElsewhere;
    ++strandedTotal;
}

void removeStranded(const SensorDriver* driver) {
    StrandedCount* entry = strandedCountOf(driver, false);
    if (entry && entry->workers > 0) {
        if (--entry->workers == 0) entry->driver = nullptr;
    } else {
        --strandedElsewhere;
    }
    if (--strandedTotal == 0) platform::eventSet(noneStranded);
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
    if (!live || live->magic.load(std::memory_order_acquire) != kHandleMagic)
        return SENSOR_ERR_INVALID_HANDLE;
    *handle = live;
    return SENSOR_OK;
}

SensorHandle* openDevice(int32_t index, platform::ThreadRoutine worker, SensorNotifyFn notify) {
    if (!slotTable || index < 0 || index >= kMaxDevices) return nullptr;
    int32_t localIndex = 0;
    SensorDriver* driver = mapDeviceIndex(index, &localIndex);
    // A plug-in with keys of its own: the reader is found among the open ones by its key, whatever
    // index it was opened under. Without them, the index's slot is the device (as counted).
    char key[SENSOR_DEVICE_KEY_SIZE] = {};
    if (driver && ownKeys(driver) && !deviceKey(driver, localIndex, key)) return nullptr;
    SensorHandle* open = nullptr;
    for (int i = 0; i < kMaxDevices && driver && ownKeys(driver); ++i) {
        SensorHandle* candidate = slotTable->slots[i];
        if (candidate && candidate->driver == driver && !candidate->life.gone.load() &&
            std::strcmp(candidate->life.key, key) == 0)
            open = candidate;
    }
    if (!open && (!driver || !ownKeys(driver))) {
        SensorHandle* candidate = slotTable->slots[index];
        if (candidate && !candidate->life.gone.load() && !candidate->life.key[0]) open = candidate;
    }
    if (open) {
        ++open->refCount;
        QCAP_LOG(log::kInfo, "device %d is open already: reference %d", index, open->refCount);
        return open;
    }
    // The index's own slot, unless a reader that was numbered there before (now gone, or renumbered
    // by a count) still holds it: then the first free one.
    int slot = slotTable->slots[index] ? -1 : index;
    for (int i = 0; i < kMaxDevices && slot < 0; ++i)
        if (!slotTable->slots[i]) slot = i;
    if (slot < 0) {
        QCAP_LOG(log::kError, "device %d: every slot is held by an open device", index);
        return nullptr;
    }
    const uint64_t started = log::clock();
    if (!driver) return nullptr;
    void* device = driver->sensorOpen(localIndex);
    QCAP_LOG(device ? log::kCalls : log::kError, "plug-in \"%s\": sensorOpen(%d) = %p%s", driver->name, localIndex,
             device, device ? "" : " (an error)");
    if (!device) return nullptr;

    SensorHandle* handle = drawRecord();
    if (!handle) return static_cast<SensorHandle*>(abandonOpen(nullptr, driver, device));
    platform::lockInit(&handle->lock);
    handle->magic.store(kHandleMagic);
    handle->driver = driver;
    handle->driverDevice = device;
    handle->refCount = 1;
    handle->deviceIndex = index;
    std::memcpy(handle->life.key, key, sizeof key);

    // Half a page of room behind the image: a caller's buffer allocated right after the open is
    // otherwise the allocator's next block, a few bytes past the image modulo 4096, where the
    // copy into it runs several times slower on common processors (4K aliasing).
    handle->imageBuffer = static_cast<uint8_t*>(platform::allocate(kImageBufferSize + kImageBufferTail));
    if (!handle->imageBuffer) return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));
    std::memset(handle->imageBuffer, 0, kImageBufferSize);

    handle->imageWidth = readDimension(driver, device, SENSOR_PARAM_IMAGE_WIDTH);
    handle->imageHeight = readDimension(driver, device, SENSOR_PARAM_IMAGE_HEIGHT);
    // Every image copy moves width x height bytes: a device whose images cannot fit is refused.
    if (!dimensionsFit(handle->imageWidth, handle->imageHeight))
        return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));

    handle->life.workerDone = platform::eventCreate();
    if (!handle->life.workerDone) return static_cast<SensorHandle*>(abandonOpen(handle, driver, device));
    handle->stopEvent = platform::eventCreate();
    // Attached before the capture thread starts, which a notification may then wake at once.
    // Without the event to set, the thread ends at once: nothing to attach to.
    if (driver->sensorSetNotify && handle->stopEvent) {
        handle->life.notifyGate.fetch_and(~kNotifyClosed);
        const int32_t attached = driver->sensorSetNotify(device, notify, handle);
        log::logged(driver->name, attached, "sensorSetNotify(%p, notify)", device);
        handle->life.notifyAttached = attached == 0;
    }
    platform::sleepMs(kOpenPauseMs);
    handle->workerThread = platform::threadStart(worker, handle);
    platform::sleepMs(kOpenPauseMs);
    handle->statusEvent.store(platform::eventCreate());
    // Release: a call that takes a hold sees the complete record.
    handle->life.holds.store(handle->workerThread ? 2 : 1, std::memory_order_release);

    slotTable->slots[slot] = handle;
    publishLive(slot, handle);
    QCAP_LOG(log::kInfo, "opened device %d (plug-in \"%s\", its device %d): %d x %d, handle %p, in %u ms", index,
             driver->name, localIndex, handle->imageWidth, handle->imageHeight, static_cast<void*>(handle),
             static_cast<unsigned>(log::clock() - started));
    return handle;
}

void finishTeardown(SensorHandle* handle) {
    {
        // The plug-in's devices are opened, attached, detached and closed under the global lock.
        // A notification may come until the detach has returned: the record stays whole till then.
        LockGuard guard(&globalLock);
        if (handle->life.notifyAttached)
            log::logged(handle->driver->name,
                        handle->driver->sensorSetNotify(handle->driverDevice, nullptr, nullptr),
                        "sensorSetNotify(%p, null)", handle->driverDevice);
        log::logged(handle->driver->name, handle->driver->sensorClose(handle->driverDevice), "sensorClose(%p)",
                    handle->driverDevice);
    }
    closeNotifyGate(handle);
    // The images are people's fingerprints: nothing of them stays in memory given back.
    if (handle->imageBuffer) std::memset(handle->imageBuffer, 0, kImageBufferSize);
    platform::eventClose(handle->stopEvent);
    platform::eventClose(handle->life.workerDone);
    platform::eventClose(handle->life.retiredStatusEvent);
    platform::release(handle->callback);
    platform::release(handle->imageBuffer);
    platform::lockDelete(&handle->lock);
    returnRecord(handle);
}

void releaseRecordPool() {
    std::size_t pooledInArena = 0;
    while (SensorHandle* record = poolHead) {
        poolHead = record->life.poolNext;
        if (inArena(record))
            ++pooledInArena;
        else
            platform::release(record);
    }
    poolTail = nullptr;
    // A record still held (by a thread that never ended) keeps the region.
    if (pooledInArena == arenaUsed) platform::releaseScatteredRegion(arena, kArenaBytes);
    arena = nullptr;
    arenaUsed = 0;
    arenaTried = false;
    platform::eventClose(noneStranded);
    noneStranded = nullptr;
}

namespace {

// The steps of a last close, in order; each is one move of the device's life (see DeviceLife).

// Closing: the handle is dead to callers from here on, and the worker and the status waiters are
// told to stop. A call that found the handle just before may still take a hold; the last step's
// wait covers it. The status event itself is destroyed only with the record, after the worker
// (whose callback may still be signalling it) has ended.
void withdraw(SensorHandle* handle, int slot, bool locked) {
    publishLive(slot, nullptr);
    handle->stopRequested.store(1);
    handle->life.retiredStatusEvent = handle->statusEvent.exchange(nullptr);
    platform::eventSet(handle->life.retiredStatusEvent);
    platform::eventSet(handle->stopEvent);
    if (locked) platform::lockLeave(&handle->lock);
}

// Waits for the worker within the close's bound. True when it ended (or never ran): the close
// tears down. False when the close gave up on it: the worker tears down when it ends, and keeps
// the library mapped until then (an unload instead waits for it).
bool waitForWorker(SensorHandle* handle, uint64_t deadline) {
    if (!handle->workerThread) return true;
    const uint64_t now = platform::monotonicMs();
    // A close on the worker's own thread (inside its callback) would wait for itself: the worker
    // finishes the close once the callback has returned.
    const bool self = handle->life.workerId.load() == platform::currentThreadId();
    const uint32_t left = now < deadline && !self ? static_cast<uint32_t>(deadline - now) : 0;
    if (platform::eventWait(handle->life.workerDone, left) == platform::WaitResult::kSignalled) return true;
    platform::ModulePin pin = unloading.load() ? nullptr : platform::pinOwnModule();
    addStranded(handle->driver);
    handle->life.pin = pin;
    int32_t expected = kTeardownOpen;
    if (handle->life.teardownOwner.compare_exchange_strong(expected, kTeardownStranded)) return false;
    // The worker ended just now.
    handle->life.pin = nullptr;
    removeStranded(handle->driver);
    platform::unpinModule(pin);
    platform::eventWait(handle->life.workerDone, platform::kInfinite);
    return true;
}

// The worker has ended: it is joined, and the calls still inside (a parameter call in its
// plug-in, a status waiter on its way out, one that found the handle just before the withdrawal)
// get the rest of the bound to leave; after it the last of them tears down. Within it the open
// state's hold goes only as the last one, so the close itself tears down: 1 -> 0 leaves no gap
// for a new hold.
void tearDownAfterWorker(SensorHandle* handle, uint64_t deadline, int slot) {
    platform::threadJoinAndClose(handle->workerThread);
    if (handle->workerThread) handle->life.holds.fetch_sub(1);   // the worker's hold
    handle->workerThread = nullptr;
    for (;;) {
        int32_t onlyOpenState = 1;
        if (handle->life.holds.compare_exchange_strong(onlyOpenState, 0, std::memory_order_acq_rel)) {
            finishTeardown(handle);
            break;
        }
        if (!platform::pollUntil(deadline, 1)) {
            releaseHold(handle);
            break;
        }
    }
    QCAP_LOG(log::kInfo, "closed device %d in %u ms", slot,
             static_cast<unsigned>(platform::monotonicMs() + kCloseTimeoutMs - deadline));
}

// The close gave up on its worker: the worker drops its hold when its plug-in lets it go.
void strandWorker(SensorHandle* handle, int slot) {
    if (handle->life.workerId.load() == platform::currentThreadId())
        QCAP_LOG(log::kError, "device %d closed on its own capture thread (from its callback): the thread finishes "
                 "the close when the callback returns", slot);
    else
        QCAP_LOG(log::kError, "close of device %d gave up waiting for its capture thread after %u ms: the thread, "
                 "inside plug-in \"%s\", finishes the close when that returns", slot,
                 static_cast<unsigned>(kCloseTimeoutMs), handle->driver->name);
    platform::threadAbandon(handle->workerThread);
    handle->workerThread = nullptr;
    releaseHold(handle);
}

}  // namespace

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
    if (locked && handle->magic.load() != kHandleMagic) {
        platform::lockLeave(&handle->lock);
        return SENSOR_ERR_INVALID_HANDLE;
    }
    const int slot = findSlot(handle);
    if (slot < 0 || --handle->refCount > 0) {
        if (locked) platform::lockLeave(&handle->lock);
        return 0;
    }
    withdraw(handle, slot, locked);
    const bool ended = waitForWorker(handle, deadline);
    slotTable->slots[slot] = nullptr;
    if (ended)
        tearDownAfterWorker(handle, deadline, slot);
    else
        strandWorker(handle, slot);
    return 0;
}

bool createSlotTable() {
    if (slotTable) return true;
    auto* table = static_cast<DeviceSlotTable*>(platform::allocate(sizeof(DeviceSlotTable)));
    if (!table) return false;
    std::memset(table, 0, sizeof *table);
    slotTable = table;
    return true;
}

bool slotTableExists() { return slotTable != nullptr; }

void releaseSlotTable() {
    if (!slotTable) return;
    for (int i = 0; i < kMaxDevices; ++i) {
        SensorHandle* handle = slotTable->slots[i];
        if (!handle) continue;
        for (int32_t n = handle->refCount; n > 0; --n) closeDevice(handle);
    }
    platform::release(slotTable);
    slotTable = nullptr;
}

void beginUnload() { unloading.store(true); }

void strandedWorkerEnded(const SensorDriver* driver) {
    LockGuard guard(&globalLock);
    removeStranded(driver);
}

int32_t strandedWorkers() { return strandedTotal; }

bool hasStrandedWorkers(const SensorDriver* driver) {
    return strandedElsewhere > 0 || strandedCountOf(driver, false) != nullptr;
}

void waitForStrandedWorkers(uint32_t timeoutMs) {
    const uint64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        platform::Event* ended;
        {
            LockGuard guard(&globalLock);
            if (strandedTotal == 0) return;
            ended = noneStranded;
        }
        const uint64_t now = platform::monotonicMs();
        if (now >= deadline) return;
        const auto left = static_cast<uint32_t>(deadline - now);
        // Without its event (it could not be made) the wait looks again every few milliseconds.
        if (ended)
            platform::eventWait(ended, left);
        else
            platform::pollUntil(deadline, 5);
    }
}

}  // namespace qc
