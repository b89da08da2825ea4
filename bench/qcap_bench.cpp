// The library's costs beside the limits they are judged against, measured in the same process.
// Every figure runs over a fresh library instance (tests/support) with the plug-ins it needs.
// --smoke: every figure once and briefly (CI), without the 10 s idle measurement.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/instance.h"

namespace fs = std::filesystem;
using qctest::Instance;
using qctest::Layout;
using Clock = std::chrono::steady_clock;

// The platform layer compiled in here (for its lock) runs no library start or end of its own.
namespace qc::platform {
void onProcessAttach() {}
void onProcessDetach() {}
}   // namespace qc::platform

namespace {

bool smoke = false;
constexpr int32_t kImageBytes = 640 * 480;   // 307,200: the largest image
constexpr int32_t kPeriodMs = 200;

double nsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The simulated plug-in as built into the installation folder, copied like a fixture.
const char* const kSimulated = "../lib/QuorlynSensors/simulated";
bool haveSimulated() { return fs::exists(qctest::builtFixture(kSimulated)); }

// Entry points of a plug-in copy of an instance, reached by loading the same file.
struct PluginCalls {
    void* module = nullptr;
    void*(QCAP_CALL* open)(int32_t) = nullptr;
    int32_t(QCAP_CALL* close)(void*) = nullptr;
    int32_t(QCAP_CALL* getParameter)(void*, int32_t) = nullptr;

    PluginCalls(const Instance& lib, const std::string& name) {
        module = qctest::loadModule(lib.pluginFolder() / (name + qctest::pluginSuffix()));
        open = reinterpret_cast<decltype(open)>(qctest::moduleSymbol(module, "sensorOpen"));
        close = reinterpret_cast<decltype(close)>(qctest::moduleSymbol(module, "sensorClose"));
        getParameter = reinterpret_cast<decltype(getParameter)>(qctest::moduleSymbol(module, "sensorGetParameter"));
    }
    ~PluginCalls() { qctest::unloadModule(module); }
};

// The library's kind of lock: a re-entrant pthread mutex.
struct RecursiveMutex {
    pthread_mutex_t mutex;
    RecursiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~RecursiveMutex() { pthread_mutex_destroy(&mutex); }
};

// ---- Copies -------------------------------------------------------------------------------

void BM_Memcpy307200(benchmark::State& state) {
    std::vector<uint8_t> source(kImageBytes, 0x5A), target(kImageBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kImageBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

// Devices that deliver a 640x480 image every cycle. In the IMAGE event (the handle's lock is
// held by the worker, re-entrant) the callback times sensorCapture of that ready image and a
// plain memcpy of the same image into another buffer, in alternating order so that neither
// always finds the source warmed by the other.
struct CaptureSample {
    double captureNs;
    double memcpyNs;
};

struct CaptureRig {
    struct Device {
        CaptureRig* rig = nullptr;
        void* handle = nullptr;
        std::vector<uint8_t> target = std::vector<uint8_t>(kImageBytes);
        std::vector<uint8_t> copy = std::vector<uint8_t>(kImageBytes);
        int events = 0;
    };

    std::unique_ptr<Instance> lib;
    std::vector<std::unique_ptr<Device>> devices;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<CaptureSample> samples;
    std::atomic<int> failures{0};

    static void QCAP_CALL onEvent(const CaptureEvent* event, uintptr_t context) {
        if (event->type != CAPTURE_EVENT_IMAGE || event->length != kImageBytes) return;
        auto* d = reinterpret_cast<Device*>(context);
        const qctest::Api& api = d->rig->lib->api;
        CaptureSample sample{};
        int32_t result = 0;
        auto timeCapture = [&] {
            auto t0 = Clock::now();
            result = api.sensorCapture(d->handle, d->target.data(), kImageBytes);
            auto t1 = Clock::now();
            sample.captureNs = nsBetween(t0, t1);
        };
        auto timeMemcpy = [&] {
            auto t0 = Clock::now();
            std::memcpy(d->copy.data(), event->data, kImageBytes);
            benchmark::ClobberMemory();
            auto t1 = Clock::now();
            sample.memcpyNs = nsBetween(t0, t1);
        };
        if (d->events++ % 2) {
            timeCapture();
            timeMemcpy();
        } else {
            timeMemcpy();
            timeCapture();
        }
        if (result != kImageBytes) {
            ++d->rig->failures;
            return;
        }
        std::lock_guard<std::mutex> guard(d->rig->mutex);
        d->rig->samples.push_back(sample);
        d->rig->arrived.notify_all();
    }

    CaptureRig() {
        // Fixture devices 0-13 (640x480); with the simulated plug-in its devices are 14
        // (256x360, not opened) and 15 (640x480, set to show a finger at every capture).
        Layout layout;
        layout.plugins.push_back({"alpha"});
        bool simulated = haveSimulated();
        if (simulated) layout.plugins.push_back({"simulated", kSimulated});
        lib = std::make_unique<Instance>(layout);
        auto& alpha = lib->fixture("alpha");
        alpha.set("count", simulated ? 14 : 16);
        alpha.set("width", 640);
        alpha.set("height", 480);
        lib->api.sensorInit();
        lib->api.sensorGetCount();
        std::vector<int> indexes;
        for (int i = 0; i < 14; ++i) indexes.push_back(i);
        if (simulated) indexes.push_back(15);
        else indexes.insert(indexes.end(), {14, 15});
        for (int index : indexes) {
            auto d = std::make_unique<Device>();
            d->rig = this;
            d->handle = lib->api.sensorOpen(index);
            if (!d->handle) continue;
            if (simulated && index == 15) {
                lib->api.sensorSetParameter(d->handle, 0x101, 1000);   // touch frames
                lib->api.sensorSetParameter(d->handle, 0x102, 0);      // pause frames
            }
            CaptureCallback callback{};
            callback.onEvent = &CaptureRig::onEvent;
            lib->api.sensorCallbackLink(d->handle, &callback, reinterpret_cast<uintptr_t>(d.get()));
            devices.push_back(std::move(d));
        }
    }

    ~CaptureRig() {
        for (auto& d : devices) lib->api.sensorClose(d->handle);
        lib->api.sensorFree();
    }

    bool next(CaptureSample* sample, std::size_t* taken) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return samples.size() > *taken; })) return false;
        *sample = samples[(*taken)++];
        return true;
    }
};

