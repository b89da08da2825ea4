// Plug-ins that notify: the attach and the detach around the device's life, a notification's
// capture ahead of the poll, coalescing, suspension, a refused attach, and closes that race
// notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/capture_support.h"

using namespace capturetest;

namespace {

// An initialised instance of the test variant on the virtual clock, with one device of the
// notifying fixture open (device 1 in its log), delivering no images until told.
struct NotifyDevice {
    explicit NotifyDevice(int32_t attachResult = 0)
        : lib(qctest::Layout{.plugins = {{"alpha", "fixture_notify"}}, .library = qctest::kTestVariant}),
          clock(lib),
          fixture(lib.fixture("alpha")) {
        fixture.set("capture", 0);
        fixture.set("notify.result", attachResult);
        EXPECT_EQ(lib.api.sensorInit(), 0);
        handle = lib.api.sensorOpen(0);
        EXPECT_NE(handle, nullptr);
    }
    ~NotifyDevice() {
        fixture.set("capture.block", 0);
        fixture.release(1000);
        if (handle) lib.api.sensorClose(handle);
        lib.api.sensorFree();
    }
    int32_t captures() const { return fixture.calls("sensorCapture"); }
    // One capture period: the capture thread wakes, runs its cycle and is back in its wait.
    void period() {
        ASSERT_TRUE(clock.step(qctest::kCapturePeriodMs)) << "the capture thread is not waiting";
        ASSERT_TRUE(clock.capturing()) << "the capture thread did not come back to its wait";
    }

    qctest::Instance lib;
    qctest::VirtualClock clock;
    qctest::Fixture& fixture;
    void* handle = nullptr;
};

// Where line stands in the log, or -1.
int lineAt(const std::vector<std::string>& log, const std::string& line) {
    auto it = std::find(log.begin(), log.end(), line);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
}

}   // namespace

// The attach comes after the two reads and before the first poll; the detach after the last
// capture and right before sensorClose. A refused attach is not undone, and the device is polled
// as without the export: a capture per period, none for a notification.
TEST(CaptureNotify, AttachBeforeTheFirstPollAndDetachBeforeTheClose) {
    for (int32_t attachResult : {0, 7}) {
        SCOPED_TRACE("sensorSetNotify returns " + std::to_string(attachResult));
        NotifyDevice dev(attachResult);
        for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(dev.period());
        EXPECT_EQ(dev.captures(), 2);
        EXPECT_EQ(dev.fixture.notify(1), attachResult == 0 ? 1 : 0);
        if (attachResult != 0) {
            ASSERT_TRUE(dev.clock.capturing());
            EXPECT_EQ(dev.captures(), 2) << "a capture without a period for a refused attach";
        }
        ASSERT_EQ(dev.lib.api.sensorClose(dev.handle), 0);
        dev.handle = nullptr;
        const std::vector<std::string> log = dev.fixture.logLines();
        const int height = lineAt(log, "sensorGetParameterEx 1 2 64");
        const int attach = lineAt(log, "sensorSetNotify 1 1");
        const int detach = lineAt(log, "sensorSetNotify 1 0");
        const int close = lineAt(log, "sensorClose 1");
        ASSERT_GE(lineAt(log, "sensorOpen 0"), 0);
        EXPECT_EQ(lineAt(log, "sensorGetParameterEx 1 1 64"), height - 1);
        EXPECT_EQ(attach, height + 1) << "the attach follows the two reads";
        EXPECT_LT(attach, lineAt(log, "sensorCapture 1 307200"));
        int lastCapture = -1;
        for (int i = 0; i < static_cast<int>(log.size()); ++i)
            if (log[static_cast<size_t>(i)].rfind("sensorCapture", 0) == 0) lastCapture = i;
        if (attachResult == 0) {
            EXPECT_GT(detach, lastCapture);
            EXPECT_EQ(close, detach + 1) << "the detach comes right before the close";
        } else {
            EXPECT_EQ(detach, -1) << "a refused attach is not undone";
            EXPECT_GT(close, lastCapture);
        }
        EXPECT_EQ(dev.fixture.get("notify.attached"), 0);
    }
}

