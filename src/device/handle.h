// The record behind a device handle, the set of live handles, and opening and closing.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuorlynCap.h"
#include "drivers/registry.h"
#include "platform/platform.h"

namespace qc {

constexpr uint32_t HANDLE_MAGIC = 0xAABBCCDDu;
constexpr int32_t IMAGE_BUFFER_SIZE = SENSOR_IMAGE_BUFFER_SIZE;
constexpr int32_t MAX_DEVICES = SENSOR_MAX_DEVICES;
constexpr uint32_t kCapturePeriodMs = 200;
constexpr uint32_t kCloseTimeoutMs = 2000;
constexpr uint32_t kOpenPauseMs = 5;
// How long an unload waits for capture threads that outlived their close before it unmaps.
constexpr uint32_t kUnloadGraceMs = 5000;

// Set while the library is being unloaded: no thread may keep it loaded then.
extern std::atomic<bool> unloading;

// Who finishes the teardown of a record whose last close has begun.
enum TeardownOwner : int32_t {
    kTeardownOpen = 0,          // neither side has decided yet
    kTeardownWorkerEnded = 1,   // the worker ended in time: the close tears down
    kTeardownStranded = 2,      // the close gave up waiting: the worker tears down when it ends
};

// Fields up to suspended are in their documented order; the ones after are the library's own.
struct SensorHandle {
    std::atomic<uint32_t> magic;
    int32_t deviceIndex;
    void* driverDevice;
    SensorDriver* driver;
    int32_t refCount;                  // global lock
    uint8_t* imageBuffer;
    int32_t imageWidth;
    int32_t imageHeight;
    std::atomic<int32_t> stopRequested;
    platform::Thread* workerThread;
    platform::Event* stopEvent;        // wakes the worker: set by a stop, and by a notification
    std::atomic<platform::Event*> statusEvent;
    uintptr_t callbackContext;         // lock
    CaptureCallback* callback;         // lock
    int32_t imageReady;                // lock
    platform::Lock lock;
    std::atomic<int32_t> suspended;

    platform::Event* workerDone;       // set by the worker as its very last act
    std::atomic<int32_t> teardownOwner;
    platform::ModulePin pin;           // held for a stranded worker
    platform::Event* retiredStatusEvent;   // taken out of statusEvent by the last close
    // A plug-in's notification not yet taken up by the worker: further ones only set the flag.
    std::atomic<int32_t> notifyPending;
    int32_t notifyAttached;            // the plug-in's sensorSetNotify accepted this record
};

// ---- The set of live handles -------------------------------------------------------------
// Published by the open when the record is complete, withdrawn when the last close begins.
// Looking a value up reads nothing at its address.

// The live handle equal to value, or null. Lock-free.
SensorHandle* findLiveHandle(const void* value);
// The handle test: SENSOR_OK for a live handle with the tag, else -2 or -110.
int32_t checkHandle(const void* value, SensorHandle** handle);

// sensorGetStatus marks itself as inside a handle's record while it waits, so that the last
// close waits for it to leave before freeing the record.
SensorHandle* enterStatusWait(const void* value);
void leaveStatusWait(SensorHandle* handle);

// ---- Open and close (with the global lock held) -------------------------------------------
SensorHandle* openDevice(int32_t index);
int32_t closeDevice(SensorHandle* handle);   // drops one reference; the last tears down

// ---- The capture worker ------------------------------------------------------------------
void captureWorker(void* argument);
// The function a plug-in calls when it has an image; its context is the SensorHandle. From any
// thread, at any rate, until the plug-in's detach returns; never blocks.
void QCAP_CALL notifyImage(void* context);
// The last steps of a teardown, shared by the closer and a stranded worker.
void finishTeardown(SensorHandle* handle);

}  // namespace qc