void BM_CaptureReadyImage(benchmark::State& state) {
    CaptureRig rig;
    if (rig.devices.size() != (haveSimulated() ? 15u : 16u)) {
        state.SkipWithError("could not open the devices");
        return;
    }
    std::vector<double> captures, copies;
    std::size_t taken = 0;
    for (auto _ : state) {
        CaptureSample sample;
        if (!rig.next(&sample, &taken)) {
            state.SkipWithError("no image within 5 s");
            break;
        }
        state.SetIterationTime(sample.captureNs * 1e-9);
        captures.push_back(sample.captureNs);
        copies.push_back(sample.memcpyNs);
    }
    if (rig.failures) state.SkipWithError("sensorCapture in the IMAGE event did not return 307200");
    state.counters["capture_ns_median"] = median(captures);
    state.counters["memcpy_ns_median"] = median(copies);
}

// The same image from an application thread that polls, as a Java caller has to: only the
// calls that return an image are timed. The native figure for the Java comparison.
void BM_CapturePolled(benchmark::State& state) {
    if (!haveSimulated()) {
        state.SkipWithError("the simulated plug-in is not built");
        return;
    }
    Instance lib(Layout{{{"simulated", kSimulated}}});
    lib.api.sensorInit();
    lib.api.sensorGetCount();
    void* handle = lib.api.sensorOpen(1);   // 640x480
    if (!handle) {
        state.SkipWithError("cannot open the simulated 640x480 device");
        return;
    }
    lib.api.sensorSetParameter(handle, 0x101, 1000);
    lib.api.sensorSetParameter(handle, 0x102, 0);
    std::vector<uint8_t> buffer(kImageBytes);
    std::vector<double> times;
    // The first image is the finger's rendering (long, under the device's lock): not timed.
    const auto warmDeadline = Clock::now() + std::chrono::seconds(10);
    for (int warm = 0; warm < 2 && Clock::now() < warmDeadline;) {
        warm += lib.api.sensorCapture(handle, buffer.data(), kImageBytes) == kImageBytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto _ : state) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto t0 = Clock::now();
            int32_t result = lib.api.sensorCapture(handle, buffer.data(), kImageBytes);
            auto t1 = Clock::now();
            if (result == kImageBytes) {
                times.push_back(nsBetween(t0, t1));
                state.SetIterationTime(times.back() * 1e-9);
                break;
            }
            if (t1 > deadline) {
                state.SkipWithError("no image within 5 s");
                break;
            }
            // Polls 1 ms apart rarely fall into the plug-in's capture (under the device's lock).
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.counters["capture_ns_median"] = median(times);
    lib.api.sensorClose(handle);
    lib.api.sensorFree();
}

