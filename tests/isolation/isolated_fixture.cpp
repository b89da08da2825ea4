// A plug-in for the isolated folder, built once per fault: ISOLATED_FAULT names where it fails
// (none: two devices that give a new numbered image at every capture).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "QuorlynSensorPlugin.h"

// Implements the C interface of a sensor plug-in with two simulated devices, where the
// compile-time ISOLATED_FAULT selects at most one misbehaviour. Opening a device allocates its
// state and enters the pointer in a set guarded by a mutex; the calls that take a handle look it
// up there, and closing takes it out and frees it. Captures fill the caller's buffer through
// isolatedImage from the device index and a running number, so a receiver can recompute each image
// and compare it. The fault checks sit at chosen points inside the calls, some ahead of argument
// checks.
#define FAULT_NONE 0
#define FAULT_CRASH_AT_LOAD 1   // sensorGetName
#define FAULT_CRASH_IN_OPEN 2
#define FAULT_CRASH_IN_CAPTURE 3   // after three images
#define FAULT_CRASH_IN_DESCRIBE 4
#define FAULT_BLOCK_CAPTURE 5     // 15 s, after one image
#define FAULT_BLOCK_CLOSE 6       // for ever
#define FAULT_EXIT_IN_OPEN 7      // exit status 7
#define FAULT_CORRUPT_RESULTS 8   // results out of every range, texts without terminators
#ifndef ISOLATED_FAULT
#define ISOLATED_FAULT FAULT_NONE
#endif

#include "isolated_images.h"

namespace {

// An aggregate with only index lacking a default, so Device{localIndex} starts at no images and
// speed 5. Opening one index twice gives two separate states, each counting from image 1.
struct Device {
    int32_t index;
    int32_t images = 0;
    int32_t speed = 5;
};
std::mutex mutex;
std::set<Device*> devices;

// Compares only the pointer's value with the set and never reads through it, so a null, made-up or
// already closed handle yields null.
Device* live(void* device) {
    std::lock_guard<std::mutex> guard(mutex);
    auto* d = static_cast<Device*>(device);
    return devices.count(d) ? d : nullptr;
}

// A store to an address nothing maps: a real memory fault, which the sanitizers' checks (a null
// pointer, shadow memory) let through to the processor.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((no_sanitize("address", "undefined", "thread")))
#endif
[[noreturn]] void
crash() {
    volatile uintptr_t address = 16;   // unknown to the compiler, which would otherwise warn
    *reinterpret_cast<volatile int*>(address) = 1;
    std::abort();
}

}   // namespace

