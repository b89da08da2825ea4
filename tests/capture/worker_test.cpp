// The capture worker and the callback: events per image, the capture period, relinking, a
// callback that takes images itself, and how the worker ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "capture/capture_support.h"

using namespace capturetest;

namespace {

// Checks the three events of one image, starting at index at: BEGIN and END must carry no data and
// a zero length, and IMAGE the given length and number. The where text goes into the trace, so a
// failure names the calling case as well as the event index.
void expectTriple(const std::vector<Event>& events, size_t at, int32_t length, int32_t number, uintptr_t context,
                  int via, const std::string& where) {
    SCOPED_TRACE(where + ", image at event " + std::to_string(at));
    // Guards the three reads below: with 9 events the last valid start is 6. A failed ASSERT
    // leaves only this helper, so the calling test goes on with its remaining checks.
    ASSERT_LE(at + 3, events.size());
    const Event& begin = events[at];
    const Event& image = events[at + 1];
    const Event& end = events[at + 2];
    EXPECT_EQ(begin.type, CAPTURE_EVENT_BEGIN);
    EXPECT_EQ(begin.length, 0);
    EXPECT_TRUE(begin.dataNull);
    EXPECT_EQ(image.type, CAPTURE_EVENT_IMAGE);
    EXPECT_EQ(image.length, length);
    EXPECT_FALSE(image.dataNull);
    // The number is compared only when the image has at least four bytes. The 2x2 case has exactly
    // 4 and is therefore still checked.
    if (length >= 4) {
        EXPECT_EQ(image.number, number);
    }
    EXPECT_EQ(end.type, CAPTURE_EVENT_END);
    EXPECT_EQ(end.length, 0);
    EXPECT_TRUE(end.dataNull);
    // All three events must come through the same link: context is the value given at linking, and
    // via tells the callback functions apart, 1 for onEventOne and 2 for onEventTwo.
    for (const Event* e : {&begin, &image, &end}) {
        EXPECT_EQ(e->context, context);
        EXPECT_EQ(e->via, via);
    }
}

}   // namespace

// ---- Events ------------------------------------------------------------------------------------

TEST(CaptureEvents, BeginImageEndPerImageWithTheImageAndTheContext) {
    struct Case {
        int32_t width, height;
    };
    // 640x480 and 307200x1 have the same length, 307200 bytes, in very different shapes.
    for (Case c : {Case{16, 8}, Case{640, 480}, Case{2, 2}, Case{307200, 1}}) {
        const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(where);
        Device dev(c.width, c.height);
        Recorder rec;
        ASSERT_EQ(link(dev.lib.api, dev.handle, rec), 0);
        dev.deliver(3);
        const auto events = rec.events();
        ASSERT_EQ(events.size(), 9u);
        // Nine events are three images of three events each, so the triples start at 0, 3 and 6
        // and carry the numbers 1, 2 and 3.
        for (int i = 0; i < 3; ++i)
            expectTriple(events, 3 * i, c.width * c.height, i + 1, reinterpret_cast<uintptr_t>(&rec), 1, where);
        // Reporting an image to the callback does not use it up: after the last END, image 3 can
        // still be taken.
        const Take t = take(dev.lib.api, dev.handle, c.width * c.height);
        EXPECT_EQ(t.result, c.width * c.height);
        EXPECT_EQ(t.number, 3);
    }
}

TEST(CaptureEvents, NoEventsWhenThePluginHasNoImage) {
    for (int32_t result : {0, -1}) {
        SCOPED_TRACE("plug-in capture result " + std::to_string(result));
        Device dev;
        Recorder rec;
        ASSERT_EQ(link(dev.lib.api, dev.handle, rec), 0);
        // One real image comes first, so that there is a ready image which the empty captures
        // could wrongly replace or clear.
        dev.deliver(1);
        dev.fixture.set("capture", result);
        const int32_t calls = dev.captureCalls();
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(dev.period());
        // The three further calls show that the plug-in was really asked in each period. Without
        // this check, a stopped thread would also explain why no events came.
        EXPECT_EQ(dev.captureCalls(), calls + 3);
        EXPECT_EQ(rec.size(), 3u);
        const Take t = take(dev.lib.api, dev.handle, dev.size());
        EXPECT_EQ(t.result, dev.size());
        EXPECT_EQ(t.number, 1) << "the ready image stays through captures without an image";
    }
}

// Two images arrive with no take in between, so the second replaces the first and no queue builds
// up. The first take empties the slot, and the next one reports that there is no image.
TEST(CaptureEvents, TheLatestImageWins) {
    Device dev;
    dev.deliver(2);
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).number, 2);
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).result, SENSOR_ERR_NO_IMAGE);
}