// ---- Parameters and the handle test -----------------------------------------------------

// One open device of a plug-in, and a device of the same plug-in opened directly.
struct ParameterRig {
    std::unique_ptr<Instance> lib;
    std::unique_ptr<PluginCalls> plugin;
    void* handle = nullptr;
    void* direct = nullptr;

    explicit ParameterRig(const std::string& which) {
        Layout layout;
        int32_t index = 0;
        if (which == "simulated") {
            layout.plugins.push_back({"simulated", kSimulated});
            index = 1;
        } else {
            layout.plugins.push_back({"bench", "bench_sensor"});
        }
        lib = std::make_unique<Instance>(layout);
        lib->api.sensorInit();
        lib->api.sensorGetCount();
        handle = lib->api.sensorOpen(index);
        // No captures: the device's lock stays uncontended.
        lib->api.sensorSuspend(handle);
        plugin = std::make_unique<PluginCalls>(*lib, layout.plugins[0].name);
        if (plugin->open) direct = plugin->open(index);
    }
    ~ParameterRig() {
        if (direct && plugin->close) plugin->close(direct);
        if (handle) lib->api.sensorClose(handle);
        lib->api.sensorFree();
    }
    bool ok() const { return handle && direct && plugin->getParameter; }
};

constexpr int32_t kCode = 0x101;   // a parameter both plug-ins answer with a value

void BM_GetParameter(benchmark::State& state, const std::string& which) {
    ParameterRig rig(which);
    if (!rig.ok()) {
        state.SkipWithError("cannot open the device");
        return;
    }
    const qctest::Api& api = rig.lib->api;
    for (auto _ : state) benchmark::DoNotOptimize(api.sensorGetParameter(rig.handle, kCode));
}

void BM_GetParameterLimit(benchmark::State& state, const std::string& which) {
    ParameterRig rig(which);
    if (!rig.ok()) {
        state.SkipWithError("cannot open the device");
        return;
    }
    RecursiveMutex lock;
    auto call = rig.plugin->getParameter;
    for (auto _ : state) {
        pthread_mutex_lock(&lock.mutex);
        benchmark::DoNotOptimize(call(rig.direct, kCode));
        pthread_mutex_unlock(&lock.mutex);
    }
}

// The same with the library's own lock (the fair one, compiled into this benchmark) in place of
// the pthread mutex: what the parameter call's lock costs on its own.
void BM_GetParameterFairLimit(benchmark::State& state, const std::string& which) {
    ParameterRig rig(which);
    if (!rig.ok()) {
        state.SkipWithError("cannot open the device");
        return;
    }
    qc::platform::Lock lock;
    qc::platform::lockInit(&lock);
    auto call = rig.plugin->getParameter;
    for (auto _ : state) {
        qc::platform::lockEnter(&lock);
        benchmark::DoNotOptimize(call(rig.direct, kCode));
        qc::platform::lockLeave(&lock);
    }
    qc::platform::lockDelete(&lock);
}

void BM_FairLockUnlock(benchmark::State& state) {
    qc::platform::Lock lock;
    qc::platform::lockInit(&lock);
    for (auto _ : state) {
        qc::platform::lockEnter(&lock);
        benchmark::ClobberMemory();
        qc::platform::lockLeave(&lock);
    }
    qc::platform::lockDelete(&lock);
}

void BM_LockUnlock(benchmark::State& state) {
    RecursiveMutex lock;
    for (auto _ : state) {
        pthread_mutex_lock(&lock.mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&lock.mutex);
    }
}

