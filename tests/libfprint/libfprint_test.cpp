// The real-reader plug-in end to end: real libfprint, its virtual_image driver fed over its socket.
#include <fprint.h>
#include <glib.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "feeder.h"
#include "libfprint_sensor.h"
#include "support/instance.h"
#include "support/readers.h"

namespace fs = std::filesystem;
using qctest::waitUntil;

namespace {

constexpr int kFrameWidth = 640, kFrameHeight = 480;   // the default frame
constexpr int kWidth = 400, kHeight = 300;             // the frames sent: libfprint passes them reliably
constexpr int kImageMs = 20000;                        // a frame becomes an image in well under a second

// The plug-in called directly. Its file is never unmapped, so one load serves every test.
using Plugin = qctest::DirectPlugin<LibfprintDiagnosticsFn>;
const Plugin& plugin() {
    static const Plugin loaded = Plugin::load(QCAP_TEST_LIBFPRINT_PLUGIN, LFP_DIAGNOSTICS_EXPORT);
    return loaded;
}

// What the plug-in makes of an image: centred in the frame, cropped or padded with the background.
std::vector<uint8_t> placed(const std::vector<uint8_t>& image, int w, int h, int frameW, int frameH) {
    return qctest::placedInFrame(image, w, h, frameW, frameH, LFP_BACKGROUND);
}

// A temporary folder with the driver's socket in it, and the environment that enables the driver.
class LibfprintTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qcap-lfp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        socket_ = (folder_ / "s").string();
        setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
        setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
        unsetenv("FP_VIRTUAL_DEVICE");
        unsetenv("QUORLYNCAP_LIBFPRINT_FRAME");
    }
    void TearDown() override {
        feed_.disconnect();
        unsetenv("QUORLYNCAP_LIBFPRINT_FRAME");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    int32_t param(void* device, int32_t code) const { return p_.sensorGetParameter(device, code); }
    // Sends frames that become images until the plug-in counts images more (no other event tells).
    bool sendAndWait(void* device, const std::vector<uint8_t>& pixels, int w = kWidth, int h = kHeight) {
        const int32_t before = param(device, LFP_PARAM_IMAGES);
        return feed_.frame(w, h, pixels) &&
               waitUntil([&] { return param(device, LFP_PARAM_IMAGES) > before; }, kImageMs);
    }
    int32_t captureOne(void* device, std::vector<uint8_t>& buffer) const {
        return p_.captureOne(device, buffer, kImageMs);
    }

    const Plugin& p_ = plugin();
    fs::path folder_;
    std::string socket_;
    feeder::Feeder feed_;
};

TEST_F(LibfprintTest, EnumeratesWithoutInitAndOffersOnlyImagingDevices) {
    EXPECT_EQ(p_.sensorGetCount(), 1);
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
    ASSERT_EQ(p_.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), 1);
    EXPECT_EQ(entries[0].index, 0);
    EXPECT_EQ(entries[0].driverValue1, kFrameWidth);
    EXPECT_EQ(entries[0].driverValue2, kFrameHeight);
    EXPECT_STREQ(entries[0].text, "virtual_image: Virtual image device for debugging (640x480)");
    LibfprintSensorInfo info{};
    ASSERT_EQ(p_.sensorGetDevInfo(0, &info), 0);
    EXPECT_EQ(info.magic, LFP_INFO_MAGIC);
    EXPECT_EQ(info.size, static_cast<int32_t>(sizeof info));
    EXPECT_EQ(info.width, kFrameWidth);
    EXPECT_STREQ(info.driver, "virtual_image");
    EXPECT_TRUE(info.features & FP_DEVICE_FEATURE_CAPTURE);
    EXPECT_EQ(p_.sensorGetDevInfo(1, &info), SENSOR_ERR_INVALID_PARAM);

    // A device that matches on its own chip (libfprint's virtual_device) is found, not offered.
    setenv("FP_DRIVERS_WHITELIST", "virtual_image:virtual_device", 1);
    setenv("FP_VIRTUAL_DEVICE", (folder_ / "d").c_str(), 1);
    EXPECT_EQ(p_.sensorGetCount(), 1);
    const std::string text = p_.diagnosticsText();
    EXPECT_NE(text.find("served: virtual_image: Virtual image device for debugging\n"), std::string::npos) << text;
    EXPECT_NE(text.find("not served: virtual_device: "), std::string::npos) << text;
    EXPECT_NE(text.find("no capture feature"), std::string::npos) << text;
    EXPECT_NE(text.find("frame 640 x 480"), std::string::npos) << text;
    // The length is that of the whole text, also when the buffer is too short for it.
    char shortBuffer[8];
    EXPECT_EQ(p_.diagnostics(shortBuffer, sizeof shortBuffer), static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::strlen(shortBuffer), sizeof shortBuffer - 1);
}

