// Handing images to the application: sensorCapture, the status wait, pre-close, suspend and resume,
// a plug-in that writes more than its image, and many application threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <set>

#include "capture/capture_support.h"

using namespace capturetest;

namespace {

// sensorGetStatus on a thread of its own. A waiter still blocked at the end is woken by a
// pre-close, so that a failing test does not hang.
class StatusWaiter {
public:
    StatusWaiter(const qctest::Api& api, void* handle, const qctest::VirtualClock& clock)
        : api_(api), handle_(handle), clock_(clock), thread_([this] {
              result_.store(api_.sensorGetStatus(handle_));
              done_.store(true);
          }) {}
    ~StatusWaiter() {
        if (!done_.load()) api_.sensorPreClose(handle_);
        thread_.join();
    }
    bool returns(int timeoutMs = 5000) const {
        return waitUntil([&] { return done_.load(); }, timeoutMs);
    }
    // In the library's status wait (with `others` more waiters in it) and not returned.
    bool blocks(int32_t others = 0) const { return clock_.forever(1 + others) && !done_.load(); }
    int32_t result() const { return result_.load(); }

private:
    const qctest::Api& api_;
    void* handle_;
    const qctest::VirtualClock& clock_;
    std::atomic<bool> done_{false};
    // Starts at 1 so that a result read too early is not mistaken for the 0 of a successful status
    // call.
    std::atomic<int32_t> result_{1};
    // Declared last on purpose: the thread starts in the initialiser list and uses the members
    // above, which are initialised in the order of declaration.
    std::thread thread_;
};

}   // namespace

// ---- sensorCapture --------------------------------------------------------------------------------

TEST(Handoff, NoImageRightAfterOpenAndEachImageOnlyOnce) {
    Device dev;
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, SENSOR_ERR_NO_IMAGE);
    // The device was opened quiet, so this one period brings the first image and no further one
    // follows by itself.
    dev.deliver(1);
    const Take first = take(dev.lib.api, dev.handle, dev.size());
    EXPECT_EQ(first.result, dev.size());
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, SENSOR_ERR_NO_IMAGE);
}

TEST(Handoff, ANullOrShortBufferWritesNothingAndLeavesTheImageReady) {
    Device dev;
    dev.deliver(1);
    const int32_t size = dev.size();
    struct Case {
        const char* name;
        bool null;
        int32_t size;
        int32_t expected;
    };
    const Case cases[] = {
        {"null buffer", true, size, SENSOR_ERR_INVALID_PARAM},
        {"one byte short", false, size - 1, SENSOR_ERR_BUFFER_TOO_SMALL},
        {"size 0", false, 0, SENSOR_ERR_BUFFER_TOO_SMALL},
        {"negative size", false, -1, SENSOR_ERR_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(static_cast<size_t>(size), 0x5A);
        EXPECT_EQ(dev.lib.api.sensorCapture(dev.handle, c.null ? nullptr : buffer.data(), c.size), c.expected);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), size) << "bytes were written";
    }
    const Take t = take(dev.lib.api, dev.handle, size);
    EXPECT_EQ(t.result, size);
    EXPECT_EQ(t.number, 1);
}

// The plug-in gets the whole image buffer and may fill it; the library hands out width x height.
TEST(Handoff, APluginWritingMoreThanItsImageIsCutToTheDeviceSize) {
    const int32_t size = 16 * 8;
    Device dev(16, 8);
    Recorder rec;
    ASSERT_EQ(link(dev.lib.api, dev.handle, rec), 0);
    dev.fixture.set("width", 1000);   // the fixture now fills all it is given
    dev.fixture.set("height", 1000);
    for (int32_t bufferSize : {size, SENSOR_IMAGE_BUFFER_SIZE}) {
        SCOPED_TRACE("buffer of " + std::to_string(bufferSize));
        dev.deliver(1);
        std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize), 0xEE);
        ASSERT_EQ(dev.lib.api.sensorCapture(dev.handle, buffer.data(), bufferSize), size);
        EXPECT_NE(qctest::fixtureImageNumber(buffer.data(), size), -1);
        EXPECT_EQ(std::count(buffer.begin() + size, buffer.end(), 0xEE), bufferSize - size);
    }
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 6u);
    for (const Event& e : events)
        if (e.type == CAPTURE_EVENT_IMAGE) {
            EXPECT_EQ(e.length, size);
        }
    EXPECT_NE(dev.fixture.log().find("sensorCapture 1 " + std::to_string(SENSOR_IMAGE_BUFFER_SIZE) + "\n"),
              std::string::npos);
}

