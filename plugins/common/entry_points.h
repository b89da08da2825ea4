// The entry points of a bundled plug-in, written once. PLUGIN_EXPORT_ENTRY_POINTS(Sensor), placed
// in one source file of a plug-in, exports every one of the contract's list (each checked against
// its row at compile time); each is a thin adapter that refuses what the caller can get wrong (a
// device the plug-in does not hold, a null pointer, a length or index out of range) and hands the
// rest to the plug-in's own class Sensor, whose static members are:
//
//   using Device = ...;                    the plug-in's device, behind the library's void*
//   kName, kVersion                        zero-terminated texts: sensorGetName, sensorGetVersion
//   int32_t init(); int32_t release();     sensorInit (0: ready) and sensorFree
//   int32_t count();                       sensorGetCount
//   void* open(int32_t localIndex);        sensorOpen: a device, or null
//   int32_t close(void* device);           sensorClose: SENSOR_ERR_INVALID_PARAM for a stranger
//   Device* live(void* device);            the device, or null for a pointer it did not hand out
//                                          or has closed (such a pointer is never read)
//   int32_t capture(Device&, uint8_t* buffer, int32_t size);
//   int32_t attach(Device&, SensorNotifyFn notify, void* context);      sensorSetNotify
//   int32_t read(Device&, int32_t code, int32_t* value);  an integer code: 0 and *value, or a
//                                          result code (SENSOR_ERR_INVALID_PARAM for an unknown one)
//   int32_t info(int32_t localIndex, void* info);         localIndex >= 0, info not null
//   int32_t list(int32_t maxCount, DeviceListEntry* entries);  maxCount >= 1, entries not null
//   int32_t key(int32_t localIndex, char* buffer, int32_t size);  sensorGetDeviceKey: localIndex >= 0,
//                                          buffer not null, size >= 1 (default: no keys)
//   int32_t listNotify(SensorListNotifyFn notify, void* context);  sensorSetListNotify (default:
//                                          SENSOR_ERR_FAILED, the plug-in never notifies)
//
// and what SensorDefaults gives unless Sensor has its own: write (nothing to set), codes whose
// value is bytes rather than a 32-bit integer (none), and describe (sensorGetParameterInfo with
// position >= 0 and info not null; by default SENSOR_ERR_FAILED, as for a plug-in without it;
// parameter_table.h answers it from a table). OwnedDevices adds init, release,
// live and close for a plug-in whose devices are objects it makes at open and deletes at close.
//
// The adapters call the plug-in's functions, never an entry point by name (the library exports
// the same names).
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>

#include "QuorlynSensorPlugin.h"

namespace plugin {

// sensorGetParameterEx's rule for a value of size bytes: *length becomes size; a buffer shorter
// than that gets SENSOR_ERR_BUFFER_TOO_SMALL and nothing written.
inline int32_t putValue(const void* value, int32_t size, uint8_t* buffer, int32_t* length) {
    const int32_t capacity = *length;
    *length = size;
    if (capacity < size) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value, static_cast<std::size_t>(size));
    return 0;
}

struct SensorDefaults {
    // Nothing to set: sensorSetParameter and sensorSetParameterEx refuse every code.
    template <class Device>
    static int32_t write(Device&, int32_t, int32_t) {
        return SENSOR_ERR_INVALID_PARAM;
    }
    // Codes whose value is bytes (a text, say): sensorGetParameterEx and sensorSetParameterEx
    // pass them to readBytes (buffer and length not null) and writeBytes (length >= 0, buffer
    // not null when length > 0) as the caller gave them. sensorGetParameter and
    // sensorSetParameter take integer codes only.
    static bool bytesCode(int32_t) { return false; }
    template <class Device>
    static int32_t readBytes(Device&, int32_t, uint8_t*, int32_t*) {
        return SENSOR_ERR_INVALID_PARAM;
    }
    template <class Device>
    static int32_t writeBytes(Device&, int32_t, const uint8_t*, int32_t) {
        return SENSOR_ERR_INVALID_PARAM;
    }
    template <class Device>
    static int32_t describe(Device&, int32_t, SensorParameterInfo*) {
        return SENSOR_ERR_FAILED;
    }
    // No keys of the plug-in's own (the library makes them), and no notifications of a changed list.
    static int32_t key(int32_t, char*, int32_t) { return SENSOR_ERR_FAILED; }
    static int32_t listNotify(SensorListNotifyFn, void*) { return SENSOR_ERR_FAILED; }
};

