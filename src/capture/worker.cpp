// The capture worker of one open device, and the callback link.
#include "capture/worker.h"

#include <cstring>

#include "device/handle.h"
#include "platform/log.h"

namespace qc {

using platform::LockGuard;

namespace {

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

// A worker whose close stopped waiting for it: it drops its hold (the teardown follows once no
// application call is inside the record either) and its pin on the library.
[[noreturn]] void finishStranded(SensorHandle* handle) {
    platform::ModulePin pin = handle->life.pin;
    const SensorDriver* driver = handle->driver;
    releaseHold(handle);
    strandedWorkerEnded(driver);
    platform::pinExitThread(pin);
}

}  // namespace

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
    if (scratch) std::memset(scratch, 0, kImageBufferSize);
    platform::release(scratch);
    QCAP_LOG(log::kInfo, "device %d: capture thread stopped", handle->deviceIndex);

    handle->life.workerId.store(0);
    captureThreadEnded(platform::currentThreadId());
    int32_t expected = kTeardownOpen;
    // The close waits for workerDone: the thread sets it as its last act, after this returns.
    if (handle->life.teardownOwner.compare_exchange_strong(expected, kTeardownWorkerEnded)) return handle->life.workerDone;
    finishStranded(handle);
}

}  // namespace qc

using namespace qc;

extern "C" QCAP_API int32_t QCAP_CALL sensorCallbackLink(void* value, const CaptureCallback* record,
                                                        uintptr_t context) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    SensorHandle* handle = entered.handle();
    if (!record) return SENSOR_ERR_INVALID_PARAM;
    LockGuard guard(&handle->lock);
    if (!handle->callback) {
        auto* copy = static_cast<CaptureCallback*>(platform::allocate(sizeof(CaptureCallback)));
        if (!copy) return SENSOR_ERR_FAILED;
        handle->callback = copy;
    }
    std::memcpy(handle->callback, record, sizeof(CaptureCallback));
    handle->callbackContext = context;
    return 0;
}
