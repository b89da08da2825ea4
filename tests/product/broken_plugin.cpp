// A plug-in with one deliberate fault (chosen by BROKEN_<FAULT>), for check-plugin's tests.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "QuorlynSensorPlugin.h"

#if defined(BROKEN_CONVENTION)
// Every entry point defined in the compiler's default convention, as a writer who left out
// QCAP_CALL (and the header's prototypes) would: on 32-bit Windows cdecl, where the library calls
// stdcall, so that each call with arguments leaves them on the caller's stack.
#undef QCAP_CALL
#define QCAP_CALL
#endif

#if defined(BROKEN_SLOW_CAPTURE) || defined(BROKEN_SLOW_PARAMETER)
namespace {
// A vendor library that waits: for a finger in a capture, for the device in a parameter read.
void wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}   // namespace
#endif

namespace {
#if defined(BROKEN_NEGATIVE_DIMS)
constexpr int32_t kWidth = -1, kHeight = 100;
#elif defined(BROKEN_HUGE_DIMS)
constexpr int32_t kWidth = 641, kHeight = 480;
#else
constexpr int32_t kWidth = 100, kHeight = 100;
#endif
[[maybe_unused]] int device;   // the one device's address
bool open = false;
}   // namespace

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) {
#if defined(BROKEN_INIT_HANGS)
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
#if defined(BROKEN_INIT_CRASH)
    // A write to an address no process maps: the access violation or SIGSEGV of a real fault.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
#endif
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }

#if defined(BROKEN_DEPENDENT)
// From planted_dependency.dll, which the tests put only where the loader must not look.
extern "C" __declspec(dllimport) int plantedDependency(void);
#endif

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) {
#if defined(BROKEN_NEGATIVE_COUNT)
    return -3;
#elif defined(BROKEN_DEPENDENT)
    return plantedDependency();
#else
    return 1;
#endif
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    if (buffer && size >= 2) std::memcpy(buffer, "1", 2);
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
#if defined(BROKEN_NAME_CRASH)
    // Called by the library while it loads: every program that loads the library goes down with it.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
#endif
#if defined(BROKEN_UNTERMINATED_NAME)
    std::memset(name, 'N', SENSOR_PLUGIN_NAME_SIZE);
#else
    std::strcpy(name, "Broken fixture");
#endif
    return 0;
}

QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
#if defined(BROKEN_OPEN_FAILS)
    (void)localIndex;
    return nullptr;
#else
    // One device, busy while open: a close that does not release it leaves it busy.
    if (localIndex != 0 || open) return nullptr;
    open = true;
    return &device;
#endif
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void*) {
#if defined(BROKEN_CLOSE_HANGS)
    // Waits for something that never comes, as a close that joins a thread stuck in the driver.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
#if !defined(BROKEN_NO_CLOSE)
    open = false;
#endif
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void*, uint8_t* buffer, int32_t size) {
#if defined(BROKEN_SLOW_CAPTURE)
    wait(1000);
#endif
#if defined(BROKEN_OVERRUN)
    const int32_t written = kWidth * kHeight + 1;
#else
    const int32_t written = kWidth * kHeight;
#endif
    if (written <= 0 || written > size) return 0;
    std::memset(buffer, 0x40, static_cast<std::size_t>(written));
    return kWidth * kHeight;
}

// Code 0x100, "level": stored by the set calls (any value: the described range is not enforced).
int32_t level = 5;

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void*, int32_t code) {
#if defined(BROKEN_SLOW_PARAMETER)
    wait(400);
#endif
#if defined(BROKEN_DESCRIBE_RANGE)
    if (code == 0x100) return level;
#endif
    return code == 1 ? kWidth : code == 2 ? kHeight : SENSOR_ERR_INVALID_PARAM;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void*, int32_t code, uint8_t* buffer, int32_t* length) {
    if (code != 1 && code != 2) return SENSOR_ERR_INVALID_PARAM;
    const int32_t value = code == 1 ? kWidth : kHeight;
    std::memcpy(buffer, &value, sizeof value);
    *length = sizeof value;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void*, int32_t code, const uint8_t* buffer, int32_t length) {
#if defined(BROKEN_DESCRIBE_RANGE)
    if (code == 0x100 && length == 4) {
        std::memcpy(&level, buffer, 4);
        return 0;
    }
#else
    (void)code, (void)buffer, (void)length;
#endif
    return SENSOR_ERR_INVALID_PARAM;
}

// Codes 1 and 2 as they are; the faults describe one more code, or misname one.
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterInfo(void*, int32_t position, SensorParameterInfo* info) {
#if defined(BROKEN_DESCRIBE_RANGE) || defined(BROKEN_DESCRIBE_UNREADABLE)
    constexpr int32_t count = 3;
#else
    constexpr int32_t count = 2;
#endif
    if (position >= count) return count;
    info->type = SENSOR_PARAM_TYPE_INTEGER;
    if (position < 2) {
        info->code = position + 1;
        info->flags = SENSOR_PARAM_FLAG_READ_ONLY;
        info->minimum = info->maximum = info->defaultValue = position ? kHeight : kWidth;
        std::strcpy(info->name, position ? "height" : "width");
#if defined(BROKEN_DESCRIBE_BAD_NAME)
        if (position == 1) std::strcpy(info->name, "Image Height");
#endif
        return count;
    }
    info->code = 0x100;
    info->minimum = 0;
    info->maximum = 10;
    info->defaultValue = 5;
    std::strcpy(info->name, "level");
    return count;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t, void*) { return SENSOR_ERR_INVALID_PARAM; }

#if !defined(BROKEN_MISSING_EXPORT)
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    entries[0].index = 0;
    entries[0].driverValue1 = kWidth;
    entries[0].driverValue2 = kHeight;
#if defined(BROKEN_LIST_UNTERMINATED)
    std::memset(entries[0].text, 'T', sizeof entries[0].text);
#else
    std::strcpy(entries[0].text, "Broken fixture device");
#endif
#if defined(BROKEN_LIST_OVERFLOW)
    return maxCount + 1;
#elif defined(BROKEN_LIST_SHORT)
    (void)maxCount;
    return 0;   // one device counted, none listed
#else
    (void)maxCount;
    return 1;
#endif
}
#endif

#if defined(BROKEN_NOTIFY_LATE)
// Notifies at the attach, as an image is ready at once, and once more after the detach returned.
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void*, SensorNotifyFn notify, void* context) {
    static SensorNotifyFn attached;
    static void* attachedContext;
    if (notify) {
        attached = notify;
        attachedContext = context;
        notify(context);
    } else if (attached) {
        std::thread([fn = attached, c = attachedContext] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fn(c);
        }).detach();
    }
    return 0;
}
#endif
