// The capture folder: the application's side of a device's images. The latest image (capture),
// the status wait, pre-close, suspend, resume and the callback link; the capture thread that
// fills the image and calls the callback is part of the device's life (device/life.cpp).
#include <cstring>

#include "device/handle.h"

using namespace qc;
using qc::platform::LockGuard;

extern "C" {

QCAP_API int32_t QCAP_CALL sensorCapture(void* value, uint8_t* buffer, int32_t size) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    SensorHandle* handle = entered.handle();
    if (!buffer) return SENSOR_ERR_INVALID_PARAM;
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != kHandleMagic) return SENSOR_ERR_INVALID_HANDLE;
    if (!handle->imageReady) return handle->life.gone.load() ? SENSOR_ERR_DEVICE_GONE : SENSOR_ERR_NO_IMAGE;
    const int32_t length = handle->imageWidth * handle->imageHeight;   // fits: checked at open
    if (size < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, handle->imageBuffer, static_cast<std::size_t>(length));
    handle->imageReady = 0;
    platform::eventSet(handle->statusEvent.load());
    return length;
}

QCAP_API int32_t QCAP_CALL sensorGetStatus(void* value) {
    // Inside the record for the whole wait: the last close wakes the wait and waits for it to leave.
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    SensorHandle* handle = entered.handle();
    platform::Event* status = handle->statusEvent.load();
    if (!status || handle->stopRequested.load()) return SENSOR_ERR_FAILED;
    if (handle->life.gone.load()) return SENSOR_ERR_DEVICE_GONE;
    platform::testPoint(platform::TestPoint::kStatusChecked);
    if (platform::eventWait(status, platform::kInfinite) != platform::WaitResult::kSignalled ||
        handle->magic.load() != kHandleMagic || handle->stopRequested.load())
        return SENSOR_ERR_FAILED;
    if (handle->life.gone.load()) return SENSOR_ERR_DEVICE_GONE;
    platform::testPoint(platform::TestPoint::kStatusWoken);
    platform::eventReset(status);
    // A stop (or the reader's end) sets its flag before the event. If it came between the check
    // above and the reset, the reset has cleared its signal for the waiters that checked the flag
    // before and wait now: the signal is given again, and stays (every reset is followed by this).
    if (handle->stopRequested.load() || handle->life.gone.load()) platform::eventSet(status);
    return 0;
}

QCAP_API int32_t QCAP_CALL sensorPreClose(void* value) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    requestStop(entered.handle());
    return 0;
}

QCAP_API void QCAP_CALL sensorSuspend(void* value) {
    HandleCall entered(value);
    if (entered.result()) return;
    SensorHandle* handle = entered.handle();
    LockGuard guard(&handle->lock);
    handle->suspended.store(1);
    handle->imageReady = 0;
}

QCAP_API void QCAP_CALL sensorResume(void* value) {
    HandleCall entered(value);
    if (entered.result()) return;
    SensorHandle* handle = entered.handle();
    LockGuard guard(&handle->lock);
    handle->suspended.store(0);
}

QCAP_API int32_t QCAP_CALL sensorCallbackLink(void* value, const CaptureCallback* record, uintptr_t context) {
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

}   // extern "C"
