// The bundled plug-ins called directly, as the library calls them: the simulated sensor's touch
// cycle, parameters and images, and the stored-images plug-in's folder, order and skipped files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "stored_images_sensor.h"
#include "records/finger_record.h"
#include "simulated_sensor.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// Loads one plug-in module and fills the inherited table of entry points, so that a test calls the
// plug-in through an object of this type. Construction loads, binds and then inits; destruction
// frees and then unloads. The table points into the module's code, so neither it nor a device may
// be used once the object is gone.
struct Plugin : qc::pluginfile::EntryPoints {
    void* module = nullptr;

    // Value-initialising the base keeps the function pointers from starting out indeterminate,
    // which lets the tests compare an entry point such as sensorSetNotify with null before they
    // call it.
    explicit Plugin(const std::string& name) : EntryPoints{} {
        const std::string path = std::string(QCAP_TEST_PLUGIN_DIR) + "/" + name + QCAP_TEST_MODULE_SUFFIX;
#if defined(_WIN32)
        module = LoadLibraryA(path.c_str());
        // The cast to void* gives the lookup the same result type as dlsym on the other platforms,
        // so both branches hand bind the same kind of finder.
        auto find = [&](const char* n) {
            return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), n));
        };
#else
        // RTLD_NOW makes an unresolved function fail here, at the load, instead of at the first
        // call that needs it. RTLD_LOCAL keeps the module's names out of the resolution of other
        // modules; the plug-ins export the same entry point names.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto find = [&](const char* n) { return dlsym(module, n); };
#endif
        // When a constructor throws, the object's own destructor does not run. sensorFree is
        // therefore called only when every required entry point was bound and sensorInit has been
        // called.
        if (!module) throw std::runtime_error("cannot load " + path);
        if (qc::pluginfile::bind(*this, find)) throw std::runtime_error(path + " lacks a required entry point");
        sensorInit();
    }
    ~Plugin() {
        // The free has to come before the unload, because its code lies in the module.
        sensorFree();
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(module));
#else
        dlclose(module);
#endif
    }
    // Reads an integer parameter through the buffer form of the call. A refusal, or an answer that
    // is not exactly 4 bytes long, leaves -999, which no test here expects, so a failed read shows
    // up as a failed comparison at the caller.
    int32_t getInt(void* device, int32_t code) const {
        uint8_t buffer[64] = {};
        int32_t length = sizeof buffer, value = -999;
        if (sensorGetParameterEx(device, code, buffer, &length) == 0 && length == 4) std::memcpy(&value, buffer, 4);
        return value;
    }
    // One poll into a buffer of the library's size: the image, or empty for no finger.
    std::vector<uint8_t> poll(void* device) const {
        // A zero or negative result becomes an empty vector, so a refused call looks the same as
        // no finger. The tests that care about the refusal call sensorCapture themselves and
        // compare its result.
        std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
        const int32_t result = sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE);
        buffer.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
        return buffer;
    }
};

