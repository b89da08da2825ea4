/* A plug-in source that declares the entry points' prototypes, then defines one of them as
 * PROTOTYPE_CASE says: as the contract says (compiles), or astray (must not compile). */
#include "QuorlynSensorPlugin.h"

SENSOR_PLUGIN_PROTOTYPES;

#if PROTOTYPE_CASE == 0
/* Every entry point of the table has its prototype, of the table's type: naming one that has
 * none does not compile. */
#define QCAP_DECLARED(name, type, required) static const type declared_##name = &name;
SENSOR_PLUGIN_ENTRY_POINTS(QCAP_DECLARED)
QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) { return localIndex ? 0 : (void*)1; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size) {
    return device && buffer ? size : 0;
}
#elif PROTOTYPE_CASE == 1 /* another result */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorOpen(int32_t localIndex) { return localIndex; }
#elif PROTOTYPE_CASE == 2 /* another parameter */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int64_t size) {
    return device && buffer ? (int32_t)size : 0;
}
#elif PROTOTYPE_CASE == 3 /* a parameter too many */
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(int32_t flags) { return flags; }
#elif PROTOTYPE_CASE == 4 /* the default convention, where the contract's is stdcall */
QCAP_PLUGIN_EXPORT void* sensorOpen(int32_t localIndex) { return localIndex ? 0 : (void*)1; }
#elif PROTOTYPE_CASE == 5 /* cdecl named, where the contract's is stdcall */
QCAP_PLUGIN_EXPORT void* __cdecl sensorOpen(int32_t localIndex) { return localIndex ? 0 : (void*)1; }
#endif