// ---- Linking -----------------------------------------------------------------------------------

TEST(CaptureLink, ARelinkServesFromTheNextEventAndTheOldFunctionIsNotCalledAgain) {
    Device dev;
    Recorder first, second;
    ASSERT_EQ(link(dev.lib.api, dev.handle, first, onEventOne), 0);
    dev.deliver(1);
    {
        // The library keeps its own copy: the caller's record may change at once.
        CaptureCallback record{};
        record.onEvent = onEventTwo;
        ASSERT_EQ(dev.lib.api.sensorCallbackLink(dev.handle, &record, reinterpret_cast<uintptr_t>(&second)), 0);
        // Pointing the caller's record back at onEventOne makes a library that kept only the
        // pointer visible: the second recorder's events would then arrive with via 1 instead of 2.
        record.onEvent = onEventOne;
        std::memset(record.reserved, 0xCD, sizeof record.reserved);
    }
    dev.deliver(2);
    const auto a = first.events();
    const auto b = second.events();
    ASSERT_EQ(a.size(), 3u);
    expectTriple(a, 0, dev.size(), 1, reinterpret_cast<uintptr_t>(&first), 1, "first link");
    ASSERT_EQ(b.size(), 6u);
    expectTriple(b, 0, dev.size(), 2, reinterpret_cast<uintptr_t>(&second), 2, "second link");
    expectTriple(b, 3, dev.size(), 3, reinterpret_cast<uintptr_t>(&second), 2, "second link");

    // A link with a null onEvent stops the calls; images are still kept.
    CaptureCallback none{};
    ASSERT_EQ(dev.lib.api.sensorCallbackLink(dev.handle, &none, 7), 0);
    dev.deliver(1);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(second.size(), 6u);
    // The count runs on across all links: one image under the first, two under the second and one
    // under the null link make this number 4.
    EXPECT_EQ(take(dev.lib.api, dev.handle, dev.size()).number, 4);
}

// Unlike the null relink above, there is no earlier function here that could go on being called,
// so this covers a device that never had a callback.
TEST(CaptureLink, ANullOnEventAsTheFirstLinkMakesNoCallsAndImagesAreStillStored) {
    Device dev;
    CaptureCallback none{};
    ASSERT_EQ(dev.lib.api.sensorCallbackLink(dev.handle, &none, 1), 0);
    dev.deliver(1);
    const Take t = take(dev.lib.api, dev.handle, dev.size());
    EXPECT_EQ(t.result, dev.size());
    EXPECT_EQ(t.number, 1);
}

// The callback runs with the device's lock held; the lock is re-entrant, so it may take images.
TEST(CaptureLink, Timed_ACallbackTakingImagesOnItsOwnHandle) {
    struct Case {
        const char* name;
        bool atBegin, atImage, atEnd;
    };
    const Case cases[] = {
        {"begin", true, false, false},    {"image", false, true, false},         {"end", false, false, true},
        {"image+end", false, true, true}, {"begin+image+end", true, true, true}, {"begin+end", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        Recorder rec;
        // The callback fills results on the capture thread while the test reads them on its own,
        // so both sides take this mutex.
        std::mutex mutex;
        std::vector<std::pair<int32_t, Take>> results;   // (event type, what the take gave)
        const qctest::Api& api = dev.lib.api;
        void* handle = dev.handle;
        const int32_t size = dev.size();
        rec.during = [&](const CaptureEvent* e) {
            const bool wanted = (e->type == CAPTURE_EVENT_BEGIN && c.atBegin) ||
                                (e->type == CAPTURE_EVENT_IMAGE && c.atImage) ||
                                (e->type == CAPTURE_EVENT_END && c.atEnd);
            if (!wanted) return;
            const Take t = take(api, handle, size);
            std::lock_guard<std::mutex> guard(mutex);
            results.push_back({e->type, t});
        };
        ASSERT_EQ(link(api, handle, rec), 0);
        dev.deliver(3);

        // What each take must give: BEGIN still sees the previous image, IMAGE the new one.
        std::vector<std::pair<int32_t, int32_t>> expected;   // (event type, image number or -111)
        // Models the single slot for a ready image. Images are numbered from 1, so 0 can stand for
        // an empty slot.
        int32_t ready = 0;
        for (int32_t n = 1; n <= 3; ++n) {
            // The comma keeps both steps under the if: the expected result is recorded first, then
            // the slot is emptied as the take would do. For "begin" the results are no image, 1,
            // 2; for "begin+end" each BEGIN finds nothing, because the END before it took the
            // image.
            if (c.atBegin) expected.push_back({CAPTURE_EVENT_BEGIN, ready ? ready : SENSOR_ERR_NO_IMAGE}), ready = 0;
            ready = n;
            if (c.atImage) expected.push_back({CAPTURE_EVENT_IMAGE, ready}), ready = 0;
            if (c.atEnd) expected.push_back({CAPTURE_EVENT_END, ready ? ready : SENSOR_ERR_NO_IMAGE}), ready = 0;
        }
        std::vector<std::pair<int32_t, Take>> got;
        {
            std::lock_guard<std::mutex> guard(mutex);
            got = results;
        }
        // Has to be an ASSERT, since the loop below indexes got by the length of expected.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("take " + std::to_string(i) + " during event type " + std::to_string(expected[i].first));
            EXPECT_EQ(got[i].first, expected[i].first);
            if (expected[i].second == SENSOR_ERR_NO_IMAGE) {
                EXPECT_EQ(got[i].second.result, SENSOR_ERR_NO_IMAGE);
            } else {
                EXPECT_EQ(got[i].second.result, size);
                EXPECT_EQ(got[i].second.number, expected[i].second);
            }
        }
        // Takes made inside the callback neither suppress nor add events: three images still give
        // nine.
        EXPECT_EQ(rec.size(), 9u);
        // ready still holds the model's final state. Only "begin" leaves an image over, number 3;
        // in the other cases the last IMAGE or END took it.
        EXPECT_EQ(take(api, handle, size).result, ready ? size : SENSOR_ERR_NO_IMAGE);
    }
}

