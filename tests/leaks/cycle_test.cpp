// Repeated load, init, open, capture, close, free and unload cycles leave the process as they
// found it: the same number of threads and of handles (file descriptors on Linux; on Windows
// where the system or Wine can count them), and (Linux, glibc's allocator) the same heap in use,
// within a small allowance for allocator and loader caches. Sanitizer builds check the memory
// themselves (LeakSanitizer at exit); there only the threads are compared. The cycles load the
// test variant of the library and run it on its virtual clock, so that they wait for no period.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stress/process_stats.h"
#include "support/instance.h"

namespace {

struct Library {
    void* module;
    int32_t(QCAP_CALL* init)();
    int32_t(QCAP_CALL* free)();
    void*(QCAP_CALL* open)(int32_t);
    int32_t(QCAP_CALL* close)(void*);
    int32_t(QCAP_CALL* capture)(void*, uint8_t*, int32_t);
    // The test variant's virtual clock, so that a cycle waits for no capture period.
    void (*useVirtualClock)();
    void (*advance)(uint32_t);
    int32_t (*waiting)(int32_t, uint32_t, uint32_t, int32_t);
};

template <typename Fn>
void resolve(void* module, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(qctest::moduleSymbol(module, name));
    ASSERT_NE(out, nullptr) << name;
}

int cycles() {
    const char* value = std::getenv("QCAP_LEAK_CYCLES");
    return value ? std::atoi(value) : 1000;
}

// One whole cycle; every 50th also takes an image, after one capture period of the clock.
void cycle(const std::filesystem::path& file, int n) {
    Library lib{};
    lib.module = qctest::loadModule(file);
    ASSERT_NE(lib.module, nullptr);
    resolve(lib.module, "sensorInit", lib.init);
    resolve(lib.module, "sensorFree", lib.free);
    resolve(lib.module, "sensorOpen", lib.open);
    resolve(lib.module, "sensorClose", lib.close);
    resolve(lib.module, "sensorCapture", lib.capture);
    resolve(lib.module, "qcapClockVirtual", lib.useVirtualClock);
    resolve(lib.module, "qcapClockAdvance", lib.advance);
    resolve(lib.module, "qcapClockWaiting", lib.waiting);
    lib.useVirtualClock();
    ASSERT_EQ(lib.init(), 0);
    void* handle = lib.open(n % 2);
    ASSERT_NE(handle, nullptr);
    if (n % 50 == 0) {
        ASSERT_EQ(lib.waiting(1, 0, qctest::kCapturePeriodMs, 10000), 1)
            << "cycle " << n << ": the capture thread never waited";
        lib.advance(qctest::kCapturePeriodMs);
        std::vector<uint8_t> image(SENSOR_IMAGE_BUFFER_SIZE);
        int32_t got = SENSOR_ERR_NO_IMAGE;
        EXPECT_TRUE(qctest::waitUntil([&] {
            return (got = lib.capture(handle, image.data(), SENSOR_IMAGE_BUFFER_SIZE)) != SENSOR_ERR_NO_IMAGE;
        })) << "cycle "
            << n;
        EXPECT_EQ(got, 16 * 8) << "cycle " << n;
    }
    EXPECT_EQ(lib.close(handle), 0);
    EXPECT_EQ(lib.free(), 0);
    qctest::unloadModule(lib.module);
}

// Handles a load and unload of a module costs the process whatever the module does: on 32-bit
// Windows, the static thread library of mingw-w64 (winpthreads) keeps a record of the thread
// that loads a C++ module (whose DWARF unwinder it serves at the load), with a duplicate of
// that thread's handle and an event, and frees it only when the thread ends while the module is
// still loaded; the unload leaves both. The 64-bit build unwinds by the system's tables, and
// Linux has no such record. The count is exact, so any handle of the library's own shows.
#if defined(_WIN32) && defined(__i386__) && defined(__MINGW32__)
constexpr long long kToolchainHandlesPerLoad = 2;
#else
constexpr long long kToolchainHandlesPerLoad = 0;
#endif

// Threads that ended may take a moment to leave the process's list.
int settledThreads(int target) {
    int now = qctest::processThreads();
    for (int i = 0; i < 100 && now > target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = qctest::processThreads();
    }
    return now;
}

TEST(Cycles, LoadOpenCaptureCloseUnloadLeavesThreadsAndMemoryAsTheyWere) {
    qctest::Instance instance(qctest::Layout{.plugins = {{"alpha"}}, .library = qctest::kTestVariant});
    // Two devices, so that the cycles alternate between them.
    auto& alpha = instance.fixture("alpha");
    alpha.set("count", 2);
    const std::filesystem::path file = instance.folder() / qctest::builtLibrary(qctest::kTestVariant).filename();
    instance.unload();   // the cycles load and unload the library themselves

    const int total = cycles();
    const int warmUp = 20;
    // The fixture stays loaded for its control and logs every call: its log is cleared each cycle,
    // so that only the library's own memory is measured.
    for (int n = 1; n <= warmUp; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(file, n));
        alpha.clearLog();
    }
    const int threadsBefore = settledThreads(0);
    const long long handlesBefore = qctest::processHandles();
    const long long heapBefore = qctest::heapInUse();
    const long long residentBefore = qctest::residentBytes();

    for (int n = warmUp + 1; n <= warmUp + total; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(file, n));
        alpha.clearLog();
        if (HasFailure()) return;
    }

    const int threadsAfter = settledThreads(threadsBefore);
    EXPECT_EQ(threadsAfter, threadsBefore) << "threads left behind by " << total << " cycles";
    const long long handlesAfter = qctest::processHandles();
    if (handlesBefore >= 0 && handlesAfter >= 0) {
        EXPECT_EQ(handlesAfter - handlesBefore, kToolchainHandlesPerLoad * total)
            << "handles from " << handlesBefore << " to " << handlesAfter << " over " << total << " cycles";
    }
    const long long heapAfter = qctest::heapInUse();
    if (heapBefore >= 0 && heapAfter >= 0) {
        // A leak of one small block per cycle would show as tens of kilobytes.
        EXPECT_LT(heapAfter - heapBefore, 64 * 1024)
            << "heap grew from " << heapBefore << " to " << heapAfter << " bytes over " << total << " cycles";
    }
    const long long residentAfter = qctest::residentBytes();
    if (residentBefore >= 0 && residentAfter >= 0 && heapBefore >= 0) {
        // Resident memory moves with the allocator's and loader's caches: only gross growth counts.
        EXPECT_LT(residentAfter - residentBefore, 16LL * 1024 * 1024)
            << "resident memory grew from " << residentBefore << " to " << residentAfter;
    }
    RecordProperty("threads", threadsAfter);
    std::printf("cycles: %d, threads %d -> %d, handles %lld -> %lld, heap %lld -> %lld, resident %lld -> %lld\n", total,
                threadsBefore, threadsAfter, handlesBefore, handlesAfter, heapBefore, heapAfter, residentBefore,
                residentAfter);
}

}   // namespace
