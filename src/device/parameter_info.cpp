// sensorGetParameterInfo: a device's description of its parameters, passed on from its plug-in.
#include <cstring>

#include "device/handle.h"
#include "drivers/plugin_file.h"
#include "platform/log.h"

using namespace qc;
using qc::platform::LockGuard;

static_assert(sizeof(SensorParameterInfo) == 320, "the record's documented size, on every target");

namespace {

// Why a record the plug-in filled is no description a caller can act on; null when it is one.
const char* describedNonsense(const SensorParameterInfo& record) {
    if (record.type < SENSOR_PARAM_TYPE_INTEGER || record.type > SENSOR_PARAM_TYPE_BYTES) return "an unknown type";
    if (record.minimum > record.maximum) return "its minimum above its maximum";
    if (record.name[0] == '\0') return "no name";
    return nullptr;
}

}   // namespace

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
    int32_t count = log::logged(driver->name, driver->sensorGetParameterInfo(handle->driverDevice, position, &record),
                                "sensorGetParameterInfo(position %d)", position);
    if (count > SENSOR_MAX_PARAMETER_INFOS) {
        // A count this large (or one that grows at every call) is no description: the listing of
        // every caller ends at the cap instead of running on.
        QCAP_LOG(log::kError, "plug-in \"%s\" describes %d parameters: the first %d are passed on", driver->name,
                 static_cast<int>(count), SENSOR_MAX_PARAMETER_INFOS);
        count = SENSOR_MAX_PARAMETER_INFOS;
    }
    if (count <= position) return count;
    pluginfile::terminateTexts(&record);
    if (const char* fault = describedNonsense(record)) {
        QCAP_LOG(log::kError, "plug-in \"%s\" describes parameter %d (code %d) with %s: refused", driver->name,
                 static_cast<int>(position), static_cast<int>(record.code), fault);
        return SENSOR_ERR_FAILED;
    }
    std::memcpy(info, &record, sizeof record);
    return count;
}

}   // extern "C"