// The devices a plug-in has made and not yet closed, and whether it may open more (from
// sensorInit to sensorFree). Devices still open at sensorFree stay valid until their close.
template <class DeviceType>
struct OwnedDevices : SensorDefaults {
    using Device = DeviceType;

    static int32_t init() {
        std::lock_guard<std::mutex> guard(mutex_);
        opening_ = true;
        return 0;
    }
    static int32_t release() {
        std::lock_guard<std::mutex> guard(mutex_);
        opening_ = false;
        return 0;
    }
    static Device* live(void* device) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto* d = static_cast<Device*>(device);
        return devices_.count(d) ? d : nullptr;
    }
    static int32_t close(void* device) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto* d = static_cast<Device*>(device);
        if (!devices_.erase(d)) return SENSOR_ERR_INVALID_PARAM;
        delete d;
        return 0;
    }

protected:
    // What open returns: the device, now held, or null (and the device deleted) outside
    // sensorInit and sensorFree or without memory.
    static Device* hold(std::unique_ptr<Device> device) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!device || !opening_) return nullptr;
        try {
            devices_.insert(device.get());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return device.release();
    }

private:
    static inline std::mutex mutex_;
    static inline std::set<Device*> devices_;
    static inline bool opening_ = false;
};

template <class Sensor>
struct Adapters {
    using Device = typename Sensor::Device;

