// The whole life of an open device, in one place: the record and the pool it comes from, the slot
// table and the set of live handles, the open, the capture thread (its loop, a plug-in's
// notification, an unplugged reader, its end), the stop and the last close, the teardown, the
// capture threads that outlived their close, and the unload's wait for them. The states and their
// moves are DeviceLife's (handle.h); every move is made by a function of this file.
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

constexpr int32_t kImageBufferTail = 2048;   // allocated behind the image, never used
// The pause before and after a first open starts its capture thread.
constexpr uint32_t kOpenPauseMs = 5;
// Every capture period the thread asks the plug-in for an image, unless the device is suspended.
constexpr uint32_t kCapturePeriodMs = 200;
// How long a last close waits for the device's lock, its capture thread and the calls inside.
constexpr uint32_t kCloseTimeoutMs = 2000;
// How long an unload waits for capture threads that outlived their close before it unmaps.
constexpr uint32_t kUnloadGraceMs = 5000;

// Who finishes the teardown of a record whose last close has begun (DeviceLife::teardownOwner).
enum TeardownOwner : int32_t {
    kTeardownOpen = 0,          // neither side has decided yet
    kTeardownWorkerEnded = 1,   // the worker ended in time: the close tears down
    kTeardownStranded = 2,      // the close gave up waiting: the worker tears down when it ends
};

// The slot table: slot i holds the open handle of global device index i (global lock).
struct DeviceSlotTable {
    SensorHandle* slots[kMaxDevices];
};
DeviceSlotTable* slotTable = nullptr;

std::atomic<bool> unloading{false};

// ---- The capture threads running now ---------------------------------------------------------
// By id (platform::currentThreadId): an unload on one of them (a process that exits from a capture
// callback) must not wait for the threads it runs on. A table of values, not thread-local storage,
// which the Windows runtime would keep in a per-thread record of its own that an unload leaves
// behind. Lock-free; a thread beyond the table's room is simply not known as one.
constexpr int kKnownCaptureThreads = 64;
std::atomic<uintptr_t> captureThreads[kKnownCaptureThreads];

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

// ---- The capture threads stranded by a close (global lock) -----------------------------------
// A thread counts from the moment its close gives up on it until it no longer calls into its
// plug-in. Beyond the table's plug-ins, one count stands for all (so every plug-in then counts as
// in use). An event is set whenever the last of them ended; null until the first strands, or
// when it could not be made.
struct StrandedCount {
    const SensorDriver* driver;
    int32_t workers;
};
constexpr int kStrandedDrivers = 32;
StrandedCount strandedCounts[kStrandedDrivers];
int32_t strandedElsewhere = 0;
int32_t strandedTotal = 0;
platform::Event* noneStranded = nullptr;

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

void addStranded(const SensorDriver* driver) {
    if (strandedTotal == 0 && !noneStranded) noneStranded = platform::eventCreate();
    platform::eventReset(noneStranded);
    if (StrandedCount* entry = strandedCountOf(driver, true)) ++entry->workers;
    else ++strandedElsewhere;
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

// Whether a stranded thread may call into driver.
bool hasStrandedWorkers(const SensorDriver* driver) {
    return strandedElsewhere > 0 || strandedCountOf(driver, false) != nullptr;
}

// ---- The live set (global lock) --------------------------------------------------------------

// Publishes handle in slot (null withdraws it) and rebuilds the mask.
void publishLive(int slot, SensorHandle* handle) {
    liveHandles[slot].store(handle, std::memory_order_release);
    uint64_t mask = 0;
    for (auto& live : liveHandles)
        if (SensorHandle* h = live.load(std::memory_order_relaxed)) mask |= maskBit(h);
    liveMask.store(mask, std::memory_order_release);
}

int findSlot(const SensorHandle* handle) {
    if (!slotTable) return -1;
    for (int i = 0; i < kMaxDevices; ++i)
        if (slotTable->slots[i] == handle) return i;
    return -1;
}

// ---- The record pool (global lock) -----------------------------------------------------------
// Records go back to a pool of the library's own and are drawn again first-in, first-out, only
// once kQuarantineOpens records were drawn after them.
SensorHandle* poolHead = nullptr;
SensorHandle* poolTail = nullptr;
uint64_t recordsDrawn = 0;

// Clears all of a record but the two counts at the end of its life, which late callers may still
// change while it is pooled (see DeviceLife).
// The device's lock is kept too: a call that found the handle before its close may still enter
// it (and then finds the handle dead), so it is made with the record and never reset.
void clearRecord(SensorHandle* record) {
    constexpr std::size_t lockAt = offsetof(SensorHandle, lock);
    constexpr std::size_t lockEnd = lockAt + sizeof(platform::Lock);
    constexpr std::size_t keptFrom = offsetof(SensorHandle, life) + offsetof(DeviceLife, holds);
    static_assert(offsetof(DeviceLife, notifyGate) > offsetof(DeviceLife, holds) &&
                      offsetof(DeviceLife, workerLeft) > offsetof(DeviceLife, holds) &&
                      offsetof(SensorHandle, life) + sizeof(DeviceLife) == sizeof(SensorHandle),
                  "the kept counts end the record");
    static_assert(lockEnd <= keptFrom, "the lock lies before the kept counts");
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    std::memset(bytes, 0, lockAt);
    std::memset(bytes + lockEnd, 0, keptFrom - lockEnd);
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

// Pooled -> building.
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
        record->life.workerLeft.store(1, std::memory_order_relaxed);
        platform::lockInit(&record->lock);
    }
    ++recordsDrawn;
    clearRecord(record);
    return record;
}