// A handle test that fails: null (-2) and a value the library never handed out (-110), with
// 16 devices open so that the whole live set is searched.
void BM_HandleTestFails(benchmark::State& state, bool null) {
    Instance lib(Layout{{{"bench", "bench_sensor"}}});
    lib.api.sensorInit();
    lib.api.sensorGetCount();
    std::vector<void*> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(lib.api.sensorOpen(i));
    static int notAHandle;
    void* value = null ? nullptr : &notAHandle;
    const int32_t expected = null ? SENSOR_ERR_INVALID_PARAM : SENSOR_ERR_INVALID_HANDLE;
    if (lib.api.sensorGetParameter(value, kCode) != expected) state.SkipWithError("unexpected result");
    for (auto _ : state) benchmark::DoNotOptimize(lib.api.sensorGetParameter(value, kCode));
    for (void* h : handles) lib.api.sensorClose(h);
    lib.api.sensorFree();
}

// 16 devices, one thread on each, or one thread on one: no lock shared between devices may
// stand on the path. The same with direct plug-in calls shows what the machine allows.
struct ScalingRig {
    std::unique_ptr<Instance> lib;
    std::unique_ptr<PluginCalls> plugin;
    std::vector<void*> handles, direct;
};
ScalingRig* scaling = nullptr;

void scalingSetup(const benchmark::State&) {
    scaling = new ScalingRig;
    scaling->lib = std::make_unique<Instance>(Layout{{{"bench", "bench_sensor"}}});
    scaling->lib->api.sensorInit();
    scaling->lib->api.sensorGetCount();
    scaling->plugin = std::make_unique<PluginCalls>(*scaling->lib, "bench");
    for (int i = 0; i < 16; ++i) {
        scaling->handles.push_back(scaling->lib->api.sensorOpen(i));
        scaling->lib->api.sensorSuspend(scaling->handles.back());
        scaling->direct.push_back(scaling->plugin->open(i));
    }
}

void scalingTeardown(const benchmark::State&) {
    for (void* h : scaling->handles) scaling->lib->api.sensorClose(h);
    scaling->lib->api.sensorFree();
    delete scaling;
    scaling = nullptr;
}

void BM_ParameterThreads(benchmark::State& state) {
    void* handle = scaling->handles[static_cast<std::size_t>(state.thread_index()) % 16];
    auto get = scaling->lib->api.sensorGetParameter;
    if (!handle) state.SkipWithError("cannot open 16 devices");
    for (auto _ : state) benchmark::DoNotOptimize(get(handle, kCode));
    state.SetItemsProcessed(state.iterations());
}