    static int32_t getVersion(char* buffer, int32_t size) {
        const std::size_t bytes = std::strlen(Sensor::kVersion) + 1;
        if (!buffer) return SENSOR_ERR_INVALID_PARAM;
        if (size < static_cast<int32_t>(bytes)) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, Sensor::kVersion, bytes);
        return 0;
    }
    static int32_t getName(char* name) {
        if (name) std::snprintf(name, SENSOR_PLUGIN_NAME_SIZE, "%s", Sensor::kName);
        return 0;
    }
    static int32_t capture(void* device, uint8_t* buffer, int32_t size) {
        Device* d = Sensor::live(device);
        return d ? Sensor::capture(*d, buffer, size) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t setNotify(void* device, SensorNotifyFn notify, void* context) {
        Device* d = Sensor::live(device);
        return d ? Sensor::attach(*d, notify, context) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t getParameter(void* device, int32_t code) {
        Device* d = Sensor::live(device);
        if (!d) return SENSOR_ERR_INVALID_PARAM;
        int32_t value = 0;
        const int32_t result = Sensor::read(*d, code, &value);
        return result ? result : value;
    }
    static int32_t setParameter(void* device, int32_t code, int32_t value) {
        Device* d = Sensor::live(device);
        return d ? Sensor::write(*d, code, value) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t getParameterEx(void* device, int32_t code, uint8_t* buffer, int32_t* length) {
        Device* d = Sensor::live(device);
        if (!d || !buffer || !length) return SENSOR_ERR_INVALID_PARAM;
        if (Sensor::bytesCode(code)) return Sensor::readBytes(*d, code, buffer, length);
        int32_t value = 0;
        if (const int32_t result = Sensor::read(*d, code, &value)) return result;
        return putValue(&value, sizeof value, buffer, length);
    }
    static int32_t setParameterEx(void* device, int32_t code, const uint8_t* buffer, int32_t length) {
        Device* d = Sensor::live(device);
        if (!d || length < 0 || (length > 0 && !buffer)) return SENSOR_ERR_INVALID_PARAM;
        if (Sensor::bytesCode(code)) return Sensor::writeBytes(*d, code, buffer, length);
        int32_t value;
        if (length != static_cast<int32_t>(sizeof value)) return SENSOR_ERR_INVALID_PARAM;
        std::memcpy(&value, buffer, sizeof value);
        return Sensor::write(*d, code, value);
    }
    static int32_t getParameterInfo(void* device, int32_t position, SensorParameterInfo* info) {
        Device* d = Sensor::live(device);
        return d && info && position >= 0 ? Sensor::describe(*d, position, info) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t getDevInfo(int32_t localIndex, void* info) {
        return info && localIndex >= 0 ? Sensor::info(localIndex, info) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t getDevList(int32_t maxCount, DeviceListEntry* entries) {
        return entries && maxCount > 0 ? Sensor::list(maxCount, entries) : SENSOR_ERR_INVALID_PARAM;
    }
    static int32_t getDeviceKey(int32_t localIndex, char* buffer, int32_t size) {
        return buffer && size > 0 && localIndex >= 0 ? Sensor::key(localIndex, buffer, size) : SENSOR_ERR_INVALID_PARAM;
    }
};

}   // namespace plugin

// Each export has the type of the contract's table, calling convention included (the header's
// prototypes, declared first, hold every definition to them; this holds the prototypes to the table).
#define PLUGIN_CHECK_ENTRY_POINT(name, type, required) \
    static_assert(std::is_same<decltype(&name), type>::value, #name " is not declared as the contract says");

#define PLUGIN_EXPORT_ENTRY_POINTS(Sensor)                                                                       \
    SENSOR_PLUGIN_PROTOTYPES;                                                                                    \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return Sensor::init(); }                             \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return Sensor::release(); }                          \
    QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) { return Sensor::open(localIndex); }       \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device) { return Sensor::close(device); }             \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return Sensor::count(); }                        \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {                          \
        return ::plugin::Adapters<Sensor>::getVersion(buffer, size);                                             \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size) {            \
        return ::plugin::Adapters<Sensor>::capture(device, buffer, size);                                        \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* device, int32_t code) {                        \
        return ::plugin::Adapters<Sensor>::getParameter(device, code);                                           \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void* device, int32_t code, int32_t value) {         \
        return ::plugin::Adapters<Sensor>::setParameter(device, code, value);                                    \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* device, int32_t code, uint8_t* buffer,       \
                                                              int32_t* length) {                                 \
        return ::plugin::Adapters<Sensor>::getParameterEx(device, code, buffer, length);                         \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void* device, int32_t code, const uint8_t* buffer, \
                                                              int32_t length) {                                  \
        return ::plugin::Adapters<Sensor>::setParameterEx(device, code, buffer, length);                         \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {                                             \
        return ::plugin::Adapters<Sensor>::getName(name);                                                        \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info) {                      \
        return ::plugin::Adapters<Sensor>::getDevInfo(localIndex, info);                                         \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {          \
        return ::plugin::Adapters<Sensor>::getDevList(maxCount, entries);                                        \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void* device, SensorNotifyFn notify, void* context) {   \
        return ::plugin::Adapters<Sensor>::setNotify(device, notify, context);                                   \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterInfo(void* device, int32_t position,                  \
                                                                SensorParameterInfo* info) {                     \
        return ::plugin::Adapters<Sensor>::getParameterInfo(device, position, info);                             \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDeviceKey(int32_t localIndex, char* buffer, int32_t size) {    \
        return ::plugin::Adapters<Sensor>::getDeviceKey(localIndex, buffer, size);                               \
    }                                                                                                            \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetListNotify(SensorListNotifyFn notify, void* context) {         \
        return Sensor::listNotify(notify, context);                                                              \
    }                                                                                                            \
    SENSOR_PLUGIN_ENTRY_POINTS(PLUGIN_CHECK_ENTRY_POINT)