// What the library's notify function sees: the calls a device's plug-in made.
class Notifications {
public:
    // Has to be static and use the library's calling convention, since the plug-in calls it
    // through a plain function pointer. The context is the Notifications object given at the
    // attach, and it must stay alive until the device is detached. The call may come from another
    // thread while the test waits, hence the mutex.
    static void QCAP_CALL notify(void* context) {
        auto* self = static_cast<Notifications*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        ++self->count_;
        self->changed_.notify_all();
    }
    // Waits for the nth notification; false when it did not come within a generous bound.
    bool waitFor(int n) {
        // n is a total since the object was made, not a number of further calls. Because the count
        // is kept, a notification that came before the wait still satisfies it. To wait for one
        // more, a caller reads count() first and passes that value plus one.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    // Guards count_, which the plug-in's notifying call raises and the test's thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// ---- Both: the entry points they share ----------------------------------------------------

// The answers every bundled plug-in gives alike: its version and name, and the refusals of the
// calls that take a device, a buffer, a length or an index.
TEST(BundledPlugins, ShareVersionNameAndTheRefusalsOfBadInput) {
    // One row for each plug-in: the module's file name, the name it must report, and the code of
    // an integer parameter that can be set, which the length and pointer checks below use.
    const struct {
        const char* file;
        const char* name;
        int32_t settable;
    } plugins[] = {{"simulated", "Simulated sensors (synthetic fingerprints)", SIM_PARAM_TOUCH_FRAMES},
                   {"stored-images", "Replay of stored images", STORED_IMAGES_PARAM_TOUCH_FRAMES}};
    for (const auto& p : plugins) {
        SCOPED_TRACE(p.file);
        Plugin plugin(p.file);
        char version[8];
        // The filler makes an untouched buffer recognisable: had the refused short call written
        // even the first character, version[0] would no longer be 'x'.
        std::memset(version, 'x', sizeof version);
        EXPECT_EQ(plugin.sensorGetVersion(nullptr, sizeof version), SENSOR_ERR_INVALID_PARAM);
        // "1.0.0" takes five characters and a terminator, so 5 bytes are one too few and 6 are
        // exactly enough.
        EXPECT_EQ(plugin.sensorGetVersion(version, 5), SENSOR_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(version[0], 'x') << "nothing written into a short buffer";
        EXPECT_EQ(plugin.sensorGetVersion(version, 6), 0);
        EXPECT_STREQ(version, "1.0.0");
        char name[SENSOR_PLUGIN_NAME_SIZE] = {};
        EXPECT_EQ(plugin.sensorGetName(name), 0);
        EXPECT_STREQ(name, p.name);
        // Unlike the version call, the name call accepts a null buffer and reports success.
        EXPECT_EQ(plugin.sensorGetName(nullptr), 0);

        // Raw bytes, since each plug-in describes a device with a structure of its own; 512 bytes
        // hold either, as the later tests find sizes of 64 and 280.
        uint8_t info[512];
        DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE];
        EXPECT_EQ(plugin.sensorGetDevInfo(0, nullptr), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorGetDevInfo(-1, info), SENSOR_ERR_INVALID_PARAM);
        // Valid indexes run from 0 to the count less one, so the count itself is the first one
        // that must be refused.
        EXPECT_EQ(plugin.sensorGetDevInfo(plugin.sensorGetCount(), info), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, nullptr), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorGetDevList(0, entries), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorOpen(-1), nullptr);
        EXPECT_EQ(plugin.sensorOpen(plugin.sensorGetCount()), nullptr);

        void* device = plugin.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        uint8_t buffer[8] = {};
        int32_t length = 64;
        EXPECT_EQ(plugin.sensorGetParameterEx(device, SENSOR_PARAM_IMAGE_WIDTH, nullptr, &length),
                  SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorGetParameterEx(device, SENSOR_PARAM_IMAGE_WIDTH, buffer, nullptr),
                  SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorGetParameterEx(device, 0x7777, buffer, &length), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(length, 64) << "an unknown code leaves *length";
        // The length works both ways: going in it is the room in the buffer, and on a refusal for
        // lack of room it comes back as the size needed. The 3 becomes 4, and the next call
        // succeeds with the same variable.
        length = 3;
        EXPECT_EQ(plugin.sensorGetParameterEx(device, p.settable, buffer, &length), SENSOR_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 4);
        EXPECT_EQ(plugin.sensorGetParameterEx(device, p.settable, buffer, &length), 0);
        EXPECT_EQ(plugin.sensorGetParameter(device, 0x7777), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorSetParameter(device, 0x7777, 1), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorSetParameter(device, SENSOR_PARAM_IMAGE_WIDTH, 1), SENSOR_ERR_INVALID_PARAM)
            << "read only";
        const int32_t two = 2;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&two);
        // Only a length of exactly 4 is taken for an integer: 3 and 5 are the nearest misses, and
        // 0 and -1 must not slip through as small values.
        for (int32_t wrong : {-1, 0, 3, 5})
            EXPECT_EQ(plugin.sensorSetParameterEx(device, p.settable, bytes, wrong), SENSOR_ERR_INVALID_PARAM)
                << "length " << wrong;
        EXPECT_EQ(plugin.sensorSetParameterEx(device, p.settable, nullptr, 4), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorSetParameterEx(device, 0x7777, bytes, 4), SENSOR_ERR_INVALID_PARAM);
        EXPECT_EQ(plugin.sensorSetParameterEx(device, p.settable, bytes, 4), 0);
        EXPECT_EQ(plugin.sensorGetParameter(device, p.settable), 2);
        // A missing image buffer is answered as one that is too small, not as an invalid parameter
        // as in the other calls.
        EXPECT_EQ(plugin.sensorCapture(device, nullptr, SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_BUFFER_TOO_SMALL);

        // A pointer it did not hand out, or has closed, is refused by every call that takes one.
        int stranger = 0;
        EXPECT_EQ(plugin.sensorClose(device), 0);
        // Three kinds of bad pointer: an address that was never a device, a device closed just
        // above, and null. The length is set to 64 again in each round, so the check after the
        // read shows that a refused call leaves it alone.
        for (void* bad : {static_cast<void*>(&stranger), device, static_cast<void*>(nullptr)}) {
            length = 64;
            EXPECT_EQ(plugin.sensorCapture(bad, buffer, SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(plugin.sensorGetParameter(bad, SENSOR_PARAM_IMAGE_WIDTH), SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(plugin.sensorSetParameter(bad, p.settable, 2), SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(plugin.sensorGetParameterEx(bad, SENSOR_PARAM_IMAGE_WIDTH, buffer, &length),
                      SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(length, 64);
            EXPECT_EQ(plugin.sensorSetParameterEx(bad, p.settable, bytes, 4), SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(plugin.sensorSetNotify(bad, &Notifications::notify, nullptr), SENSOR_ERR_INVALID_PARAM);
            EXPECT_EQ(plugin.sensorClose(bad), SENSOR_ERR_INVALID_PARAM);
        }

        // After a free, nothing opens until the next init.
        plugin.sensorFree();
        EXPECT_EQ(plugin.sensorOpen(0), nullptr);
        // Pairs with the explicit free above: the Plugin's destructor frees once more at the end
        // of the round, and should find the plug-in initialised.
        plugin.sensorInit();
    }
}

// ---- The simulated sensor ---------------------------------------------------------------

class Simulated : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each begins with an init and ends with a
    // free, and parameters set on a device in one test do not carry over through an open device.
    Plugin plugin{"simulated"};
};

// The list, the device information and an opened device must agree on each sensor's size, and the
// list's order must match the indexes that sensorOpen takes.
TEST_F(Simulated, ListsAndDescribesTwoDevicesOfTheirGeometry) {
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
    ASSERT_EQ(plugin.sensorGetCount(), 2);
    ASSERT_EQ(plugin.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), 2);
    const struct {
        int32_t width, height;
        const char* text;
    } expected[] = {{256, 360, "Simulated sensor 256x360"}, {640, 480, "Simulated sensor 640x480"}};
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_EQ(entries[i].driverValue1, expected[i].width);
        EXPECT_EQ(entries[i].driverValue2, expected[i].height);
        EXPECT_STREQ(entries[i].text, expected[i].text);
        SimulatedSensorInfo info{};
        ASSERT_EQ(plugin.sensorGetDevInfo(i, &info), 0);
        EXPECT_EQ(info.magic, SIM_INFO_MAGIC);
        EXPECT_EQ(info.size, 64);
        EXPECT_EQ(info.width, expected[i].width);
        EXPECT_EQ(info.height, expected[i].height);
        EXPECT_EQ(info.dpi, 500);
        EXPECT_STREQ(info.model, expected[i].text);
        void* device = plugin.sensorOpen(i);
        ASSERT_NE(device, nullptr);
        // The width is read through the buffer form and the height through the plain one, so both
        // ways of reading are covered.
        EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), expected[i].width);
        EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_IMAGE_HEIGHT), expected[i].height);
        EXPECT_EQ(plugin.sensorClose(device), 0);
    }
    SimulatedSensorInfo info{};
    EXPECT_EQ(plugin.sensorGetDevInfo(2, &info), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorGetDevInfo(0, nullptr), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorOpen(2), nullptr);
    EXPECT_EQ(plugin.sensorOpen(-1), nullptr);
}

// The table holds values at the edges of each range: a seed from 0 up, 1 to 1000 touch frames, a
// pause from 0 up. The size and the touch count can be read but not set, and an unknown code is
// refused.
TEST_F(Simulated, ParametersKeepTheirRangesAndBufferRules) {
    void* device = plugin.sensorOpen(1);
    ASSERT_NE(device, nullptr);
    const struct {
        int32_t code, value, result;
    } sets[] = {{SIM_PARAM_FINGER_SEED, 0, 0},
                {SIM_PARAM_FINGER_SEED, -1, SENSOR_ERR_INVALID_PARAM},
                {SIM_PARAM_TOUCH_FRAMES, 1, 0},
                {SIM_PARAM_TOUCH_FRAMES, 0, SENSOR_ERR_INVALID_PARAM},
                {SIM_PARAM_TOUCH_FRAMES, 1000, 0},
                {SIM_PARAM_TOUCH_FRAMES, 1001, SENSOR_ERR_INVALID_PARAM},
                {SIM_PARAM_PAUSE_FRAMES, 0, 0},
                {SIM_PARAM_PAUSE_FRAMES, -1, SENSOR_ERR_INVALID_PARAM},
                {SIM_PARAM_IMAGE_WIDTH, 100, SENSOR_ERR_INVALID_PARAM},
                {SIM_PARAM_TOUCH_COUNT, 5, SENSOR_ERR_INVALID_PARAM},
                {0x999, 1, SENSOR_ERR_INVALID_PARAM}};
    for (const auto& s : sets) {
        EXPECT_EQ(plugin.sensorSetParameter(device, s.code, s.value), s.result)
            << "code " << s.code << " value " << s.value;
        // The same value goes through the second setter, which must judge it by the same rules as
        // the first.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&s.value);
        EXPECT_EQ(plugin.sensorSetParameterEx(device, s.code, bytes, 4), s.result)
            << "code " << s.code << " value " << s.value;
    }
    // The table tries 1001 after 1000, so reading 1000 here also shows that a refused value leaves
    // the stored one in place.
    EXPECT_EQ(plugin.sensorGetParameter(device, SIM_PARAM_TOUCH_FRAMES), 1000);   // the last valid set
    EXPECT_EQ(plugin.sensorGetParameter(device, 0x999), SENSOR_ERR_INVALID_PARAM);

    uint8_t buffer[8] = {};
    int32_t length = 3;
    EXPECT_EQ(plugin.sensorGetParameterEx(device, SENSOR_PARAM_IMAGE_WIDTH, buffer, &length),
              SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(plugin.sensorGetParameterEx(device, SENSOR_PARAM_IMAGE_WIDTH, nullptr, &length),
              SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorSetParameterEx(device, SIM_PARAM_PAUSE_FRAMES, buffer, 3), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorClose(device), 0);

    // A pointer it did not hand out, or has closed, is refused without being read.
    int stranger = 0;
    EXPECT_EQ(plugin.sensorGetParameter(&stranger, SENSOR_PARAM_IMAGE_WIDTH), SENSOR_ERR_INVALID_PARAM);
    // The 8 bytes offered are far too few for an image, yet the answer is the invalid parameter:
    // the device pointer is judged before the buffer's size.
    EXPECT_EQ(plugin.sensorCapture(device, buffer, sizeof buffer), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorClose(device), SENSOR_ERR_INVALID_PARAM);
}

TEST_F(Simulated, Timed_FingerIsPlacedForTouchFramesThenLiftedForPauseFrames) {
    // With a pause of 0 one touch follows another with no empty poll between them. With 3 and 4,
    // frames 0 to 2 give an image and frames 3 to 6 give none, and then the next touch begins.
    const struct { int32_t touch, pause; } cycles[] = {{1, 0}, {3, 4}, {2, 1}};
    for (const auto& c : cycles) {
        void* device = plugin.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(plugin.sensorSetParameter(device, SIM_PARAM_TOUCH_FRAMES, c.touch), 0);
        ASSERT_EQ(plugin.sensorSetParameter(device, SIM_PARAM_PAUSE_FRAMES, c.pause), 0);
        std::vector<uint8_t> previousTouch;
        for (int32_t touch = 0; touch < 2; ++touch) {
            std::vector<uint8_t> first;
            for (int32_t frame = 0; frame < c.touch + c.pause; ++frame) {
                const std::vector<uint8_t> image = plugin.poll(device);
                const std::string where = "touch " + std::to_string(c.touch) + " pause " + std::to_string(c.pause) +
                                          ", frame " + std::to_string(frame);
                if (frame >= c.touch) {
                    EXPECT_TRUE(image.empty()) << where;
                    continue;
                }
                ASSERT_EQ(image.size(), 256u * 360u) << where;
                if (frame == 0) first = image;
                EXPECT_EQ(image, first) << where << ": a touch shows one image";
            }
            // In the first round previousTouch is still empty, so this only shows that an image
            // came; in the second it compares two placements of the finger.
            EXPECT_NE(first, previousTouch) << "each touch places the finger anew";
            previousTouch = first;
        }
        // The polls stopped just before a third touch, so the count covers the touches begun by a
        // capture and not the one that would come next.
        EXPECT_EQ(plugin.sensorGetParameter(device, SIM_PARAM_TOUCH_COUNT), 2);
        plugin.sensorClose(device);
    }
}

TEST_F(Simulated, Timed_SameSeedGivesTheSameImagesAndAnotherSeedAnotherFinger) {
    // Takes the first image of a newly opened device. The seed is set before the first poll, so
    // that touch already shows the finger it selects. If a call fails the image is empty, which
    // the size check on the first result catches.
    auto firstImage = [&](int32_t seed) {
        void* device = plugin.sensorOpen(0);
        plugin.sensorSetParameter(device, SIM_PARAM_FINGER_SEED, seed);
        std::vector<uint8_t> image = plugin.poll(device);
        plugin.sensorClose(device);
        return image;
    };
    const std::vector<uint8_t> a = firstImage(7);
    EXPECT_EQ(a.size(), 256u * 360u);
    // Opening again has to restart the sequence: a second touch on the same device would show the
    // same finger placed differently, and the images would not match.
    EXPECT_EQ(firstImage(7), a);
    EXPECT_NE(firstImage(8), a);
}

// Attached, the cycle still counts captures, and the finger of each further touch lands before
// the next poll would come: a notification, then the capture that begins the touch.
TEST_F(Simulated, Timed_OnceAttachedItNotifiesAsATouchBeginsWithTheImagesOfAPolledDevice) {
    // Asserted before use, because a call through a null entry point would bring down the whole
    // test process and not just this test.
    ASSERT_NE(plugin.sensorSetNotify, nullptr);
    void* device = plugin.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(plugin.sensorSetParameter(device, SIM_PARAM_TOUCH_FRAMES, 2), 0);
    ASSERT_EQ(plugin.sensorSetParameter(device, SIM_PARAM_PAUSE_FRAMES, 1), 0);
    Notifications notes;
    ASSERT_EQ(plugin.sensorSetNotify(device, &Notifications::notify, &notes), 0);
    const std::vector<uint8_t> first = plugin.poll(device);   // the first touch: with the first poll
    ASSERT_EQ(first.size(), 256u * 360u);
    // Two touch frames and one pause frame make a cycle of three captures: this is the second of
    // the touch, and the next one is the pause that the notification follows.
    EXPECT_EQ(plugin.poll(device), first);
    EXPECT_TRUE(plugin.poll(device).empty());
    ASSERT_TRUE(notes.waitFor(1)) << "no notification after the pause";
    const std::vector<uint8_t> second = plugin.poll(device);
    ASSERT_EQ(second.size(), 256u * 360u);
    EXPECT_NE(second, first);
    // Only one of the second touch's two captures has been taken, so the new seed cuts that touch
    // short. The next capture begins the third touch, which is why the touch count below is 3.
    ASSERT_EQ(plugin.sensorSetParameter(device, SIM_PARAM_FINGER_SEED, 9), 0);
    ASSERT_TRUE(notes.waitFor(2)) << "a new seed places the new finger at once";
    const std::vector<uint8_t> third = plugin.poll(device);
    ASSERT_EQ(third.size(), 256u * 360u);
    EXPECT_NE(third, second);
    EXPECT_EQ(plugin.sensorGetParameter(device, SIM_PARAM_TOUCH_COUNT), 3);
    // A null function detaches the device. The count is read only after this returns, so that any
    // later notification would show in the comparison further down.
    EXPECT_EQ(plugin.sensorSetNotify(device, nullptr, nullptr), 0);
    const int after = notes.count();
    // The third touch had its first capture above. This is its second, then come the single pause
    // frame and a fourth touch that begins without a notification.
    EXPECT_EQ(plugin.poll(device), third);
    EXPECT_TRUE(plugin.poll(device).empty());
    EXPECT_EQ(plugin.poll(device).size(), 256u * 360u) << "polled, the next touch comes with the next capture";
    EXPECT_EQ(notes.count(), after);
    // The address of notes is valid memory but no device, and must be refused like any other
    // foreign pointer.
    EXPECT_EQ(plugin.sensorSetNotify(&notes, &Notifications::notify, &notes), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorClose(device), 0);
}

// The ridge period along the row or column through the image centre, in pixels: twice the
// distance between crossings of the local mean, on the axis that crosses the ridges most often.
double ridgePeriod(const std::vector<uint8_t>& image, int width, int height) {
    auto at = [&](int x, int y) { return static_cast<double>(image[static_cast<std::size_t>(y) * width + x]); };
    auto level = [&](int x, int y) {
        double sum = 0;   // a 3 x 3 mean against a 15 x 15 mean: ridge or valley, without noise
        for (int v = -1; v <= 1; ++v)
            for (int u = -1; u <= 1; ++u) sum += at(x + u, y + v) / 9;
        double local = 0;
        for (int v = -7; v <= 7; ++v)
            for (int u = -7; u <= 7; ++u) local += at(x + u, y + v) / 225;
        // Positive where the small patch is brighter than its surroundings and negative where it
        // is darker. Subtracting the wider mean removes slow changes in shading, so a sign change
        // marks the edge between a ridge and a valley.
        return sum - local;
    };
    double best = 0;
    for (int axis = 0; axis < 2; ++axis) {
        // The samples reach 80 pixels from the centre and the wider mean 7 more, 87 in all. The
        // narrowest image is 256 wide, 128 to each side, so every read stays inside it; a smaller
        // image would need a shorter span.
        int crossings = 0, span = 80;
        double previous = 0;
        for (int i = -span; i <= span; ++i) {
            const double l = axis ? level(width / 2, height / 2 + i) : level(width / 2 + i, height / 2);
            // The first sample has no predecessor to be compared with, so it only sets previous.
            if (i > -span && (l > 0) != (previous > 0)) ++crossings;
            previous = l;
        }
        // Crossings per pixel over the 160 steps of the line. A line that runs nearly along the
        // ridges crosses few of them and would make the period look too long, so the axis with the
        // higher rate is kept.
        best = std::max(best, crossings / (2.0 * span));
    }
    // One period holds two crossings, so 36 crossings in 160 pixels give a rate of 0.225 and a
    // period of about 8.9. An image without crossings gives 0, which the lower bound in the test
    // rejects.
    return best > 0 ? 2 / best : 0;
}

TEST_F(Simulated, Timed_ImagesShowRidgesOfAboutNinePixelsOnALightBackground) {
    for (int32_t index = 0; index < 2; ++index) {
        void* device = plugin.sensorOpen(index);
        const int width = plugin.sensorGetParameter(device, SENSOR_PARAM_IMAGE_WIDTH),
                  height = plugin.sensorGetParameter(device, SENSOR_PARAM_IMAGE_HEIGHT);
        for (int32_t seed : {1, 2, 3, 4}) {
            // A new seed places its finger at once, so the poll that follows does not first have
            // to play out the touch of the seed before.
            plugin.sensorSetParameter(device, SIM_PARAM_FINGER_SEED, seed);
            const std::vector<uint8_t> image = plugin.poll(device);
            ASSERT_EQ(image.size(), static_cast<std::size_t>(width) * height);
            // The mean of four pixels, each two pixels in from both edges of its corner, where the
            // background and not the finger should show.
            double corners = 0;
            for (int y : {2, height - 3})
                for (int x : {2, width - 3}) corners += image[static_cast<std::size_t>(y) * width + x] / 4.0;
            EXPECT_GT(corners, 180) << "device " << index << " seed " << seed << ": a light background";
            const double period = ridgePeriod(image, width, height);
            // The measuring line is seldom at right angles to the ridges, and a slant lengthens
            // what it measures. For straight ridges 9 pixels apart the better axis is at worst at
            // 45 degrees, which gives 9 x 1.41, about 12.7, still below the upper bound.
            EXPECT_GT(period, 7.0) << "device " << index << " seed " << seed;
            EXPECT_LT(period, 13.0) << "device " << index << " seed " << seed;
        }
        plugin.sensorClose(device);
    }
}

// ---- The stored-images plug-in---------------------------------------------------------------

void writePgm(const fs::path& path, int width, int height, uint8_t value) {
    // Binary mode matters: the grey value 10 used for a.pgm is also the newline byte, which text
    // mode on Windows would expand to two bytes.
    FILE* file = std::fopen(path.string().c_str(), "wb");
    std::fprintf(file, "P5\n%d %d\n255\n", width, height);
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height, value);
    std::fwrite(pixels.data(), 1, pixels.size(), file);
    std::fclose(file);
}

void writePng(const fs::path& path, int width, int height, uint8_t value) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height, value);
    // The 1 is the number of channels, grey alone, and the last argument is the distance in bytes
    // from one row to the next.
    stbi_write_png(path.string().c_str(), width, height, 1, pixels.data(), width);
}

