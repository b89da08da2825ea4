// Handles and slots: which plug-in device an index opens, sharing an open device, refusing
// indices, descriptors and devices, and the handle test of every handle function.
#include <chrono>
#include <cstring>
#include <limits>

#include "device/device_support.h"

using namespace devtest;

namespace {

// At 128 bytes, the buffer that capture() passes has room for a whole default image, so a refusal
// there cannot be put down to a buffer that is too small.
constexpr int32_t kImageBytes = 16 * 8;   // the fixture's default image size

// Opens of one index are counted on a shared handle. The second open returns the same value
// without a second plug-in open, the first of two closes leaves the device running, and the second
// close ends it. A third close finds the handle gone.
TEST(Slots, AnIndexOpenedTwiceSharesOneDeviceAndOneWorker) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* first = lib.api.sensorOpen(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lib.api.sensorOpen(0), first);
    EXPECT_EQ(alpha.calls("sensorOpen"), 1);
    ASSERT_TRUE(clock.step(kCapturePeriodMs, 1));
    ASSERT_TRUE(clock.capturing(1));
    EXPECT_EQ(clock.pending(0, kCapturePeriodMs), 1) << "one capture thread for both opens";
    EXPECT_EQ(alpha.get("images"), 1);

    EXPECT_EQ(lib.api.sensorClose(first), 0);
    // One reference is still held after the first close, so the worker must go on to a second
    // image before the plug-in sees any close.
    ASSERT_TRUE(clock.step(kCapturePeriodMs, 1)) << "the first close stopped capture";
    EXPECT_TRUE(waitUntil([&] { return alpha.get("images") == 2; })) << "the first close stopped capture";
    EXPECT_EQ(alpha.calls("sensorClose"), 0);

    EXPECT_EQ(lib.api.sensorClose(first), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
    EXPECT_EQ(alpha.get("open.devices"), 0);
    EXPECT_EQ(lib.api.sensorClose(first), SENSOR_ERR_INVALID_HANDLE);
    // The only device opened has number 1, so a capture on any other number would mean a second
    // device. Here rfind with position 0 is a starts-with test, and the space after the 1 in the
    // prefix keeps numbers such as 10 from matching.
    for (const auto& line : alpha.logLines())
        if (line.rfind("sensorCapture", 0) == 0) {
            EXPECT_EQ(line.rfind("sensorCapture 1 ", 0), 0u) << line;
        }
}

TEST(Slots, IndicesOutsideTheTableOrBeforeInitOpenNothing) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 20);   // stored ranges would cover 16 and beyond
    EXPECT_EQ(lib.api.sensorOpen(0), nullptr) << "not initialised";
    ASSERT_EQ(lib.api.sensorInit(), 0);
    // The values -1 and 16 lie just outside the slots 0 to 15. The two extremes would show a range
    // check whose arithmetic overflows.
    for (int32_t index : {-1, 16, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()})
        EXPECT_EQ(lib.api.sensorOpen(index), nullptr) << "index " << index;
    // The plug-in reports 20 devices, so without the cap its range would take in 16 and 17 and
    // these descriptors would open.
    for (int32_t index : {16, 17}) {
        DeviceListEntry entry{};
        entry.index = index;
        EXPECT_EQ(lib.api.sensorOpenExt(&entry), nullptr) << "descriptor " << index << ", count capped at 16";
    }
    EXPECT_EQ(alpha.calls("sensorOpen"), 0);
    // The last slot is usable.
    void* last = lib.api.sensorOpen(15);
    ASSERT_NE(last, nullptr);
    // The descriptor names the slot that is already open, so it adds a second reference to the
    // same handle. Neither reference is closed before sensorFree below, which therefore has to
    // close the device despite a count of two.
    const int32_t index = 15;
    EXPECT_EQ(lib.api.sensorOpenExt(&index), last);
    EXPECT_EQ(alpha.calls("sensorOpen"), 1);
    const auto calls = alpha.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sensorOpen 15"), calls.end());
    // Emptying the log first lets the comparison below cover the release alone. It also fixes the
    // order: the device is closed once, before its plug-in is freed.
    alpha.clearLog();
    ASSERT_EQ(lib.api.sensorFree(), 0);
    EXPECT_EQ(alpha.calls(), (std::vector<std::string>{"sensorClose 1", "sensorFree"}));
    EXPECT_EQ(lib.api.sensorOpen(0), nullptr) << "released";
    EXPECT_EQ(alpha.calls("sensorOpen"), 0);
}