// A relink from inside the callback takes effect from the very next event, even within an image.
TEST(CaptureLink, ARelinkFromInsideTheCallbackServesFromTheNextEvent) {
    Recorder first, second;
    Device dev;
    const qctest::Api& api = dev.lib.api;
    void* handle = dev.handle;
    std::atomic<int> begins{0};
    // The counter rises only on BEGIN events, so the relink happens at the start of the second
    // image. The first recorder ends with 3 + 1 events and the second with the remaining IMAGE and
    // END.
    first.during = [&](const CaptureEvent* e) {
        if (e->type == CAPTURE_EVENT_BEGIN && ++begins == 2) {
            EXPECT_EQ(link(api, handle, second, onEventTwo), 0);
        }
    };
    ASSERT_EQ(link(api, handle, first, onEventOne), 0);
    dev.deliver(2);
    const auto a = first.events();
    const auto b = second.events();
    ASSERT_EQ(a.size(), 4u);
    expectTriple(a, 0, dev.size(), 1, reinterpret_cast<uintptr_t>(&first), 1, "first link");
    EXPECT_EQ(a[3].type, CAPTURE_EVENT_BEGIN);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].type, CAPTURE_EVENT_IMAGE);
    EXPECT_EQ(b[0].number, 2);
    EXPECT_EQ(b[1].type, CAPTURE_EVENT_END);
    for (const Event& e : b) {
        EXPECT_EQ(e.via, 2);
        EXPECT_EQ(e.context, reinterpret_cast<uintptr_t>(&second));
    }
}