// Builds a small tree of image files for each test. Every good file is filled with a single grey
// value that no other file in its folder has, so the first pixel of a served image tells which
// file it came from.
class StoredImages : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(QCAP_TEST_OUT_DIR) / "replay";
        // Clears what an earlier test or run left behind, since a leftover file would change the
        // counts and the order.
        fs::remove_all(root);
        fs::create_directories(root / "good" / "f.png");   // a folder with an image's name
        fs::create_directories(root / "small");
        writePgm(root / "good" / "a.pgm", 32, 24, 10);
        writePng(root / "good" / "b.png", 32, 24, 20);
        std::FILE* junk = std::fopen((root / "good" / "c.png").string().c_str(), "wb");
        std::fputs("not an image", junk);
        std::fclose(junk);
        writePgm(root / "good" / "d.pgm", 16, 16, 30);   // another size
        // The suffix in capitals still makes it an image's name, and the file is expected among
        // those served.
        writePng(root / "good" / "e.PNG", 32, 24, 40);
        writePgm(root / "good" / "notes.txt", 32, 24, 50);   // not an image's name
        writePgm(root / "small" / "x.pgm", 16, 16, 60);
    }
    void TearDown() override {
        // A test that never opened a device, or whose last open failed, has nothing to reset or
        // close. Otherwise this runs while the plug-in is still loaded, before the fixture's
        // members are destroyed.
        if (!device) return;
        point(device, "");   // the folder setting outlives the device
        plugin.sensorClose(device);
    }

    // Sends the folder as bare characters: the length leaves out the terminator. An empty string
    // goes as length 0 and restores the default folder.
    int32_t point(void* d, const std::string& folder) {
        return plugin.sensorSetParameterEx(d, STORED_IMAGES_PARAM_FOLDER,
                                           reinterpret_cast<const uint8_t*>(folder.data()),
                                           static_cast<int32_t>(folder.size()));
    }
    // Opens device 0 on folder: the size is taken at the open.
    void reopenOn(const fs::path& folder) {
        // The folder can only be set through an open device, but the size was already fixed when
        // that device was opened. So the device is opened once to set the folder, closed, and
        // opened again to take its size from there.
        if (device) plugin.sensorClose(device);
        device = plugin.sensorOpen(0);
        // A failed assertion leaves only this helper and not the test that called it, which goes
        // on with the device as it stands.
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(point(device, folder.string()), 0);
        plugin.sensorClose(device);
        device = plugin.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        // One frame of touch and no pause make each poll move on to the next image.
        ASSERT_EQ(plugin.sensorSetParameter(device, STORED_IMAGES_PARAM_TOUCH_FRAMES, 1), 0);
        ASSERT_EQ(plugin.sensorSetParameter(device, STORED_IMAGES_PARAM_PAUSE_FRAMES, 0), 0);
    }

    Plugin plugin{"stored-images"};
    fs::path root;
    void* device = nullptr;
};