// ---- sensorGetStatus ----------------------------------------------------------------------------

TEST(HandoffStatus, ReturnsAtOnceAfterATake) {
    Device dev;
    dev.deliver(1);
    ASSERT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, dev.size());
    // The waiter starts only after the take, so the library must have remembered it; a mere
    // wake-up of those already waiting would be lost and this call would block.
    StatusWaiter waiter(dev.lib.api, dev.handle, dev.clock);
    ASSERT_TRUE(waiter.returns());
    EXPECT_EQ(waiter.result(), 0);
}

TEST(HandoffStatus, BlocksUntilTheNextTake) {
    Device dev;
    StatusWaiter waiter(dev.lib.api, dev.handle, dev.clock);
    EXPECT_TRUE(waiter.blocks()) << "returned without an image";
    // An arriving image must not end the wait: status answers to takes, not to captures. The
    // waiter is therefore checked again before the take.
    dev.deliver(1);
    EXPECT_TRUE(waiter.blocks()) << "returned on a new image not yet taken";
    ASSERT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, dev.size());
    ASSERT_TRUE(waiter.returns());
    EXPECT_EQ(waiter.result(), 0);
}

// Status works as a flag, not as a counter: three takes that nobody asked about give one 0, and
// the next call waits for a fourth take.
TEST(HandoffStatus, SeveralTakesGiveOneZero) {
    Device dev;
    for (int n = 1; n <= 3; ++n) {
        dev.deliver(1);
        ASSERT_EQ(take(dev.lib.api, dev.handle, dev.size()).number, n);
    }
    {
        // The inner scope joins this waiter before the second one starts, so that blocks() below
        // has a single waiter to count.
        StatusWaiter first(dev.lib.api, dev.handle, dev.clock);
        ASSERT_TRUE(first.returns());
        EXPECT_EQ(first.result(), 0);
    }
    StatusWaiter second(dev.lib.api, dev.handle, dev.clock);
    EXPECT_TRUE(second.blocks()) << "a second 0 for the same takes";
    dev.deliver(1);
    ASSERT_EQ(take(dev.lib.api, dev.handle, dev.size()).number, 4);
    ASSERT_TRUE(second.returns());
    EXPECT_EQ(second.result(), 0);
}

// ---- sensorPreClose ------------------------------------------------------------------------------

TEST(HandoffPreClose, Timed_WakesTheWaitersFailsEveryLaterStatusAndKeepsTheReadyImage) {
    Device dev;
    dev.deliver(1);
    StatusWaiter waiter(dev.lib.api, dev.handle, dev.clock), other(dev.lib.api, dev.handle, dev.clock);
    ASSERT_TRUE(waiter.blocks(1));
    ASSERT_TRUE(other.blocks(1));
    ASSERT_EQ(dev.lib.api.sensorPreClose(dev.handle), 0);
    const int32_t calls = dev.captureCalls();
    for (const StatusWaiter* w : {&waiter, &other}) {
        ASSERT_TRUE(w->returns());
        EXPECT_EQ(w->result(), SENSOR_ERR_FAILED);
    }

    const Take t = take(dev.lib.api, dev.handle, dev.size());
    EXPECT_EQ(t.result, dev.size());
    EXPECT_EQ(t.number, 1);
    // A take after the pre-close does not turn the stop back into a 0.
    for (int i = 0; i < 2; ++i) {
        StatusWaiter later(dev.lib.api, dev.handle, dev.clock);
        ASSERT_TRUE(later.returns()) << "status call " << i + 1 << " after the pre-close";
        EXPECT_EQ(later.result(), SENSOR_ERR_FAILED);
    }
    EXPECT_EQ(dev.lib.api.sensorPreClose(dev.handle), 0);

    // The worker ends after exactly one more capture.
    dev.clock.advance(qctest::kCapturePeriodMs);
    EXPECT_TRUE(waitUntil([&] { return dev.captureCalls() == calls + 1; }));
    dev.clock.advance(3 * qctest::kCapturePeriodMs);
    EXPECT_FALSE(dev.clock.capturing(1, 50)) << "the worker went on after the pre-close";
    EXPECT_EQ(dev.captureCalls(), calls + 1);
}

// ---- sensorSuspend and sensorResume ------------------------------------------------------------------

