// Parameter calls: passed through unchanged, one at a time per device, in parallel over devices.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "device/device_support.h"

using namespace devtest;

namespace {

// Drives the library's parameter functions against a fixture plug-in whose results, lengths and
// blocking are set by key and whose log shows what reached it. Tests on this class share one
// device: SetUp initializes, opens index 0 and then clears the log, so each expected call list
// starts with the test's own calls, and TearDown closes the handle. Tests that need another
// plug-in layout or several devices build their own Instance. The concurrency tests hold calls
// inside the plug-in with "param.block", wait until they are there, and then release them.
class Parameters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lib.api.sensorInit(), 0);
        handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        alpha.clearLog();
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the handle can still be null.
        if (handle) {
            EXPECT_EQ(lib.api.sensorClose(handle), 0);
        }
    }
    // Declared before alpha, because alpha's initializer takes its reference from lib.
    Instance lib{std::vector<std::string>{"alpha"}};
    Fixture& alpha = lib.fixture("alpha");
    void* handle = nullptr;
};

TEST_F(Parameters, ResultsPassThroughUnchanged) {
    for (int32_t result :
         {0, 1, -1, -2, -110, 77, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE("plug-in result " + std::to_string(result));
        alpha.set("param", result);
        alpha.set("setparam", result);
        alpha.set("paramex.result", result);
        EXPECT_EQ(lib.api.sensorGetParameter(handle, 9), result);
        EXPECT_EQ(lib.api.sensorSetParameter(handle, 9, -5), result);
        uint8_t buffer[8] = {};
        int32_t length = sizeof buffer;
        EXPECT_EQ(lib.api.sensorGetParameterEx(handle, 9, buffer, &length), result);
        const uint8_t bytes[2] = {1, 2};
        EXPECT_EQ(lib.api.sensorSetParameterEx(handle, 9, bytes, 2), result);
    }
    // Codes and values reach the plug-in as given, on the right device.
    alpha.clearLog();
    lib.api.sensorGetParameter(handle, -3);
    lib.api.sensorSetParameter(handle, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(alpha.calls(),
              (std::vector<std::string>{"sensorGetParameter 1 -3", "sensorSetParameter 1 2147483647 -2147483648"}));
}

// The plug-in writes min(capacity, reported) bytes and reports its own length, which the caller
// gets as it is, also when it exceeds the capacity.
TEST_F(Parameters, GetParameterExLeavesBufferAndLengthAsThePlugInSetThem) {
    struct Case {
        int32_t capacity, reported;
    };
    for (const Case& c : {Case{16, 4}, Case{4, 100}, Case{16, 0}, Case{16, -7}, Case{0, 3}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", plug-in length " + std::to_string(c.reported));
        alpha.set("paramex.length", c.reported);
        uint8_t buffer[16];
        std::memset(buffer, 0x11, sizeof buffer);
        int32_t length = c.capacity;
        EXPECT_EQ(lib.api.sensorGetParameterEx(handle, 12, buffer, &length), 0);
        EXPECT_EQ(length, c.reported);
        const int32_t written = std::max(0, std::min(c.capacity, c.reported));
        for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i < written ? 0xA0 + i : 0x11) << "byte " << i;
        EXPECT_EQ(alpha.calls().back(), "sensorGetParameterEx 1 12 " + std::to_string(c.capacity));
    }
    // Null buffer and length reach the plug-in as null (it logs a null length as -1).
    alpha.set("paramex.result", -9);
    EXPECT_EQ(lib.api.sensorGetParameterEx(handle, 12, nullptr, nullptr), -9);
    EXPECT_EQ(alpha.calls().back(), "sensorGetParameterEx 1 12 -1");
}

TEST_F(Parameters, SetParameterExPassesBytesAndLengthExactly) {
    // Zero bytes at both ends would expose text handling that stops at a terminator; 0xFF and 0x80
    // would expose sign trouble.
    const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x00};
    struct Case {
        const uint8_t* buffer;
        int32_t length;
        // Kept apart from length because a length of -4 is passed on as it is while no bytes are
        // expected with it.
        size_t expectedBytes;
    };
    for (const Case& c : {Case{bytes.data(), 6, 6}, Case{bytes.data(), 1, 1}, Case{bytes.data(), 0, 0},
                          Case{nullptr, 0, 0}, Case{bytes.data(), -4, 0}}) {
        SCOPED_TRACE("length " + std::to_string(c.length) + (c.buffer ? "" : ", null buffer"));
        // Cleared for each case, so the whole log can be compared with a single call.
        alpha.clearLog();
        EXPECT_EQ(lib.api.sensorSetParameterEx(handle, 30, c.buffer, c.length), 0);
        EXPECT_EQ(alpha.calls(), std::vector<std::string>{"sensorSetParameterEx 1 30 " + std::to_string(c.length)});
        EXPECT_EQ(alpha.lastBytes(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.expectedBytes));
    }
}