// Measured against the poll: the notified image comes while the clock stands still, a whole
// period before the poll; then the poll goes on.
TEST(CaptureNotify, ANotificationGivesAnImageBeforeThePoll) {
    Recorder rec;   // outlives the device, whose worker reports into it until the close
    NotifyDevice dev;
    ASSERT_EQ(link(dev.lib.api, dev.handle, rec), 0);
    ASSERT_TRUE(dev.clock.capturing());
    const uint64_t notifiedAt = dev.clock.now();
    dev.fixture.set("capture", 1);
    ASSERT_EQ(dev.fixture.notify(1), 1);
    ASSERT_TRUE(rec.waitFor(3)) << "no image for the notification";
    EXPECT_EQ(dev.clock.now(), notifiedAt) << "the clock moved: the image may have waited for the poll";
    EXPECT_EQ(dev.captures(), 1);
    EXPECT_EQ(rec.events()[1].type, CAPTURE_EVENT_IMAGE);
    EXPECT_EQ(rec.events()[1].number, 1);
    ASSERT_NO_FATAL_FAILURE(dev.period());
    EXPECT_EQ(dev.captures(), 2) << "the poll stopped";
    EXPECT_EQ(rec.size(), 6u);
}

// Notifications that come while a capture runs merge into one further capture, made at once;
// after it the capture thread waits for the period again.
TEST(CaptureNotify, NotificationsDuringACaptureMergeIntoOneMore) {
    NotifyDevice dev;
    dev.fixture.set("capture.block", 1);
    ASSERT_TRUE(dev.clock.step(qctest::kCapturePeriodMs));
    ASSERT_TRUE(dev.fixture.waitBlocked(1));
    const int32_t held = dev.captures();
    ASSERT_EQ(dev.fixture.notify(1, 500), 500);
    dev.fixture.set("capture.block", 0);
    dev.fixture.release(1);
    ASSERT_TRUE(waitUntil([&] { return dev.captures() >= held + 1; })) << "no capture for the notifications";
    ASSERT_TRUE(dev.clock.capturing());
    EXPECT_EQ(dev.captures(), held + 1) << "more than one capture for the notifications";
    ASSERT_NO_FATAL_FAILURE(dev.period());
    EXPECT_EQ(dev.captures(), held + 2);
}

// While suspended, notifications are dropped: the next image comes with the poll after the
// resume. Suspended, notified and resumed from inside the callback, while the thread cannot wake.
TEST(CaptureNotify, ANotificationWhileSuspendedIsDropped) {
    Recorder rec;
    NotifyDevice dev;
    const qctest::Api& api = dev.lib.api;
    void* handle = dev.handle;
    qctest::Fixture& fixture = dev.fixture;
    rec.during = [&](const CaptureEvent* e) {
        if (e->type != CAPTURE_EVENT_IMAGE || rec.size() > 1) return;
        api.sensorSuspend(handle);
        EXPECT_EQ(fixture.notify(1, 10), 10);
        api.sensorResume(handle);
    };
    ASSERT_EQ(link(api, handle, rec), 0);
    dev.fixture.set("capture", 1);
    ASSERT_NO_FATAL_FAILURE(dev.period());
    ASSERT_TRUE(rec.waitFor(3));
    ASSERT_TRUE(dev.clock.capturing());
    EXPECT_EQ(dev.captures(), 1) << "a notification made while suspended was taken up";
    ASSERT_NO_FATAL_FAILURE(dev.period());
    EXPECT_EQ(dev.captures(), 2);
}

