// Plug-ins that misbehave on purpose, and what the library then does: captures that never return
// or are slow, counts and lists out of range, failing inits, a plug-in and a callback that call
// back into the library while it holds its locks, and an unload while a capture is stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/instance.h"

using qctest::Fixture;
using qctest::Instance;
using qctest::Layout;

namespace {

using qctest::Background;
using qctest::kCapturePeriodMs;
using qctest::kCloseBoundMs;
using qctest::kTestVariant;
using qctest::onTestVariant;
using qctest::runBounded;
using qctest::VirtualClock;
using qctest::waitUntil;

// The fixtures of two plug-in copies in the library's load order.
std::pair<Fixture*, Fixture*> loadOrder(Instance& lib, const char* a, const char* b) {
    const auto order = qctest::pluginsInLoadOrder(lib, {a, b});
    return {order[0], order[1]};
}

// ---- Captures that never return or are slow ---------------------------------------------------

// One device's capture hangs: the devices of another plug-in keep delivering images, and the
// stuck device's close gives up at its bound without closing the device under the capture.
TEST(StuckCapture, OtherDevicesKeepDeliveringAndTheCloseReturnsInTime) {
    Instance lib(onTestVariant({"alpha", "beta"}));
    VirtualClock clock(lib);
    auto [first, second] = loadOrder(lib, "alpha", "beta");
    first->set("count", 1);
    second->set("count", 2);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 3);
    const qctest::StrandedThreads stranded;
    void* stuck = qctest::openStuckDevice(lib, *first, 0, &clock);
    void* b0 = lib.api.sensorOpen(1);
    void* b1 = lib.api.sensorOpen(2);
    ASSERT_TRUE(stuck && b0 && b1);