// Torn down (or given up while building) -> pooled. Takes the global lock.
void returnRecord(SensorHandle* handle) {
    LockGuard guard(&globalLock);
    clearRecord(handle);
    handle->life.releasedAt = recordsDrawn;
    if (poolTail) poolTail->life.poolNext = handle;
    else poolHead = handle;
    poolTail = handle;
}

// At unload, when no thread can still use a record: gives the pooled records back, and the event
// of the stranded threads.
void releaseRecordPool() {
    std::size_t pooledInArena = 0;
    while (SensorHandle* record = poolHead) {
        poolHead = record->life.poolNext;
        platform::lockDelete(&record->lock);
        if (inArena(record)) ++pooledInArena;
        else platform::release(record);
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

// ---- The capture thread ----------------------------------------------------------------------

// The thread's one wait: until the next capture cycle is due, by the period or by a notification
// (true), or until a stop (false). Every wake-up of the thread goes through here.
bool waitForNextCycle(SensorHandle* handle) {
    const platform::WaitResult woke = platform::eventWait(handle->stopEvent, kCapturePeriodMs);
    if (woke == platform::WaitResult::kTimedOut) return true;
    if (woke != platform::WaitResult::kSignalled) return false;
    // A stop sets its flag before the event, so after the reset either the flag shows or the event
    // stays set for the next wait. The reset comes before the pending mark is cleared: a
    // notification in between then sets the event again.
    platform::eventReset(handle->stopEvent);
    if (handle->stopRequested.load()) return false;
    handle->life.notifyPending.store(0);
    return true;
}

// Calls the linked onEvent, deciding afresh whether one is linked; the handle's lock is held.
void report(SensorHandle* handle, int32_t type, int32_t length, void* data) {
    CaptureCallback* callback = handle->callback;
    if (!callback || !callback->onEvent) return;
    const CaptureEvent event{type, length, data};
    callback->onEvent(&event, handle->callbackContext);
}

// The plug-in said the reader is gone: marked before the status event is set for good, and told
// once; the handle's lock is held. A close under way has taken the status event already and set
// it itself.
void reportGone(SensorHandle* handle) {
    handle->life.gone.store(1);
    platform::eventSet(handle->statusEvent.load());
    QCAP_LOG(log::kInfo, "device %d: its reader is gone", handle->deviceIndex);
    report(handle, CAPTURE_EVENT_DEVICE_GONE, 0, nullptr);
}

// One cycle; false when the device's reader is gone (the thread then ends).
bool captureCycle(SensorHandle* handle, uint8_t* scratch) {
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != kHandleMagic) return true;
    const int32_t result = handle->driver->sensorCapture(handle->driverDevice, scratch, kImageBufferSize);
    if (result == SENSOR_ERR_DEVICE_GONE) {
        reportGone(handle);
        return false;
    }
    if (result <= 0) return true;
    const int32_t length = handle->imageWidth * handle->imageHeight;   // fits: checked at open
    report(handle, CAPTURE_EVENT_BEGIN, 0, nullptr);
    std::memcpy(handle->imageBuffer, scratch, static_cast<std::size_t>(length));
    handle->imageReady = 1;
    report(handle, CAPTURE_EVENT_IMAGE, length, handle->imageBuffer);
    report(handle, CAPTURE_EVENT_END, 0, nullptr);
    return true;
}

// The function a plug-in that exports sensorSetNotify is given, with the handle as its context:
// it has an image for the device. From any thread, at any rate, until the plug-in's detach
// returns; it never blocks. Calls made until the capture thread wakes merge into one capture;
// calls while the device is suspended are dropped.
void QCAP_CALL notifyImage(void* context) {
    auto* handle = static_cast<SensorHandle*>(context);
    // Records are never given back to the system while the library is loaded, so the gate of
    // any context the library handed out is its own memory; a closed gate turns the call away.
    if (handle->life.notifyGate.fetch_add(1) & kNotifyClosed) {
        handle->life.notifyGate.fetch_sub(1);
        return;
    }
    // Dropped while suspended: the first poll after the resume takes the image. Only the first
    // notification since the thread last woke sets the event: one exchange per call in a storm,
    // and all of it merges into the next capture.
    if (!handle->suspended.load() && handle->life.notifyPending.exchange(1) == 0) platform::eventSet(handle->stopEvent);
    handle->life.notifyGate.fetch_sub(1);
}

// From here on a notification with this record's context does nothing; those already inside
// (a plug-in's detach need not wait for them) leave first. notifyImage never blocks, so the wait
// is a few instructions long.
void closeNotifyGate(SensorHandle* handle) {
    handle->life.notifyGate.fetch_or(kNotifyClosed);
    while (handle->life.notifyGate.load() != kNotifyClosed) platform::sleepMs(0);
}

// ---- The capture thread's end against the close's bound --------------------------------------
// The two sides of teardownOwner, the only places it changes: whichever moves it first from
// kTeardownOpen decides who tears down.

// The worker, as it ends: true when no close gave up on it (a close waiting sees workerDone, which
// the thread sets as its last act); false when a close stranded it and it must finish the close.
bool workerEndsInTime(SensorHandle* handle) {
    int32_t expected = kTeardownOpen;
    return handle->life.teardownOwner.compare_exchange_strong(expected, kTeardownWorkerEnded);
}

// The last close, past its bound or on the worker's own thread: true when the worker is stranded
// (it tears down when it ends, keeping the library mapped until then unless an unload waits for
// it instead); false when it ended just now, so that the close tears down after all.
bool strandWorker(SensorHandle* handle) {
    platform::ModulePin pin = unloading.load() ? nullptr : platform::pinOwnModule();
    addStranded(handle->driver);
    handle->life.pin = pin;
    int32_t expected = kTeardownOpen;
    if (handle->life.teardownOwner.compare_exchange_strong(expected, kTeardownStranded)) return true;
    handle->life.pin = nullptr;
    removeStranded(handle->driver);
    platform::unpinModule(pin);
    return false;
}

// A worker whose close stopped waiting for it: it drops its hold (the teardown follows once no
// application call is inside the record either), its stranded count and its pin on the library.
[[noreturn]] void finishStranded(SensorHandle* handle) {
    platform::ModulePin pin = handle->life.pin;
    const SensorDriver* driver = handle->driver;
    releaseHold(handle);
    {
        LockGuard guard(&globalLock);
        removeStranded(driver);
    }
    platform::pinExitThread(pin);
}

// The routine of a device's capture thread; its argument is the device's record. Its result is the
// event its close waits for, set as the thread's last act; it ends otherwise when stranded.
platform::Event* captureWorker(void* argument) {
    auto* handle = static_cast<SensorHandle*>(argument);
    handle->life.workerId.store(platform::currentThreadId());
    captureThreadStarted(platform::currentThreadId());
    QCAP_LOG(log::kInfo, "device %d: capture thread started", handle->deviceIndex);
    auto* scratch = static_cast<uint8_t*>(platform::allocate(kImageBufferSize));
    if (scratch && !handle->stopRequested.load()) {
        for (;;) {
            if (!waitForNextCycle(handle)) break;
            if (!handle->suspended.load() && !captureCycle(handle, scratch)) break;
            if (handle->stopRequested.load()) break;
        }
    }
    // Once through the device's lock: a parameter call inside it now (one that may have found the
    // handle live, without a hold) has left before this thread lets the teardown come; one that
    // enters after it finds the mark and takes a hold.
    {
        LockGuard guard(&handle->lock);
        handle->life.workerLeft.store(1, std::memory_order_relaxed);
    }
    if (scratch) std::memset(scratch, 0, kImageBufferSize);
    platform::release(scratch);
    QCAP_LOG(log::kInfo, "device %d: capture thread stopped", handle->deviceIndex);

    handle->life.workerId.store(0);
    captureThreadEnded(platform::currentThreadId());
    if (workerEndsInTime(handle)) return handle->life.workerDone;
    finishStranded(handle);
}

// ---- The open (global lock) ------------------------------------------------------------------

bool dimensionsFit(int32_t width, int32_t height) {
    return width >= 0 && height >= 0 && static_cast<int64_t>(width) * height <= kImageBufferSize;
}

// Undoes a first open that could not be completed: nothing stays stored or open.
SensorHandle* abandonOpen(SensorHandle* handle, SensorDriver* driver, void* device) {
    QCAP_LOG(log::kError, "plug-in \"%s\": open given up: %s", driver->name,
             handle && handle->imageBuffer && !dimensionsFit(handle->imageWidth, handle->imageHeight)
                 ? "its image dimensions are negative or above 307200 bytes"
                 : "out of memory or system resources");
    if (handle) {
        platform::eventClose(handle->life.workerDone);
        platform::release(handle->imageBuffer);
        returnRecord(handle);
    }
    driver->sensorClose(device);
    return nullptr;
}

int32_t readDimension(SensorDriver* driver, void* device, int32_t code) {
    uint8_t buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    int32_t length = sizeof buffer;
    log::logged(driver->name, driver->sensorGetParameterEx(device, code, buffer, &length),
                "sensorGetParameterEx(code %d)", code);
    int32_t value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

// The record of a reader open already that index reaches, or null. A plug-in with keys of its
// own: the reader is found among the open ones by its key, whatever index it was opened under.
// Without them, the index's slot is the device (as counted).
SensorHandle* openAlready(int32_t index, const SensorDriver* driver, const char* key) {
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
    return open;
}

}   // namespace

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
    if (!live || live->magic.load(std::memory_order_acquire) != kHandleMagic) return SENSOR_ERR_INVALID_HANDLE;
    *handle = live;
    return SENSOR_OK;
}