// A plug-in thread notifying as fast as it can while devices open and close, and the detaching
// call notifying itself: every close returns within its bound and nothing is touched after it.
// On the real clock, with the product library.
TEST(CaptureNotify, Timed_ClosesRacingAStormOfNotifications) {
    qctest::Instance lib(qctest::Layout{.plugins = {{"alpha", "fixture_notify"}}});
    auto& fixture = lib.fixture("alpha");
    fixture.set("count", 4);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 4);
    fixture.storm(0, 100000);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fixture.set("capture", round % 2);
        fixture.set("notify.in.detach", round % 3 == 0);
        std::vector<void*> handles;
        for (int32_t i = 0; i < 4; ++i) handles.push_back(lib.api.sensorOpen(i));
        ASSERT_TRUE(waitUntil([&] { return fixture.get("notify.attached") == 4; }));
        const int32_t sent = fixture.get("notify.sent");
        ASSERT_TRUE(waitUntil([&] { return fixture.get("notify.sent") > sent + 100; }));
        for (void* handle : handles) {
            const auto start = Clock::now();
            EXPECT_EQ(lib.api.sensorClose(handle), 0);
            EXPECT_LT(msSince(start), 1500);
        }
        EXPECT_EQ(fixture.get("notify.attached"), 0);
    }
    fixture.storm(0, 0);
    EXPECT_EQ(fixture.calls("sensorClose"), 48);
    EXPECT_EQ(fixture.calls("sensorSetNotify"), 96);
    lib.api.sensorFree();
}

// A plug-in that goes on notifying after its detach returned, with the contexts of devices closed
// since: the library touches none of their freed memory (AddressSanitizer would say) and the
// devices opened later get only their own notifications.
TEST(CaptureNotify, Timed_NotificationsWithTheContextsOfClosedDevicesDoNothing) {
    qctest::Instance lib(qctest::Layout{.plugins = {{"alpha", "fixture_notify"}}});
    auto& fixture = lib.fixture("alpha");
    fixture.set("count", 4);
    fixture.set("capture", 0);
    fixture.set("notify.stale", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    fixture.storm(0, 100000);
    // The storm ends before the library is unloaded, also when an assertion ends the test early.
    struct StormStop {
        const qctest::Fixture& fixture;
        ~StormStop() { fixture.storm(0, 0); }
    } stormStop{fixture};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<void*> handles;
        for (int32_t i = 0; i < 4; ++i) handles.push_back(lib.api.sensorOpen(i));
        const int32_t sent = fixture.get("notify.sent");
        ASSERT_TRUE(waitUntil([&] { return fixture.get("notify.sent") > sent + 100; }));
        for (void* handle : handles) EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
    fixture.storm(0, 0);
    EXPECT_EQ(fixture.calls("sensorClose"), 48);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// A close that gave up on a capture stuck in the plug-in: notifications after it are safe, and
// the capture thread detaches before it closes the device in the plug-in once the capture returns.
TEST(CaptureNotify, NotificationsAfterAStrandedCloseAreSafe) {
    NotifyDevice dev;
    dev.fixture.set("capture.block", 1);
    ASSERT_TRUE(dev.clock.step(qctest::kCapturePeriodMs));
    ASSERT_TRUE(dev.fixture.waitBlocked(1));
    void* stuck = dev.handle;
    dev.handle = nullptr;
    EXPECT_EQ(qctest::runBounded(dev.clock, qctest::kCloseBoundMs, [&] { return dev.lib.api.sensorClose(stuck); }), 0);
    EXPECT_EQ(dev.fixture.calls("sensorClose"), 0) << "the device was closed under its capture";
    EXPECT_EQ(dev.fixture.notify(1, 100), 100);
    dev.fixture.set("capture.block", 0);
    dev.fixture.release(1);
    ASSERT_TRUE(
        waitUntil([&] { return dev.fixture.calls("sensorClose") == 1 && dev.fixture.get("open.devices") == 0; }));
    const std::vector<std::string> calls = dev.fixture.calls();
    EXPECT_EQ(lineAt(calls, "sensorClose 1"), lineAt(calls, "sensorSetNotify 1 0") + 1);
    EXPECT_EQ(dev.fixture.get("notify.attached"), 0);
}
