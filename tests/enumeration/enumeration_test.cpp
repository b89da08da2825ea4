// Device information and device lists over several plug-ins: argument checks, index rebasing,
// cuts, texts without terminator, and which plug-in is asked for what.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/instance.h"

using qctest::Instance;

namespace {

// Checks how the library joins the devices of several plug-ins into one global numbering and one
// list in the caller's array. Each test loads lists and results into the fixtures, calls the
// library, then compares the array and the fixtures' call logs. Plug-in lists are built with entry
// and listOf; the array starts filled with this byte, so that untouched can prove what was not
// written. Lists are numbered by the entries taken so far and need no earlier count, while device
// information needs the counts stored by sensorGetCount or sensorInit.
constexpr unsigned char kUntouched = 0xEE;

// Builds one record from zeroed memory. Text shorter than the field gets its terminator from that
// zero fill; text that fills the field or is longer is cut to the field's size and has no
// terminator.
DeviceListEntry entry(int32_t index, int32_t value1, int32_t value2, const std::string& text) {
    DeviceListEntry e;
    std::memset(&e, 0, sizeof e);
    e.index = index;
    e.driverValue1 = value1;
    e.driverValue2 = value2;
    std::memcpy(e.text, text.data(), text.size() < sizeof e.text ? text.size() : sizeof e.text);
    return e;
}

// The caller's array, every byte 0xEE, so that anything written or not written shows.
std::vector<DeviceListEntry> callerArray(size_t count) {
    std::vector<DeviceListEntry> entries(count);
    std::memset(entries.data(), kUntouched, entries.size() * sizeof(DeviceListEntry));
    return entries;
}

bool untouched(const DeviceListEntry& e) {
    // Compares raw bytes, padding included, so even a single terminator or a cleared field counts
    // as a write.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (bytes[i] != kUntouched) return false;
    return true;
}

// A plug-in's list: entries with local indexes 0.., texts "<name> <i>", values that name it.
std::vector<DeviceListEntry> listOf(const std::string& name, int32_t count, int32_t value) {
    std::vector<DeviceListEntry> list;
    // For example, listOf("beta", 3, 200) gives indexes 0 to 2, first value 200 throughout, second
    // values 200, 201 and 202, and texts "beta 0" to "beta 2".
    for (int32_t i = 0; i < count; ++i) list.push_back(entry(i, value, value + i, name + " " + std::to_string(i)));
    return list;
}

// ---- Arguments -------------------------------------------------------------------------------

TEST(Enumeration, BadArgumentsBeforeAnyPluginCall) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.setList(listOf("alpha", 1, 10));
    ASSERT_EQ(lib.api.sensorGetCount(), 1);   // counts stored: only the arguments can refuse
    auto entries = callerArray(4);

    struct ListCase {
        int32_t maxCount;
        bool nullEntries;
    };
    for (const ListCase& c :
         {ListCase{0, false}, ListCase{-1, false}, ListCase{INT32_MIN, false}, ListCase{4, true}, ListCase{0, true}}) {
        const std::string where = "maxCount " + std::to_string(c.maxCount) + (c.nullEntries ? ", null entries" : "");
        EXPECT_EQ(lib.api.sensorGetDevList(c.maxCount, c.nullEntries ? nullptr : entries.data()),
                  SENSOR_ERR_INVALID_PARAM)
            << where;
        EXPECT_EQ(alpha.calls("sensorGetDevList"), 0) << where;
        for (const auto& e : entries) EXPECT_TRUE(untouched(e)) << where;
    }

    int32_t info = 0;
    struct InfoCase {
        int32_t index;
        bool nullInfo;
    };
    for (const InfoCase& c : {InfoCase{0, true}, InfoCase{-1, false}, InfoCase{INT32_MIN, false}, InfoCase{-1, true}}) {
        const std::string where = "index " + std::to_string(c.index) + (c.nullInfo ? ", null info" : "");
        EXPECT_EQ(lib.api.sensorGetDevInfo(c.index, c.nullInfo ? nullptr : &info), SENSOR_ERR_INVALID_PARAM) << where;
        EXPECT_EQ(alpha.calls("sensorGetDevInfo"), 0) << where;
    }
}