TEST_F(StoredImages, ServesReadableImagesOfTheFirstSizeInNameOrderAndCountsTheRest) {
    reopenOn(root / "good");
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 32);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_HEIGHT), 24);
    // Counts a.pgm, b.png, c.png, d.pgm and e.PNG by name alone, before it is known which of them
    // can be served; the folder f.png and notes.txt are left out.
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_FILES), 5);
    std::vector<int> served;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> image = plugin.poll(device);
        ASSERT_EQ(image.size(), 32u * 24u);
        served.push_back(image[0]);
    }
    // c.png and d.pgm are passed over without an empty poll in their place, and after the last
    // file the order starts again at a.pgm.
    EXPECT_EQ(served, (std::vector<int>{10, 20, 40, 10}));
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_SKIPPED), 2);   // c.png unreadable, d.pgm 16 x 16

    StoredImagesSensorInfo info{};
    ASSERT_EQ(plugin.sensorGetDevInfo(0, &info), 0);
    EXPECT_EQ(info.magic, STORED_IMAGES_INFO_MAGIC);
    EXPECT_EQ(info.size, 280);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.files, 5);
    // Compared as paths and not as text, so the form of the separators does not matter.
    EXPECT_EQ(fs::path(info.folder), root / "good");
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
    ASSERT_EQ(plugin.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), 1);
    EXPECT_EQ(entries[0].driverValue1, 32);
    EXPECT_EQ(entries[0].driverValue2, 24);
    // Finds a terminator within the field itself, which has to hold however long the folder's name
    // is.
    EXPECT_NE(std::memchr(entries[0].text, 0, sizeof entries[0].text), nullptr);
}

