// The device folder: the record behind a device handle and its whole life (life.cpp): the slot
// table of open devices, the set of live handles, opening, the capture thread, closing, the
// capture threads that outlived their close and the unload's wait for them; and the parameter
// calls (parameters.cpp, parameter_info.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "QuorlynCap.h"
#include "drivers/registry.h"
#include "platform/platform.h"

namespace qc {

constexpr uint32_t kHandleMagic = 0xAABBCCDDu;
constexpr int32_t kImageBufferSize = SENSOR_IMAGE_BUFFER_SIZE;
constexpr int32_t kMaxDevices = SENSOR_MAX_DEVICES;
// A closed handle's record is drawn again only after this many records were drawn after it, so
// a stale handle never aliases a live one within that many opens.
constexpr uint64_t kQuarantineOpens = 1000;

struct SensorHandle;

// The life of an open device past its documented fields, in one record: who is inside it, who
// finishes its teardown, and its place in the pool. Its states, and the functions of life.cpp
// that move it between them (no other file moves it):
//
//   state        entered by                                  left by
//   building     openDevice, the first open of an index      openDevice publishing the handle
//                (global lock; drawRecord)
//   live         openDevice: holds 2 (open state, worker)    requestStop; the last close
//   stopping     requestStop (sensorPreClose): stopRequested the last close
//   closing      the last close (withdraw): withdrawn from   the worker ending in time
//                the live set, stopRequested, both events    (workerEndsInTime: teardownOwner
//                set                                         kTeardownWorkerEnded), or the close giving
//                                                            up on it (strandWorker: kTeardownStranded)
//   tearing down whoever drops the last hold (the close, the  finishTeardown: the plug-in's close, the
//                worker, or the last call inside)             events, the buffers, the lock
//   pooled       returnRecord: cleared, quarantined           drawRecord, kQuarantineOpens draws later
//
// A reader that is unplugged while live or stopping is marked gone by its capture thread, which
// then ends; the record stays in its state until the last close.
//
// holds, notifyGate, workerLeft and the device's lock are the only fields a caller outside these
// steps may still touch (a call that found the handle just before the close, a plug-in notifying
// late), so they are the only ones the pool never clears: the counts change only atomically, and
// the lock is made with the record and lives as long as it, across all its opens.
struct DeviceLife {
    platform::Event* workerDone;           // set by the worker as its very last act
    std::atomic<int32_t> teardownOwner;    // the worker's end against the close's bound
    platform::ModulePin pin;               // held for a stranded worker
    platform::Event* retiredStatusEvent;   // taken out of statusEvent by the last close
    // A notification of the plug-in that the capture thread has not taken up yet: while it is
    // set, further ones only find it set.
    std::atomic<int32_t> notifyPending;
    int32_t notifyAttached;   // global lock; the plug-in's sensorSetNotify accepted notify
    SensorHandle* poolNext;   // global lock; in the pool only
    uint64_t releasedAt;      // global lock; records drawn before it entered the pool
    // The reader was unplugged: the capture thread saw its plug-in say so, reported it once and
    // ended. Set before the status event, which stays set from then on.
    std::atomic<int32_t> gone;
    // The capture thread's id while its routine runs (0 before and after): a close made on that
    // very thread (from its callback, say an exit of the process there) cannot wait for it.
    std::atomic<uintptr_t> workerId;
    // Global lock. The key of the reader, for a plug-in with keys of its own ("" otherwise): a
    // reader open already is found by it under whatever index a later count gives it.
    char key[SENSOR_DEVICE_KEY_SIZE];

    // Kept by the pool (see above). holds: the parties the teardown waits for, the open state
    // (until the last close is done with it), the capture thread (until it ends) and every call
    // inside the record; the one that brings it to zero tears down. Zero means dead: a call takes
    // a hold only on a count above zero. notifyGate: the notifications inside notifyImage now,
    // plus kNotifyClosed while the record takes none, from the teardown (which waits for those
    // inside to leave before it closes the wake event) until the next open of the record. A
    // plug-in may thus call notify with a closed device's context at any time: it touches the
    // library's own pooled memory only and wakes nothing.
    std::atomic<int32_t> holds;
    std::atomic<int32_t> notifyGate;
    // Written under the device's lock: 0 from the open until the capture thread, on its way out,
    // passes once through the lock and sets it (1 from the open when there is no thread). While it
    // reads 0 under the lock, that passage is still to come, and no teardown comes before it: a
    // parameter call then needs no hold (see parameters.cpp). Kept by the pool like the counts, so
    // that a late caller may read it under the lock in any state.
    std::atomic<int32_t> workerLeft;
};

// Fields up to suspended are in their documented order; life is the library's own.
struct SensorHandle {
    std::atomic<uint32_t> magic;
    int32_t deviceIndex;
    void* driverDevice;
    SensorDriver* driver;
    int32_t refCount;   // global lock
    uint8_t* imageBuffer;
    int32_t imageWidth;
    int32_t imageHeight;
    std::atomic<int32_t> stopRequested;
    platform::Thread* workerThread;
    platform::Event* stopEvent;   // wakes the capture thread: set by a stop and by a notification
    std::atomic<platform::Event*> statusEvent;
    uintptr_t callbackContext;   // lock
    CaptureCallback* callback;   // lock
    int32_t imageReady;          // lock
    platform::Lock lock;
    std::atomic<int32_t> suspended;