TEST(HandoffSuspend, DiscardsTheImagePausesCaptureAndResumeStartsItAgain) {
    Device dev;
    dev.deliver(1);
    dev.lib.api.sensorSuspend(dev.handle);
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, SENSOR_ERR_NO_IMAGE);

    dev.fixture.set("capture", 1);   // any capture from now on would deliver
    const int32_t calls = dev.captureCalls();
    // The capture thread keeps its rhythm while suspended, so period() works as usual; only the
    // calls into the plug-in must stop.
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(dev.period());
    EXPECT_EQ(dev.captureCalls(), calls) << "captures while suspended";
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, SENSOR_ERR_NO_IMAGE);

    dev.lib.api.sensorResume(dev.handle);
    ASSERT_NO_FATAL_FAILURE(dev.period());
    EXPECT_EQ(dev.captureCalls(), calls + 1);
    const Take t = take(dev.lib.api, dev.handle, dev.size());
    EXPECT_EQ(t.result, dev.size()) << "no image after the resume";
    // Image 1 was discarded by the suspend and the three suspended periods made none, so the next
    // is 2. Had they captured unseen, it would be 5.
    EXPECT_EQ(t.number, 2);
}

// ---- Two devices ------------------------------------------------------------------------------------

// Holds the first thread that passes each armed test point of the library until released.
class PointGates {
public:
    // One object for the process, because the library takes a plain function pointer without a
    // context argument and hook() has to find the gates by itself.
    static PointGates& instance() {
        static PointGates gates;
        return gates;
    }
    static void hook(int32_t point) { instance().arrive(point); }
    void arm(int32_t point) {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_.insert(point);
    }
    // Waits until a thread has arrived at the point, and gives false after ten seconds without
    // one. The entry in holding_ stays after the release, so this tells that a thread came, not
    // that it is still there.
    bool held(int32_t point) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_.count(point) > 0; });
    }
    void release(int32_t point) {
        std::lock_guard<std::mutex> guard(mutex_);
        // The release is remembered in the set, so it also counts if it comes before the thread
        // has begun to wait.
        released_.insert(point);
        changed_.notify_all();
    }

private:
    void arrive(int32_t point) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Erasing the point disarms it: the first thread to arrive is held, and later ones, or
        // threads at points not armed, pass straight through.
        if (!armed_.erase(point)) return;
        holding_.insert(point);
        changed_.notify_all();
        // The wait gives up the mutex, so while one thread is held here others can pass their
        // points and the test can call held() and release().
        changed_.wait(lock, [&] { return released_.count(point) > 0; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    // Nothing is removed from holding_ and released_, so each point number serves for one hold in
    // the life of the process.
    std::set<int32_t> armed_, holding_, released_;
};

// The interleaving that lost a pre-close one round in thousands, forced: one waiter has read the
// stop flag (not yet set) and not begun its wait; another is woken by a take and has not reset
// the event yet; the pre-close comes, then the reset, then the first waiter's wait. Both return.
TEST(HandoffPreClose, AWaiterBetweenItsCheckAndItsWaitSeesThePreClose) {
    constexpr int32_t kChecked = 1, kWoken = 2;   // the library's test points
    Device dev;
    auto install = reinterpret_cast<void (*)(void (*)(int32_t))>(dev.lib.symbol("qcapTestPoints"));
    ASSERT_NE(install, nullptr);
    PointGates& gates = PointGates::instance();
    // Both points are armed before the hook goes in and before any status call, so the first
    // arrival cannot slip past.
    gates.arm(kChecked);
    gates.arm(kWoken);
    install(&PointGates::hook);

    std::atomic<int32_t> lateResult{1}, wokenResult{1};
    std::atomic<bool> lateDone{false};
    std::thread late([&] {
        lateResult = dev.lib.api.sensorGetStatus(dev.handle);
        lateDone = true;
    });
    // The first waiter must be caught before the second starts. The gate is used up by then, so
    // the second passes the same point and goes on into its wait.
    ASSERT_TRUE(gates.held(kChecked));
    std::thread woken([&] { wokenResult = dev.lib.api.sensorGetStatus(dev.handle); });
    // One waiter is expected, not two: the first is held in front of its wait and does not count.
    ASSERT_TRUE(dev.clock.forever(1)) << "the second waiter is not waiting";
    dev.deliver(1);
    ASSERT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, dev.size());
    // Here the second waiter has left its wait because of the take and is stopped before the
    // reset, which is the moment the pre-close must fall into.
    ASSERT_TRUE(gates.held(kWoken));
    EXPECT_EQ(dev.lib.api.sensorPreClose(dev.handle), 0);
    // Joining this thread before the other is let go makes sure that its reset comes before the
    // first waiter's wait.
    gates.release(kWoken);
    woken.join();
    // The take came before the pre-close, so this waiter reports it with 0 although the stop flag
    // is set by the time it goes on.
    EXPECT_EQ(wokenResult.load(), 0) << "woken by the take";
    // The first waiter now starts its wait with a stale reading of the stop flag. It must still
    // learn of the pre-close, although the reset has happened in between.
    gates.release(kChecked);
    const bool returned = waitUntil([&] { return lateDone.load(); }, 5000);
    EXPECT_TRUE(returned) << "a waiter present at the pre-close still waits";
    if (!returned) {
        // Only the last close lets it go now.
        dev.lib.api.sensorClose(dev.handle);
        // Keeps the destructor of Device from closing the handle a second time.
        dev.handle = nullptr;
    }
    late.join();
    EXPECT_EQ(lateResult.load(), SENSOR_ERR_FAILED);
    // The hook is taken out while the library is still loaded, so the closing that follows runs
    // without it.
    install(nullptr);
}