    // Every period, each of the other plug-in's devices delivers an image.
    for (int32_t period = 1; period <= 3; ++period) {
        ASSERT_TRUE(clock.step(kCapturePeriodMs, 2));
        EXPECT_TRUE(waitUntil([&] { return second->get("images") == 2 * period; }))
            << "the other plug-in's devices stopped while one capture hung";
    }
    std::vector<uint8_t> image(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(lib.api.sensorCapture(b1, image.data(), SENSOR_IMAGE_BUFFER_SIZE), 128);
    // (Calls on the stuck device itself wait for its lock, held by the capture, without limit.)

    {
        Background closing([&] { return lib.api.sensorClose(stuck); });
        ASSERT_TRUE(clock.bounded()) << "the close did not wait for the worker";
        clock.advance(kCloseBoundMs - 1);
        // Only the close's wait ends within the next millisecond; the capture threads' end later.
        EXPECT_TRUE(clock.waiting(1, 0, 1, 0) && !closing.done()) << "the close gave up before its bound";
        clock.advance(1);
        ASSERT_TRUE(closing.finishes()) << "the close waited past its bound";
        EXPECT_EQ(closing.result(), 0);
    }
    EXPECT_EQ(lib.api.sensorGetParameter(stuck, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(first->calls("sensorClose"), 0) << "closed under the running capture";
    // The other devices still run, and closing them waits for nothing.
    const int32_t later = second->get("images");
    ASSERT_TRUE(clock.step(kCapturePeriodMs, 2));
    EXPECT_TRUE(waitUntil([&] { return second->get("images") >= later + 2; }));
    EXPECT_EQ(lib.api.sensorClose(b0), 0);
    EXPECT_EQ(lib.api.sensorClose(b1), 0);

    first->release(1);
    EXPECT_TRUE(waitUntil([&] { return first->calls("sensorClose") == 1 && first->get("open.devices") == 0; }))
        << "the stranded worker never closed";
    EXPECT_EQ(first->get("open.devices"), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_TRUE(stranded.allOver());
}

// A capture that takes longer than several periods (not stuck): the other devices keep their
// pace meanwhile, the slow device delivers whole images once its captures return, and its close
// waits for nothing.
TEST(SlowCapture, TheSlowDeviceDeliversWholeImagesAndTheOthersKeepPace) {
    Instance lib(onTestVariant({"alpha", "beta"}));
    VirtualClock clock(lib);
    auto [first, second] = loadOrder(lib, "alpha", "beta");
    first->set("count", 1);
    second->set("count", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 2);
    void* slow = qctest::openStuckDevice(lib, *first, 0, &clock);
    void* fast = lib.api.sensorOpen(1);
    ASSERT_TRUE(slow && fast);
    for (int32_t period = 1; period <= 4; ++period) {
        ASSERT_TRUE(clock.step(kCapturePeriodMs, 1));
        ASSERT_TRUE(waitUntil([&] { return second->get("images") == period; }))
            << "the fast device was held up by the slow one";
    }
    // The slow capture returns; the next one takes a period again, and so on.
    first->set("capture.block", 0);
    first->release(1);
    ASSERT_TRUE(clock.step(kCapturePeriodMs, 2));
    ASSERT_TRUE(waitUntil([&] { return first->get("images") == 2 && second->get("images") == 5; }));
    std::vector<uint8_t> image(128);
    ASSERT_EQ(lib.api.sensorCapture(slow, image.data(), 128), 128);
    EXPECT_EQ(qctest::fixtureImageNumber(image.data(), 128), 2);
    EXPECT_EQ(lib.api.sensorClose(slow), 0);
    EXPECT_EQ(lib.api.sensorClose(fast), 0);
    EXPECT_EQ(first->get("open.devices"), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// The library is unloaded while two captures are stuck: each close gives up at its bound, the
// release completes, and the unload then waits for the stranded workers, which close their
// devices once their captures return.
TEST(StuckCapture, UnloadWaitsForStrandedWorkersToCloseTheirDevices) {
    for (const bool withInitEx : {false, true}) {
        SCOPED_TRACE(withInitEx ? "sensorInitEx" : "sensorInit");
        Instance lib(onTestVariant({"alpha"}));
        VirtualClock clock(lib);
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 2);
        ASSERT_EQ(withInitEx ? lib.api.sensorInitEx() : lib.api.sensorInit(), 0);
        ASSERT_NE(qctest::openStuckDevice(lib, alpha, 0, &clock), nullptr);
        ASSERT_NE(qctest::openStuckDevice(lib, alpha, 1, &clock), nullptr);

        Background unloading([&] {
            lib.unload();
            return 0;
        });
        for (int device = 1; device <= 2; ++device) {
            ASSERT_TRUE(clock.bounded()) << "close " << device << " did not wait";
            clock.advance(kCloseBoundMs);
        }
        EXPECT_TRUE(waitUntil([&] { return alpha.calls("sensorFree") == 1; })) << "the release never completed";
        EXPECT_EQ(alpha.calls("sensorClose"), 0);
        // The unload now waits out its grace for the stranded workers, which the clock does not reach.
        ASSERT_TRUE(clock.bounded());
        EXPECT_FALSE(unloading.done()) << "the unload did not wait for the stranded workers";
        alpha.set("capture.block", 0);
        alpha.release(2);
        // The last stranded worker to end wakes the unload; no time needs to pass.
        ASSERT_TRUE(unloading.finishes()) << "the unload did not end with the stranded workers";
        EXPECT_EQ(alpha.calls("sensorClose"), 2) << "a stranded worker never closed";
        EXPECT_EQ(alpha.get("open.devices"), 0);
        EXPECT_EQ(alpha.get("inside.now"), 0);
    }
}

// ---- Lists and inits out of the ordinary ----------------------------------------------

// A plug-in's list longer than 16 (more written than claimed or the other way round) and texts
// without terminator: at most 16 taken from a plug-in and 16 in all, each text cut to 63 bytes.
TEST(BadLists, LongListsAndUnterminatedTexts) {
    Instance lib({"alpha", "beta"});
    auto [first, second] = loadOrder(lib, "alpha", "beta");
    std::vector<DeviceListEntry> longList(20);
    for (int i = 0; i < 20; ++i) {
        longList[i].index = i;
        longList[i].driverValue1 = 100 + i;
        std::memset(longList[i].text, 'a' + i % 26, sizeof longList[i].text);   // no terminator
    }
    first->setList(longList);
    std::vector<DeviceListEntry> shortList(2);
    for (int i = 0; i < 2; ++i) {
        shortList[i].index = i;
        std::strcpy(shortList[i].text, "second");
    }
    second->setList(shortList);

    struct Case {
        int32_t firstResult;   // what the first plug-in claims to have written
        int32_t maxCount;
        int32_t expected;
    };
    for (const Case& c : {Case{20, 64, 16}, Case{1000, 64, 16}, Case{20, 17, 16}, Case{20, 16, 16}, Case{20, 15, 15},
                          Case{-5, 64, 2}, Case{0, 64, 2}}) {
        SCOPED_TRACE("first claims " + std::to_string(c.firstResult) + ", max " + std::to_string(c.maxCount));
        first->set("list", c.firstResult);
        std::vector<DeviceListEntry> out(static_cast<size_t>(c.maxCount) + 4);
        std::memset(out.data(), 0x7F, out.size() * sizeof out[0]);
        const int32_t n = lib.api.sensorGetDevList(c.maxCount, out.data());
        EXPECT_EQ(n, c.expected);
        const int32_t fromFirst = c.firstResult > 0 ? 16 : 0;
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].index, i) << i;
            EXPECT_EQ(std::strlen(out[i].text), i < fromFirst ? 63u : 6u) << i;
        }
        for (size_t i = static_cast<size_t>(n); i < out.size(); ++i)
            EXPECT_EQ(out[i].index, 0x7F7F7F7F) << "entry " << i << " written beyond the result";
    }
}

// sensorInit of one plug-in fails on every second call: the library initialises when another
// plug-in succeeds, fails when none does, and a failed plug-in serves no devices then.
TEST(FlakyInit, Timed_AlternateFailuresOverRepeatedInits) {
    Instance lib({"alpha", "beta"});
    auto [first, second] = loadOrder(lib, "alpha", "beta");
    first->set("count", 2);
    second->set("count", 1);
    first->set("init.alternate", 1);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool firstFails = round % 2 == 0;
        first->clearLog();
        second->clearLog();
        ASSERT_EQ(lib.api.sensorInit(), 0);
        // The failed plug-in's count is not stored: index 0 then belongs to the second.
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ((firstFails ? second : first)->calls("sensorOpen"), 1);
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
        EXPECT_EQ(first->calls("sensorFree"), 1) << "a plug-in whose init failed was not freed";
        EXPECT_EQ(first->get("open.devices") + second->get("open.devices"), 0);
    }
    // Only the flaky plug-in: every second init of the library fails, and leaves nothing open.
    second->set("init", 1);
    int succeeded = 0;
    for (int round = 0; round < 4; ++round) {
        int32_t r = lib.api.sensorInit();
        EXPECT_TRUE(r == 0 || r == SENSOR_ERR_FAILED) << r;
        if (r == 0) {
            ++succeeded;
            EXPECT_EQ(lib.api.sensorInit(), SENSOR_ERR_ALREADY_INIT);
        } else {
            EXPECT_EQ(lib.api.sensorOpen(0), nullptr);
        }
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    EXPECT_EQ(succeeded, 2);
}

// ---- Calls back into the library --------------------------------------------------------------

struct Reentrant {
    using CountFn = int32_t(QCAP_CALL*)(void);
    using ListFn = int32_t(QCAP_CALL*)(int32_t, DeviceListEntry*);
    explicit Reentrant(const Instance& lib)
        : module(qctest::loadModule(lib.pluginFolder() / (std::string("reentrant") + qctest::pluginSuffix()))) {
        setLibrary = reinterpret_cast<void (*)(CountFn, ListFn)>(qctest::moduleSymbol(module, "faultSetLibrary"));
        countInCapture = reinterpret_cast<void (*)(int)>(qctest::moduleSymbol(module, "faultCountInCapture"));
        startThread = reinterpret_cast<void (*)()>(qctest::moduleSymbol(module, "faultStartThread"));
        stopThread = reinterpret_cast<void (*)()>(qctest::moduleSymbol(module, "faultStopThread"));
        get = reinterpret_cast<int32_t (*)(const char*)>(qctest::moduleSymbol(module, "faultGet"));
        go = reinterpret_cast<void (*)()>(qctest::moduleSymbol(module, "faultGo"));
        if (!setLibrary || !countInCapture || !startThread || !stopThread || !get || !go)
            throw std::runtime_error("fault plug-in lacks its control");
    }
    ~Reentrant() { qctest::unloadModule(module); }
    void* module;
    void (*setLibrary)(CountFn, ListFn);
    void (*countInCapture)(int);
    void (*startThread)();
    void (*stopThread)();
    int32_t (*get)(const char*);
    void (*go)();
};

Layout reentrantLayout() {
    Layout layout;
    layout.plugins = {{"alpha"}, {"reentrant", "fault_reentrant"}};
    layout.library = kTestVariant;
    return layout;
}

// A plug-in thread asks the library for its count and list while the application opens,
// captures, closes, frees and initialises: no deadlock, and every answer in range.
TEST(Reentry, APlugInThreadCallsTheLibraryWhileItWorks) {
    Instance lib(reentrantLayout());
    VirtualClock clock(lib);
    Reentrant plugin(lib);
    lib.fixture("alpha").set("count", 3);
    plugin.setLibrary(lib.api.sensorGetCount, lib.api.sensorGetDevList);
    plugin.startThread();
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(lib.api.sensorInit(), 0);
        std::vector<void*> handles;
        for (int32_t i = 0; i < 5; ++i) handles.push_back(lib.api.sensorOpen(i));
        for (void* h : handles) EXPECT_NE(h, nullptr);
        // Every device captures once, and its worker is back in its wait.
        ASSERT_TRUE(clock.step(kCapturePeriodMs, 5));
        ASSERT_TRUE(clock.capturing(5));
        for (void* h : handles) EXPECT_EQ(lib.api.sensorClose(h), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    plugin.stopThread();
    EXPECT_GT(plugin.get("thread.calls"), 0);
    EXPECT_EQ(plugin.get("bad"), 0);
    EXPECT_EQ(plugin.get("open.devices"), 0);
}

// The plug-in's capture (on the capture thread, the device's lock held) asks the library for
// the count, which needs the global lock, while the last close holds the global lock and waits
// for the device's lock: the close gives up within its limit, and the worker finishes after.
TEST(Reentry, Timed_APlugInCaptureTakingTheGlobalLockDuringTheClose) {
    Layout layout;
    layout.plugins = {{"reentrant", "fault_reentrant"}};
    layout.library = kTestVariant;
    Instance lib(layout);
    VirtualClock clock(lib);
    Reentrant plugin(lib);
    plugin.setLibrary(lib.api.sensorGetCount, lib.api.sensorGetDevList);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    const qctest::StrandedThreads stranded;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A worker stranded by the last round's close closes its device on its own time.
        ASSERT_TRUE(waitUntil([&] { return plugin.get("open.devices") == 0; }));
        plugin.countInCapture(2);   // the next capture waits for faultGo, then asks for the count
        void* other = lib.api.sensorOpen(1);
        void* h = lib.api.sensorOpen(0);
        ASSERT_TRUE(other && h);
        ASSERT_TRUE(clock.step(kCapturePeriodMs, 2));
        ASSERT_TRUE(waitUntil([&] { return plugin.get("waiting") == 1; }));
        const int32_t closes = plugin.get("closes");
        plugin.go();
        EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorClose(h); }), 0)
            << "the close deadlocked with the plug-in";
        EXPECT_EQ(lib.api.sensorGetParameter(h, 5), SENSOR_ERR_INVALID_HANDLE);
        EXPECT_TRUE(waitUntil([&] { return plugin.get("closes") == closes + 1; })) << "the device was never closed";
        EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorClose(other); }), 0);
    }
    // The other device's captures ask for the count too: its close may have stranded its worker.
    EXPECT_TRUE(waitUntil([&] { return plugin.get("open.devices") == 0; })) << "a device was never closed";
    EXPECT_EQ(plugin.get("bad"), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_TRUE(stranded.allOver());
}