TEST_F(StoredImages, RepointingAnOpenDeviceKeepsItsSizeAndSkipsOtherSizes) {
    reopenOn(root / "good");
    ASSERT_EQ(point(device, (root / "small").string()), 0);
    // The open device still has its 32 x 24 size, so the only file, 16 x 16, never fits. Three
    // polls still count it as skipped just once.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(plugin.poll(device).empty());
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_SKIPPED), 1);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 32);
    reopenOn(root / "small");   // a new open takes the new folder's size
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 16);
    EXPECT_EQ(plugin.poll(device).size(), 16u * 16u);
}

#if !defined(_WIN32)
// A FIFO with an image's name would block an open that waits for a writer: it is no image, in
// the folder's listing or in a file's place after the listing.
TEST_F(StoredImages, AFifoIsNeverOpenedAsAnImage) {
    const fs::path folder = root / "fifo";
    fs::create_directories(folder);
    // The two FIFOs sort before the real images, so a plug-in that opened files by name alone
    // would stop at the first of them while looking for the size.
    ASSERT_EQ(mkfifo((folder / "a.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((folder / "b.pgm").c_str(), 0600), 0);
    writePng(folder / "c.png", 32, 24, 70);
    writePgm(folder / "d.pgm", 32, 24, 80);
    reopenOn(folder);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 32);
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_FILES), 2);
    // at() throws on an empty image, so a missing image fails the test instead of reading outside
    // the vector.
    EXPECT_EQ(plugin.poll(device).at(0), 70);
    // The listing was made when the device was opened, so d.pgm is still in it while the file
    // behind the name changes.
    fs::remove(folder / "d.pgm");
    ASSERT_EQ(mkfifo((folder / "d.pgm").c_str(), 0600), 0);
    // d.pgm, now a FIFO: skipped at once, c.png served on.
    int served = 0;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> image = plugin.poll(device);
        if (image.empty()) continue;
        // Grey 80 is accepted as well, since the test leaves open whether d.pgm was read before it
        // was replaced.
        EXPECT_TRUE(image[0] == 70 || image[0] == 80) << int(image[0]);
        served += image[0] == 70;
    }
    EXPECT_GE(served, 1);
    EXPECT_GE(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_SKIPPED), 1);
}
#endif

