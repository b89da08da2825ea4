// A plug-in whose answers a fuzz target sets from its input: counts, list results and entries,
// device info results, dimensions, capture and parameter results. It keeps to its own side of
// the contract (writes at most the entries and bytes it is given room for) and lies about
// everything else.
#include <cstring>

#include "QuorlynSensorPlugin.h"

SENSOR_PLUGIN_PROTOTYPES;

#define FUZZ_CONTROL extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
    int32_t count;
    int32_t listResult;
    int32_t infoResult;
    int32_t width;
    int32_t height;
    int32_t captureResult;
    int32_t paramResult;
    int32_t paramLength;   // what sensorGetParameterEx reports in *length
    DeviceListEntry list[SENSOR_PLUGIN_LIST_SIZE];
};

Script script;
int openDevices = 0;
int device;   // every device is this address: the library must keep them apart by slot

}   // namespace

FUZZ_CONTROL void fuzzScript(const void* data, size_t size) {
    std::memset(&script, 0, sizeof script);
    std::memcpy(&script, data, size < sizeof script ? size : sizeof script);
}
FUZZ_CONTROL int fuzzOpenDevices(void) { return openDevices; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return script.count; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    std::strcpy(name, "fuzz");
    return 0;
}
QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t) {
    ++openDevices;
    return &device;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void*) {
    --openDevices;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void*, uint8_t* buffer, int32_t size) {
    std::memset(buffer, 0x5C, static_cast<size_t>(size));
    return script.captureResult;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void*, int32_t) { return script.paramResult; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void*, int32_t, int32_t) { return script.paramResult; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void*, int32_t code, uint8_t* buffer, int32_t* length) {
    if (code == SENSOR_PARAM_IMAGE_WIDTH || code == SENSOR_PARAM_IMAGE_HEIGHT) {
        // An application may ask too, with any buffer: the library passes it on unexamined.
        if (!buffer || !length || *length < 4) return -1;
        std::memcpy(buffer, code == SENSOR_PARAM_IMAGE_WIDTH ? &script.width : &script.height, 4);
        *length = 4;
        return 0;
    }
    if (buffer && length && *length > 0) std::memset(buffer, 0xA5, static_cast<size_t>(*length));
    if (length) *length = script.paramLength;
    return script.paramResult;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void*, int32_t, const uint8_t* buffer, int32_t length) {
    volatile uint8_t sum = 0;
    for (int32_t i = 0; buffer && i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
    return script.paramResult;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info) {
    std::memcpy(info, &localIndex, 4);
    return script.infoResult;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    int32_t n = script.listResult < maxCount ? script.listResult : maxCount;
    for (int32_t i = 0; i < n; ++i) entries[i] = script.list[i];
    return script.listResult;
}