// A callback may suspend or pre-close its own device: the worker then asks the plug-in no more.
TEST(CaptureLink, Timed_ACallbackSuspendingOrPreClosingItsOwnDevice) {
    // takeAfter is the result of a take once the callback has acted: after the suspend there is no
    // image, while after the pre-close the last one is still there with its 16 * 8 = 128 bytes.
    struct Case {
        const char* name;
        int32_t atEvent;
        bool suspend;
        int32_t takeAfter;
    };
    const Case cases[] = {
        {"suspend during IMAGE", CAPTURE_EVENT_IMAGE, true, SENSOR_ERR_NO_IMAGE},
        {"pre-close during END", CAPTURE_EVENT_END, false, 16 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        Device dev(16, 8, false);
        const qctest::Api& api = dev.lib.api;
        void* handle = dev.handle;
        rec.during = [&](const CaptureEvent* e) {
            if (e->type != c.atEvent) return;
            if (c.suspend) {
                api.sensorSuspend(handle);
            } else {
                EXPECT_EQ(api.sensorPreClose(handle), 0);
            }
        };
        ASSERT_EQ(link(api, handle, rec), 0);
        ASSERT_TRUE(dev.clock.step(qctest::kCapturePeriodMs));
        // Three events are due in both cases: a suspend during IMAGE does not hold back the END of
        // the same image.
        ASSERT_TRUE(rec.waitFor(3));
        if (c.suspend) {
            // Suspended, the thread goes on waking every period but asks the plug-in nothing.
            ASSERT_TRUE(dev.clock.capturing());
            for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(dev.period());
        } else {
            // Pre-closed, the thread ended after its cycle: it waits for no further period.
            dev.clock.advance(3 * qctest::kCapturePeriodMs);
            EXPECT_FALSE(dev.clock.capturing(1, 50)) << "the thread went on after the pre-close";
        }
        EXPECT_EQ(rec.size(), 3u);
        // The count stays at the one capture that triggered the callback, although three more
        // periods have passed in either branch.
        EXPECT_EQ(dev.captureCalls(), 1);
        EXPECT_EQ(take(api, handle, dev.size()).result, c.takeAfter);
        if (c.suspend) {
            // The callback is still linked and suspends the device again at the next IMAGE. That
            // image's END still follows, which brings the total to six.
            api.sensorResume(handle);
            ASSERT_NO_FATAL_FAILURE(dev.period());
            EXPECT_TRUE(rec.waitFor(6)) << "no image after the resume";
            api.sensorSuspend(handle);   // no more events into rec once this test case ends
        }
    }
}

// ---- The capture period and the end of the worker ------------------------------------------------

TEST(CaptureWorker, Timed_PluginCapturesAreAboutAPeriodApart) {
    // The spacing must hold with and without an image, so that an empty capture does not lead to
    // an immediate retry.
    for (int32_t result : {1, 0}) {
        SCOPED_TRACE("plug-in capture result " + std::to_string(result));
        qctest::Instance lib({"alpha"});
        auto& fixture = lib.fixture("alpha");
        fixture.set("capture", result);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        // Read before the open, so the first gap also includes the time the open itself takes.
        const int32_t openedAt = fixture.get("clock");
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        // Once the fifth capture has its time, the four before it have theirs too, and the loop
        // below can read them all.
        ASSERT_TRUE(waitUntil([&] { return fixture.get("capture.at.5") >= 0; }));
        EXPECT_GE(fixture.get("capture.at.1") - openedAt, 150) << "the first capture follows a wait";
        // Only a lower bound is checked, so a gap stretched by a busy machine still passes.
        for (int n = 2; n <= 5; ++n) {
            const int32_t gap = fixture.get(("capture.at." + std::to_string(n)).c_str()) -
                                fixture.get(("capture.at." + std::to_string(n - 1)).c_str());
            EXPECT_GE(gap, 150) << "captures " << n - 1 << " and " << n;
        }
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
}

// A pre-close does not signal the stop event: a worker in its first wait makes exactly one more
// plug-in capture when the wait ends, whose image can still be taken, and then ends.
TEST(CaptureWorker, Timed_APreCloseDuringTheFirstWaitAllowsOneLastCapture) {
    Device dev(16, 8, false);
    // Makes sure the worker has reached its wait before the pre-close; otherwise the pre-close
    // could come before the wait that this test is about.
    ASSERT_TRUE(dev.clock.capturing());   // in its first wait
    ASSERT_EQ(dev.lib.api.sensorPreClose(dev.handle), 0);
    dev.clock.advance(qctest::kCapturePeriodMs);
    ASSERT_TRUE(waitUntil([&] { return dev.captureCalls() == 1; })) << "no last capture";
    // Polled because the plug-in call may be counted before its image is ready to be taken.
    EXPECT_TRUE(waitUntil([&] { return take(dev.lib.api, dev.handle, dev.size()).result == dev.size(); }));
    dev.clock.advance(3 * qctest::kCapturePeriodMs);
    EXPECT_FALSE(dev.clock.capturing(1, 50)) << "the worker went on after the pre-close";
    EXPECT_EQ(dev.captureCalls(), 1) << "the worker went on after the pre-close";
}

// The last close sets the stop event: a worker in its wait ends at once, without one more capture,
// and the close waits for no time to pass.
TEST(CaptureWorker, TheLastCloseEndsAWaitingWorkerAtOnce) {
    Device dev(16, 8, false);
    Recorder rec;
    ASSERT_EQ(link(dev.lib.api, dev.handle, rec), 0);
    // One complete cycle puts the worker back in its wait, with its events delivered, before the
    // calls are counted.
    ASSERT_NO_FATAL_FAILURE(dev.period());
    ASSERT_TRUE(rec.waitFor(3));
    const int32_t calls = dev.captureCalls();
    // Nothing advances the virtual clock around this call, so a close that needed the period to
    // run out would not get it from the test.
    EXPECT_EQ(dev.lib.api.sensorClose(dev.handle), 0);
    // Cleared because the handle is already closed and must not be closed again.
    dev.handle = nullptr;
    EXPECT_EQ(dev.captureCalls(), calls) << "a capture after the close began";
}
