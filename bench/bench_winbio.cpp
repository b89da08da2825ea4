// The Windows real-reader plug-in under Wine, through the tests' fake winbio.dll: how long a sample
// takes from the framework's return to its CAPTURE_EVENT_IMAGE, and what an open device costs
// while it waits for a finger, beside the idle floor (one bare thread waking every 200 ms).
//   bench_winbio [--smoke]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorlynCap.h"
#include "fake_winbio.h"
#include "support/instance.h"

namespace fs = std::filesystem;

namespace {

int64_t ticksNow() {
    LARGE_INTEGER now;
    // The performance counter is the same for every thread and module of the process, so a reading
    // taken here can be subtracted from the fake's.
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
double ticksToUs(int64_t ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // At a frequency of 10 MHz, 25 ticks are 2.5 us.
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// CPU time of the process, user and kernel, in seconds.
double processCpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        // A FILETIME counts 100 ns units in two halves. The high half is widened before the shift,
        // or its bits would be lost. 150,000 units are 0.015 s.
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

struct Events {
    // Guards lastTicks and count between the event's thread and main.
    std::mutex mutex;
    std::condition_variable changed;
    int64_t lastTicks = 0;
    int count = 0;
};

void onEvent(const CaptureEvent* event, uintptr_t context) {
    if (event->type != CAPTURE_EVENT_IMAGE) return;
    // Read before the lock, which main may still hold while it pushes the sample.
    const int64_t now = ticksNow();
    auto* e = reinterpret_cast<Events*>(context);
    std::lock_guard<std::mutex> guard(e->mutex);
    e->lastTicks = now;
    ++e->count;
    e->changed.notify_all();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Of 1000 values, p = 0.99 picks index 990; of 20 it picks index 19, the largest. The values
    // must not be empty, as size() - 1 would wrap around; main tests that first.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}   // namespace

int main(int argc, char** argv) {
    // Recognized as the first argument only.
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    const fs::path fakeFile = fs::path(system) / "winbio.dll";
    // FALSE lets the copy replace a winbio.dll that is already there.
    if (!CopyFileW(fs::path(QCAP_BENCH_FAKE_WINBIO).c_str(), fakeFile.c_str(), FALSE)) {
        std::fprintf(stderr, "bench_winbio: cannot place the fake in the system folder\n");
        return 1;
    }
    int status = 0;
    {
        // The block ends the life of the library instance before the file is deleted below. This
        // handle gives main the controls of the fake.
        HMODULE fake = LoadLibraryW(fakeFile.c_str());
        auto reset = reinterpret_cast<FakeResetFn>(reinterpret_cast<void*>(GetProcAddress(fake, "fakeReset")));
        auto addUnit = reinterpret_cast<FakeAddUnitFn>(reinterpret_cast<void*>(GetProcAddress(fake, "fakeAddUnit")));
        auto push = reinterpret_cast<FakePushFn>(reinterpret_cast<void*>(GetProcAddress(fake, "fakePush")));
        auto wait = reinterpret_cast<FakeWaitFn>(reinterpret_cast<void*>(GetProcAddress(fake, "fakeWait")));
        auto sampleTicks = reinterpret_cast<FakeLastSampleTicksFn>(
            reinterpret_cast<void*>(GetProcAddress(fake, "fakeLastSampleTicks")));
        reset();
        winbio::UnitSchema unit{};
        unit.unitId = 1;
        unit.poolType = winbio::kPoolSystem;
        unit.biometricFactor = winbio::kTypeFingerprint;
        // The unit is added before sensorInit, so it is there when the plug-in looks for readers.
        addUnit(&unit);

        qctest::Layout layout;
        layout.plugins.push_back({"system-readers", "system_readers"});
        qctest::Instance lib(layout);
        lib.api.sensorInit();
        const double span = smoke ? 0.5 : 10.0;   // Wine counts process time in 10 ms steps
        auto cpuOver = [&] {
            const double before = processCpu();
            std::this_thread::sleep_for(std::chrono::duration<double>(span));
            // 0.05 s of CPU over 10 s is 0.5 percent. One 10 ms step is worth 0.1 percent over the
            // full span but 2 percent over the 0.5 s of a smoke run, so smoke figures are coarse.
            return std::max(0.0, (processCpu() - before) / span * 100.0);
        };
        // The floor: what one bare thread waking every 200 ms costs (the library's capture thread
        // of an open device does as much), over the same span.
        double floor;
        {
            std::mutex mutex;
            std::condition_variable stop;
            bool stopping = false;
            std::thread poller([&] {
                std::unique_lock<std::mutex> lock(mutex);
                // wait_for returns false on each timeout, which starts the next 200 ms, and true
                // once stopping is set.
                while (!stop.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping; })) {
                }
            });
            // Taken before a device is opened, so that no open reader's work is in the floor.
            floor = cpuOver();
            {
                std::lock_guard<std::mutex> guard(mutex);
                stopping = true;
            }
            stop.notify_all();
            // Joined before the open below, so the poller adds nothing to the waiting figure.
            poller.join();
        }

        void* handle = lib.api.sensorGetCount() == 1 ? lib.api.sensorOpen(0) : nullptr;
        if (!handle) {
            std::fprintf(stderr, "bench_winbio: the fake's unit did not open\n");
            status = 1;
        } else {
            Events events;
            CaptureCallback callback{};
            callback.onEvent = onEvent;
            lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&events));
            wait("waiting", 1, 10000);
            const double waiting = cpuOver();

            const int rounds = smoke ? 20 : 1000;
            std::vector<double> latencies;
            for (int i = 0; i < rounds; ++i) {
                const FakeEvent e{FAKE_IMAGE, 1, 400, 300, static_cast<uint32_t>(i), 0, 0, 0};
                // Locked before the push: an event that arrives at once waits in onEvent until
                // wait_for lets go of the mutex, so it is counted after before was read.
                std::unique_lock<std::mutex> lock(events.mutex);
                const int before = events.count;
                push(&e);
                if (!events.changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.count > before; })) {
                    std::fprintf(stderr, "bench_winbio: image %d did not arrive\n", i);
                    status = 1;
                    // The images that did arrive are still reported, but the program returns 1.
                    break;
                }
                // Read before the next push, so both stamps belong to the same image.
                latencies.push_back(ticksToUs(events.lastTicks - sampleTicks()));
                // Released first, because an event blocked on this mutex could keep the capture
                // from starting again.
                lock.unlock();
                wait("waiting", 1, 10000);   // the next capture is inside the framework again
            }
            // Closed while events still exists, since the callback holds its address.
            lib.api.sensorClose(handle);
            if (!latencies.empty()) {
                const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
                // A missed goal prints NO but leaves the exit status as it is.
                std::printf(
                    "winbio sample -> CAPTURE_EVENT_IMAGE (400x300 in 640x480, notify): median %.1f us, p99 %.1f us "
                    "(goal <= 1000 us): %s\n",
                    median, p99, p99 <= 1000 ? "yes" : "NO");
            }
            std::printf(
                "winbio CPU, one device waiting for a finger, %.1f s: %.3f %% of a core; idle floor (one bare "
                "200 ms poller) %.3f %%; difference %+.3f %%\n",
                span, waiting, floor, waiting - floor);
        }
        lib.api.sensorFree();
        lib.unload();
        // The fake is let go after the library is unloaded and before the deletion, as Windows
        // does not delete a DLL that is still loaded.
        FreeLibrary(fake);
    }
    DeleteFileW(fakeFile.c_str());
    return status;
}