TEST_F(Parameters, APreClosedHandleStillAnswers) {
    // Pre-closing leaves the handle usable for parameters; TearDown still has to close it and
    // expects 0.
    ASSERT_EQ(lib.api.sensorPreClose(handle), 0);
    // With no result set, the fixture answers 1000 plus the code, here 1000 + 5.
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005);
    EXPECT_EQ(lib.api.sensorSetParameter(handle, 5, 6), 0);
    uint8_t buffer[4] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(lib.api.sensorGetParameterEx(handle, 5, buffer, &length), 0);
    EXPECT_EQ(buffer[0], 0xA0);
    const uint8_t bytes[1] = {9};
    EXPECT_EQ(lib.api.sensorSetParameterEx(handle, 5, bytes, 1), 0);
    // The four parameter calls account for the whole log, so the pre-close added no entry to it.
    EXPECT_EQ(alpha.calls().size(), 4u);
}

// The image size is read once at open: writing the dimension codes later changes nothing.
TEST_F(Parameters, Timed_WritingAParameterKeepsTheImageSize) {
    alpha.set("width", 32);   // a re-read would now see 32 x 8
    EXPECT_EQ(lib.api.sensorSetParameter(handle, SENSOR_PARAM_IMAGE_WIDTH, 32), 0);
    const int32_t width = 32;
    EXPECT_EQ(
        lib.api.sensorSetParameterEx(handle, SENSOR_PARAM_IMAGE_WIDTH, reinterpret_cast<const uint8_t*>(&width), 4), 0);
    for (int image = 1; image <= 2; ++image) {
        const int32_t images = alpha.get("images");
        alpha.set("capture", 1);
        ASSERT_TRUE(waitUntil([&] { return alpha.get("images") > images; }));
        freezeImages(alpha);
        std::vector<uint8_t> buffer(32 * 8, 0x11);
        EXPECT_EQ(lib.api.sensorCapture(handle, buffer.data(), static_cast<int32_t>(buffer.size())), 16 * 8);
        EXPECT_GE(qctest::fixtureImageNumber(buffer.data(), 16 * 8), 1);
        EXPECT_EQ(buffer[16 * 8], 0x11) << "more than width x height bytes copied";
    }
}