void BM_ParameterThreadsDirect(benchmark::State& state) {
    void* device = scaling->direct[static_cast<std::size_t>(state.thread_index()) % 16];
    auto get = scaling->plugin->getParameter;
    RecursiveMutex lock;   // per thread, like the per-device lock
    for (auto _ : state) {
        pthread_mutex_lock(&lock.mutex);
        benchmark::DoNotOptimize(get(device, kCode));
        pthread_mutex_unlock(&lock.mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Open and close ---------------------------------------------------------------------

struct OpenRig {
    Instance lib{Layout{{{"alpha"}}}};
    OpenRig() {
        lib.fixture("alpha").set("capture", 0);   // idle: no finger
        lib.api.sensorInit();
        lib.api.sensorGetCount();
    }
    ~OpenRig() { lib.api.sensorFree(); }
};

void BM_FirstOpen(benchmark::State& state) {
    OpenRig rig;
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        void* handle = rig.lib.api.sensorOpen(0);
        auto t1 = Clock::now();
        if (!handle) {
            state.SkipWithError("open failed");
            break;
        }
        times.push_back(nsBetween(t0, t1));
        state.SetIterationTime(times.back() * 1e-9);
        rig.lib.api.sensorClose(handle);
    }
    state.counters["open_ms_max"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end()) / 1e6;
    state.counters["open_ms_median"] = median(times) / 1e6;
}

void BM_LastClose(benchmark::State& state) {
    OpenRig rig;
    std::vector<double> times;
    for (auto _ : state) {
        void* handle = rig.lib.api.sensorOpen(0);
        if (!handle) {
            state.SkipWithError("open failed");
            break;
        }
        // Well inside the worker's first 200 ms wait: the device is idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto t0 = Clock::now();
        rig.lib.api.sensorClose(handle);
        auto t1 = Clock::now();
        times.push_back(nsBetween(t0, t1));
        state.SetIterationTime(times.back() * 1e-9);
    }
    state.counters["close_ms_max"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end()) / 1e6;
    state.counters["close_ms_median"] = median(times) / 1e6;
}

// ---- Idle cost and image latency -------------------------------------------------------

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's CPU time over wall time while it only waits (after a settling pause), as the
// counter cpu_percent_of_core.
void measureIdleCpu(benchmark::State& state) {
    const auto span = std::chrono::milliseconds(smoke ? 300 : 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = processCpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(span);
        auto t1 = Clock::now();
        cpu += processCpuSeconds() - c0;
        wall += nsBetween(t0, t1) * 1e-9;
        state.SetIterationTime(nsBetween(t0, t1) * 1e-9);
    }
    state.counters["cpu_percent_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

// plugin: "fixture" (polled only), "fixture_notify" (attached, but never notifying) or
// "bench_sensor" (whose capture does no work: what is left is the library's own cycle).
void BM_IdleCpu16(benchmark::State& state, const std::string& plugin) {
    const bool fixture = plugin != "bench_sensor";
    Instance lib(Layout{{{"alpha", plugin}}});
    if (fixture) {
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 16);
        alpha.set("capture", 0);   // no finger
    }
    lib.api.sensorInit();
    lib.api.sensorGetCount();
    std::vector<void*> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(lib.api.sensorOpen(i));
    if (std::count(handles.begin(), handles.end(), nullptr)) state.SkipWithError("cannot open 16 devices");
    measureIdleCpu(state);
    if (fixture) state.counters["captures"] = lib.fixture("alpha").calls("sensorCapture");
    for (void* h : handles) lib.api.sensorClose(h);
    lib.api.sensorFree();
}

// The floor the design sets: 16 threads that only wait 200 ms on a condition with a time limit,
// over and over, measured in the same way. Started at once (spacingMs 0), their timers expire
// together and share their wake-ups; started spacingMs apart, as 16 sensorOpen calls in a row
// start their capture threads (two 5 ms pauses each), every thread wakes on its own.
void BM_IdleFloor16(benchmark::State& state, int spacingMs) {
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stopping) stop.wait_for(lock, std::chrono::milliseconds(kPeriodMs));
        });
        if (spacingMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
    }
    measureIdleCpu(state);
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    stop.notify_all();
    for (auto& t : threads) t.join();
}

// From the moment the plug-in's next capture would deliver an image (the fixture's "capture"
// result set above 0) to the IMAGE event of that image.
struct LatencyRig {
    Instance lib{Layout{{{"alpha"}}}};
    qctest::Fixture* alpha = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    bool got = false;
    Clock::time_point at;

    static void QCAP_CALL onEvent(const CaptureEvent* event, uintptr_t context) {
        if (event->type != CAPTURE_EVENT_IMAGE) return;
        auto now = Clock::now();
        auto* rig = reinterpret_cast<LatencyRig*>(context);
        rig->alpha->set("capture", 0);   // finger lifted: one image per ready moment
        std::lock_guard<std::mutex> guard(rig->mutex);
        rig->at = now;
        rig->got = true;
        rig->arrived.notify_all();
    }
};

void BM_ImageLatency(benchmark::State& state) {
    LatencyRig rig;
    rig.alpha = &rig.lib.fixture("alpha");
    rig.alpha->set("capture", 0);
    rig.alpha->set("width", 640);
    rig.alpha->set("height", 480);
    rig.lib.api.sensorInit();
    rig.lib.api.sensorGetCount();
    void* handle = rig.lib.api.sensorOpen(0);
    CaptureCallback callback{};
    callback.onEvent = &LatencyRig::onEvent;
    rig.lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&rig));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, kPeriodMs - 1);
    std::vector<double> latencies;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        std::unique_lock<std::mutex> lock(rig.mutex);
        rig.got = false;
        auto ready = Clock::now();
        rig.alpha->set("capture", 1);
        if (!rig.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return rig.got; })) {
            state.SkipWithError("no image within 5 s");
            break;
        }
        latencies.push_back(nsBetween(ready, rig.at));
        state.SetIterationTime(latencies.back() * 1e-9);
    }
    double sum = 0;
    for (double l : latencies) sum += l;
    state.counters["latency_ms_max"] =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1e6;
    state.counters["latency_ms_mean"] = latencies.empty() ? 0 : sum / static_cast<double>(latencies.size()) / 1e6;
    rig.lib.api.sensorClose(handle);
    rig.lib.api.sensorFree();
}