// Global indices over the stored counts of two plug-ins, in their load order.
TEST(Slots, Timed_StoredCountsMapAGlobalIndexToAPlugInDevice) {
    struct Case {
        int32_t firstCount, secondCount, index;
        int plugin;   // 0 first, 1 second, -1 none
        int32_t local;
    };
    const Case cases[] = {
        {1, 2, 0, 0, 0},  {1, 2, 1, 1, 0},   {1, 2, 2, 1, 1}, {1, 2, 3, -1, 0},
        {-1, 2, 0, 1, 1}, {-1, 2, 1, -1, 0}, {0, 2, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("counts " + std::to_string(c.firstCount) + "+" + std::to_string(c.secondCount) + ", index " +
                     std::to_string(c.index));
        Instance lib({"alpha", "beta"});
        auto order = loadOrder(lib, {"alpha", "beta"});
        ASSERT_EQ(order.size(), 2u);
        order[0]->set("count", c.firstCount);
        order[1]->set("count", c.secondCount);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* handle = lib.api.sensorOpen(c.index);
        for (int p = 0; p < 2; ++p) {
            std::vector<std::string> expected;
            if (p == c.plugin) expected.push_back("sensorOpen " + std::to_string(c.local));
            std::vector<std::string> opens;
            for (const auto& line : order[p]->calls())
                if (line.rfind("sensorOpen", 0) == 0) opens.push_back(line);
            EXPECT_EQ(opens, expected) << "plug-in " << p;
        }
        EXPECT_EQ(handle != nullptr, c.plugin >= 0);
        if (handle) {
            EXPECT_EQ(lib.api.sensorClose(handle), 0);
        }
    }
}

TEST(Slots, OpenExtRefusesBadDescriptorsAndSharesAnOpenDevice) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 2);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    EXPECT_EQ(lib.api.sensorOpenExt(nullptr), nullptr);
    // With two devices the valid indices are 0 and 1, so 2 is the first one past the end.
    for (int32_t index : {-1, std::numeric_limits<int32_t>::min(), 2}) {
        DeviceListEntry entry{};
        entry.index = index;
        EXPECT_EQ(lib.api.sensorOpenExt(&entry), nullptr) << "index " << index;
    }
    EXPECT_EQ(alpha.calls("sensorOpen"), 0);

    // The handle comes from sensorOpen and is then shared through sensorOpenExt, which shows that
    // both functions count references on the same slot. It takes two closes to end it, whichever
    // function made the opens.
    void* handle = lib.api.sensorOpen(1);
    ASSERT_NE(handle, nullptr);
    const int32_t index = 1;   // a bare int32 is a descriptor too
    EXPECT_EQ(lib.api.sensorOpenExt(&index), handle);
    EXPECT_EQ(alpha.calls("sensorOpen"), 1);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005) << "one close of two ended the handle";
    EXPECT_EQ(alpha.calls("sensorClose"), 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
    EXPECT_EQ(lib.api.sensorClose(handle), SENSOR_ERR_INVALID_HANDLE);
}

// sensorOpenExt counts afresh; sensorOpen keeps to the count stored at init.
TEST(Slots, OpenExtCountsAfresh) {
    struct Case {
        int32_t countAtInit, countLater, index;
        bool opens;
    };
    for (const Case& c : {Case{1, 3, 2, true}, Case{3, 1, 2, false}, Case{3, 1, 1, false}}) {
        SCOPED_TRACE("count " + std::to_string(c.countAtInit) + " then " + std::to_string(c.countLater) + ", index " +
                     std::to_string(c.index));
        Instance lib({"alpha"});
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", c.countAtInit);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        alpha.set("count", c.countLater);
        const int32_t index = c.index;
        void* handle = lib.api.sensorOpenExt(&index);
        EXPECT_EQ(handle != nullptr, c.opens);
        EXPECT_EQ(alpha.calls("sensorOpen"), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(alpha.calls().back(), "sensorGetParameterEx 1 2 64");
            EXPECT_EQ(lib.api.sensorClose(handle), 0);
        }
    }
}

