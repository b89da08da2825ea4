// A plug-in for the benchmarks: 16 devices whose parameter calls take no lock and share no
// writable memory, so that the library's own cost and scaling show. Captures deliver only an
// image made ready by benchReady. Built with BENCH_NOTIFY it exports sensorSetNotify, and
// benchReady notifies; benchStorm notifies with nothing behind it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <time.h>

#include "QuorlynSensorPlugin.h"

#define BENCH_CONTROL extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kDevices = 16;

// One cache line per device, so that threads on different devices share nothing writable.
struct alignas(64) Device {
    int32_t localIndex;
    std::atomic<bool> ready;
    std::atomic<SensorNotifyFn> notify;
    std::atomic<void*> context;
    std::atomic<int32_t> notifying;   // notify calls in flight, which a detach waits for
    std::atomic<int64_t> captures;
};

Device devices[kDevices];

Device* deviceOf(void* device) { return static_cast<Device*>(device); }

}   // namespace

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
    devices[localIndex].ready.store(false);
    return &devices[localIndex];
}

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void*) { return 0; }

QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t) {
    Device* d = deviceOf(device);
    d->captures.fetch_add(1, std::memory_order_relaxed);
    if (!d->ready.exchange(false)) return 0;
    std::memset(buffer, 0x5A, 16 * 8);
    return 1;
}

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

namespace {

// Notifies every attached device in turn, perSecond calls a second in all, until told to stop;
// counts its calls and its own CPU time.
struct Storm {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> cpuNs{0};
} storm;

int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void notifyDevice(Device& d) {
    d.notifying.fetch_add(1);
    if (SensorNotifyFn notify = d.notify.load()) notify(d.context.load());
    d.notifying.fetch_sub(1);
}

}   // namespace

#ifdef BENCH_NOTIFY
QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void* device, SensorNotifyFn notify, void* context) {
    Device* d = deviceOf(device);
    if (notify) d->context.store(context);
    d->notify.store(notify);
    // A detach returns only once no call that may have seen the old notify is in flight.
    if (!notify)
        while (d->notifying.load() > 0) std::this_thread::yield();
    return 0;
}
#endif

// The image of a device is ready now: its next capture delivers it (a notifying build says so).
BENCH_CONTROL void benchReady(int32_t localIndex) {
    Device& d = devices[localIndex];
    d.ready.store(true);
    notifyDevice(d);
}

BENCH_CONTROL void benchStorm(int32_t perSecond) {
    if (storm.thread.joinable()) {
        storm.stop.store(true);
        storm.thread.join();
        storm.stop.store(false);
    }
    if (perSecond <= 0) return;
    storm.calls.store(0);
    storm.cpuNs.store(0);
    storm.thread = std::thread([perSecond] {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        const int64_t cpuStart = threadCpuNs();
        int64_t made = 0;
        int32_t next = 0;
        while (!storm.stop.load()) {
            const int64_t due = duration_cast<microseconds>(steady_clock::now() - start).count() * perSecond / 1000000;
            for (; made < due; ++made, next = (next + 1) % kDevices) notifyDevice(devices[next]);
            storm.calls.store(made);
            storm.cpuNs.store(threadCpuNs() - cpuStart);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
}

BENCH_CONTROL int64_t benchStormCalls(void) { return storm.calls.load(); }
BENCH_CONTROL int64_t benchCaptures(void) {
    int64_t sum = 0;
    for (Device& d : devices) sum += d.captures.load(std::memory_order_relaxed);
    return sum;
}
BENCH_CONTROL int64_t benchStormCpuNs(void) { return storm.cpuNs.load(); }
