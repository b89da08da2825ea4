// The real-reader plug-in's costs, through the real libfprint and its virtual_image driver: a
// frame written to the socket until the plug-in has its image and until the application's
// IMAGE event, and the CPU of one open device with no finger beside one bare 200 ms poller.
// --smoke: every figure once and briefly.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "feeder.h"
#include "libfprint_sensor.h"
#include "support/instance.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set once by main before registerAll, which turns it into iteration counts. measureIdleCpu reads
// it again for its span.
bool smoke = false;
// The Unix socket on which the virtual_image driver takes its frames. main fills it in before a
// benchmark runs, and both frame benchmarks connect their feeder to it.
std::string socketPath;
constexpr int kPeriodMs = 200;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes the times by value, so the sort leaves the caller's order alone. The median is the upper
// middle value: of 40 times it is index 20, the 21st smallest. With no times the three counters
// are 0, which keeps back() and the division away from an empty vector.
void summarise(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    state.counters["ms_median"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["ms_max"] = ms.empty() ? 0 : ms.back();
    state.counters["ms_mean"] = ms.empty() ? 0 : sum / static_cast<double>(ms.size());
}

qctest::Layout readerLayout() {
    qctest::Layout layout;
    // The same plug-in file that BM_FrameToImage loads directly, here placed under the library.
    layout.plugins.push_back({"system-readers", "", QCAP_BENCH_LIBFPRINT_PLUGIN});
    return layout;
}

// Frame written -> the image in the plug-in's queue (sensorCapture polled every 0.1 ms).
void BM_FrameToImage(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    void* module = dlopen(QCAP_BENCH_LIBFPRINT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    qc::pluginfile::EntryPoints p{};
    void* device = nullptr;
    // A true result from bind counts as failure. The || chain also fixes the order: bind before
    // the first call through p, sensorInit before the count, and the count before device 0 is
    // opened.
    if (!module || qc::pluginfile::bind(p, [module](const char* name) { return dlsym(module, name); }) ||
        p.sensorInit() != 0 || p.sensorGetCount() < 1 || !(device = p.sensorOpen(0))) {
        state.SkipWithError("the virtual_image reader does not open");
        return;
    }
    feeder::Feeder feed;
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    std::vector<double> ms;
    // After an error set here the loop below runs no iteration, so control falls through to the
    // close and free at the end.
    if (!feed.connect(socketPath)) state.SkipWithError("cannot connect to the reader's socket");
    uint32_t n = 0;
    for (auto _ : state) {
        // The frame is made before the clock starts, so its rendering is not in the figure.
        const auto frame = feeder::fingerprint(width, height, n % 8, n);
        ++n;
        feed.frame(width, height, frame);
        // The clock starts when feed.frame has returned, so the time spent inside that call is not
        // counted.
        const auto sent = Clock::now();
        int32_t result = 0;
        // 0 means no image yet and keeps the poll going. An image (above 0) or an error (below 0)
        // ends it at once, as do 5000 ms. The sleep between polls can add 0.1 ms or a little more
        // to a figure.
        while ((result = p.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE)) == 0 &&
               msBetween(sent, Clock::now()) < 5000)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (result <= 0) {
            state.SkipWithError("no image within 5 s");
            // SkipWithError does not leave the loop by itself, hence the break, after which the
            // device is still closed.
            break;
        }
        ms.push_back(msBetween(sent, Clock::now()));
        // Manual time is in seconds: 12.5 ms is reported as 0.0125.
        state.SetIterationTime(ms.back() / 1e3);
    }
    summarise(state, ms);
    p.sensorClose(device);
    p.sensorFree();
}

// Frame written (at a random point of the library's 200 ms poll) -> its IMAGE event.
struct EventRig {
    // Guards got and at, which the event's thread writes and the benchmark's thread reads.
    std::mutex mutex;
    std::condition_variable arrived;
    bool got = false;
    Clock::time_point at;
    static void onEvent(const CaptureEvent* event, uintptr_t context) {
        if (event->type != CAPTURE_EVENT_IMAGE) return;
        // Stamped before the lock is taken: the benchmark may still hold the mutex while it sends
        // the frame, and that wait must not count as latency.
        const auto now = Clock::now();
        auto* rig = reinterpret_cast<EventRig*>(context);
        std::lock_guard<std::mutex> guard(rig->mutex);
        rig->at = now;
        rig->got = true;
        rig->arrived.notify_all();
    }
};

void BM_FrameToEvent(benchmark::State& state) {
    qctest::Instance lib(readerLayout());
    EventRig rig;
    lib.api.sensorInit();
    void* handle = lib.api.sensorGetCount() >= 1 ? lib.api.sensorOpen(0) : nullptr;
    if (!handle) {
        state.SkipWithError("the virtual_image reader does not open");
        return;
    }
    CaptureCallback callback{};
    callback.onEvent = &EventRig::onEvent;
    lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&rig));
    feeder::Feeder feed;
    if (!feed.connect(socketPath)) state.SkipWithError("cannot connect to the reader's socket");
    std::mt19937 random(54321);
    // 0 to 199 ms, so the frames land all over the 200 ms poll instead of at one phase of it. The
    // fixed seed repeats the same pauses in every run.
    std::uniform_int_distribution<int> pause(0, kPeriodMs - 1);
    std::vector<double> ms;
    uint32_t n = 0;
    for (auto _ : state) {
        const auto frame = feeder::fingerprint(400, 300, n % 8, n);
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        // Held from the reset of got until wait_for releases it. An event that comes back at once
        // blocks in onEvent until then, so its got = true cannot be overwritten by the reset.
        std::unique_lock<std::mutex> lock(rig.mutex);
        rig.got = false;
        feed.frame(400, 300, frame);
        const auto sent = Clock::now();
        if (!rig.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return rig.got; })) {
            state.SkipWithError("no IMAGE event within 5 s");
            break;
        }
        ms.push_back(msBetween(sent, rig.at));
        state.SetIterationTime(ms.back() / 1e3);
    }
    summarise(state, ms);
    // Closed while rig still exists, because the linked callback carries rig's address.
    lib.api.sensorClose(handle);
    lib.api.sensorFree();
}

