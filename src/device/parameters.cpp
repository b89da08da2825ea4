// Parameter calls, passed to the device's plug-in under the device's lock.
#include "device/handle.h"
#include "platform/log.h"

using namespace qc;
using qc::platform::LockGuard;

namespace {

// Runs call(driver, device) under the handle's lock, with a hold on the record: the handle test,
// then the tag re-test under the lock.
template <typename Call>
int32_t withHold(void* value, Call call) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    SensorHandle* handle = entered.handle();
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != kHandleMagic) return SENSOR_ERR_INVALID_HANDLE;
    return call(handle->driver, handle->driverDevice);
}

// Runs call(driver, device) under the handle's lock after the handle test. The lock is entered
// first, on the record the value names, and the handle re-tested under it; while the capture
// thread has yet to pass through the lock on its way out, nothing tears the record down before
// this call leaves the lock (that passage comes first), so the call takes no hold. Otherwise
// (the thread ended: a pre-close, an unplugged reader, or none started) it takes one as every
// other call does, after leaving the lock, since a last hold may tear down, which takes the
// global lock. Records stay the library's memory, and their lock with them, while it is loaded:
// a value found just before its close enters a lock that is still one, and leaves.
template <typename Call>
int32_t withDevice(void* value, Call call) {
    if (!value) return SENSOR_ERR_INVALID_PARAM;
    SensorHandle* handle = findLiveHandle(value);
    if (!handle) return SENSOR_ERR_INVALID_HANDLE;
    {
        LockGuard guard(&handle->lock);
        // Under the lock: either the close withdrew the value while holding it, or the capture
        // thread's passage, which orders the withdrawal before this, is still to come.
        if (findLiveHandle(value) != handle) return SENSOR_ERR_INVALID_HANDLE;
        if (!handle->life.workerLeft.load(std::memory_order_relaxed)) return call(handle->driver, handle->driverDevice);
    }
    return withHold(value, call);
}

}   // namespace

extern "C" {

QCAP_API int32_t QCAP_CALL sensorGetParameter(void* handle, int32_t code) {
    return withDevice(handle, [=](SensorDriver* d, void* device) {
        return log::logged(d->name, d->sensorGetParameter(device, code), "sensorGetParameter(code %d)", code);
    });
}

QCAP_API int32_t QCAP_CALL sensorSetParameter(void* handle, int32_t code, int32_t value) {
    return withDevice(handle, [=](SensorDriver* d, void* device) {
        // A plug-in may leave this entry point null; the call then fails without entering it.
        return d->sensorSetParameter ? log::logged(d->name, d->sensorSetParameter(device, code, value),
                                                   "sensorSetParameter(code %d, %d)", code, value)
                                     : SENSOR_ERR_FAILED;
    });
}

QCAP_API int32_t QCAP_CALL sensorGetParameterEx(void* handle, int32_t code, uint8_t* buffer, int32_t* length) {
    return withDevice(handle, [=](SensorDriver* d, void* device) {
        return log::logged(d->name, d->sensorGetParameterEx(device, code, buffer, length),
                           "sensorGetParameterEx(code %d)", code);
    });
}

QCAP_API int32_t QCAP_CALL sensorSetParameterEx(void* handle, int32_t code, const uint8_t* buffer, int32_t length) {
    return withDevice(handle, [=](SensorDriver* d, void* device) {
        return log::logged(d->name, d->sensorSetParameterEx(device, code, buffer, length),
                           "sensorSetParameterEx(code %d, %d bytes)", code, length);
    });
}

}   // extern "C"
