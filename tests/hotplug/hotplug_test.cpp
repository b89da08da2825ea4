// Readers that come and go, through the simulated plug-in's device file: what an index, a key and
// a handle mean across plugging in and out, the list-changed callback, the unplugged device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/instance.h"

namespace fs = std::filesystem;
using qctest::Instance;

namespace {

constexpr int32_t kSmall = 256 * 360;
constexpr int32_t kLarge = 640 * 480;

void setVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// A library instance over a copy of the simulated plug-in reading its devices from a file.
class Simulated {
public:
    explicit Simulated(const std::string& devices)
        : file_(fs::temp_directory_path() / ("qcap-hotplug-" + std::to_string(counter()++) + "-" +
                                             std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt")) {
        write(devices);
        setVariable("QUORLYNCAP_SIMULATED", file_.string());
        qctest::Layout layout;
        layout.plugins.push_back(
            {"simulated",
             "fixture",
             {},
             fs::path(QCAP_TEST_PLUGIN_DIR) / (std::string("simulated") + QCAP_TEST_MODULE_SUFFIX)});
        lib_ = std::make_unique<Instance>(layout);
    }
    ~Simulated() {
        lib_.reset();
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    // Replaces the file whole, so that the plug-in never reads half of it.
    void write(const std::string& devices) {
        const fs::path next = file_.string() + ".next";
        { std::ofstream(next, std::ios::binary) << devices; }
        for (int attempt = 0;; ++attempt) {
            std::error_code error;
            fs::rename(next, file_, error);
            if (!error) return;
            // On Windows a rename over a file open for reading fails for a moment.
            if (attempt > 500) FAIL() << "cannot replace " << file_ << ": " << error.message();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const qctest::Api& api() const { return lib_->api; }

    std::string key(int32_t index) const {
        char buffer[SENSOR_DEVICE_KEY_SIZE];
        if (api().sensorGetDeviceKey(index, buffer, sizeof buffer) != 0) return "(none)";
        return buffer;
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }
    fs::path file_;
    std::unique_ptr<Instance> lib_;
};

int32_t width(const qctest::Api& api, void* handle) { return api.sensorGetParameter(handle, 1); }

// Waits up to a generous bound for a condition another thread brings about.
template <typename Condition>
bool eventually(Condition condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The events of one handle's callback.
struct Events {
    std::atomic<int> images{0}, gone{0}, wrongLength{0};
    int32_t expected = 0;
    static void onEvent(const CaptureEvent* event, uintptr_t context) {
        auto* self = reinterpret_cast<Events*>(context);
        if (event->type == CAPTURE_EVENT_IMAGE) {
            ++self->images;
            if (event->length != self->expected) ++self->wrongLength;
        }
        if (event->type == CAPTURE_EVENT_DEVICE_GONE) ++self->gone;
    }
    void link(const qctest::Api& api, void* handle, int32_t length) {
        expected = length;
        CaptureCallback callback{};
        callback.onEvent = &Events::onEvent;
        ASSERT_EQ(api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(this)), 0);
    }
};

}   // namespace

// A plug-in without keys of its own: the library's keys are its file's name, the local index and
// the list text; an index the plug-in does not list has the place alone; find walks them.
TEST(HotPlug, KeysOfAPluginWithoutKeys) {
    Instance lib({"alpha", "beta"});
    auto entry = [](int32_t index, const char* text) {
        DeviceListEntry e{};
        e.index = index;
        std::snprintf(e.text, sizeof e.text, "%s", text);
        return e;
    };
    lib.fixture("alpha").set("count", 2);
    lib.fixture("alpha").setList({entry(0, "first"), entry(1, "second")});
    lib.fixture("beta").set("count", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 3);
    char key[SENSOR_DEVICE_KEY_SIZE];
    ASSERT_EQ(lib.api.sensorGetDeviceKey(1, key, sizeof key), 0);
    const std::string second = key;
    EXPECT_EQ(second.rfind("alpha.", 0), 0u) << second;
    EXPECT_NE(second.find(":1:second"), std::string::npos) << second;
    ASSERT_EQ(lib.api.sensorGetDeviceKey(2, key, sizeof key), 0);
    EXPECT_EQ(std::string(key).rfind("beta.", 0), 0u) << key;
    EXPECT_NE(std::string(key).find(":0:"), std::string::npos) << key;
    EXPECT_EQ(lib.api.sensorFindDevice(second.c_str()), 1);
    EXPECT_EQ(lib.api.sensorFindDevice(key), 2);
    EXPECT_EQ(lib.api.sensorGetDeviceKey(3, key, sizeof key), SENSOR_ERR_FAILED);
}

// The file's lines are the devices, each with its key, in order; what is not a device line is
// passed over.
TEST(HotPlug, TheFileListsTheDevicesWithTheirKeys) {
    Simulated sim(
        "256x360 sim-a\n"
        "# a comment\n"
        "\n"
        "640x480 sim-b\r\n"
        "0x480 no-pixels\n"
        "700x500 too-large\n"
        "640x480\n"
        "256x360 sim-a\n"
        "300x400 sim-c  \n");
    ASSERT_EQ(sim.api().sensorInit(), 0);
    ASSERT_EQ(sim.api().sensorGetCount(), 3);
    EXPECT_EQ(sim.key(0), "sim-a");
    EXPECT_EQ(sim.key(1), "sim-b");
    EXPECT_EQ(sim.key(2), "sim-c");
    EXPECT_EQ(sim.key(3), "(none)");
    EXPECT_EQ(sim.api().sensorFindDevice("sim-c"), 2);
    EXPECT_EQ(sim.api().sensorFindDevice("sim-d"), SENSOR_ERR_FAILED);
    EXPECT_EQ(sim.api().sensorFindDevice(nullptr), SENSOR_ERR_INVALID_PARAM);

    DeviceListEntry entries[4];
    ASSERT_EQ(sim.api().sensorGetDevList(4, entries), 3);
    EXPECT_EQ(entries[2].driverValue1, 300);
    EXPECT_EQ(entries[2].driverValue2, 400);

    // The key buffer's checks: a buffer one byte short gets nothing.
    char small[5];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(sim.api().sensorGetDeviceKey(0, small, 5), SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0], 'x');
    char exact[6];
    EXPECT_EQ(sim.api().sensorGetDeviceKey(0, exact, 6), 0);
    EXPECT_STREQ(exact, "sim-a");
    EXPECT_EQ(sim.api().sensorGetDeviceKey(-1, exact, 6), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(sim.api().sensorGetDeviceKey(0, nullptr, 6), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(sim.api().sensorGetDeviceKey(16, exact, 6), SENSOR_ERR_FAILED);

    void* handle = sim.api().sensorOpen(2);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(width(sim.api(), handle), 300);
    EXPECT_EQ(sim.api().sensorClose(handle), 0);
}

// Two readers listed, the first unplugged before the open: its index opens nothing (and never the
// other reader) until the application counts; then the other reader is found under its new index
// by its key, and an open of it gives the handle already open on it.
TEST(HotPlug, AnIndexMeansItsReaderUntilTheNextCount) {
    Simulated sim("256x360 sim-a\n640x480 sim-b\n");
    ASSERT_EQ(sim.api().sensorInit(), 0);
    ASSERT_EQ(sim.api().sensorGetCount(), 2);
    void* b = sim.api().sensorOpen(1);
    ASSERT_NE(b, nullptr);

    sim.write("640x480 sim-b\n");
    // No count yet: index 0 is still sim-a, which is gone.
    EXPECT_EQ(sim.key(0), "sim-a");
    EXPECT_EQ(sim.api().sensorOpen(0), nullptr);
    DeviceListEntry descriptor{};
    descriptor.index = 0;
    EXPECT_EQ(sim.api().sensorOpenExt(&descriptor), nullptr) << "the fresh count put sim-b at 0";

    ASSERT_EQ(sim.api().sensorGetCount(), 1);
    EXPECT_EQ(sim.api().sensorFindDevice("sim-a"), SENSOR_ERR_FAILED);
    ASSERT_EQ(sim.api().sensorFindDevice("sim-b"), 0);
    void* again = sim.api().sensorOpen(0);
    EXPECT_EQ(again, b);
    EXPECT_EQ(width(sim.api(), b), 640);

    // Plugged in again: a new reader at the end; the open handle still means sim-b.
    sim.write("640x480 sim-b\n256x360 sim-a\n");
    ASSERT_EQ(sim.api().sensorGetCount(), 2);
    void* a = sim.api().sensorOpen(sim.api().sensorFindDevice("sim-a"));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(width(sim.api(), a), 256);
    EXPECT_EQ(width(sim.api(), b), 640);
    EXPECT_EQ(sim.api().sensorClose(a), 0);
    EXPECT_EQ(sim.api().sensorClose(b), 0);
    EXPECT_EQ(sim.api().sensorClose(b), 0);
}

// The callback comes on a thread of the library's own, without its locks: it may count and open.
// Unlinked, it comes no more; without initialisation, never.
TEST(HotPlug, Timed_ListChangedCallbackComesOnItsOwnThread) {
    Simulated sim("256x360 sim-a\n");
    struct Seen {
        const qctest::Api* api;
        std::atomic<int> calls{0};
        std::atomic<int> lastCount{-100};
        std::thread::id thread;
        std::mutex mutex;
    } seen;
    seen.api = &sim.api();
    const auto onChange = [](uintptr_t context) {
        auto* s = reinterpret_cast<Seen*>(context);
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            s->thread = std::this_thread::get_id();
        }
        s->lastCount = s->api->sensorGetCount();
        ++s->calls;
    };
    ASSERT_EQ(sim.api().sensorLinkDeviceListCallback(onChange, reinterpret_cast<uintptr_t>(&seen)), 0);
    ASSERT_EQ(sim.api().sensorInit(), 0);

    sim.write("256x360 sim-a\n640x480 sim-b\n");
    ASSERT_TRUE(eventually([&] { return seen.calls.load() >= 1 && seen.lastCount.load() == 2; }));
    {
        std::lock_guard<std::mutex> guard(seen.mutex);
        EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(sim.key(1), "sim-b");

    // Unlinked: a change calls nothing (the link waited for a call under way).
    ASSERT_EQ(sim.api().sensorLinkDeviceListCallback(nullptr, 0), 0);
    const int before = seen.calls.load();
    sim.write("640x480 sim-b\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(seen.calls.load(), before);
    EXPECT_EQ(sim.api().sensorFree(), 0);
}

// Unplugged while open: one event, the status waiter returns, no image after it, the close as
// always; the same key plugged in again is a new reader that opens afresh.
TEST(HotPlug, Timed_UnplugWhileOpen) {
    Simulated sim("256x360 sim-a\n");
    ASSERT_EQ(sim.api().sensorInit(), 0);
    void* a = sim.api().sensorOpen(0);
    ASSERT_NE(a, nullptr);
    Events events;
    events.link(sim.api(), a, kSmall);
    ASSERT_EQ(sim.api().sensorSetParameter(a, 0x101, 1), 0);   // one image a touch
    ASSERT_EQ(sim.api().sensorSetParameter(a, 0x102, 0), 0);   // no pause
    std::vector<uint8_t> image(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_TRUE(eventually([&] { return events.images.load() > 0; }));

    std::atomic<int32_t> status{1};
    std::thread waiter([&] {
        int32_t result;
        // Images taken meanwhile give 0s; the end of the reader ends the waits.
        while ((result = sim.api().sensorGetStatus(a)) == 0) {
        }
        status = result;
    });
    sim.write("");
    ASSERT_TRUE(eventually([&] { return events.gone.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return status.load() != 1; }));
    waiter.join();
    EXPECT_EQ(status.load(), SENSOR_ERR_DEVICE_GONE);
    EXPECT_EQ(sim.api().sensorGetStatus(a), SENSOR_ERR_DEVICE_GONE);
    // An image from before the end may still be taken once; then the device says it is gone.
    int32_t taken = sim.api().sensorCapture(a, image.data(), static_cast<int32_t>(image.size()));
    if (taken > 0) taken = sim.api().sensorCapture(a, image.data(), static_cast<int32_t>(image.size()));
    EXPECT_EQ(taken, SENSOR_ERR_DEVICE_GONE);
    const int images = events.images.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.images.load(), images);
    EXPECT_EQ(events.gone.load(), 1);
    EXPECT_EQ(width(sim.api(), a), 256) << "the handle stays valid until its close";

    // Back again under the same key: the old handle stays gone, an open gives a new one.
    sim.write("256x360 sim-a\n");
    ASSERT_EQ(sim.api().sensorGetCount(), 1);
    void* back = sim.api().sensorOpen(0);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, a);
    EXPECT_EQ(sim.api().sensorGetStatus(a), SENSOR_ERR_DEVICE_GONE);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.api().sensorClose(a), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(sim.api().sensorClose(back), 0);
}

// Many plug and unplug cycles of one reader while another stays open with a capture loop: every
// cycle's reader opens, delivers its own images, ends once, closes; the other one's images all
// have its size; the callback keeps coming.
TEST(HotPlug, Timed_PlugUnplugCycles) {
    Simulated sim("640x480 sim-b\n");
    std::atomic<int> listCalls{0};
    ASSERT_EQ(sim.api().sensorLinkDeviceListCallback([](uintptr_t c) { ++*reinterpret_cast<std::atomic<int>*>(c); },
                                                     reinterpret_cast<uintptr_t>(&listCalls)),
              0);
    ASSERT_EQ(sim.api().sensorInit(), 0);
    void* b = sim.api().sensorOpen(0);
    ASSERT_NE(b, nullptr);
    Events bEvents;
    bEvents.link(sim.api(), b, kLarge);
    ASSERT_EQ(sim.api().sensorSetParameter(b, 0x101, 1), 0);
    ASSERT_EQ(sim.api().sensorSetParameter(b, 0x102, 0), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> taken{0}, wrong{0};
    std::thread loop([&] {
        std::vector<uint8_t> image(SENSOR_IMAGE_BUFFER_SIZE);
        while (!stop.load()) {
            const int32_t n = sim.api().sensorCapture(b, image.data(), static_cast<int32_t>(image.size()));
            if (n > 0) {
                ++taken;
                if (n != kLarge) ++wrong;
            } else if (n != SENSOR_ERR_NO_IMAGE) {
                ++wrong;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const int cycles =
        std::getenv("QCAP_HOTPLUG_CYCLES") ? std::atoi(std::getenv("QCAP_HOTPLUG_CYCLES")) : QCAP_HOTPLUG_CYCLES;
    for (int cycle = 0; cycle < cycles && !HasFailure(); ++cycle) {
        // Plugged in before or after the open reader, by turns.
        sim.write(cycle % 2 ? "640x480 sim-b\n256x360 sim-a\n" : "256x360 sim-a\n640x480 sim-b\n");
        ASSERT_EQ(sim.api().sensorGetCount(), 2);
        const int32_t index = sim.api().sensorFindDevice("sim-a");
        ASSERT_EQ(index, cycle % 2 ? 1 : 0);
        EXPECT_EQ(sim.api().sensorOpen(sim.api().sensorFindDevice("sim-b")), b);
        EXPECT_EQ(sim.api().sensorClose(b), 0);
        void* a = sim.api().sensorOpen(index);
        ASSERT_NE(a, nullptr) << "cycle " << cycle;
        ASSERT_EQ(width(sim.api(), a), 256);
        Events events;
        events.link(sim.api(), a, kSmall);
        // A new seed begins a touch at once.
        ASSERT_EQ(sim.api().sensorSetParameter(a, 0x100, cycle + 7), 0);
        ASSERT_TRUE(eventually([&] { return events.images.load() > 0; })) << "cycle " << cycle;
        sim.write("640x480 sim-b\n");
        if (cycle % 3 == 0) {
            ASSERT_EQ(sim.api().sensorGetCount(), 1);   // else the plug-in's own poll
        }
        ASSERT_TRUE(eventually([&] { return events.gone.load() == 1; })) << "cycle " << cycle;
        EXPECT_EQ(sim.api().sensorGetStatus(a), SENSOR_ERR_DEVICE_GONE);
        EXPECT_EQ(sim.api().sensorClose(a), 0);
        EXPECT_EQ(events.wrongLength.load(), 0);
        EXPECT_EQ(events.gone.load(), 1);
    }
    stop = true;
    loop.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bEvents.wrongLength.load(), 0);
    EXPECT_EQ(bEvents.gone.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(width(sim.api(), b), 640);
    EXPECT_GT(listCalls.load(), 0);
    EXPECT_EQ(sim.api().sensorClose(b), 0);
    EXPECT_EQ(sim.api().sensorFree(), 0);
}