// Through the library: every frame sent comes once as CAPTURE_EVENT_IMAGE, its pixels exact.
TEST_F(LibfprintTest, EveryFrameArrivesOnceThroughTheLibrary) {
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "", QCAP_TEST_LIBFPRINT_PLUGIN});
    qctest::Instance lib(layout);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 1);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    for (int32_t code : {1, 2}) {
        uint8_t value[64] = {};
        int32_t length = sizeof value;
        ASSERT_EQ(lib.api.sensorGetParameterEx(handle, code, value, &length), 0);
        int32_t dimension;
        std::memcpy(&dimension, value, sizeof dimension);
        EXPECT_EQ(dimension, code == 1 ? kFrameWidth : kFrameHeight);
    }

    qctest::ImageEvents events;
    ASSERT_EQ(events.link(lib.api, handle), 0);
    auto waitImages = [&](std::size_t n) { return events.waitFor(n, kImageMs); };

    ASSERT_TRUE(feed_.connect(socket_));
    constexpr uint32_t kFrames = 5;
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < kFrames; ++i) {
        sent.push_back(feeder::fingerprint(kWidth, kHeight, i, i));
        ASSERT_TRUE(feed_.frame(kWidth, kHeight, sent.back()));
        ASSERT_TRUE(waitImages(i + 1)) << "frame " << i << " did not arrive";
    }

    // Blank frames are rejected scans: they count as retries and give no image. (A frame that
    // comes while libfprint still examines the last one is lost, so each waits for its verdict.)
    const std::vector<uint8_t> blank(static_cast<std::size_t>(kWidth) * kHeight, 200);
    for (int32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(feed_.frame(kWidth, kHeight, blank));
        ASSERT_TRUE(waitUntil([&] { return lib.api.sensorGetParameter(handle, LFP_PARAM_RETRIES) == i; }, kImageMs));
    }
    sent.push_back(feeder::fingerprint(kWidth, kHeight, kFrames, kFrames));
    ASSERT_TRUE(feed_.frame(kWidth, kHeight, sent.back()));
    ASSERT_TRUE(waitImages(kFrames + 1));

    // The last image is taken once; then there is none until the next.
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(lib.api.sensorCapture(handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(lib.api.sensorCapture(handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_NO_IMAGE);

    const auto images = events.images();
    ASSERT_EQ(images.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto expected = placed(sent[i], kWidth, kHeight, kFrameWidth, kFrameHeight);
        ASSERT_EQ(images[i].size(), expected.size());
        const uint8_t* inside =
            images[i].data() + ((kFrameHeight - kHeight) / 2) * kFrameWidth + (kFrameWidth - kWidth) / 2;
        EXPECT_EQ(feeder::stamp(inside), i);
        EXPECT_TRUE(images[i] == expected) << "image " << i << " differs from the frame sent";
    }
    EXPECT_TRUE(buffer == images.back());

    // libfprint waits for a finger now: the close cancels that and does not wait it out.
    const auto start = qctest::Clock::now();
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_LT(qctest::msSince(start), 2000);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// The queue keeps the newest LFP_QUEUE_SIZE images and counts the dropped ones.
TEST_F(LibfprintTest, FullQueueDropsTheOldest) {
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(feed_.connect(socket_));
    constexpr uint32_t kFrames = LFP_QUEUE_SIZE + 2;
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, i, i)));
    EXPECT_EQ(param(device, LFP_PARAM_IMAGES), static_cast<int32_t>(kFrames));
    EXPECT_EQ(param(device, LFP_PARAM_DROPPED), 2);
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    const uint8_t* inside = buffer.data() + ((kFrameHeight - kHeight) / 2) * kFrameWidth + (kFrameWidth - kWidth) / 2;
    for (uint32_t i = 2; i < kFrames; ++i) {
        ASSERT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
        EXPECT_EQ(feeder::stamp(inside), i);
    }
    EXPECT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), 0);
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

