// Parameter calls, passed to the device's plug-in under the device's lock.
#include "device/handle.h"
#include "platform/log.h"

using namespace qc;
using qc::platform::LockGuard;

namespace {

// Runs call(driver, device) under the handle's lock after the handle test and the tag re-test.
template <typename Call>
int32_t withDevice(void* value, Call call) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    SensorHandle* handle = entered.handle();
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != kHandleMagic) return SENSOR_ERR_INVALID_HANDLE;
    return call(handle->driver, handle->driverDevice);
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