TEST(Enumeration, NoPlugins) {
    Instance lib(std::vector<std::string>{});
    auto entries = callerArray(16);
    // Having no plug-ins is not an error for a list: the result is 0 entries and the array stays
    // as it was.
    EXPECT_EQ(lib.api.sensorGetDevList(16, entries.data()), 0);
    for (const auto& e : entries) EXPECT_TRUE(untouched(e));
    EXPECT_EQ(lib.api.sensorGetCount(), 0);
    int32_t info = 0;
    // The arguments are valid here, so the answer is the one for an index that no plug-in covers.
    EXPECT_EQ(lib.api.sensorGetDevInfo(0, &info), SENSOR_ERR_FAILED);
}

// ---- Device lists ----------------------------------------------------------------------------

TEST(DeviceList, RebasesAndCutsAtMaxCount) {
    // alpha lists 2, beta 3, gamma 1, in load order.
    struct Case {
        int32_t maxCount;
        int32_t written;
        std::vector<int32_t> listCalls;   // how often alpha, beta, gamma were asked
    };
    const Case cases[] = {
        {10, 6, {1, 1, 1}}, {6, 6, {1, 1, 1}},   // exactly the total
        {5, 5, {1, 1, 0}},                       // exactly alpha's and beta's: gamma is not asked
        {3, 3, {1, 1, 0}},                       // alpha's two and beta's first
        {2, 2, {1, 0, 0}},  {1, 1, {1, 0, 0}},
    };
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    const std::vector<int32_t> sizes = {2, 3, 1};
    // The whole list: global index, the plug-in's values and text.
    std::vector<DeviceListEntry> expected;
    for (size_t p = 0; p < names.size(); ++p)
        for (const auto& e : listOf(names[p], sizes[p], 100 * static_cast<int32_t>(p + 1)))
            expected.push_back(entry(static_cast<int32_t>(expected.size()), e.driverValue1, e.driverValue2, e.text));

    for (const Case& c : cases) {
        const std::string where = "maxCount " + std::to_string(c.maxCount);
        Instance lib(names);
        for (size_t p = 0; p < names.size(); ++p)
            lib.fixture(names[p]).setList(listOf(names[p], sizes[p], 100 * static_cast<int32_t>(p + 1)));
        auto entries = callerArray(12);

        ASSERT_EQ(lib.api.sensorGetDevList(c.maxCount, entries.data()), c.written) << where;

        for (int32_t i = 0; i < c.written; ++i) {
            EXPECT_EQ(entries[i].index, expected[i].index) << where << ", entry " << i;
            EXPECT_EQ(entries[i].driverValue1, expected[i].driverValue1) << where << ", entry " << i;
            EXPECT_EQ(entries[i].driverValue2, expected[i].driverValue2) << where << ", entry " << i;
            EXPECT_STREQ(entries[i].text, expected[i].text) << where << ", entry " << i;
        }
        for (size_t i = static_cast<size_t>(c.written); i < entries.size(); ++i)
            EXPECT_TRUE(untouched(entries[i])) << where << ": entry " << i << " written";
        for (size_t p = 0; p < names.size(); ++p) {
            EXPECT_EQ(lib.fixture(names[p]).calls("sensorGetDevList"), c.listCalls[p]) << where << ", " << names[p];
            if (c.listCalls[p] > 0) {
                const std::vector<std::string> asked = {"sensorGetName", "sensorGetDevList 16"};
                EXPECT_EQ(lib.fixture(names[p]).calls(), asked) << where << ": each plug-in is offered 16 entries";
            }
        }
    }
}