extern "C" {

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }
// The same 2 is built into the index checks of sensorOpen and sensorGetDevInfo and into
// sensorGetDevList; they must change together.
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return 2; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    // Two bytes are the least that hold "1" and its terminator.
    if (!buffer || size < 2) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::snprintf(buffer, static_cast<std::size_t>(size), "1");
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    if (ISOLATED_FAULT == FAULT_CRASH_AT_LOAD) crash();
    std::snprintf(name, SENSOR_PLUGIN_NAME_SIZE, "isolated fixture %d", ISOLATED_FAULT);
    return 0;
}
QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    if (ISOLATED_FAULT == FAULT_CRASH_IN_OPEN) crash();
    // Ends the whole process in an orderly way instead of by a signal; the test looks for "exit
    // status 7" in the log.
    if (ISOLATED_FAULT == FAULT_EXIT_IN_OPEN) std::exit(7);
    if (localIndex < 0 || localIndex > 1) return nullptr;
    auto* d = new Device{localIndex};
    std::lock_guard<std::mutex> guard(mutex);
    devices.insert(d);
    return d;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device) {
    // Blocks before the mutex is taken and before the handle is checked, so calls on other threads
    // can still use the set.
    if (ISOLATED_FAULT == FAULT_BLOCK_CLOSE)
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> guard(mutex);
    auto* d = static_cast<Device*>(device);
    // erase returns 0 for an unknown pointer, so delete runs once per device and a second close
    // gets the error.
    if (!devices.erase(d)) return SENSOR_ERR_INVALID_PARAM;
    delete d;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size) {
    Device* d = live(device);
    if (!d || !buffer || size < kIsolatedWidth * kIsolatedHeight) return SENSOR_ERR_INVALID_PARAM;
    // Tested before the increment below: images 1, 2 and 3 are delivered and the fourth valid call
    // crashes.
    if (ISOLATED_FAULT == FAULT_CRASH_IN_CAPTURE && d->images == 3) crash();
    // Only the second capture sleeps, without the mutex; it then delivers image 2 and later ones
    // come at once.
    if (ISOLATED_FAULT == FAULT_BLOCK_CAPTURE && d->images == 1) std::this_thread::sleep_for(std::chrono::seconds(15));
    // The increment comes first, so numbers start at 1, and the tests can expect every genuine
    // number to be above 0.
    isolatedImage(d->index, ++d->images, buffer);
    // The corrupt variant still writes just 1200 bytes (40 * 30); only the returned size is false.
    return ISOLATED_FAULT == FAULT_CORRUPT_RESULTS ? 1000000000 : kIsolatedWidth * kIsolatedHeight;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* device, int32_t code) {
    Device* d = live(device);
    if (!d) return SENSOR_ERR_INVALID_PARAM;
    if (code == SENSOR_PARAM_IMAGE_WIDTH) return kIsolatedWidth;
    if (code == SENSOR_PARAM_IMAGE_HEIGHT) return kIsolatedHeight;
    if (code == kIsolatedSpeedCode) return d->speed;
    return SENSOR_ERR_INVALID_PARAM;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void* device, int32_t code, int32_t value) {
    Device* d = live(device);
    if (!d || code != kIsolatedSpeedCode) return SENSOR_ERR_INVALID_PARAM;
    // Any value is stored, and it affects nothing but what is read back.
    d->speed = value;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* device, int32_t code, uint8_t* buffer,
                                                          int32_t* length) {
    Device* d = live(device);
    if (!d || !buffer || !length) return SENSOR_ERR_INVALID_PARAM;
    if (code == kIsolatedNameCode) {
        const char text[] = "isolated";
        // Saved before *length is overwritten: a caller offering 4 is refused yet learns that 9
        // bytes are needed, terminator included. The corrupt variant's 1000000 therefore never
        // enters the capacity check.
        const int32_t capacity = *length;
        *length = ISOLATED_FAULT == FAULT_CORRUPT_RESULTS ? 1000000 : static_cast<int32_t>(sizeof text);
        if (capacity < static_cast<int32_t>(sizeof text)) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, text, sizeof text);
        return 0;
    }
    const int32_t value = sensorGetParameter(device, code);
    // Value and error share one return, so a negative is passed on as the result, with buffer and
    // length untouched.
    if (value < 0) return value;
    if (*length < 4) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &value, 4);
    *length = 4;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void* device, int32_t code, const uint8_t* buffer,
                                                          int32_t length) {
    if (!buffer || length != 4) return SENSOR_ERR_INVALID_PARAM;
    int32_t value;
    // Copied bytewise, in the machine's own byte order, since the buffer need not be aligned for
    // an int32_t.
    std::memcpy(&value, buffer, 4);
    return sensorSetParameter(device, code, value);
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterInfo(void* device, int32_t position, SensorParameterInfo* info) {
    if (ISOLATED_FAULT == FAULT_CRASH_IN_DESCRIBE) crash();
    if (!live(device) || !info || position < 0) return SENSOR_ERR_INVALID_PARAM;
    if (position == 0) {
        info->code = kIsolatedSpeedCode;
        info->type = SENSOR_PARAM_TYPE_INTEGER;
        std::snprintf(info->name, sizeof info->name, "speed");
        // Fills the field to its last byte, leaving no terminator for a reader to stop at.
        if (ISOLATED_FAULT == FAULT_CORRUPT_RESULTS) std::memset(info->description, 'x', sizeof info->description);
    }
    // The result is 1 for positions above 0 too, with info left as it was.
    return 1;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info) {
    if (!info || localIndex < 0 || localIndex > 1) return SENSOR_ERR_INVALID_PARAM;
    // Twelve bytes are written with no size passed in; the test checks that a fourth integer keeps
    // its -7.
    const int32_t record[3] = {0x150, localIndex, ISOLATED_FAULT};
    std::memcpy(info, record, sizeof record);
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    if (!entries || maxCount < 2) return SENSOR_ERR_INVALID_PARAM;
    for (int32_t i = 0; i < 2; ++i) {
        entries[i] = DeviceListEntry{i, 10 + i, ISOLATED_FAULT, {}};
        std::snprintf(entries[i].text, sizeof entries[i].text, "isolated %d.%d", ISOLATED_FAULT, static_cast<int>(i));
    }
    if (ISOLATED_FAULT == FAULT_CORRUPT_RESULTS) {
        // Stays within maxCount: with 16, entries 2 to 15 get index 99, while the returned 1000
        // exceeds the array.
        for (int32_t i = 2; i < maxCount; ++i) entries[i] = DeviceListEntry{99, 0, 0, {}};   // indexes it has not
        std::memset(entries[1].text, 'y', sizeof entries[1].text);
        return 1000;
    }
    return 2;
}

}   // extern "C"