    DeviceLife life;
};
constexpr int32_t kNotifyClosed = 0x40000000;

// ---- The set of live handles -------------------------------------------------------------
// Published by the open when the record is complete, withdrawn when the last close begins.
// Looking a value up reads nothing at its address.

// The set itself, written by the open and the last close under the global lock.
extern std::atomic<SensorHandle*> liveHandles[kMaxDevices];
// One bit per live handle's hash: most values that are no handle are turned away by one load.
// Rebuilt under the global lock after every change of the set; a bit is set before the open
// returns its handle and cleared only once the handle is dead, so no live handle is turned away.
extern std::atomic<uint64_t> liveMask;

inline uint64_t maskBit(const void* value) {
    const auto bits = reinterpret_cast<uintptr_t>(value);
    return uint64_t{1} << (((bits >> 4) ^ (bits >> 10)) & 63);
}

// The live handle equal to value, or null. Lock-free.
SensorHandle* findLiveHandle(const void* value);
// The handle test of sensorClose, with the global lock held: SENSOR_OK for a live handle with
// the tag, else -2 or -110.
int32_t checkHandle(const void* value, SensorHandle** handle);

// The last steps of a teardown, run by whoever drops the last hold.
void finishTeardown(SensorHandle* handle);

// Drops one hold; the last one tears the record down. Release: this party's use of the record
// comes before the teardown; acquire: the party that tears down sees every other party's use.
inline void releaseHold(SensorHandle* handle) {
    if (handle->life.holds.fetch_sub(1, std::memory_order_acq_rel) == 1) finishTeardown(handle);
}

// A hold on a record whose count is above zero (it is not dead). Acquire: synchronises with the
// open's store of the count, so the complete record is seen.
inline bool takeHold(SensorHandle* handle) {
    int32_t holds = handle->life.holds.load(std::memory_order_relaxed);
    do {
        if (holds == 0) return false;
    } while (!handle->life.holds.compare_exchange_weak(holds, holds + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed));
    return true;
}

// Every other function that takes a handle enters it for the whole call: the handle test, then a
// hold on the record that keeps its teardown (lock, events, buffers, the plug-in's device) away
// until the call leaves. A call that loses the race with the last close gets -110.
class HandleCall {
public:
    explicit HandleCall(const void* value)
        : handle_(value ? enter(value) : nullptr),
          result_(handle_ ? SENSOR_OK
                  : value ? SENSOR_ERR_INVALID_HANDLE
                          : SENSOR_ERR_INVALID_PARAM) {}
    ~HandleCall() {
        if (handle_) releaseHold(handle_);
    }
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
    int32_t result() const { return result_; }   // SENSOR_OK, -2 or -110
    SensorHandle* handle() const { return handle_; }

private:
    // The live handle equal to value (not null), with a hold taken; null when there is none.
    //
    // One scan, one hold. The count is the only arbiter of the teardown: a call that found the
    // value just before the last close withdrew it either takes its hold while the count is above
    // zero (the close then waits for it, see closeDevice) or finds the record dead. Records are
    // never given back to the allocator while the library is loaded, so a late look at the count
    // reads the library's own memory.
    static SensorHandle* enter(const void* value) {
        // Relaxed: a filter. A live handle's bit is stored before its open returns the handle, and
        // stays set while it is live, so a call made with that handle sees it.
        if (!(liveMask.load(std::memory_order_relaxed) & maskBit(value))) return nullptr;
        for (auto& slot : liveHandles) {
            // Acquire: a handle seen here was published after its count was first stored.
            SensorHandle* live = slot.load(std::memory_order_acquire);
            if (live != value) continue;
            if (!takeHold(live)) return nullptr;
            // Still this slot's handle once held: the count just taken may be that of the record's
            // next life (drawn again after its quarantine), which counts only once published.
            // Relaxed is enough: the hold's acquire orders these reads after the open that
            // published it.
            if (slot.load(std::memory_order_relaxed) != live ||
                live->magic.load(std::memory_order_relaxed) != kHandleMagic) {
                releaseHold(live);
                return nullptr;
            }
            return live;
        }
        return nullptr;
    }

    SensorHandle* handle_;
    int32_t result_;
};

// ---- The slot table (with the global lock held) ------------------------------------------
// Slot i holds the open handle of global device index i. It exists exactly while the library is
// initialised.
bool createSlotTable();   // false when it cannot be allocated
bool slotTableExists();
// Closes every open device completely (all its references), then frees the table.
void releaseSlotTable();

// ---- Open, stop and close -------------------------------------------------------------------
// With the global lock held: opens global index (a reference more when its reader is open
// already), starting the device's capture thread; and drops one reference, the last tearing down.
SensorHandle* openDevice(int32_t index);
int32_t closeDevice(SensorHandle* handle);
// sensorPreClose: the capture thread ends after at most one more capture, and status waiters are
// woken; the handle stays valid until its last close. Takes the device's lock.
void requestStop(SensorHandle* handle);

// ---- The unload ------------------------------------------------------------------------------
// A last close that stops waiting for its capture thread strands it: the record stays until the
// thread ends, and so does the plug-in the thread may still call into.

// From the start of the library's unload on: a close then keeps the library loaded for no
// stranded thread, since the unload waits for them instead.
void beginUnload();
// How long the unload may wait for the library's threads: 0 when it runs on a capture thread.
uint32_t unloadGraceMs();
// After the release, not holding the global lock: waits up to graceMs for the stranded capture
// threads to end and for the library's abandoned threads to be reaped, and marks every plug-in
// that a thread still running may call into (SensorDriver::keepLoaded). When no thread is left,
// gives the pooled records back. True then.
bool awaitStrandedWorkers(uint32_t graceMs);

}   // namespace qc
