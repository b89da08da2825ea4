// Handing the latest image to the application: capture, status wait, pre-close, suspend, resume.
#include <cstring>

#include "core/library.h"
#include "device/handle.h"

using namespace qc;

extern "C" {

QCAP_API int32_t QCAP_CALL sensorCapture(void* value, uint8_t* buffer, int32_t size) {
    SensorHandle* handle = nullptr;
    if (int32_t check = checkHandle(value, &handle)) return check;
    if (!buffer) return SENSOR_ERR_INVALID_PARAM;
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != HANDLE_MAGIC) return SENSOR_ERR_INVALID_HANDLE;
    if (!handle->imageReady) return SENSOR_ERR_NO_IMAGE;
    const int32_t length = handle->imageWidth * handle->imageHeight;   // fits: checked at open
    if (size < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, handle->imageBuffer, static_cast<std::size_t>(length));
    handle->imageReady = 0;
    platform::eventSet(handle->statusEvent.load());
    return length;
}

QCAP_API int32_t QCAP_CALL sensorGetStatus(void* value) {
    if (!value) return SENSOR_ERR_INVALID_PARAM;
    SensorHandle* handle = enterStatusWait(value);
    if (!handle || handle->magic.load() != HANDLE_MAGIC) {
        if (handle) leaveStatusWait(handle);
        return SENSOR_ERR_INVALID_HANDLE;
    }
    int32_t result = SENSOR_ERR_FAILED;
    platform::Event* status = handle->statusEvent.load();
    if (status && !handle->stopRequested.load() &&
        platform::eventWait(status, platform::kInfinite) == platform::WaitResult::Signalled &&
        handle->magic.load() == HANDLE_MAGIC && !handle->stopRequested.load()) {
        platform::eventReset(status);
        result = 0;
    }
    leaveStatusWait(handle);
    return result;
}

QCAP_API int32_t QCAP_CALL sensorPreClose(void* value) {
    SensorHandle* handle = nullptr;
    if (int32_t check = checkHandle(value, &handle)) return check;
    LockGuard guard(&handle->lock);
    handle->stopRequested.store(1);
    platform::eventSet(handle->statusEvent.load());
    return 0;
}

QCAP_API void QCAP_CALL sensorSuspend(void* value) {
    SensorHandle* handle = nullptr;
    if (checkHandle(value, &handle)) return;
    LockGuard guard(&handle->lock);
    handle->suspended.store(1);
    handle->imageReady = 0;
}

QCAP_API void QCAP_CALL sensorResume(void* value) {
    SensorHandle* handle = nullptr;
    if (checkHandle(value, &handle)) return;
    LockGuard guard(&handle->lock);
    handle->suspended.store(0);
}

}  // extern "C"
