// A plug-in for the benchmarks: 16 devices whose parameter calls take no lock and share no
// writable memory, so that the library's own cost and scaling show. Captures never deliver.
#include <cstring>

#include "QuorlynSensorPlugin.h"

namespace {

constexpr int32_t kDevices = 16;

// One cache line per device, so that threads on different devices share nothing writable.
struct alignas(64) Device {
    int32_t localIndex;
};

Device devices[kDevices];

Device* deviceOf(void* device) { return static_cast<Device*>(device); }

}  // namespace

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return kDevices; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    if (!buffer || size < 4) return SENSOR_ERR_INVALID_PARAM;
    std::memcpy(buffer, "1.0", 4);
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    std::strcpy(name, "bench");
    return 0;
}

QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    if (localIndex < 0 || localIndex >= kDevices) return nullptr;
    devices[localIndex].localIndex = localIndex;
    return &devices[localIndex];
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void*) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void*, uint8_t*, int32_t) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* device, int32_t code) {
    return deviceOf(device)->localIndex * 1000 + code;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void*, int32_t, int32_t) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void*, int32_t code, uint8_t* buffer, int32_t* length) {
    // Images of 16 x 8: the open accepts the device; the captures deliver none anyway.
    int32_t value = code == SENSOR_PARAM_IMAGE_WIDTH ? 16 : code == SENSOR_PARAM_IMAGE_HEIGHT ? 8 : 0;
    if (!buffer || !length || *length < 4) return SENSOR_ERR_INVALID_PARAM;
    std::memcpy(buffer, &value, 4);
    *length = 4;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void*, int32_t, const uint8_t*, int32_t) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t, void*) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t, DeviceListEntry*) { return 0; }