TEST(DeviceList, AFailingPluginShiftsNothing) {
    Instance lib({"alpha", "beta", "gamma"});
    lib.fixture("alpha").setList(listOf("alpha", 2, 1));
    lib.fixture("beta").setList(listOf("beta", 3, 2));
    // This key replaces the fixture's return value; the list set above stays in place.
    lib.fixture("beta").set("list", -1);   // it wrote entries, but failed
    lib.fixture("gamma").setList(listOf("gamma", 2, 3));
    auto entries = callerArray(8);

    // Alpha's two and gamma's two. Beta's three add nothing to the base, so gamma's entries become
    // 2 and 3, not 5 and 6.
    ASSERT_EQ(lib.api.sensorGetDevList(8, entries.data()), 4);
    const char* texts[] = {"alpha 0", "alpha 1", "gamma 0", "gamma 1"};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_STREQ(entries[i].text, texts[i]);
    }
    EXPECT_TRUE(untouched(entries[4]));
}

TEST(DeviceList, LocalIndexesAreRebasedNotRenumbered) {
    Instance lib({"alpha", "beta"});
    lib.fixture("alpha").setList(listOf("alpha", 2, 1));
    // Local indexes out of order and with a gap. With two entries taken from alpha, 5 becomes 2 +
    // 5 = 7 and 0 becomes 2 + 0 = 2, and the entries keep the order in which beta listed them.
    lib.fixture("beta").setList({entry(5, -3, 77, "beta five"), entry(0, 4, 5, "beta zero")});
    auto entries = callerArray(4);

    ASSERT_EQ(lib.api.sensorGetDevList(4, entries.data()), 4);
    EXPECT_EQ(entries[2].index, 7) << "beta's index 5 after alpha's two entries";
    EXPECT_EQ(entries[2].driverValue1, -3);
    EXPECT_EQ(entries[2].driverValue2, 77);
    EXPECT_STREQ(entries[2].text, "beta five");
    EXPECT_EQ(entries[3].index, 2);
}

