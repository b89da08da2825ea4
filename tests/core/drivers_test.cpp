// Initialising, counting and numbering the devices of several plug-ins.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/core_support.h"

using coretest::openAndClose;
using qctest::Instance;

namespace {

// In load order: the expected "alpha" and "beta" positions in the tests below rest on alpha coming
// first.
const std::vector<std::string> kTwo = {"alpha", "beta"};

std::string describe(const std::vector<int32_t>& values) {
    std::string text;
    // Gives {-1, 0} as "-1+0", for the trace of a failing case.
    for (int32_t v : values) text += (text.empty() ? "" : "+") + std::to_string(v);
    return text;
}

}   // namespace

// How the plug-ins' counts become the total and map global indexes to devices, for opens and for
// device information alike. Every case: the plug-ins (named alpha, beta, gamma in load order)
// report `atInit` at sensorInit, which stores them; then `counts` at a sensorGetCount, which stores
// those of the plug-ins it asks. Then indexes are opened and asked for information.
TEST(CountMapping, Timed_TotalsStoredCountsAndTheIndexMap) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    using Served = std::vector<std::pair<int32_t, std::string>>;   // index, "alpha 2" or "" for none
    // atInit, counts and asked have one entry per plug-in, and their length decides how many are
    // loaded. opens or infos is left empty where a case tests only the other map.
    struct Case {
        const char* name;
        std::vector<int32_t> atInit;
        std::vector<int32_t> counts;
        // Capped from above only: 10+10 gives 16, but kMin+5 comes back as it is, far below 0.
        int32_t total;
        // Asking ends once the running sum reaches 16. For 15+1+3 that is after beta, hence {1, 1,
        // 0}; for -1+17+5 the sum is 16 after beta as well.
        std::vector<int32_t> asked;   // sensorGetCount calls per plug-in during the count
        // Each range starts where the sum of the earlier counts ends. For -3+5 beta covers -3 to
        // 1, so index 0 is its local 3 and index 2 is past the end.
        Served opens;                 // who sensorOpen(index) reached
        // Counts of 0 or less take no part in this sum, unlike in opens. For -1+2 beta starts at
        // 0, so index 1 gives "beta 1" although the total is 1 and sensorOpen(1) finds nothing.
        Served infos;                 // who sensorGetDevInfo(index) reached
    };
    // In the three-plug-in cases the 4s show which counts were left as stored at init. With
    // 10+10+1 gamma is not asked and keeps 4, so the stored counts cover 24 indexes; 16, 19 and 23
    // must be refused all the same.
    const std::vector<Case> cases = {
        // The count stops at 16 and keeps the stored counts of the plug-ins it did not ask; device
        // information, as the opens, serves indexes 0 to 15 only, whatever the stored counts cover.
        {"Counting.StopsAtSixteen 3+2+1",
         {4, 4, 4},
         {3, 2, 1},
         6,
         {1, 1, 1},
         {},
         {{2, "alpha 2"}, {4, "beta 1"}, {5, "gamma 0"}, {6, ""}}},
        {"Counting.StopsAtSixteen 10+10+1",
         {4, 4, 4},
         {10, 10, 1},
         16,
         {1, 1, 0},
         {},
         {{9, "alpha 9"}, {15, "beta 5"}, {16, ""}, {19, ""}, {23, ""}}},
        {"Counting.StopsAtSixteen 20+5+1",
         {4, 4, 4},
         {20, 5, 1},
         16,
         {1, 0, 0},
         {},
         {{15, "alpha 15"}, {16, ""}, {19, ""}, {27, ""}}},
        {"Counting.StopsAtSixteen 16+5+1",
         {4, 4, 4},
         {16, 5, 1},
         16,
         {1, 0, 0},
         {},
         {{15, "alpha 15"}, {16, ""}, {19, ""}, {23, ""}}},
        {"Counting.StopsAtSixteen 15+1+3",
         {4, 4, 4},
         {15, 1, 3},
         16,
         {1, 1, 0},
         {},
         {{14, "alpha 14"}, {15, "beta 0"}, {16, ""}, {19, ""}}},
        {"Counting.StopsAtSixteen -1+17+5: a negative count delays the stop",
         {4, 4, 4},
         {-1, 17, 5},
         16,
         {1, 1, 0},
         {},
         {{15, "beta 15"}, {16, ""}, {20, ""}}},
        {"Counting.StopsAtSixteen 0+0+0", {4, 4, 4}, {0, 0, 0}, 0, {1, 1, 1}, {}, {{0, ""}}},
        // Opens walk the stored counts added unchanged: a negative one moves the later ranges.
        {"DeviceIndex.MapsOverStoredCounts 3+2",
         {3, 2},
         {3, 2},
         5,
         {1, 1},
         {{0, "alpha 0"}, {1, "alpha 1"}, {2, "alpha 2"}, {3, "beta 0"}, {4, "beta 1"}, {5, ""}},
         {}},
        {"DeviceIndex.MapsOverStoredCounts 0+2",
         {0, 2},
         {0, 2},
         2,
         {1, 1},
         {{0, "beta 0"}, {1, "beta 1"}, {2, ""}},
         {}},
        {"DeviceIndex.MapsOverStoredCounts -1+2: the running base goes below 0",
         {-1, 2},
         {-1, 2},
         1,
         {1, 1},
         {{0, "beta 1"}, {1, ""}},
         {}},
        {"DeviceIndex.MapsOverStoredCounts 10+10",
         {10, 10},
         {10, 10},
         16,
         {1, 1},
         {{0, "alpha 0"}, {15, "beta 5"}, {16, ""}, {-1, ""}, {1000, ""}},
         {}},
        // Counts out of the ordinary: totals stop at 16, the map shifts, extremes stay in range.
        {"BadCounts.TotalsAndTheIndexMap -3+5", {-3, 5}, {-3, 5}, 2, {1, 1}, {{0, "beta 3"}, {2, ""}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 20+5", {20, 5}, {20, 5}, 16, {1, 0}, {{15, "alpha 15"}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 17+0", {17, 0}, {17, 0}, 16, {1, 0}, {{15, "alpha 15"}}, {}},
        {"BadCounts.TotalsAndTheIndexMap max+5", {kMax, 5}, {kMax, 5}, 16, {1, 0}, {{3, "alpha 3"}}, {}},
        {"BadCounts.TotalsAndTheIndexMap min+5", {kMin, 5}, {kMin, 5}, kMin + 5, {1, 1}, {{0, ""}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 0-1", {0, -1}, {0, -1}, -1, {1, 1}, {{0, ""}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 16-100", {16, -100}, {16, -100}, 16, {1, 0}, {{0, "alpha 0"}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 6+10", {6, 10}, {6, 10}, 16, {1, 1}, {{15, "beta 9"}}, {}},
        {"BadCounts.TotalsAndTheIndexMap 6+11", {6, 11}, {6, 11}, 16, {1, 1}, {{15, "beta 9"}}, {}},
        // Device information skips the plug-ins whose stored count is not above 0.
        {"DeviceInfo.StoredCountsChooseThePlugin 1+2",
         {1, 2},
         {1, 2},
         3,
         {1, 1},
         {},
         {{0, "alpha 0"}, {1, "beta 0"}, {2, "beta 1"}, {3, ""}}},
        {"DeviceInfo.StoredCountsChooseThePlugin -1+2",
         {-1, 2},
         {-1, 2},
         1,
         {1, 1},
         {},
         {{0, "beta 0"}, {1, "beta 1"}, {2, ""}, {3, ""}}},
        {"DeviceInfo.StoredCountsChooseThePlugin 0+2",
         {0, 2},
         {0, 2},
         2,
         {1, 1},
         {},
         {{0, "beta 0"}, {1, "beta 1"}, {2, ""}, {3, ""}}},
        {"DeviceInfo.StoredCountsChooseThePlugin 2-5",
         {2, -5},
         {2, -5},
         -3,
         {1, 1},
         {},
         {{0, "alpha 0"}, {1, "alpha 1"}, {2, ""}, {3, ""}}},
        {"DeviceInfo.StoredCountsChooseThePlugin 0+0",
         {0, 0},
         {0, 0},
         0,
         {1, 1},
         {},
         {{0, ""}, {1, ""}, {2, ""}, {3, ""}}},
    };
    const std::vector<std::string> labels = {"alpha", "beta", "gamma"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> files(labels.begin(), labels.begin() + static_cast<long>(c.counts.size()));
        Instance lib(files);
        // The labels go by load position, so labels[i] belongs to plugins[i] whatever that
        // plug-in's file is called.
        const std::vector<qctest::Fixture*> plugins = qctest::pluginsInLoadOrder(lib, files);
        // Must come before sensorInit, which asks for these counts and stores them.
        for (std::size_t i = 0; i < plugins.size(); ++i) plugins[i]->set("count", c.atInit[i]);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            // Changing a fixture's count does not touch what the library has stored; only the
            // sensorGetCount below does, and only for the plug-ins it asks. The log is cleared so
            // that the calls made during init are not taken for calls of that count.
            plugins[i]->set("count", c.counts[i]);
            plugins[i]->clearLog();
        }
        EXPECT_EQ(lib.api.sensorGetCount(), c.total);
        for (std::size_t i = 0; i < plugins.size(); ++i)
            EXPECT_EQ(plugins[i]->calls("sensorGetCount"), c.asked[i]) << labels[i] << " asked for its count";

        // Which plug-in (by load position) logged the call, with the local index it was given.
        auto servedBy = [&](const std::string& call, int32_t local) {
            // Names the first plug-in that logged the call, so a second one would go unnoticed
            // here; the sum of calls further down covers that. An empty result means that none was
            // reached.
            for (std::size_t i = 0; i < plugins.size(); ++i)
                if (plugins[i]->calls(call) > 0) return labels[i] + " " + std::to_string(local);
            return std::string();
        };
        for (const auto& [index, who] : c.opens) {
            for (auto* p : plugins) p->clearLog();
            void* handle = lib.api.sensorOpen(index);
            std::string seen;
            // "sensorOpen" has 10 characters, so substr(10) keeps the space: "sensorOpen 2" logged
            // by the first plug-in becomes "alpha 2". The space in the searched prefix rules out
            // longer call names.
            for (std::size_t i = 0; i < plugins.size(); ++i)
                for (const auto& line : plugins[i]->calls())
                    if (line.rfind("sensorOpen ", 0) == 0) seen = labels[i] + line.substr(10);
            EXPECT_EQ(seen, who) << "sensorOpen(" << index << ")";
            // A refused index must give null as well as reach no plug-in, and a served one must
            // give a handle.
            EXPECT_EQ(handle != nullptr, !who.empty()) << "sensorOpen(" << index << ")";
            if (handle) {
                // Closed at once, so that each index is opened with no other device open and the
                // check of open.devices below finds 0.
                EXPECT_EQ(lib.api.sensorClose(handle), 0);
            }
        }
        for (const auto& [index, who] : c.infos) {
            for (auto* p : plugins) p->clearLog();
            // No case expects -99 as a local index, so finding it unchanged shows that nothing was
            // written for a refused index.
            int32_t info = -99;   // the fixture writes the local index it was given
            const int32_t result = lib.api.sensorGetDevInfo(index, &info);
            EXPECT_EQ(servedBy("sensorGetDevInfo", info), who) << "sensorGetDevInfo(" << index << ")";
            int32_t asked = 0;
            for (auto* p : plugins) asked += p->calls("sensorGetDevInfo");
            // Exactly one plug-in is called for a served index and none for a refused one: the
            // library does not try one after another.
            EXPECT_EQ(asked, who.empty() ? 0 : 1) << "sensorGetDevInfo(" << index << ")";
            EXPECT_EQ(result, who.empty() ? SENSOR_ERR_FAILED : 0) << "sensorGetDevInfo(" << index << ")";
            if (who.empty()) {
                EXPECT_EQ(info, -99) << "sensorGetDevInfo(" << index << ")";
            }
        }
        // -1 and 16 lie just outside the range 0 to 15, and the two extremes would show an
        // overflow in the index arithmetic. This runs for every case, also where the stored counts
        // reach beyond 16.
        for (int32_t outside : {-1, 16, kMin, kMax}) EXPECT_EQ(lib.api.sensorOpen(outside), nullptr) << outside;
        for (auto* p : plugins) EXPECT_EQ(p->get("open.devices"), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
}

TEST(Init, Timed_StoresTheCountsOfPluginsWhoseInitSucceeded) {
    struct Case {
        std::vector<int32_t> init;
        int32_t result;
        std::vector<int32_t> countCalls;
        std::vector<std::string> devices;   // who serves index 0, 1, 2, 3
    };
    // alpha reports 2 devices and beta 1. With both working, 0 and 1 are alpha's, 2 is beta's and
    // 3 nobody's; when alpha fails, beta moves down to 0. Any result but 0 is a failure, positive
    // or negative, and the whole init fails only when no plug-in succeeds.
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
            // Gives alpha 2 and beta 1; different counts make it visible whose count was stored.
            lib.fixture(kTwo[i]).set("count", 2 - static_cast<int32_t>(i));
        }
        EXPECT_EQ(lib.api.sensorInit(), c.result);
        for (std::size_t i = 0; i < kTwo.size(); ++i) {
            // Every plug-in's init is tried, also after an earlier one failed, but only those that
            // succeeded are asked for a count. These checks must precede openAndClose, which
            // clears the logs.
            EXPECT_EQ(lib.fixture(kTwo[i]).calls("sensorInit"), 1) << kTwo[i];
            EXPECT_EQ(lib.fixture(kTwo[i]).calls("sensorGetCount"), c.countCalls[i]) << kTwo[i];
        }
        for (int32_t index = 0; index < 4; ++index)
            EXPECT_EQ(openAndClose(lib, kTwo, index), c.devices[index]) << "index " << index;
        EXPECT_EQ(lib.api.sensorFree(), 0);
        // The release reaches every plug-in, including those whose init failed.
        for (const auto& name : kTwo) EXPECT_EQ(lib.fixture(name).calls("sensorFree"), 1) << name;
    }
}

TEST(Init, SecondInitChangesNothingAndCallsNoPlugin) {
    Instance lib(kTwo);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // Clears the calls of the first init and the open, so that an empty log proves the second init
    // reached no plug-in.
    for (const auto& name : kTwo) lib.fixture(name).clearLog();
    EXPECT_EQ(lib.api.sensorInit(), -1001);
    for (const auto& name : kTwo) EXPECT_TRUE(lib.fixture(name).calls().empty()) << name;
    EXPECT_EQ(lib.api.sensorOpen(0), handle);   // the device stayed open
    // The device was opened twice and both opens gave the same handle, so it is closed twice, each
    // time with 0.
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

TEST(Init, Timed_ReleaseForgetsCountsOfAPluginWhoseNextInitFails) {
    // alpha's init fails on every second call; beta's always works.
    Instance lib(kTwo);
    lib.fixture("alpha").set("init.alternate", 1);
    lib.fixture("alpha").set("count", 2);
    struct Round {
        const char* served0;
        const char* served2;
    };
    // In round 2 alpha's init fails. Had its 2 devices from round 1 been kept, index 0 would still
    // lead to alpha and index 2 to beta; instead beta starts at 0 and index 2 is empty. Rounds 3
    // and 4 show that this repeats.
    const Round rounds[] = {{"alpha 0", "beta 0"}, {"beta 0", "null"}, {"alpha 0", "beta 0"}, {"beta 0", "null"}};
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE("round " + std::to_string(++round));
        EXPECT_EQ(lib.api.sensorInit(), 0);
        EXPECT_EQ(openAndClose(lib, kTwo, 0), r.served0);
        EXPECT_EQ(openAndClose(lib, kTwo, 2), r.served2);
        // Needed between rounds, since a second init without a release is refused with -1001.
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    // Alone, the failing round leaves the library uninitialised.
    Instance single({"alpha"});
    single.fixture("alpha").set("init.alternate", 1);
    const int32_t expected[] = {0, -1, 0, -1};
    for (int32_t result : expected) {
        EXPECT_EQ(single.api.sensorInit(), result);
        EXPECT_EQ(openAndClose(single, {"alpha"}, 0), result == 0 ? "alpha 0" : "null");
        // Returns 0 also in the rounds where init failed and nothing was initialised.
        EXPECT_EQ(single.api.sensorFree(), 0);
        // openAndClose has just cleared the log, so this counts the current round's release only
        // and not the sum of all rounds.
        EXPECT_EQ(single.fixture("alpha").calls("sensorFree"), 1);   // also after its init failed
    }
}

TEST(DeviceIndex, OpenBeforeInitCallsNoPlugin) {
    Instance lib(kTwo);
    // Counting works without an init and asks the plug-ins, so the refused open that follows is
    // not for lack of devices.
    EXPECT_EQ(lib.api.sensorGetCount(), 2);
    // Exactly "null" means that no plug-in was called; had one been called and failed, its name
    // would stand before "(null)".
    EXPECT_EQ(openAndClose(lib, kTwo, 0), "null");
}