// An application callback that calls sensorGetCount (which the contract forbids: it takes the
// global lock) while the last close of its handle holds the global lock: the close still returns
// within its limit, the handle is dead, and the device is closed once the callback got through.
struct LockingCallback {
    const qctest::Api* api;
    std::atomic<int> entered{0};
    std::atomic<int> counted{0};
    std::atomic<bool> closing{false};
};

void lockingOnEvent(const CaptureEvent* event, uintptr_t context) {
    auto* state = reinterpret_cast<LockingCallback*>(context);
    if (event->type != CAPTURE_EVENT_BEGIN) return;
    ++state->entered;
    while (!state->closing.load()) std::this_thread::yield();
    // Gives the close time to take the global lock and to begin waiting for this device's lock;
    // the outcome is the same either way, only the contention differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (state->api->sensorGetCount() == 1) ++state->counted;
}

TEST(Reentry, Timed_ACallbackTakingTheGlobalLockWhileItsHandleCloses) {
    Instance lib(Layout{.plugins = {{"alpha"}}, .library = kTestVariant});
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    LockingCallback state;
    state.api = &lib.api;
    const qctest::StrandedThreads stranded;
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    CaptureCallback callback{};
    callback.onEvent = lockingOnEvent;
    ASSERT_EQ(lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&state)), 0);
    ASSERT_TRUE(clock.step(kCapturePeriodMs));
    ASSERT_TRUE(waitUntil([&] { return state.entered.load() == 1; }));

    state.closing.store(true);
    EXPECT_EQ(runBounded(clock, kCloseBoundMs, [&] { return lib.api.sensorClose(handle); }), 0)
        << "the close deadlocked with the callback";
    EXPECT_EQ(lib.api.sensorCapture(handle, nullptr, 0), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_TRUE(waitUntil([&] { return alpha.calls("sensorClose") == 1; })) << "the device was never closed";
    EXPECT_EQ(state.counted.load(), 1);
    EXPECT_EQ(state.entered.load(), 1) << "the worker went on capturing after its close";
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_TRUE(stranded.allOver());
}

}   // namespace
