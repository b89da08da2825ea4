// sensorResultName: the symbolic names of the result codes, for tools, bindings and messages.
#include "QuorlynCap.h"

extern "C" {

QCAP_API const char* QCAP_CALL sensorResultName(int32_t code) {
    switch (code) {
        case SENSOR_OK: return "SENSOR_OK";
        case SENSOR_ERR_FAILED: return "SENSOR_ERR_FAILED";
        case SENSOR_ERR_INVALID_PARAM: return "SENSOR_ERR_INVALID_PARAM";
        case SENSOR_ERR_BUFFER_TOO_SMALL: return "SENSOR_ERR_BUFFER_TOO_SMALL";
        case SENSOR_ERR_INVALID_HANDLE: return "SENSOR_ERR_INVALID_HANDLE";
        case SENSOR_ERR_NO_IMAGE: return "SENSOR_ERR_NO_IMAGE";
        case SENSOR_ERR_DEVICE_GONE: return "SENSOR_ERR_DEVICE_GONE";
        case SENSOR_ERR_BAD_RECORD: return "SENSOR_ERR_BAD_RECORD";
        case SENSOR_ERR_ALREADY_INIT: return "SENSOR_ERR_ALREADY_INIT";
        default: return "unknown result";
    }
}

}   // extern "C"