TEST(DeviceList, AtMostSixteenFromOnePlugin) {
    Instance lib({"alpha", "beta"});
    // The fixture writes 16 (its maxCount) of its 20 entries but returns 20.
    lib.fixture("alpha").setList(listOf("alpha", 20, 1));
    lib.fixture("alpha").set("list", 20);
    lib.fixture("beta").setList(listOf("beta", 1, 2));
    auto entries = callerArray(24);

    ASSERT_EQ(lib.api.sensorGetDevList(24, entries.data()), 16);
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_STREQ(entries[i].text, ("alpha " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(lib.fixture("beta").calls("sensorGetDevList"), 0) << "the list was full at 16";
    for (size_t i = 16; i < entries.size(); ++i) EXPECT_TRUE(untouched(entries[i])) << "entry " << i;
}

// More devices than the library serves: the list, the count, the information and the opens
// agree on indexes 0 to 15, whatever the caller's room.
TEST(DeviceList, NeverPastIndexFifteen) {
    struct Case {
        const char* what;
        std::vector<int32_t> devices;   // each plug-in's count, and as many entries in its list
        int32_t maxCount;
    };
    const Case cases[] = {
        {"one small plug-in and two of 25", {1, 25, 25}, 20},
        {"the same, room for 50", {1, 25, 25}, 50},
        {"two of 10", {10, 10}, 20},
        {"three of 6, room for 17", {6, 6, 6}, 17},
        {"exactly 16", {8, 8}, 40},
    };
    const char* names[] = {"alpha", "beta", "gamma"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> plugins(names, names + c.devices.size());
        Instance lib(plugins);
        for (std::size_t p = 0; p < c.devices.size(); ++p) {
            auto& fixture = lib.fixture(names[p]);
            fixture.set("count", c.devices[p]);
            fixture.setList(listOf(names[p], c.devices[p], static_cast<int32_t>(p)));
            fixture.set("list", c.devices[p]);   // a plug-in that claims all, with room for 16
        }
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 16);
        auto entries = callerArray(static_cast<std::size_t>(c.maxCount));
        ASSERT_EQ(lib.api.sensorGetDevList(c.maxCount, entries.data()), 16);
        int32_t info = 0;
        for (int32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(entries[static_cast<std::size_t>(i)].index, i);
            EXPECT_EQ(lib.api.sensorGetDevInfo(i, &info), 0) << "index " << i;
            void* handle = lib.api.sensorOpenExt(&entries[static_cast<std::size_t>(i)]);
            EXPECT_NE(handle, nullptr) << "entry " << i << " opens";
            if (handle) {
                EXPECT_EQ(lib.api.sensorClose(handle), 0);
            }
        }
        for (std::size_t i = 16; i < entries.size(); ++i) EXPECT_TRUE(untouched(entries[i])) << "entry " << i;
        for (int32_t index : {16, 17, 18, 40})
            EXPECT_EQ(lib.api.sensorGetDevInfo(index, &info), SENSOR_ERR_FAILED) << "index " << index;
        EXPECT_EQ(lib.api.sensorOpen(16), nullptr);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
}

// A plug-in entry whose rebased index names no device of the library is left out and moves no
// other entry.
TEST(DeviceList, EntriesOutsideZeroToFifteenAreLeftOut) {
    Instance lib({"alpha", "beta"});
    lib.fixture("alpha").setList(
        {entry(0, 1, 1, "a0"), entry(20, 1, 2, "a20"), entry(-2, 1, 3, "a-2"), entry(1, 1, 4, "a1")});
    lib.fixture("beta").setList({entry(0, 2, 1, "b0"), entry(INT32_MAX, 2, 2, "b-max")});
    auto entries = callerArray(8);
    ASSERT_EQ(lib.api.sensorGetDevList(8, entries.data()), 3);
    EXPECT_STREQ(entries[0].text, "a0");
    EXPECT_EQ(entries[1].index, 1);
    EXPECT_STREQ(entries[1].text, "a1");
    EXPECT_EQ(entries[2].index, 4) << "beta rebased by alpha's four entries";
    EXPECT_STREQ(entries[2].text, "b0");
    for (size_t i = 3; i < entries.size(); ++i) EXPECT_TRUE(untouched(entries[i])) << "entry " << i;
}

TEST(DeviceList, TextsStopAtTheirTerminatorOrAre63Bytes) {
    struct Case {
        const char* what;
        std::string text;   // the plug-in's 64 bytes (shorter: zero-filled)
        std::string expected;
    };
    // Makes exactly 64 bytes: two letters, a terminator, then 61 bytes of 'z' that must not reach
    // the caller.
    std::string garbageAfterEnd("ab", 2);
    garbageAfterEnd += '\0';
    garbageAfterEnd += std::string(61, 'z');
    const Case cases[] = {
        {"empty", "", ""},
        {"short", "abc", "abc"},
        {"bytes after the terminator", garbageAfterEnd, "ab"},
        {"63 and a terminator", std::string(63, 'x'), std::string(63, 'x')},
        {"64 without a terminator", std::string(64, 'y'), std::string(63, 'y')},
    };
    for (const Case& c : cases) {
        Instance lib({"alpha"});
        DeviceListEntry in = entry(0, 1, 2, "");
        // Copies the raw bytes, including those after an embedded terminator; the cases hold at
        // most 64 bytes, the size of the field.
        std::memcpy(in.text, c.text.data(), c.text.size());
        lib.fixture("alpha").setList({in});
        auto entries = callerArray(2);

        ASSERT_EQ(lib.api.sensorGetDevList(2, entries.data()), 1) << c.what;
        const size_t length = c.expected.size();
        // Built with an explicit length, so the comparison does not depend on the terminator,
        // which has its own check on the next line.
        EXPECT_EQ(std::string(entries[0].text, length), c.expected) << c.what;
        EXPECT_EQ(entries[0].text[length], '\0') << c.what;
        // The text is copied up to its terminator and no further: for "ab", bytes 3 to 63 keep the
        // caller's 0xEE. For a text of 63 characters this loop has nothing left to check.
        for (size_t i = length + 1; i < sizeof entries[0].text; ++i)
            EXPECT_EQ(static_cast<unsigned char>(entries[0].text[i]), kUntouched) << c.what << ", byte " << i;
        EXPECT_TRUE(untouched(entries[1])) << c.what;
    }
}

// ---- Device information ----------------------------------------------------------------------

TEST(DeviceInfo, NothingStoredBeforeACountOrAfterARelease) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 3);
    int32_t info = 0;
    // Loading a plug-in does not store its count, so even the indexes that its three devices would
    // cover are refused until a count has been taken.
    for (int32_t index : {0, 1, 2, 15, 16})
        EXPECT_EQ(lib.api.sensorGetDevInfo(index, &info), SENSOR_ERR_FAILED) << "before any count, index " << index;
    EXPECT_EQ(alpha.calls("sensorGetDevInfo"), 0);

    ASSERT_EQ(lib.api.sensorInit(), 0);   // the init stores the counts
    EXPECT_EQ(lib.api.sensorGetDevInfo(2, &info), 0);
    EXPECT_EQ(info, 2);
    ASSERT_EQ(lib.api.sensorFree(), 0);   // the release resets them
    EXPECT_EQ(lib.api.sensorGetDevInfo(0, &info), SENSOR_ERR_FAILED);
    // One call in total: the query between init and release. The refused ones before and after did
    // not reach the plug-in.
    EXPECT_EQ(alpha.calls("sensorGetDevInfo"), 1);
}