// ---- Plug-ins that notify ------------------------------------------------------------------

// The control exports of a bench_sensor copy of an instance.
struct BenchCalls {
    void* module = nullptr;
    void (*ready)(int32_t) = nullptr;
    void (*storm)(int32_t) = nullptr;
    int64_t (*stormCalls)() = nullptr;
    int64_t (*stormCpuNs)() = nullptr;
    int64_t (*captures)() = nullptr;

    BenchCalls(const Instance& lib, const std::string& name) {
        module = qctest::loadModule(lib.pluginFolder() / (name + qctest::pluginSuffix()));
        ready = reinterpret_cast<decltype(ready)>(qctest::moduleSymbol(module, "benchReady"));
        storm = reinterpret_cast<decltype(storm)>(qctest::moduleSymbol(module, "benchStorm"));
        stormCalls = reinterpret_cast<decltype(stormCalls)>(qctest::moduleSymbol(module, "benchStormCalls"));
        stormCpuNs = reinterpret_cast<decltype(stormCpuNs)>(qctest::moduleSymbol(module, "benchStormCpuNs"));
        captures = reinterpret_cast<decltype(captures)>(qctest::moduleSymbol(module, "benchCaptures"));
    }
    ~BenchCalls() { qctest::unloadModule(module); }
    bool ok() const { return ready && storm && stormCalls && stormCpuNs && captures; }
};

// 16 open devices of the notifying bench plug-in, each with a callback that stamps its IMAGE
// events.
struct NotifyRig {
    struct Device {
        NotifyRig* rig = nullptr;
        void* handle = nullptr;
        int images = 0;
        Clock::time_point at;
    };

    Instance lib{Layout{{{"bench", "bench_sensor_notify"}}}};
    std::unique_ptr<BenchCalls> bench;
    Device devices[16];
    std::mutex mutex;
    std::condition_variable arrived;

    static void QCAP_CALL onEvent(const CaptureEvent* event, uintptr_t context) {
        if (event->type != CAPTURE_EVENT_IMAGE) return;
        const auto now = Clock::now();
        auto* d = reinterpret_cast<Device*>(context);
        std::lock_guard<std::mutex> guard(d->rig->mutex);
        d->at = now;
        ++d->images;
        d->rig->arrived.notify_all();
    }

    NotifyRig() {
        lib.api.sensorInit();
        lib.api.sensorGetCount();
        bench = std::make_unique<BenchCalls>(lib, "bench");
        for (int i = 0; i < 16; ++i) {
            devices[i].rig = this;
            devices[i].handle = lib.api.sensorOpen(i);
            CaptureCallback callback{};
            callback.onEvent = &NotifyRig::onEvent;
            lib.api.sensorCallbackLink(devices[i].handle, &callback, reinterpret_cast<uintptr_t>(&devices[i]));
        }
    }
    ~NotifyRig() {
        if (bench->storm) bench->storm(0);
        for (Device& d : devices)
            if (d.handle) lib.api.sensorClose(d.handle);
        lib.api.sensorFree();
    }
    bool ok() const {
        return bench->ok() &&
               std::none_of(std::begin(devices), std::end(devices), [](const Device& d) { return !d.handle; });
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// From the moment the plug-in has an image and notifies to the IMAGE event of that image, on one
// of 16 open devices in turn, at random moments of their poll.
void BM_NotifyLatency(benchmark::State& state) {
    NotifyRig rig;
    if (!rig.ok()) {
        state.SkipWithError("cannot open 16 notifying devices");
        return;
    }
    std::mt19937 random(54321);
    std::uniform_int_distribution<int> pause(0, 5000);
    std::vector<double> latencies;
    int next = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        NotifyRig::Device& d = rig.devices[next];
        next = (next + 1) % 16;
        std::unique_lock<std::mutex> lock(rig.mutex);
        const int images = d.images;
        lock.unlock();
        const auto ready = Clock::now();
        rig.bench->ready(static_cast<int32_t>(&d - rig.devices));
        lock.lock();
        if (!rig.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return d.images > images; })) {
            state.SkipWithError("no image within 5 s");
            break;
        }
        latencies.push_back(nsBetween(ready, d.at));
        state.SetIterationTime(latencies.back() * 1e-9);
    }
    state.counters["latency_ms_median"] = median(latencies) / 1e6;
    state.counters["latency_ms_p99"] = percentile(latencies, 0.99) / 1e6;
    state.counters["latency_ms_max"] =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1e6;
}