TEST_F(StoredImages, Timed_OnceAttachedItNotifiesWhenTheNextImageIsDue) {
    reopenOn(root / "good");   // an image per capture
    ASSERT_NE(plugin.sensorSetNotify, nullptr);
    Notifications notes;
    ASSERT_EQ(plugin.sensorSetNotify(device, &Notifications::notify, &notes), 0);
    std::vector<uint8_t> image = plugin.poll(device);
    ASSERT_EQ(image.size(), 32u * 24u);
    EXPECT_EQ(image[0], 10);
    ASSERT_TRUE(notes.waitFor(1)) << "the next image is due after the last capture";
    image = plugin.poll(device);
    ASSERT_EQ(image.size(), 32u * 24u);
    EXPECT_EQ(image[0], 20);
    // Pointed at a folder, its first image is due at once.
    const int before = notes.count();
    ASSERT_EQ(point(device, (root / "good").string()), 0);
    ASSERT_TRUE(notes.waitFor(before + 1));
    image = plugin.poll(device);
    ASSERT_EQ(image.size(), 32u * 24u);
    // Setting the same folder again starts over at a.pgm; without a restart the next image would
    // have been e.PNG with grey 40.
    EXPECT_EQ(image[0], 10);
    // The device is closed only in TearDown, after notes has gone out of scope, so it has to be
    // detached here.
    EXPECT_EQ(plugin.sensorSetNotify(device, nullptr, nullptr), 0);
}