// Each device keeps its own image and its own status: a take on one neither hands out the other's
// image nor ends a status wait on the other.
TEST(HandoffDevices, TwoDevicesKeepTheirOwnImagesAndStatus) {
    Recorder recA, recB;   // outlive the devices: their workers call them until the close
    qctest::Instance lib(qctest::Layout{.plugins = {{"alpha"}}, .library = qctest::kTestVariant});
    qctest::VirtualClock clock(lib);
    auto& fixture = lib.fixture("alpha");
    // Set before sensorInit, so that the library finds two devices in the one plug-in.
    fixture.set("count", 2);
    fixture.set("width", 32);
    fixture.set("height", 16);
    const int32_t size = 32 * 16;
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 2);
    void* a = lib.api.sensorOpen(0);
    void* b = lib.api.sensorOpen(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    ASSERT_EQ(link(lib.api, a, recA), 0);
    ASSERT_EQ(link(lib.api, b, recB), 0);
    // One period: each device delivers one image.
    auto period = [&] {
        // The 2 stands for the capture threads, one per device: both must be waiting before the
        // step and back in their wait after it, or the event counts below would be uncertain.
        ASSERT_TRUE(clock.step(qctest::kCapturePeriodMs, 2));
        ASSERT_TRUE(clock.capturing(2));
    };
    ASSERT_NO_FATAL_FAILURE(period());
    ASSERT_NO_FATAL_FAILURE(period());
    // Two periods with three events each make 6 for either device.
    ASSERT_EQ(recA.size(), 6u);
    ASSERT_EQ(recB.size(), 6u);

    // Collects the image numbers a device reported. The checks below rely on the fixture not
    // giving the same number to both devices, so that a number tells where an image came from.
    auto numbers = [](const Recorder& rec) {
        std::set<int32_t> found;
        for (const Event& e : rec.events())
            if (e.type == CAPTURE_EVENT_IMAGE) found.insert(e.number);
        return found;
    };
    {
        // Started before any take, so each of the takes on device A that follow has the chance to
        // end this wait wrongly.
        StatusWaiter waiterB(lib.api, b, clock);
        for (int takesA = 0; takesA < 3; ++takesA) {
            const Take t = take(lib.api, a, size);
            ASSERT_EQ(t.result, size);
            EXPECT_EQ(numbers(recA).count(t.number), 1u) << "image " << t.number << " is not device A's";
            EXPECT_EQ(numbers(recB).count(t.number), 0u) << "image " << t.number << " is device B's";
            // Brings a new image for the next take on device A, and reports its number to the
            // recorder before that take looks it up.
            ASSERT_NO_FATAL_FAILURE(period());
        }
        EXPECT_TRUE(waiterB.blocks()) << "a take on device A ended a status wait on device B";
        // Only now is an image of device B taken, and only this may end the wait with 0.
        const Take t = take(lib.api, b, size);
        ASSERT_EQ(t.result, size);
        EXPECT_EQ(numbers(recB).count(t.number), 1u) << "image " << t.number << " is not device B's";
        ASSERT_TRUE(waiterB.returns());
        EXPECT_EQ(waiterB.result(), 0);
    }
    // There is no Device here to clean up, so the test closes both handles itself, while the
    // recorders their workers call still exist.
    EXPECT_EQ(lib.api.sensorClose(a), 0);
    EXPECT_EQ(lib.api.sensorClose(b), 0);
    lib.api.sensorFree();
}