// Attached, the plug-in notifies as each image enters its queue; detached, no more.
TEST_F(LibfprintTest, AttachedItNotifiesAsAnImageIsQueued) {
    struct Count {
        std::mutex mutex;
        int calls = 0;
        static void QCAP_CALL notify(void* context) {
            auto* self = static_cast<Count*>(context);
            std::lock_guard<std::mutex> guard(self->mutex);
            ++self->calls;
        }
        int get() {
            std::lock_guard<std::mutex> guard(mutex);
            return calls;
        }
    } count;
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    int stranger = 0;
    EXPECT_EQ(p_.sensorSetNotify(&stranger, &Count::notify, &count), SENSOR_ERR_INVALID_PARAM);
    ASSERT_EQ(p_.sensorSetNotify(device, &Count::notify, &count), 0);
    ASSERT_TRUE(feed_.connect(socket_));
    ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, 1, 1)));
    ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, 2, 2)));
    EXPECT_TRUE(waitUntil([&] { return count.get() == 2; }));
    // Taking the first of two queued images asks for the next at once; taking the last does not.
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(count.get(), 3) << "an image was left queued without a notification";
    EXPECT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(count.get(), 3);
    ASSERT_EQ(p_.sensorSetNotify(device, nullptr, nullptr), 0);
    ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, 3, 3)));
    EXPECT_EQ(count.get(), 3) << "a notification after the detach";
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

