// sensorGetParameterInfo: a device's description of its parameters, passed on from its plug-in.
#include <cstring>

#include "device/handle.h"
#include "drivers/plugin_file.h"
#include "platform/log.h"

using namespace qc;
using qc::platform::LockGuard;

static_assert(sizeof(SensorParameterInfo) == 320, "the record's documented size, on every target");

extern "C" {

QCAP_API int32_t QCAP_CALL sensorGetParameterInfo(void* value, int32_t position, SensorParameterInfo* info) {
    HandleCall entered(value);
    if (entered.result()) return entered.result();
    if (!info || position < 0) return SENSOR_ERR_INVALID_PARAM;
    SensorHandle* handle = entered.handle();
    LockGuard guard(&handle->lock);
    if (handle->magic.load() != kHandleMagic) return SENSOR_ERR_INVALID_HANDLE;
    SensorDriver* driver = handle->driver;
    if (!driver->sensorGetParameterInfo) return SENSOR_ERR_FAILED;
    // The plug-in fills a record of the library's; the application's gets it whole, with every
    // text terminated, or is not written at all.
    SensorParameterInfo record;
    std::memset(&record, 0, sizeof record);
    record.version = SENSOR_PARAM_INFO_VERSION;
    const int32_t count = log::logged(driver->name, driver->sensorGetParameterInfo(handle->driverDevice, position, &record),
                                      "sensorGetParameterInfo(position %d)", position);
    if (count > position) {
        pluginfile::terminateTexts(&record);
        std::memcpy(info, &record, sizeof record);
    }
    return count;
}

}  // extern "C"