TEST_F(StoredImages, FolderParameterRulesAndAMissingFolder) {
    // A folder that does not exist does not make the open fail: the device opens with no files, a
    // size of 0 and no image to serve.
    reopenOn(root / "missing");
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_FILES), 0);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 0);
    EXPECT_TRUE(plugin.poll(device).empty());

    const std::string expected = (root / "missing").string();
    std::vector<uint8_t> buffer(300);
    int32_t length = 4;
    EXPECT_EQ(plugin.sensorGetParameterEx(device, STORED_IMAGES_PARAM_FOLDER, buffer.data(), &length),
              SENSOR_ERR_BUFFER_TOO_SMALL);
    // The size reported includes the terminator, unlike the length given when the folder is set: a
    // path of 20 characters needs 21 bytes. The string built from the buffer further down relies
    // on that terminator.
    EXPECT_EQ(length, static_cast<int32_t>(expected.size() + 1));
    length = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(plugin.sensorGetParameterEx(device, STORED_IMAGES_PARAM_FOLDER, buffer.data(), &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), expected);

    EXPECT_EQ(point(device, std::string(260, 'x')), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(plugin.sensorSetParameterEx(device, STORED_IMAGES_PARAM_FOLDER, nullptr, 5), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(point(device, ""), 0);   // back to the default folder
    length = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(plugin.sensorGetParameterEx(device, STORED_IMAGES_PARAM_FOLDER, buffer.data(), &length), 0);
    EXPECT_EQ(fs::path(reinterpret_cast<char*>(buffer.data())).filename(), "replay");
}

// One file of each kind, alone or before a good 4 x 4 file "b.pgm" of grey 77: what the device
// takes as its size, what it serves, and how many files it skips.
TEST_F(StoredImages, EachKindOfFileIsServedScaledOrSkipped) {
    // Builds a file from a header and its samples. A wide sample is written high byte first, so
    // 4095 becomes 0x0f 0xff; cut drops that many bytes from the end to make a truncated file.
    auto pgm = [](const std::string& header, const std::vector<int>& samples, bool wide, std::size_t cut = 0) {
        std::string bytes = header;
        for (int sample : samples) {
            if (wide) bytes += static_cast<char>(sample >> 8);
            bytes += static_cast<char>(sample & 0xff);
        }
        return bytes.substr(0, bytes.size() - cut);
    };
    const std::vector<int> sixteen(16, 200);
    const std::vector<uint8_t> grey77(16, 77);
    // With the good file beside it, a bad a.pgm must lose its say in the size and be counted once.
    // Alone, a.pgm sets everything. Samples are scaled from the header's maximum to 255 and
    // rounded: of 4095, 1365 gives 85 and 256 gives 15.9, so 16; of 65535, 0x8000 gives 127.502,
    // so 128. The file of 641 x 480 leaves the device without a size.
    const struct Case {
        const char* what;
        std::string file;   // a.pgm
        bool withGood;      // b.pgm beside it
        int width, height;
        std::vector<uint8_t> served;   // empty: nothing
        int skipped;
    } cases[] = {
        {"8-bit, one sample short", pgm("P5\n4 4\n255\n", sixteen, false, 1), true, 4, 4, grey77, 1},
        {"16-bit, one byte short", pgm("P5\n4 4\n4095\n", sixteen, true, 1), true, 4, 4, grey77, 1},
        {"header without samples", "P5\n4 4\n255\n", true, 4, 4, grey77, 1},
        {"height not a number", "P5\n4 x\n255\n" + std::string(16, 'a'), true, 4, 4, grey77, 1},
        {"maximum 0", pgm("P5\n4 4\n0\n", sixteen, false), true, 4, 4, grey77, 1},
        {"16-bit, maximum 4095, big-endian",
         pgm("P5\n6 1\n4095\n", {0, 1365, 2730, 4095, 256, 4095 - 256}, true),
         false,
         6,
         1,
         {0, 85, 170, 255, 16, 239},
         0},
        {"16-bit, maximum 65535", pgm("P5\n3 1\n65535\n", {0, 0x8000, 0xffff}, true), false, 3, 1, {0, 128, 255}, 0},
        {"8-bit, maximum 15, a comment", pgm("P5\n# scanned\n2 1\n15\n", {0, 15}, false), false, 2, 1, {0, 255}, 0},
        {"1 pixel", pgm("P5 1 1 255\n", {200}, false), false, 1, 1, {200}, 0},
        {"641 x 480, above the library's buffer",
         pgm("P5\n641 480\n255\n", std::vector<int>(641 * 480, 9), false),
         false,
         0,
         0,
         {},
         1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, so no file from the case before can be listed, and
        // its name comes from a number because the descriptions would make poor folder names.
        const fs::path folder = root / ("kind-" + std::to_string(number++));
        fs::create_directories(folder);
        std::FILE* file = std::fopen((folder / "a.pgm").string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(c.file.data(), 1, c.file.size(), file);
        std::fclose(file);
        if (c.withGood) writePgm(folder / "b.pgm", 4, 4, 77);
        reopenOn(folder);
        EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), c.width);
        EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_HEIGHT), c.height);
        // The second poll goes round the list again, so it shows that the one good file is served
        // repeatedly and, with the check below, that a skipped file is not counted a second time.
        for (int touch = 0; touch < 2; ++touch) EXPECT_EQ(plugin.poll(device), c.served) << "touch " << touch;
        EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_SKIPPED), c.skipped);
    }
}

