// Initialising, counting and numbering the devices of several plug-ins.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_support.h"

using coretest::openAndClose;
using qctest::Instance;

namespace {

const std::vector<std::string> kThree = {"alpha", "beta", "gamma"};
const std::vector<std::string> kTwo = {"alpha", "beta"};

// "alpha 2": the fixture and local index sensorGetDevInfo(index) reached, from the stored counts.
std::string devInfoOf(Instance& lib, const std::vector<std::string>& names, int32_t index) {
    for (const auto& name : names) lib.fixture(name).clearLog();
    int32_t info = -1;
    int32_t result = lib.api.sensorGetDevInfo(index, &info);
    std::string seen;
    for (const auto& name : names)
        if (lib.fixture(name).calls("sensorGetDevInfo") > 0) seen = name + " " + std::to_string(info);
    return result == -1 && seen.empty() ? "none" : seen;
}

std::string describe(const std::vector<int32_t>& values) {
    std::string text;
    for (int32_t v : values) text += (text.empty() ? "" : "+") + std::to_string(v);
    return text;
}

}  // namespace

TEST(Counting, StopsAtSixteenAndKeepsCountsOfPluginsNotAsked) {
    struct Case {
        std::vector<int32_t> counts;
        int32_t total;
        std::vector<int32_t> asked;
    };
    const std::vector<Case> cases = {
        {{3, 2, 1}, 6, {1, 1, 1}},
        {{10, 10, 1}, 16, {1, 1, 0}},
        {{20, 5, 1}, 16, {1, 0, 0}},
        {{16, 5, 1}, 16, {1, 0, 0}},
        {{15, 1, 3}, 16, {1, 1, 0}},
        {{-1, 17, 5}, 16, {1, 1, 0}},   // a negative count delays the stop
        {{0, 0, 0}, 0, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("counts " + describe(c.counts));
        Instance lib(kThree);
        // Stored before: 4 each; those not asked keep that.
        for (const auto& name : kThree) lib.fixture(name).set("count", 4);
        ASSERT_EQ(lib.api.sensorGetCount(), 12);
        for (std::size_t i = 0; i < kThree.size(); ++i) {
            lib.fixture(kThree[i]).set("count", c.counts[i]);
            lib.fixture(kThree[i]).clearLog();
        }
        EXPECT_EQ(lib.api.sensorGetCount(), c.total);
        std::vector<int32_t> stored;
        for (std::size_t i = 0; i < kThree.size(); ++i) {
            EXPECT_EQ(lib.fixture(kThree[i]).calls("sensorGetCount"), c.asked[i]) << kThree[i];
            stored.push_back(c.asked[i] ? c.counts[i] : 4);
        }
        // The stored counts, read back through the device info walk: the last device of every
        // plug-in with a positive count is reachable, the one after the last is not.
        int32_t base = 0;
        for (std::size_t i = 0; i < kThree.size(); ++i) {
            if (stored[i] <= 0) continue;
            base += stored[i];
            EXPECT_EQ(devInfoOf(lib, kThree, base - 1), kThree[i] + " " + std::to_string(stored[i] - 1));
        }
        EXPECT_EQ(devInfoOf(lib, kThree, base), "none");
    }
}

TEST(Init, StoresTheCountsOfPluginsWhoseInitSucceeded) {
    struct Case {
        std::vector<int32_t> init;
        int32_t result;
        std::vector<int32_t> countCalls;
        std::vector<std::string> devices;   // who serves index 0, 1, 2, 3
    };
    const std::vector<Case> cases = {
        {{0, 0}, 0, {1, 1}, {"alpha 0", "alpha 1", "beta 0", "null"}},
        {{1, 0}, 0, {0, 1}, {"beta 0", "null", "null", "null"}},
        {{0, 1}, 0, {1, 0}, {"alpha 0", "alpha 1", "null", "null"}},
        {{-1, 0}, 0, {0, 1}, {"beta 0", "null", "null", "null"}},
        {{2, 2}, -1, {0, 0}, {"null", "null", "null", "null"}},
        {{1, 1}, -1, {0, 0}, {"null", "null", "null", "null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("init results " + describe(c.init));
        Instance lib(kTwo);
        for (std::size_t i = 0; i < kTwo.size(); ++i) {
            lib.fixture(kTwo[i]).set("init", c.init[i]);
            lib.fixture(kTwo[i]).set("count", 2 - static_cast<int32_t>(i));
        }
        EXPECT_EQ(lib.api.sensorInit(), c.result);
        for (std::size_t i = 0; i < kTwo.size(); ++i) {
            EXPECT_EQ(lib.fixture(kTwo[i]).calls("sensorInit"), 1) << kTwo[i];
            EXPECT_EQ(lib.fixture(kTwo[i]).calls("sensorGetCount"), c.countCalls[i]) << kTwo[i];
        }
        for (int32_t index = 0; index < 4; ++index)
            EXPECT_EQ(openAndClose(lib, kTwo, index), c.devices[index]) << "index " << index;
        EXPECT_EQ(lib.api.sensorFree(), 0);
        for (const auto& name : kTwo) EXPECT_EQ(lib.fixture(name).calls("sensorFree"), 1) << name;
    }
}

TEST(Init, SecondInitChangesNothingAndCallsNoPlugin) {
    Instance lib(kTwo);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    for (const auto& name : kTwo) lib.fixture(name).clearLog();
    EXPECT_EQ(lib.api.sensorInit(), -1001);
    for (const auto& name : kTwo) EXPECT_TRUE(lib.fixture(name).calls().empty()) << name;
    EXPECT_EQ(lib.api.sensorOpen(0), handle);   // the device stayed open
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

TEST(Init, ReleaseForgetsCountsOfAPluginWhoseNextInitFails) {
    // alpha's init fails on every second call; beta's always works.
    Instance lib(kTwo);
    lib.fixture("alpha").set("init.alternate", 1);
    lib.fixture("alpha").set("count", 2);
    struct Round {
        const char* served0;
        const char* served2;
    };
    const Round rounds[] = {{"alpha 0", "beta 0"}, {"beta 0", "null"}, {"alpha 0", "beta 0"}, {"beta 0", "null"}};
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE("round " + std::to_string(++round));
        EXPECT_EQ(lib.api.sensorInit(), 0);
        EXPECT_EQ(openAndClose(lib, kTwo, 0), r.served0);
        EXPECT_EQ(openAndClose(lib, kTwo, 2), r.served2);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    // Alone, the failing round leaves the library uninitialised.
    Instance single({"alpha"});
    single.fixture("alpha").set("init.alternate", 1);
    const int32_t expected[] = {0, -1, 0, -1};
    for (int32_t result : expected) {
        EXPECT_EQ(single.api.sensorInit(), result);
        EXPECT_EQ(openAndClose(single, {"alpha"}, 0), result == 0 ? "alpha 0" : "null");
        EXPECT_EQ(single.api.sensorFree(), 0);
        EXPECT_EQ(single.fixture("alpha").calls("sensorFree"), 1);   // also after its init failed
    }
}

TEST(DeviceIndex, MapsOverStoredCountsAddedUnchanged) {
    struct Case {
        std::vector<int32_t> counts;
        std::vector<std::string> devices;   // who serves index 0, 1, ...
    };
    const std::vector<Case> cases = {
        {{3, 2}, {"alpha 0", "alpha 1", "alpha 2", "beta 0", "beta 1", "null"}},
        {{0, 2}, {"beta 0", "beta 1", "null"}},
        {{-1, 2}, {"beta 1", "null"}},   // the running base goes below 0
        {{10, 10}, {"alpha 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stored counts " + describe(c.counts));
        Instance lib(kTwo);
        for (std::size_t i = 0; i < kTwo.size(); ++i) lib.fixture(kTwo[i]).set("count", c.counts[i]);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        for (std::size_t index = 0; index < c.devices.size(); ++index)
            EXPECT_EQ(openAndClose(lib, kTwo, static_cast<int32_t>(index)), c.devices[index]) << "index " << index;
        if (c.counts[0] == 10) {
            EXPECT_EQ(openAndClose(lib, kTwo, 15), "beta 5");
            for (int32_t outside : {16, -1, 1000}) EXPECT_EQ(openAndClose(lib, kTwo, outside), "null") << outside;
        }
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
}

TEST(DeviceIndex, OpenBeforeInitCallsNoPlugin) {
    Instance lib(kTwo);
    EXPECT_EQ(lib.api.sensorGetCount(), 2);
    EXPECT_EQ(openAndClose(lib, kTwo, 0), "null");
}
