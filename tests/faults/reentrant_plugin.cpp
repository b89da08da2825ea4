// A fault plug-in that calls back into the library: from a thread of its own, and from inside its
// sensorCapture (on the library's capture thread, with the device's lock held). The test hands it
// the library's exports through faultSetLibrary, since a plug-in does not link against the library.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "QuorlynSensorPlugin.h"

SENSOR_PLUGIN_PROTOTYPES;

#if defined(_WIN32)
#define FAULT_CONTROL extern "C" __declspec(dllexport)
#else
#define FAULT_CONTROL extern "C" __attribute__((visibility("default")))
#endif

namespace {

using CountFn = int32_t(QCAP_CALL*)(void);
using ListFn = int32_t(QCAP_CALL*)(int32_t, DeviceListEntry*);

std::atomic<CountFn> libraryCount{nullptr};
std::atomic<ListFn> libraryList{nullptr};
// 1: sensorCapture asks the library for the count; 2: the next one first waits for faultGo and
// announces itself as waiting, then asks (and the mode falls back to 1).
std::atomic<int> countInCapture{0};
std::atomic<int> waiting{0};
std::atomic<bool> goFlag{false};
std::atomic<int> insideCapture{0};
std::atomic<int> capturesDone{0};
std::atomic<int> openDevices{0};
std::atomic<int> closes{0};
std::atomic<int> threadCalls{0};
std::atomic<int> badAnswers{0};
std::atomic<bool> threadStop{false};
std::thread caller;

struct Device {
    int local;
};

}   // namespace

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void) { return 2; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size) {
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name) {
    std::strcpy(name, "reentrant");
    return 0;
}

QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex) {
    ++openDevices;
    return new Device{localIndex};
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device) {
    delete static_cast<Device*>(device);
    --openDevices;
    ++closes;
    return 0;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void*, uint8_t* buffer, int32_t size) {
    ++insideCapture;
    int expected = 2;
    if (countInCapture.compare_exchange_strong(expected, 3)) {
        waiting.store(1);
        while (!goFlag.load()) std::this_thread::yield();
        goFlag.store(false);
        waiting.store(0);
        // Lets the close take the global lock and begin waiting for the device's lock; the
        // outcome is the same either way, only the contention differs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        countInCapture.store(1);
    }
    if (countInCapture.load() == 1) {
        if (CountFn count = libraryCount.load()) {
            int32_t n = count();
            if (n != 2 && n != 0) ++badAnswers;
        }
    }
    if (size >= 16) std::memset(buffer, 0x11, 16);
    --insideCapture;
    ++capturesDone;
    return 1;
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void*, int32_t code) { return code; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void*, int32_t, int32_t) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void*, int32_t code, uint8_t* buffer, int32_t* length) {
    int32_t v = code == 1 || code == 2 ? 4 : 0;
    std::memcpy(buffer, &v, 4);
    *length = 4;
    return 0;
}
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void*, int32_t, const uint8_t*, int32_t) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t, void*) { return 0; }
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries) {
    const int32_t n = maxCount < 2 ? maxCount : 2;
    for (int32_t i = 0; i < n; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].index = i;
        std::strcpy(entries[i].text, "reentrant");
    }
    return n;
}

// ---- Control ---------------------------------------------------------------------------------

FAULT_CONTROL void faultSetLibrary(CountFn count, ListFn list) {
    libraryCount.store(count);
    libraryList.store(list);
}

FAULT_CONTROL void faultCountInCapture(int mode) { countInCapture.store(mode); }
FAULT_CONTROL void faultGo(void) { goFlag.store(true); }

// Starts the plug-in's own thread: it asks the library for the count and the list, over and over.
FAULT_CONTROL void faultStartThread(void) {
    threadStop.store(false);
    caller = std::thread([] {
        while (!threadStop.load()) {
            CountFn count = libraryCount.load();
            ListFn list = libraryList.load();
            if (!count || !list) continue;
            int32_t n = count();
            if (n < 0 || n > 16) ++badAnswers;
            DeviceListEntry entries[16];
            int32_t listed = list(16, entries);
            if (listed < 0 || listed > 16) ++badAnswers;
            ++threadCalls;
            std::this_thread::yield();
        }
    });
}

FAULT_CONTROL void faultStopThread(void) {
    threadStop.store(true);
    if (caller.joinable()) caller.join();
}

FAULT_CONTROL int32_t faultGet(const char* key) {
    if (!std::strcmp(key, "inside.capture")) return insideCapture.load();
    if (!std::strcmp(key, "waiting")) return waiting.load();
    if (!std::strcmp(key, "captures")) return capturesDone.load();
    if (!std::strcmp(key, "open.devices")) return openDevices.load();
    if (!std::strcmp(key, "closes")) return closes.load();
    if (!std::strcmp(key, "thread.calls")) return threadCalls.load();
    if (!std::strcmp(key, "bad")) return badAnswers.load();
    return -1;
}