// A plug-in notifying 100,000 times a second with nothing behind it, over 16 open devices: the
// process's CPU beside the storm thread's own, how many notifications each capture took up, and
// the last closes made while the storm goes on.
void BM_NotifyStorm(benchmark::State& state) {
    NotifyRig rig;
    if (!rig.ok()) {
        state.SkipWithError("cannot open 16 notifying devices");
        return;
    }
    const auto span = std::chrono::milliseconds(smoke ? 300 : 3000);
    rig.bench->storm(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu = 0, wall = 0, stormCpu = 0, notifications = 0, captures = 0;
    for (auto _ : state) {
        const double c0 = processCpuSeconds();
        const int64_t n0 = rig.bench->stormCalls(), s0 = rig.bench->stormCpuNs(), k0 = rig.bench->captures();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(span);
        const auto t1 = Clock::now();
        cpu += processCpuSeconds() - c0;
        stormCpu += static_cast<double>(rig.bench->stormCpuNs() - s0) * 1e-9;
        notifications += static_cast<double>(rig.bench->stormCalls() - n0);
        captures += static_cast<double>(rig.bench->captures() - k0);
        wall += nsBetween(t0, t1) * 1e-9;
        state.SetIterationTime(nsBetween(t0, t1) * 1e-9);
    }
    double closeMax = 0;
    for (NotifyRig::Device& d : rig.devices) {
        const auto t0 = Clock::now();
        rig.lib.api.sensorClose(d.handle);
        closeMax = std::max(closeMax, nsBetween(t0, Clock::now()) / 1e6);
        d.handle = nullptr;
    }
    rig.bench->storm(0);
    state.counters["notify_per_s"] = wall > 0 ? notifications / wall : 0;
    state.counters["captures_per_s"] = wall > 0 ? captures / wall : 0;
    state.counters["cpu_percent_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["storm_cpu_percent_of_core"] = wall > 0 ? 100.0 * stormCpu / wall : 0;
    state.counters["close_ms_max"] = closeMax;
}

// ---- Isolation ----------------------------------------------------------------------------

// The paced plug-in (bench/bench_paced.cpp) in process or in QuorlynSensors/isolated/: from the
// moment it has an image (its stamp, on the steady clock every process shares) to that image's
// IMAGE event, and sensorCapture of the ready image in the event; also the init (an isolated
// plug-in's host starts there) and the first open.
struct PacedRig {
    Instance lib;
    void* handle = nullptr;
    std::mutex mutex;
    std::vector<double> latencies, captures;
    std::vector<uint8_t> copy = std::vector<uint8_t>(kImageBytes);
    double initNs = 0, openNs = 0;

    static Layout layout(bool isolated) {
        Layout layout;
        if (isolated) layout.isolated.push_back({"paced", "bench_paced"});
        else layout.plugins.push_back({"paced", "bench_paced"});
        return layout;
    }
    static void QCAP_CALL onEvent(const CaptureEvent* event, uintptr_t context) {
        if (event->type != CAPTURE_EVENT_IMAGE) return;
        const int64_t now = Clock::now().time_since_epoch().count();
        auto* rig = reinterpret_cast<PacedRig*>(context);
        int64_t stamp;
        std::memcpy(&stamp, event->data, sizeof stamp);
        const auto t0 = Clock::now();
        const int32_t taken = rig->lib.api.sensorCapture(rig->handle, rig->copy.data(), kImageBytes);
        const auto t1 = Clock::now();
        std::lock_guard<std::mutex> guard(rig->mutex);
        rig->latencies.push_back(static_cast<double>(now - stamp));
        if (taken == kImageBytes) rig->captures.push_back(nsBetween(t0, t1));
    }
    explicit PacedRig(bool isolated) : lib(layout(isolated)) {
        const auto t0 = Clock::now();
        lib.api.sensorInit();
        lib.api.sensorGetCount();
        const auto t1 = Clock::now();
        handle = lib.api.sensorOpen(0);
        const auto t2 = Clock::now();
        initNs = nsBetween(t0, t1);
        openNs = nsBetween(t1, t2);
        if (!handle) return;
        CaptureCallback callback{};
        callback.onEvent = &PacedRig::onEvent;
        lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(this));
    }
    ~PacedRig() {
        if (handle) lib.api.sensorClose(handle);
        lib.api.sensorFree();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return latencies.size();
    }
};

void BM_PacedImages(benchmark::State& state, bool isolated) {
    const std::size_t images = smoke ? 20 : 2000;
    for (auto _ : state) {
        PacedRig rig(isolated);
        if (!rig.handle) {
            state.SkipWithError("cannot open the paced device");
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (rig.count() < images && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> guard(rig.mutex);
        state.SetIterationTime(1e-3);
        state.counters["images"] = static_cast<double>(rig.latencies.size());
        state.counters["latency_ms_median"] = median(rig.latencies) / 1e6;
        state.counters["latency_ms_p99"] = percentile(rig.latencies, 0.99) / 1e6;
        state.counters["capture_us_median"] = median(rig.captures) / 1e3;
        state.counters["captures"] = static_cast<double>(rig.captures.size());
        state.counters["init_ms"] = rig.initNs / 1e6;
        state.counters["open_ms"] = rig.openNs / 1e6;
    }
}

void registerAll() {
    const int images = smoke ? 4 : 240;
    // Nanosecond figures: the median of several runs, so that a burst of other load on the
    // machine moves neither the figure nor its limit alone.
    const int repetitions = smoke ? 1 : 7;
    benchmark::RegisterBenchmark("memcpy_307200", BM_Memcpy307200)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("capture_ready_image", BM_CaptureReadyImage)->UseManualTime()->Iterations(images);
    benchmark::RegisterBenchmark("capture_polled", BM_CapturePolled)->UseManualTime()->Iterations(smoke ? 2 : 20);
    for (std::string which : {"bench", "simulated"}) {
        if (which == "simulated" && !haveSimulated()) continue;
        benchmark::RegisterBenchmark(("get_parameter/" + which).c_str(), BM_GetParameter, which)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("get_parameter_limit/" + which).c_str(), BM_GetParameterLimit, which)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("get_parameter_fair_limit/" + which).c_str(), BM_GetParameterFairLimit, which)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark("lock_unlock", BM_LockUnlock)->Repetitions(repetitions)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("fair_lock_unlock", BM_FairLockUnlock)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("handle_test_null", BM_HandleTestFails, true)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("handle_test_unknown", BM_HandleTestFails, false)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int threads : {1, 16}) {
        benchmark::RegisterBenchmark("parameter_threads", BM_ParameterThreads)
            ->Setup(scalingSetup)
            ->Teardown(scalingTeardown)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("parameter_threads_direct", BM_ParameterThreadsDirect)
            ->Setup(scalingSetup)
            ->Teardown(scalingTeardown)
            ->Threads(threads)
            ->UseRealTime();
    }
    (void)cores;
    benchmark::RegisterBenchmark("first_open", BM_FirstOpen)
        ->UseManualTime()
        ->Iterations(smoke ? 2 : 30)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("last_close", BM_LastClose)
        ->UseManualTime()
        ->Iterations(smoke ? 2 : 30)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle_cpu_16", BM_IdleCpu16, std::string("fixture"))
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle_cpu_16_notify", BM_IdleCpu16, std::string("fixture_notify"))
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle_cpu_16_bench", BM_IdleCpu16, std::string("bench_sensor"))
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle_cpu_16_floor", BM_IdleFloor16, 0)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle_cpu_16_floor_spaced", BM_IdleFloor16, 10)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("image_latency", BM_ImageLatency)
        ->UseManualTime()
        ->Iterations(smoke ? 2 : 25)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("notify_latency_16", BM_NotifyLatency)
        ->UseManualTime()
        ->Iterations(smoke ? 10 : 1000)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("notify_storm_16", BM_NotifyStorm)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (bool isolated : {false, true})
        benchmark::RegisterBenchmark(isolated ? "paced_images/isolated" : "paced_images/in_process", BM_PacedImages,
                                     isolated)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

}   // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