// ---- Many application threads ---------------------------------------------------------------------

// While images arrive, several threads take images and two relink the callback back and forth:
// every image is handed out at most once, whole, and every event triple reaches one callback whole.
TEST(HandoffThreads, Timed_TakersAndRelinksWhileImagesArrive) {
    Recorder first, second;   // outlive the device: its worker calls them until the close
    Device dev(64, 48, false);
    const qctest::Api& api = dev.lib.api;
    void* handle = dev.handle;
    const int32_t size = 64 * 48;
    constexpr int kTakers = 4;
    constexpr int kImages = 12;

    std::atomic<bool> stop{false};
    std::vector<std::vector<int32_t>> taken(kTakers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTakers; ++i)
        threads.emplace_back([&, i] {
            std::vector<uint8_t> buffer(static_cast<size_t>(size));
            while (!stop.load()) {
                int32_t r = api.sensorCapture(handle, buffer.data(), size);
                if (r > 0) taken[i].push_back(qctest::fixtureImageNumber(buffer.data(), r));
                else if (r != SENSOR_ERR_NO_IMAGE) taken[i].push_back(-1000 + r);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    std::atomic<int32_t> linkFailures{0};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (link(api, handle, first, onEventOne) != 0) ++linkFailures;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (link(api, handle, second, onEventTwo) != 0) ++linkFailures;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    std::atomic<int32_t> zeros{0};
    std::atomic<int32_t> statusEnd{1};
    std::thread status([&] {
        for (;;) {
            int32_t r = api.sensorGetStatus(handle);
            if (r != 0) {
                statusEnd.store(r);
                return;
            }
            ++zeros;
        }
    });

    // The images arrive one per step of the clock, while the threads keep at it.
    while (dev.fixture.get("images") < kImages && !HasFatalFailure()) {
        ASSERT_NO_FATAL_FAILURE(dev.period());
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(api.sensorPreClose(handle), 0);
    status.join();
    EXPECT_EQ(statusEnd.load(), SENSOR_ERR_FAILED);
    ASSERT_EQ(api.sensorClose(handle), 0);
    dev.handle = nullptr;
    EXPECT_EQ(linkFailures.load(), 0);

    std::set<int32_t> all;
    size_t takes = 0;
    const int32_t delivered = dev.fixture.get("images");
    for (int i = 0; i < kTakers; ++i) {
        SCOPED_TRACE("taker " + std::to_string(i));
        for (size_t k = 0; k < taken[i].size(); ++k) {
            const int32_t n = taken[i][k];
            EXPECT_GE(n, 1) << "a torn image or an error " << n;
            EXPECT_LE(n, delivered);
            if (k > 0) {
                EXPECT_GT(n, taken[i][k - 1]) << "not newer than this thread's last take";
            }
            EXPECT_TRUE(all.insert(n).second) << "image " << n << " handed out twice";
        }
        takes += taken[i].size();
    }
    EXPECT_GT(takes, 0u);
    EXPECT_LE(static_cast<size_t>(zeros.load()), takes);

    std::set<int32_t> seen;
    for (const Recorder* rec : {&first, &second}) {
        const auto events = rec->events();
        SCOPED_TRACE(rec == &first ? "first callback" : "second callback");
        ASSERT_EQ(events.size() % 3, 0u) << "a triple split by a relink";
        for (size_t at = 0; at < events.size(); at += 3) {
            EXPECT_EQ(events[at].type, CAPTURE_EVENT_BEGIN);
            EXPECT_EQ(events[at + 1].type, CAPTURE_EVENT_IMAGE);
            EXPECT_EQ(events[at + 2].type, CAPTURE_EVENT_END);
            EXPECT_EQ(events[at].via, events[at + 2].via);
            EXPECT_EQ(events[at + 1].via, rec == &first ? 1 : 2);
            EXPECT_EQ(events[at + 1].context, reinterpret_cast<uintptr_t>(rec));
            EXPECT_EQ(events[at + 1].length, size);
            EXPECT_GE(events[at + 1].number, 1);
            EXPECT_TRUE(seen.insert(events[at + 1].number).second) << "image " << events[at + 1].number;
        }
    }
}