// Finger image records are served image by image, with the resolution of their header; records
// that do not read are skipped and counted, whatever the reason. PGM files give 500 assumed.
TEST_F(StoredImages, RecordsAreServedViewByViewWithTheirResolution) {
    const fs::path folder = root / "records";
    fs::create_directories(folder);
    auto record = [](int32_t format, int32_t images, int32_t ppi, uint8_t first) {
        SensorRecordInfo info{};
        info.version = SENSOR_RECORD_INFO_VERSION;
        info.format = format;
        info.width = 8;
        info.height = 4;
        info.resolutionX = ppi;
        // One more than the horizontal value, so that a mix-up of the two directions would show.
        info.resolutionY = ppi + 1;
        info.images = images;
        std::vector<uint8_t> pixels(static_cast<std::size_t>(32 * images));
        // An image has 8 x 4 = 32 pixels, so i / 32 is its number within the record: with first
        // 100, pixels 0 to 31 are 100 and pixels 32 to 63 are 101.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(first + i / 32);
        // The record is encoded twice: with no buffer the call only returns the size needed, and
        // the second call fills a buffer of that size.
        std::vector<uint8_t> bytes(static_cast<std::size_t>(records::encode(&info, pixels.data(), nullptr, 0)));
        records::encode(&info, pixels.data(), bytes.data(), static_cast<int32_t>(bytes.size()));
        return bytes;
    };
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::FILE* file = std::fopen((folder / name).string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    };
    write("a.fir", record(SENSOR_RECORD_ISO_19794_4, 2, 1000, 100));
    write("b.ANSI", record(SENSOR_RECORD_ANSI_381, 1, 500, 150));
    // The three records that must be skipped each start from a valid one and differ in one thing:
    // a changed header byte, a missing last byte, or another changed header byte. So each shows
    // the refusal of that one fault.
    std::vector<uint8_t> compressed = record(SENSOR_RECORD_ISO_19794_4, 1, 500, 1);
    compressed[29] = 2;   // WSQ
    write("c.fir", compressed);
    std::vector<uint8_t> cut = record(SENSOR_RECORD_ANSI_381, 1, 500, 1);
    cut.pop_back();
    write("d.ansi", cut);
    std::vector<uint8_t> deep = record(SENSOR_RECORD_ANSI_381, 1, 500, 1);
    deep[32] = 16;   // pixel depth
    write("e.ansi", deep);

    reopenOn(folder);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_WIDTH), 8);
    EXPECT_EQ(plugin.getInt(device, SENSOR_PARAM_IMAGE_HEIGHT), 4);
    // Counts files and not images: a.fir holds two images but counts once, and the three
    // unreadable records count too.
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_FILES), 5);
    // These come from a.fir, the first record; b.ANSI states 500 and would give a different
    // answer.
    EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_RESOLUTION_X), 1000);
    EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_RESOLUTION_Y), 1001);
    EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_OWN);
    std::vector<int> served;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> image = plugin.poll(device);
        ASSERT_EQ(image.size(), 32u);
        EXPECT_EQ(image, std::vector<uint8_t>(32, image[0])) << "one image's pixels, whole";
        served.push_back(image[0]);
    }
    // Both images of a.fir, the one of b.ANSI, and then a.fir again from its first image.
    EXPECT_EQ(served, (std::vector<int>{100, 101, 150, 100}));
    EXPECT_EQ(plugin.sensorGetParameter(device, STORED_IMAGES_PARAM_SKIPPED), 3);

    reopenOn(root / "small");
    EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_RESOLUTION_X), 500);
    EXPECT_EQ(plugin.sensorGetParameter(device, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_ASSUMED);
}

}   // namespace