// A first open pauses twice for 5 ms around the start of its capture thread: on the system's
// clock it takes that long at least, and on the virtual clock the pauses move it on by exactly
// that much. A further open of the same index does not pause.
TEST(Open, AFirstOpenPausesTwiceForFiveMilliseconds) {
    {
        // This instance runs on the system's clock, where a busy machine can stretch the open by
        // any amount, so only a lower bound is checked. The exact figure is left to the virtual
        // clock below.
        Instance lib({"alpha"});
        ASSERT_EQ(lib.api.sensorInit(), 0);
        const auto start = qctest::Clock::now();
        void* handle = lib.api.sensorOpen(0);
        const auto took = qctest::Clock::now() - start;
        ASSERT_NE(handle, nullptr);
        EXPECT_GE(took, std::chrono::milliseconds(9));   // a timer tick's rounding to spare
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    // The starting time is read after sensorInit, so the difference holds only what the opens add:
    // 5 + 5 = 10 for the first, and still 10 after the second.
    const uint64_t before = clock.now();
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(clock.now() - before, 10u);
    EXPECT_EQ(lib.api.sensorOpen(0), handle);
    EXPECT_EQ(clock.now() - before, 10u);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

TEST(Open, Timed_AFailingPlugInOpenCreatesNothing) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    alpha.set("open.fail", 1);
    EXPECT_EQ(lib.api.sensorOpen(0), nullptr);
    settle(clock);
    EXPECT_EQ(alpha.get("open.devices"), 0);
    EXPECT_EQ(alpha.calls("sensorCapture"), 0);
    EXPECT_EQ(alpha.calls("sensorGetParameterEx"), 0);

    alpha.set("open.fail", 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr) << "the failed open left something stored";
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

// A plug-in that reports no dimensions: width and height are read as 0 from the zeroed buffer.
TEST(Open, ZeroDimensionsGiveEmptyImages) {
    Instance lib(onTestVariant({"alpha"}));
    VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    alpha.set("dims.silent", 1);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    uint8_t buffer[16];
    // The fill pattern makes a stray write visible: an empty image must leave the first byte at
    // 0xAB.
    std::memset(buffer, 0xAB, sizeof buffer);
    // For each image the first sensorCapture returns 0, the length of an empty image, and the
    // second returns SENSOR_ERR_NO_IMAGE because that image has been taken. Going round twice
    // shows that an empty image does not stop the ones after it.
    for (int image = 1; image <= 2; ++image) {
        SCOPED_TRACE("image " + std::to_string(image));
        ASSERT_TRUE(clock.step(kCapturePeriodMs));
        ASSERT_TRUE(clock.capturing());
        ASSERT_EQ(alpha.get("images"), image);
        EXPECT_EQ(lib.api.sensorCapture(handle, buffer, sizeof buffer), 0);
        EXPECT_EQ(lib.api.sensorCapture(handle, buffer, sizeof buffer), SENSOR_ERR_NO_IMAGE);
    }
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
}

TEST(Open, Timed_DimensionsDecideWhetherADeviceOpens) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t width, height;
        bool opens;
    };
    const Case cases[] = {
        {-1, 8, false},     {16, -1, false},   {641, 481, false},     {641, 480, false},
        {307201, 1, false}, {kMax, 2, false},  {65536, 65536, false},   // products that overflow 32 bits
        {640, 480, true},   {307200, 1, true}, {0, kMax, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Instance lib(onTestVariant({"alpha"}));
        VirtualClock clock(lib);
        auto& alpha = lib.fixture("alpha");
        alpha.set("width", c.width);
        alpha.set("height", c.height);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* handle = lib.api.sensorOpen(0);
        EXPECT_EQ(handle != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(alpha.calls().back(), "sensorClose 1") << "the plug-in did not get its device back";
            EXPECT_EQ(alpha.get("open.devices"), 0);
            settle(clock);
            EXPECT_EQ(alpha.calls("sensorCapture"), 0);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        const int32_t length = c.width * c.height;
        std::vector<uint8_t> image(static_cast<size_t>(length) + 1);
        ASSERT_TRUE(clock.step(kCapturePeriodMs));
        ASSERT_TRUE(clock.capturing());
        ASSERT_EQ(alpha.get("images"), 1);
        EXPECT_EQ(lib.api.sensorCapture(handle, image.data(), static_cast<int32_t>(image.size())), length);
        if (length >= 4) {
            EXPECT_GE(qctest::fixtureImageNumber(image.data(), length), 1);
        }
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
}

// ---- The handle test ------------------------------------------------------------------------

struct HandleCall {
    // One row of the table below: a handle function wrapped so that all of them can be called
    // alike with just a handle. The wrappers supply the other arguments, and lambdas without
    // captures convert to the plain function pointer.
    const char* name;
    bool hasResult;   // sensorSuspend and sensorResume return nothing
    int32_t (*call)(const Api& api, void* handle);
};

// Stands in as the result of the two functions that return nothing, supplied through the comma
// operator after the call. It is not compared, because hasResult is false for them.
constexpr int32_t kNoResult = std::numeric_limits<int32_t>::min();

// Meant for refused handles only: besides passing on the result, it checks that neither the buffer
// nor the length was touched, which a successful call would be free to change.
int32_t getParameterEx(const Api& api, void* handle) {
    uint8_t buffer[8];
    std::memset(buffer, 0x5A, sizeof buffer);
    int32_t length = sizeof buffer;
    int32_t result = api.sensorGetParameterEx(handle, 7, buffer, &length);
    EXPECT_EQ(length, 8) << "length written";
    for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A) << "buffer written";
    return result;
}

int32_t capture(const Api& api, void* handle) {
    uint8_t buffer[kImageBytes];
    std::memset(buffer, 0x5A, sizeof buffer);
    int32_t result = api.sensorCapture(handle, buffer, sizeof buffer);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A) << "buffer written";
    return result;
}

void ignoreEvent(const CaptureEvent*, uintptr_t) {}

// The other arguments are usable ones, such as real buffers and a callback that is set, so that a
// refusal can be put down to the handle. A new handle function needs a row here to be covered by
// the test below.
const HandleCall kHandleCalls[] = {
    {"sensorGetParameter", true, [](const Api& a, void* h) { return a.sensorGetParameter(h, 7); }},
    {"sensorSetParameter", true, [](const Api& a, void* h) { return a.sensorSetParameter(h, 7, 1); }},
    {"sensorGetParameterEx", true, getParameterEx},
    {"sensorSetParameterEx", true,
     [](const Api& a, void* h) {
         const uint8_t bytes[3] = {1, 2, 3};
         return a.sensorSetParameterEx(h, 7, bytes, 3);
     }},
    {"sensorCallbackLink", true,
     [](const Api& a, void* h) {
         CaptureCallback callback{};
         callback.onEvent = ignoreEvent;
         return a.sensorCallbackLink(h, &callback, 7);
     }},
    {"sensorCapture", true, capture},
    {"sensorGetStatus", true, [](const Api& a, void* h) { return a.sensorGetStatus(h); }},
    {"sensorPreClose", true, [](const Api& a, void* h) { return a.sensorPreClose(h); }},
    {"sensorSuspend", false, [](const Api& a, void* h) { return a.sensorSuspend(h), kNoResult; }},
    {"sensorResume", false, [](const Api& a, void* h) { return a.sensorResume(h), kNoResult; }},
    {"sensorClose", true, [](const Api& a, void* h) { return a.sensorClose(h); }},
};

TEST(HandleTest, Timed_EveryHandleFunctionRefusesWhatIsNotALiveHandle) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 2);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    // A live device, so that a call that slipped through would reach the plug-in.
    void* live = lib.api.sensorOpen(0);
    ASSERT_NE(live, nullptr);
    void* closed = lib.api.sensorOpen(1);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(lib.api.sensorClose(closed), 0);

    alignas(8) uint8_t zeroed[512] = {};
    alignas(8) uint8_t pattern[512];
    std::memset(pattern, 0xAB, sizeof pattern);
    // The library's own tag at the start, but never handed out.
    alignas(8) uint8_t tagged[512];
    std::memset(tagged, 0xAB, sizeof tagged);
    const uint32_t tag = 0xAABBCCDDu;
    std::memcpy(tagged, &tag, sizeof tag);
    const std::vector<uint8_t> zeroedCopy(zeroed, zeroed + sizeof zeroed);
    const std::vector<uint8_t> patternCopy(pattern, pattern + sizeof pattern);
    const std::vector<uint8_t> taggedCopy(tagged, tagged + sizeof tagged);

    struct BadHandle {
        const char* what;
        void* value;
        int32_t expected;
    };
    const BadHandle handles[] = {
        {"null", nullptr, SENSOR_ERR_INVALID_PARAM},
        {"zeroed block", zeroed, SENSOR_ERR_INVALID_HANDLE},
        {"0xAB block", pattern, SENSOR_ERR_INVALID_HANDLE},
        {"tagged block", tagged, SENSOR_ERR_INVALID_HANDLE},
        // Reading at these addresses would crash the test.
        {"made-up pointer", reinterpret_cast<void*>(uintptr_t{0x1000}), SENSOR_ERR_INVALID_HANDLE},
        {"made-up odd pointer", reinterpret_cast<void*>(~uintptr_t{0} - 0xF2), SENSOR_ERR_INVALID_HANDLE},
        {"closed handle", closed, SENSOR_ERR_INVALID_HANDLE},
        {"address inside the live handle", static_cast<uint8_t*>(live) + 4, SENSOR_ERR_INVALID_HANDLE},
    };
    alpha.clearLog();
    for (const BadHandle& bad : handles)
        for (const HandleCall& call : kHandleCalls) {
            SCOPED_TRACE(std::string(call.name) + " on " + bad.what);
            int32_t result = call.call(lib.api, bad.value);
            if (call.hasResult) {
                EXPECT_EQ(result, bad.expected);
            }
        }
    EXPECT_EQ(alpha.calls(), std::vector<std::string>{}) << "a refused handle reached the plug-in";
    for (const auto& line : alpha.logLines())
        EXPECT_EQ(line.rfind("sensorCapture 1 ", 0), 0u) << "only the live device captures: " << line;
    EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + sizeof zeroed), zeroedCopy);
    EXPECT_EQ(std::vector<uint8_t>(pattern, pattern + sizeof pattern), patternCopy);
    EXPECT_EQ(std::vector<uint8_t>(tagged, tagged + sizeof tagged), taggedCopy);

    // The live device was not disturbed: it still answers and captures.
    EXPECT_EQ(lib.api.sensorGetParameter(live, 5), 1005);
    const int32_t images = alpha.get("images");
    EXPECT_TRUE(waitUntil([&] { return alpha.get("images") > images; }));
    EXPECT_EQ(lib.api.sensorClose(live), 0);
}

// The other checks of a live handle come after the handle test: a null buffer or record is -2.
TEST(HandleTest, NullArgumentsOnALiveHandle) {
    Instance lib({"alpha"});
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // The length of 100 is a plausible one, which leaves the null buffer as the reason for the
    // refusal.
    EXPECT_EQ(lib.api.sensorCapture(handle, nullptr, 100), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, nullptr, 0), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    // The same calls with the same null arguments now report the handle instead, which is what
    // proves that the handle is tested first.
    EXPECT_EQ(lib.api.sensorCapture(handle, nullptr, 100), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(lib.api.sensorCallbackLink(handle, nullptr, 0), SENSOR_ERR_INVALID_HANDLE);
}

}   // namespace