// Building -> live.
SensorHandle* openDevice(int32_t index) {
    if (!slotTable || index < 0 || index >= kMaxDevices) return nullptr;
    int32_t localIndex = 0;
    SensorDriver* driver = mapDeviceIndex(index, &localIndex);
    char key[SENSOR_DEVICE_KEY_SIZE] = {};
    if (driver && ownKeys(driver) && !deviceKey(driver, localIndex, key)) return nullptr;
    if (SensorHandle* open = openAlready(index, driver, key)) {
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
    if (!handle) return abandonOpen(nullptr, driver, device);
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
    if (!handle->imageBuffer) return abandonOpen(handle, driver, device);
    std::memset(handle->imageBuffer, 0, kImageBufferSize);

    handle->imageWidth = readDimension(driver, device, SENSOR_PARAM_IMAGE_WIDTH);
    handle->imageHeight = readDimension(driver, device, SENSOR_PARAM_IMAGE_HEIGHT);
    // Every image copy moves width x height bytes: a device whose images cannot fit is refused.
    if (!dimensionsFit(handle->imageWidth, handle->imageHeight)) return abandonOpen(handle, driver, device);

    handle->life.workerDone = platform::eventCreate();
    if (!handle->life.workerDone) return abandonOpen(handle, driver, device);
    handle->stopEvent = platform::eventCreate();
    // Attached before the capture thread starts, which a notification may then wake at once.
    // Without the event to set, the thread ends at once: nothing to attach to.
    if (driver->sensorSetNotify && handle->stopEvent) {
        handle->life.notifyGate.fetch_and(~kNotifyClosed);
        const int32_t attached = driver->sensorSetNotify(device, notifyImage, handle);
        log::logged(driver->name, attached, "sensorSetNotify(%p, notify)", device);
        handle->life.notifyAttached = attached == 0;
    }
    platform::sleepMs(kOpenPauseMs);
    // Cleared before the thread starts, which sets it again as it ends.
    handle->life.workerLeft.store(0, std::memory_order_relaxed);
    handle->workerThread = platform::threadStart(captureWorker, handle);
    if (!handle->workerThread) handle->life.workerLeft.store(1, std::memory_order_relaxed);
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

// Live -> stopping.
void requestStop(SensorHandle* handle) {
    LockGuard guard(&handle->lock);
    handle->stopRequested.store(1);
    platform::eventSet(handle->statusEvent.load());
}

// Tearing down -> pooled: the last steps, run by whoever drops the last hold.
void finishTeardown(SensorHandle* handle) {
    {
        // The plug-in's devices are opened, attached, detached and closed under the global lock.
        // A notification may come until the detach has returned: the record stays whole till then.
        LockGuard guard(&globalLock);
        if (handle->life.notifyAttached)
            log::logged(handle->driver->name, handle->driver->sensorSetNotify(handle->driverDevice, nullptr, nullptr),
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
    returnRecord(handle);
}

namespace {

// The steps of a last close, in order; each is one move of the device's life (see DeviceLife).

// Live or stopping -> closing: the handle is dead to callers from here on, and the worker and the
// status waiters are told to stop. A call that found the handle just before may still take a
// hold; the last step's wait covers it. The status event itself is destroyed only with the
// record, after the worker (whose callback may still be signalling it) has ended.
void withdraw(SensorHandle* handle, int slot, bool locked) {
    publishLive(slot, nullptr);
    handle->stopRequested.store(1);
    handle->life.retiredStatusEvent = handle->statusEvent.exchange(nullptr);
    platform::eventSet(handle->life.retiredStatusEvent);
    platform::eventSet(handle->stopEvent);
    if (locked) platform::lockLeave(&handle->lock);
}

// Waits for the worker within the close's bound. True when it ended (or never ran): the close
// tears down. False when the close gave up on it and stranded it.
bool waitForWorker(SensorHandle* handle, uint64_t deadline) {
    if (!handle->workerThread) return true;
    const uint64_t now = platform::monotonicMs();
    // A close on the worker's own thread (inside its callback) would wait for itself: the worker
    // finishes the close once the callback has returned.
    const bool self = handle->life.workerId.load() == platform::currentThreadId();
    const uint32_t left = now < deadline && !self ? static_cast<uint32_t>(deadline - now) : 0;
    if (platform::eventWait(handle->life.workerDone, left) == platform::WaitResult::kSignalled) return true;
    if (strandWorker(handle)) return false;
    // The worker ended just now.
    platform::eventWait(handle->life.workerDone, platform::kInfinite);
    return true;
}

// Closing -> tearing down, by the close: the worker has ended. It is joined, and the calls still
// inside (a parameter call in its plug-in, a status waiter on its way out, one that found the
// handle just before the withdrawal) get the rest of the bound to leave; after it the last of
// them tears down. Within it the open state's hold goes only as the last one, so the close itself
// tears down: 1 -> 0 leaves no gap for a new hold.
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

// Closing, left to the worker: the close gave up on it, and the worker drops its hold when its
// plug-in lets it go (finishStranded).
void leaveToWorker(SensorHandle* handle, int slot) {
    if (handle->life.workerId.load() == platform::currentThreadId())
        QCAP_LOG(log::kError,
                 "device %d closed on its own capture thread (from its callback): the thread finishes "
                 "the close when the callback returns",
                 slot);
    else
        QCAP_LOG(log::kError,
                 "close of device %d gave up waiting for its capture thread after %u ms: the thread, "
                 "inside plug-in \"%s\", finishes the close when that returns",
                 slot, static_cast<unsigned>(kCloseTimeoutMs), handle->driver->name);
    platform::threadAbandon(handle->workerThread);
    handle->workerThread = nullptr;
    releaseHold(handle);
}

// Waits up to timeoutMs for every stranded thread to end (not holding the global lock).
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
        if (ended) platform::eventWait(ended, left);
        else platform::pollUntil(deadline, 5);
    }
}

}   // namespace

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
    if (ended) tearDownAfterWorker(handle, deadline, slot);
    else leaveToWorker(handle, slot);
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

uint32_t unloadGraceMs() {
    // An unload on a capture thread (a process that exits from a capture callback) would wait for
    // the very thread it runs on, which its close left stranded: it waits for no thread, the
    // process ends, and the plug-ins of stranded threads stay loaded.
    return isCaptureThread(platform::currentThreadId()) ? 0 : kUnloadGraceMs;
}

bool awaitStrandedWorkers(uint32_t graceMs) {
    // A capture thread whose close gave up on it returns into the library when its plug-in lets it
    // go: it gets a while to finish before the library is unmapped.
    const uint64_t deadline = platform::monotonicMs() + graceMs;
    waitForStrandedWorkers(graceMs);
    const uint64_t now = platform::monotonicMs();
    const bool threadsGone = platform::reapThreads(now < deadline ? static_cast<uint32_t>(deadline - now) : 0);
    bool stranded;
    {
        LockGuard guard(&globalLock);
        stranded = strandedTotal > 0;
        for (DriverNode* node = registry.head; node; node = node->next)
            node->driver->keepLoaded = hasStrandedWorkers(node->driver);
    }
    const bool done = threadsGone && !stranded;
    if (done) releaseRecordPool();
    return done;
}

}   // namespace qc