// Images larger than the frame are cropped around their centre, smaller ones padded, and a small
// image after a large one leaves nothing of it behind.
TEST_F(LibfprintTest, ImagesArePlacedInTheDeclaredFrame) {
    setenv("QUORLYNCAP_LIBFPRINT_FRAME", "300x200", 1);
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(param(device, 1), 300);
    EXPECT_EQ(param(device, 2), 200);
    // Before any image: 500 assumed.
    EXPECT_EQ(param(device, SENSOR_PARAM_RESOLUTION_X), 500);
    EXPECT_EQ(param(device, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_ASSUMED);
    ASSERT_TRUE(feed_.connect(socket_));
    struct Case {
        int w, h;
    };
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    for (const Case c : {Case{kWidth, kHeight}, Case{160, 120}, Case{320, 110}}) {
        const auto frame = feeder::fingerprint(c.w, c.h, 1, 9);
        ASSERT_TRUE(sendAndWait(device, frame, c.w, c.h)) << c.w << "x" << c.h;
        ASSERT_EQ(captureOne(device, buffer), 300 * 200) << c.w << "x" << c.h;
        const auto expected = placed(frame, c.w, c.h, 300, 200);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << c.w << "x" << c.h;
    }
    // After one: the image's ppmm in pixels per inch where the driver gives one, else 500 assumed.
    const int32_t x = param(device, SENSOR_PARAM_RESOLUTION_X), source = param(device, SENSOR_PARAM_RESOLUTION_SOURCE);
    EXPECT_EQ(param(device, SENSOR_PARAM_RESOLUTION_Y), x);
    EXPECT_TRUE((source == SENSOR_RESOLUTION_OWN && x > 0) || (source == SENSOR_RESOLUTION_ASSUMED && x == 500))
        << x << " ppi, source " << source;
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

TEST_F(LibfprintTest, BadInputGivesResultCodes) {
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    // An unusable frame setting refuses the open.
    for (const char* frame : {"abc", "0x10", "640x481", "5001x1", "640x480x", "-5x10"}) {
        setenv("QUORLYNCAP_LIBFPRINT_FRAME", frame, 1);
        EXPECT_EQ(p_.sensorOpen(0), nullptr) << frame;
        EXPECT_NE(p_.diagnosticsText().find("devices will not open"), std::string::npos) << frame;
    }
    unsetenv("QUORLYNCAP_LIBFPRINT_FRAME");
    EXPECT_EQ(p_.sensorOpen(1), nullptr);
    EXPECT_EQ(p_.sensorOpen(-1), nullptr);

    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(p_.sensorOpen(0), nullptr) << "one reader, opened twice";
    uint8_t small[16];
    int32_t length = 2;
    EXPECT_EQ(p_.sensorCapture(device, small, sizeof small), SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p_.sensorCapture(device, nullptr, SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetParameterEx(device, 1, small, &length), SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(p_.sensorGetParameter(device, 0x7777), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorSetParameter(device, 1, 5), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetParameterEx(device, 1, nullptr, &length), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetParameterEx(device, 1, small, nullptr), SENSOR_ERR_INVALID_PARAM);
    length = 64;
    EXPECT_EQ(p_.sensorGetParameterEx(device, 0x7777, small, &length), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 64) << "an unknown code leaves *length";
    const int32_t value = 5;
    EXPECT_EQ(p_.sensorSetParameterEx(device, 1, reinterpret_cast<const uint8_t*>(&value), 4),
              SENSOR_ERR_INVALID_PARAM);
    int stranger = 0;
    EXPECT_EQ(p_.sensorCapture(&stranger, small, SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetParameter(&stranger, LFP_PARAM_IMAGES), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetParameterEx(&stranger, 1, small, &length), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorSetNotify(&stranger, nullptr, nullptr), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorClose(&stranger), SENSOR_ERR_INVALID_PARAM);
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE];
    EXPECT_EQ(p_.sensorGetDevList(0, entries), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, nullptr), SENSOR_ERR_INVALID_PARAM);
    LibfprintSensorInfo info{};
    EXPECT_EQ(p_.sensorGetDevInfo(-1, &info), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetDevInfo(1, &info), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetDevInfo(0, nullptr), SENSOR_ERR_INVALID_PARAM);
    char version[8] = {};
    EXPECT_EQ(p_.sensorGetVersion(nullptr, sizeof version), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(p_.sensorGetVersion(version, 5), SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p_.sensorGetVersion(version, 6), 0);
    EXPECT_STREQ(version, "1.0.0");
    char name[SENSOR_PLUGIN_NAME_SIZE] = {};
    EXPECT_EQ(p_.sensorGetName(name), 0);
    EXPECT_STREQ(name, "Fingerprint readers through libfprint (imaging devices)");
    EXPECT_EQ(p_.sensorGetName(nullptr), 0);

    // Another error of the reader: capturing starts again after a pause. (Frames that come
    // meanwhile are lost, and nothing tells when the pause is over: offer frames until one comes.)
    ASSERT_TRUE(feed_.connect(socket_));
    ASSERT_TRUE(feed_.command(-2, FP_DEVICE_ERROR_PROTO));
    bool again = false;
    for (int attempt = 0; attempt < 40 && !again; ++attempt) {
        ASSERT_TRUE(feed_.frame(kWidth, kHeight, feeder::fingerprint(kWidth, kHeight, 3, 3)));
        again = waitUntil([&] { return param(device, LFP_PARAM_IMAGES) > 0; }, 500);
    }
    EXPECT_TRUE(again) << "no image after a reader error";

    // The reader goes away: no more images once the queue is empty, the capture says it is gone,
    // and the close still works.
    ASSERT_TRUE(feed_.command(-2, FP_DEVICE_ERROR_REMOVED));
    EXPECT_TRUE(waitUntil([&] { return param(device, LFP_PARAM_REMOVED) == 1; }, kImageMs));
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    int32_t taken = 0, result;
    while ((result = p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE)) == kFrameWidth * kFrameHeight)
        ++taken;
    EXPECT_EQ(result, SENSOR_ERR_DEVICE_GONE);
    EXPECT_EQ(taken, param(device, LFP_PARAM_IMAGES));
    EXPECT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_DEVICE_GONE);
    EXPECT_EQ(p_.sensorClose(device), 0);
    feed_.disconnect();

    // A socket that cannot be made: libfprint cannot open the device.
    setenv("FP_VIRTUAL_IMAGE", (folder_ / "missing" / "s").c_str(), 1);
    p_.sensorFree();
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    EXPECT_EQ(p_.sensorOpen(0), nullptr);
    p_.sensorFree();
    // Without an init the plug-in opens nothing.
    EXPECT_EQ(p_.sensorOpen(0), nullptr);
}

// A host that owns GLib's default main context: the init fails at once instead of hanging.
TEST_F(LibfprintTest, HostOwningTheDefaultContextMakesInitFail) {
    GMainContext* context = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(context));
    const auto start = qctest::Clock::now();
    EXPECT_NE(p_.sensorInit(), 0);
    EXPECT_EQ(p_.sensorGetCount(), 0);
    EXPECT_LT(qctest::msSince(start), 5000);
    EXPECT_NE(p_.diagnosticsText().find("owns GLib's default main context"), std::string::npos);
    p_.sensorFree();
    g_main_context_release(context);
    ASSERT_EQ(p_.sensorInit(), 0);
    EXPECT_EQ(p_.sensorGetCount(), 1);
    p_.sensorFree();
}

// A GLib host of its own (a GTK application, say): it runs a main loop on the default context in a
// thread of its own; each idle source it adds records the thread that ran it.
class HostLoop {
public:
    HostLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
        thread_ = std::thread([this] {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                id_ = std::this_thread::get_id();
            }
            g_main_loop_run(loop_);
        });
    }
    ~HostLoop() {
        g_idle_add(
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    // True when an idle source added now runs within the wait, on the host's thread.
    bool idleRunsOnHostThread() {
        struct Seen {
            std::mutex mutex;
            std::condition_variable changed;
            bool ran = false;
            std::thread::id where;
        };
        auto seen = std::make_shared<Seen>();
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) {
                auto& s = **static_cast<std::shared_ptr<Seen>*>(data);
                std::lock_guard<std::mutex> guard(s.mutex);
                s.ran = true;
                s.where = std::this_thread::get_id();
                s.changed.notify_all();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Seen>(seen), [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
        std::unique_lock<std::mutex> lock(seen->mutex);
        if (!seen->changed.wait_for(lock, std::chrono::milliseconds(kImageMs), [&] { return seen->ran; })) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        return seen->where == id_;
    }

private:
    GMainLoop* loop_;
    std::thread thread_;
    std::mutex mutex_;
    std::thread::id id_;
};

// The usual order of a GTK application: the plug-in starts first, the host's loop after it. The
// host's sources run on the host's thread, and the plug-in still captures, until and after the free.
TEST_F(LibfprintTest, HostLoopStartedAfterInitKeepsItsContext) {
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    {
        HostLoop host;
        EXPECT_TRUE(host.idleRunsOnHostThread()) << "the host's idle ran on another thread, or not at all";
        void* device = p_.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(feed_.connect(socket_));
        ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, 1, 7)));
        std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
        ASSERT_EQ(captureOne(device, buffer), kFrameWidth * kFrameHeight);
        EXPECT_EQ(
            feeder::stamp(buffer.data() + ((kFrameHeight - kHeight) / 2) * kFrameWidth + (kFrameWidth - kWidth) / 2),
            7u);
        EXPECT_TRUE(host.idleRunsOnHostThread());
        EXPECT_EQ(p_.sensorClose(device), 0);
        feed_.disconnect();
        EXPECT_EQ(p_.sensorGetCount(), 1) << "a later enumeration needs no default context";
        EXPECT_TRUE(host.idleRunsOnHostThread());
        p_.sensorFree();
        EXPECT_TRUE(host.idleRunsOnHostThread());
    }
    // The other order: a host loop already running makes the init fail at once, and the host
    // keeps its context.
    HostLoop host;
    ASSERT_TRUE(host.idleRunsOnHostThread());
    const auto start = qctest::Clock::now();
    EXPECT_NE(p_.sensorInit(), 0);
    EXPECT_LT(qctest::msSince(start), 5000);
    EXPECT_TRUE(host.idleRunsOnHostThread());
    p_.sensorFree();
}