double processCpuSeconds() {
    // RUSAGE_SELF sums the threads of the whole process, so the library's and the plug-in's
    // threads are included. 1 s and 250,000 us give 1.25.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measureIdleCpu(benchmark::State& state) {
    const auto span = std::chrono::milliseconds(smoke ? 300 : 10000);
    // Longer than one 200 ms poll, so that the work of starting up has settled before the first
    // reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = processCpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(span);
        const auto t1 = Clock::now();
        // The CPU readings enclose the wall clock's. 0.02 s of CPU over a 10 s span comes out as
        // 0.2 percent of a core.
        cpu += processCpuSeconds() - c0;
        wall += msBetween(t0, t1) / 1e3;
        state.SetIterationTime(msBetween(t0, t1) / 1e3);
    }
    state.counters["cpu_percent_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

// One open reader, no finger: the library's capture thread and the plug-in's GLib thread.
void BM_IdleCpu(benchmark::State& state) {
    qctest::Instance lib(readerLayout());
    lib.api.sensorInit();
    void* handle = lib.api.sensorGetCount() >= 1 ? lib.api.sensorOpen(0) : nullptr;
    if (!handle) {
        state.SkipWithError("the virtual_image reader does not open");
        return;
    }
    // This thread sleeps through the span, so the CPU counted is nearly all that of the open
    // reader's threads.
    measureIdleCpu(state);
    lib.api.sensorClose(handle);
    lib.api.sensorFree();
}

// The floor: one bare thread that waits 200 ms on a condition, over and over.
void BM_IdleFloor(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::thread poller([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) stop.wait_for(lock, std::chrono::milliseconds(kPeriodMs));
    });
    measureIdleCpu(state);
    {
        // Set under the mutex, so the poller cannot miss it between its test of stopping and its
        // wait. A lost wake-up would hold the join back for up to 200 ms.
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    stop.notify_all();
    // The poller uses this function's locals by reference and has to end before they do.
    poller.join();
}

void registerAll() {
    // The iteration counts are fixed because the waits, not the work, set how long a run takes.
    const int frames = smoke ? 2 : 40;
    for (auto size : {std::pair<int, int>{400, 300}, {640, 480}, {800, 600}})
        benchmark::RegisterBenchmark("lfp_frame_to_image", BM_FrameToImage)
            ->Args({size.first, size.second})
            ->UseManualTime()
            ->Iterations(frames)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lfp_frame_to_event", BM_FrameToEvent)
        ->UseManualTime()
        ->Iterations(smoke ? 2 : 25)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lfp_idle_cpu", BM_IdleCpu)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lfp_idle_cpu_floor", BM_IdleFloor)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}   // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out here, since the benchmark library would report the flag as unrecognized and
        // end the run.
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // A writable array, because mkdtemp puts the real name in place of the six X characters.
    char folder[] = "/tmp/qcap-lfp-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    socketPath = std::string(folder) + "/s";
    // The environment is set before any benchmark loads the plug-in: libfprint reads the first
    // variable to limit its drivers, and its virtual_image driver reads the second for the
    // socket's path.
    setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    setenv("FP_VIRTUAL_IMAGE", socketPath.c_str(), 1);
    unsetenv("QUORLYNCAP_LIBFPRINT_FRAME");
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code form does not throw, so a failed clean-up leaves the result at 0.
    fs::remove_all(folder, ignored);
    return 0;
}