TEST(DeviceInfo, ThePluginsResultIsPassedOnUnchanged) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    // Needed for its effect: without a stored count, index 0 would be refused before the plug-in
    // is asked.
    ASSERT_EQ(lib.api.sensorGetCount(), 1);
    int32_t info = 0;
    // Positive results and negative ones come back alike; the library does not reduce them to
    // success or failure.
    for (int32_t result : {-7, -1, 3, 1000}) {
        alpha.set("devinfo", result);
        EXPECT_EQ(lib.api.sensorGetDevInfo(0, &info), result);
    }
}

// ---- Lists and opening -----------------------------------------------------------------------

TEST(DeviceList, Timed_EntriesOpenWithSensorOpenExt) {
    Instance lib({"alpha", "beta"});
    auto& alpha = lib.fixture("alpha");
    auto& beta = lib.fixture("beta");
    alpha.set("count", 2);
    alpha.setList(listOf("alpha", 2, 1));
    beta.setList(listOf("beta", 1, 2));
    ASSERT_EQ(lib.api.sensorInit(), 0);
    auto entries = callerArray(3);
    ASSERT_EQ(lib.api.sensorGetDevList(3, entries.data()), 3);
    alpha.clearLog();
    beta.clearLog();

    void* betaDevice = lib.api.sensorOpenExt(&entries[2]);
    ASSERT_NE(betaDevice, nullptr);
    EXPECT_EQ(beta.calls()[0], "sensorGetCount");
    EXPECT_EQ(beta.calls()[1], "sensorOpen 0") << "the list's global index 2 is beta's device 0";
    void* alphaDevice = lib.api.sensorOpenExt(&entries[1]);
    ASSERT_NE(alphaDevice, nullptr);
    EXPECT_NE(alphaDevice, betaDevice);
    EXPECT_EQ(lib.api.sensorOpen(2), betaDevice) << "the same device as by its index";

    EXPECT_EQ(lib.api.sensorClose(betaDevice), 0);
    EXPECT_EQ(lib.api.sensorClose(betaDevice), 0);
    EXPECT_EQ(lib.api.sensorClose(alphaDevice), 0);
    EXPECT_EQ(alpha.get("open.devices") + beta.get("open.devices"), 0);
}

}   // namespace