TEST(ParametersMissing, NoSetParameterEntryPointGivesFailed) {
    Layout layout;
    // The name stays "alpha", but the plug-in behind it is the variant without the plain set
    // function.
    layout.plugins = {{"alpha", "fixture_noset"}};
    Instance lib(layout);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // Set to 5 so that a result from the plug-in can be told from the library's own
    // SENSOR_ERR_FAILED.
    alpha.set("setparam", 5);
    EXPECT_EQ(lib.api.sensorSetParameter(handle, 3, 4), SENSOR_ERR_FAILED);
    const uint8_t bytes[1] = {1};
    EXPECT_EQ(lib.api.sensorSetParameterEx(handle, 3, bytes, 1), 5) << "the Ex form is still there";
    // The argument checks come ahead of the missing function: a null handle gives its own error,
    // and so does the closed handle below, although the plug-in could not have served either call.
    EXPECT_EQ(lib.api.sensorSetParameter(nullptr, 3, 4), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorSetParameter(handle, 3, 4), SENSOR_ERR_INVALID_HANDLE);
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST_F(Parameters, Timed_CallsOnOneDeviceReachThePlugInOneAfterTheOther) {
    alpha.set("param.block", 1);
    std::atomic<int32_t> firstResult{0};
    std::atomic<bool> secondDone{false};
    std::thread first([&] { firstResult = lib.api.sensorGetParameter(handle, 1); });
    ASSERT_TRUE(alpha.waitBlocked(1));
    std::thread second([&] {
        lib.api.sensorSetParameter(handle, 2, 3);
        secondDone = true;
    });
    // The second call must wait outside the plug-in while the first is held inside.
    settle();
    EXPECT_EQ(alpha.get("inside.now"), 1);
    EXPECT_FALSE(secondDone.load());
    EXPECT_EQ(alpha.calls("sensorSetParameter"), 0);
    alpha.release(1);
    first.join();
    EXPECT_EQ(firstResult.load(), 1001);
    ASSERT_TRUE(alpha.waitBlocked(1)) << "the second call never reached the plug-in";
    alpha.set("param.block", 0);
    alpha.release(1);
    second.join();
    EXPECT_EQ(alpha.get("inside.max"), 1);
    EXPECT_EQ(alpha.calls(), (std::vector<std::string>{"sensorGetParameter 1 1", "sensorSetParameter 1 2 3"}));
}

TEST(ParametersConcurrency, Timed_TwoDevicesAreInsideTheirPlugInsAtOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> plugins;
    };
    for (const Case& c : {Case{"two devices of one plug-in", {"alpha"}}, Case{"two plug-ins", {"alpha", "beta"}}}) {
        SCOPED_TRACE(c.what);
        Instance lib(c.plugins);
        for (const auto& name : c.plugins) {
            lib.fixture(name).set("count", c.plugins.size() == 1 ? 2 : 1);
            lib.fixture(name).set("param.block", 1);
        }
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* a = lib.api.sensorOpen(0);
        void* b = lib.api.sensorOpen(1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::thread ta([&] { lib.api.sensorGetParameter(a, 1); });
        std::thread tb([&] { lib.api.sensorGetParameter(b, 1); });
        if (c.plugins.size() == 1) {
            EXPECT_TRUE(lib.fixture("alpha").waitBlocked(2));
        } else {
            EXPECT_TRUE(lib.fixture("alpha").waitBlocked(1));
            EXPECT_TRUE(lib.fixture("beta").waitBlocked(1));
        }
        for (const auto& name : c.plugins) {
            lib.fixture(name).set("param.block", 0);
            lib.fixture(name).release(2);
        }
        ta.join();
        tb.join();
        EXPECT_EQ(lib.api.sensorClose(a), 0);
        EXPECT_EQ(lib.api.sensorClose(b), 0);
    }
}

}   // namespace

// ---- Parameter descriptions ----------------------------------------------------------------

TEST_F(Parameters, ParameterInfoRefusesBadArgumentsWithoutCallingThePlugIn) {
    SensorParameterInfo info{};
    // Only its address is used: a valid non-null pointer that the library did not hand out as a
    // handle.
    int made;
    struct Case {
        const char* what;
        void* handle;
        int32_t position;
        SensorParameterInfo* info;
        int32_t expected;
    } cases[] = {
        {"null handle", nullptr, 0, &info, SENSOR_ERR_INVALID_PARAM},
        {"made-up handle", &made, 0, &info, SENSOR_ERR_INVALID_HANDLE},
        {"null info", handle, 0, nullptr, SENSOR_ERR_INVALID_PARAM},
        {"negative position", handle, -1, &info, SENSOR_ERR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lib.api.sensorGetParameterInfo(c.handle, c.position, c.info), c.expected);
    }
    // Checked once after the loop, so it covers all four refusals.
    EXPECT_EQ(alpha.calls("sensorGetParameterInfo"), 0);
}

// The plug-in's count comes back unchanged; the record is written only below it, whole, from a
// zeroed record of the library's with the version set.
TEST_F(Parameters, ParameterInfoPassesTheCountAndWritesOnlyBelowIt) {
    for (int32_t count : {0, 2, -1, -7}) {
        alpha.set("info.count", count);
        for (int32_t position : {0, 1, 2}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", position " + std::to_string(position));
            SensorParameterInfo info;
            std::memset(&info, 0x5A, sizeof info);
            alpha.clearLog();
            EXPECT_EQ(lib.api.sensorGetParameterInfo(handle, position, &info), count);
            EXPECT_EQ(alpha.calls(),
                      (std::vector<std::string>{"sensorGetParameterInfo 1 " + std::to_string(position) + " 1"}));
            if (position < count) {
                EXPECT_EQ(info.version, SENSOR_PARAM_INFO_VERSION);
                EXPECT_EQ(info.code, 0x100 + position);
                EXPECT_STREQ(info.name, ("p" + std::to_string(position)).c_str());
                EXPECT_STREQ(info.description, "");
                for (int32_t r : info.reserved) EXPECT_EQ(r, 0);
            } else {
                const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
                EXPECT_TRUE(std::all_of(bytes, bytes + sizeof info, [](uint8_t b) { return b == 0x5A; }));
            }
        }
    }
}