// A frame far larger than the frame declared (5000 x 5000, 25 MB): it comes as an image cropped
// into the frame, or is refused in the log; either way capturing goes on with the next.
TEST_F(LibfprintTest, HugeFrameIsCroppedAndCapturingGoesOn) {
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(feed_.connect(socket_));
    constexpr int kHuge = 5000;
    const auto huge = feeder::fingerprint(kHuge, kHuge, 2, 11);
    ASSERT_TRUE(sendAndWait(device, huge, kHuge, kHuge)) << "no image from a 5000 x 5000 frame";
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_EQ(captureOne(device, buffer), kFrameWidth * kFrameHeight);
    const auto expected = placed(huge, kHuge, kHuge, kFrameWidth, kFrameHeight);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << "not the centre of the frame sent";
    ASSERT_TRUE(sendAndWait(device, feeder::fingerprint(kWidth, kHeight, 1, 12)));
    ASSERT_EQ(captureOne(device, buffer), kFrameWidth * kFrameHeight);
    EXPECT_EQ(feeder::stamp(buffer.data() + ((kFrameHeight - kHeight) / 2) * kFrameWidth + (kFrameWidth - kWidth) / 2),
              12u);
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

// Init and free again and again, through the library (which unloads and reloads its plug-ins),
// each round with a device opened, fed and closed.
TEST_F(LibfprintTest, InitFreeCycles) {
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "", QCAP_TEST_LIBFPRINT_PLUGIN});
    qctest::Instance lib(layout);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(feed_.connect(socket_));
        const int32_t before = lib.api.sensorGetParameter(handle, LFP_PARAM_IMAGES);
        ASSERT_TRUE(
            feed_.frame(kWidth, kHeight, feeder::fingerprint(kWidth, kHeight, 2, static_cast<uint32_t>(round))));
        EXPECT_TRUE(
            waitUntil([&] { return lib.api.sensorGetParameter(handle, LFP_PARAM_IMAGES) == before + 1; }, kImageMs));
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
        feed_.disconnect();
    }
}

// The library unloaded while a device is open: its release closes the device, and a new
// library instance serves the reader again.
TEST_F(LibfprintTest, LibraryUnloadedWithTheDeviceOpen) {
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "", QCAP_TEST_LIBFPRINT_PLUGIN});
    {
        qctest::Instance lib(layout);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        ASSERT_NE(lib.api.sensorOpen(0), nullptr);
        lib.unload();
    }
    qctest::Instance again(layout);
    ASSERT_EQ(again.api.sensorInit(), 0);
    ASSERT_EQ(again.api.sensorGetCount(), 1);
    void* handle = again.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(again.api.sensorClose(handle), 0);
    EXPECT_EQ(again.api.sensorFree(), 0);
}

}   // namespace