TEST_F(Parameters, ParameterInfoCutsTextsWithoutTerminator) {
    alpha.set("info.unterminated", 1);
    SensorParameterInfo info{};
    ASSERT_EQ(lib.api.sensorGetParameterInfo(handle, 0, &info), 1);
    // The last byte of each field gives way to a terminator, so one character fewer remains. Each
    // field has its own letter, so text running on into a neighbour would show.
    EXPECT_EQ(std::string(info.name), std::string(sizeof info.name - 1, 'n'));
    EXPECT_EQ(std::string(info.unit), std::string(sizeof info.unit - 1, 'u'));
    EXPECT_EQ(std::string(info.defaultText), std::string(sizeof info.defaultText - 1, 'd'));
    EXPECT_EQ(std::string(info.description), std::string(sizeof info.description - 1, 'x'));
}

TEST(ParameterInfo, APlugInWithoutTheExportGivesFailed) {
    Layout layout;
    layout.plugins = {{"alpha", "fixture_noset"}};
    Instance lib(layout);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    SensorParameterInfo info{};
    EXPECT_EQ(lib.api.sensorGetParameterInfo(handle, 0, &info), SENSOR_ERR_FAILED);
    // Still the zero from the initializer: the failed call left the record alone.
    EXPECT_EQ(info.version, 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

// What a plug-in describes is checked in one place for every caller: the count is capped, and a
// record of an unknown type, with its minimum above its maximum or without a name is refused
// (SENSOR_ERR_FAILED, nothing written).
TEST_F(Parameters, ParameterInfoCapsTheCountAndRefusesNonsense) {
    SensorParameterInfo info{};
    alpha.set("info.count", 100000);
    EXPECT_EQ(lib.api.sensorGetParameterInfo(handle, 0, &info), SENSOR_MAX_PARAMETER_INFOS);
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(lib.api.sensorGetParameterInfo(handle, SENSOR_MAX_PARAMETER_INFOS, &info), SENSOR_MAX_PARAMETER_INFOS);
    EXPECT_EQ(info.code, 0x5A5A5A5A);

    // A count that grows at every call still ends a listing that follows it.
    alpha.set("info.count", 1);
    alpha.set("info.growing", 1);
    int32_t position = 0;
    for (int32_t count = 1; position < count && position < 10 * SENSOR_MAX_PARAMETER_INFOS; ++position)
        count = lib.api.sensorGetParameterInfo(handle, position, &info);
    EXPECT_EQ(position, SENSOR_MAX_PARAMETER_INFOS);
    alpha.set("info.growing", 0);

    struct Case {
        const char* what;
        int32_t type, minimum, maximum, unnamed, expected;
    } cases[] = {
        {"integer 1 to 5", SENSOR_PARAM_TYPE_INTEGER, 1, 5, 0, 1},
        {"text of 0 to 259 bytes", SENSOR_PARAM_TYPE_TEXT, 0, 259, 0, 1},
        {"bytes, minimum = maximum", SENSOR_PARAM_TYPE_BYTES, 4, 4, 0, 1},
        {"type 0", 0, 0, 1, 0, SENSOR_ERR_FAILED},
        {"type 4", 4, 0, 1, 0, SENSOR_ERR_FAILED},
        {"minimum above maximum", SENSOR_PARAM_TYPE_INTEGER, 5, 1, 0, SENSOR_ERR_FAILED},
        {"no name", SENSOR_PARAM_TYPE_INTEGER, 0, 1, 1, SENSOR_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alpha.set("info.type", c.type);
        alpha.set("info.minimum", c.minimum);
        alpha.set("info.maximum", c.maximum);
        alpha.set("info.unnamed", c.unnamed);
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(lib.api.sensorGetParameterInfo(handle, 0, &info), c.expected);
        EXPECT_EQ(info.code, c.expected > 0 ? 0x100 : 0x5A5A5A5A);
    }
}
