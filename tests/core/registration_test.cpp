// Which files of the plug-in folder the library registers at load, and in which order.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>

#include "QuorlynSensorPlugin.h"
#include "core/core_support.h"

using coretest::openAndClose;
using coretest::Reloaded;
using qctest::Instance;
using qctest::Layout;
using qctest::PluginFile;

TEST(Registration, PluginWithoutSetParameterRegistersAndRefusesSetParameter) {
    Instance lib(Layout{.plugins = {{"alpha", "fixture_noset"}}});
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.api.sensorSetParameter(handle, 5, 1), -1);
    EXPECT_EQ(lib.api.sensorGetParameter(handle, 5), 1005);   // the rest of the plug-in works
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

TEST(Registration, PluginWithoutGetVersionIsRefused) {
    Instance only(Layout{.plugins = {{"nov", "fixture_noversion"}}});
    EXPECT_EQ(only.api.sensorInit(), -1);
    EXPECT_EQ(only.api.sensorGetCount(), 0);
    EXPECT_EQ(only.api.sensorFree(), 0);
}

TEST(Registration, RefusedPluginIsNeverCalled) {
    // The controls keep both plug-in files loaded across a second load of the library, so
    // their logs show what that load's scan called.
    Instance lib(Layout{.plugins = {{"alpha"}, {"nov", "fixture_noversion"}}});
    lib.fixture("alpha");
    lib.fixture("nov");
    // Both loaded first: a later fixture() may move the earlier controls.
    auto& alpha = lib.fixture("alpha");
    auto& nov = lib.fixture("nov");
    lib.unload();
    alpha.clearLog();
    nov.clearLog();
    Reloaded again(lib);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(alpha.calls("sensorGetName"), 1);   // the scan ran
    EXPECT_EQ(nov.log(), "");
    EXPECT_EQ(again.sensorInit(), 0);
    EXPECT_EQ(again.sensorGetCount(), 1);
    EXPECT_EQ(again.sensorFree(), 0);
    EXPECT_EQ(nov.log(), "");
}

TEST(Registration, FolderAndNonLibraryWithPluginSuffixAreSkipped) {
    Instance lib(Layout{.plugins = {{"alpha"}, {"beta"}}, .folderNamedLikePlugin = true, .fileNotALibrary = true});
    for (const char* name : {"alpha", "beta"}) EXPECT_EQ(lib.fixture(name).calls("sensorGetName"), 1) << name;
    EXPECT_EQ(lib.api.sensorInit(), 0);
    EXPECT_EQ(lib.api.sensorGetCount(), 2);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

TEST(Registration, Timed_ListingOrderNumbersTheDevices) {
    // Copied in this order; byte-wise order puts upper case first and "alpha10" before "alpha2".
    const std::vector<std::string> names = {"beta", "alpha", "Zeta", "alpha10", "alpha2"};
    Layout layout;
    for (const auto& name : names) layout.plugins.push_back({name});
    Instance lib(layout);
    for (const auto& name : names) {
        EXPECT_EQ(lib.fixture(name).calls("sensorGetName"), 1) << name;
        lib.fixture(name).set("count", 2);
    }
    ASSERT_EQ(lib.api.sensorInit(), 0);
    EXPECT_EQ(lib.api.sensorGetCount(), 10);
#if defined(_WIN32)
    // The listing order is the file system's: the first-registered plug-in serves 0 and 1.
    std::string first = openAndClose(lib, names, 0);
    ASSERT_NE(first, "null");
    std::string owner = first.substr(0, first.find(' '));
    EXPECT_EQ(first, owner + " 0");
    EXPECT_EQ(openAndClose(lib, names, 1), owner + " 1");
#else
    const std::vector<std::string> sorted = {"Zeta", "alpha", "alpha10", "alpha2", "beta"};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(openAndClose(lib, names, i), sorted[i / 2] + " " + std::to_string(i % 2)) << "index " << i;
#endif
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// ---- Paths that do not fit 260 bytes -----------------------------------------------------------

namespace {

constexpr std::size_t kFolderPart = std::char_traits<char>::length("QuorlynSensors/");

std::size_t patternLength() { return kFolderPart + 1 + std::strlen(qctest::pluginSuffix()); }

// An instance whose folder, with its separator, is exactly dirLength bytes of UTF-8; null (and why)
// when the platform cannot make one.
std::unique_ptr<Instance> withFolderLength(Layout layout, std::size_t dirLength, std::string& why) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            Layout bare;
            bare.pluginFolder = false;
            bare.folderSuffix = layout.folderSuffix;
            std::size_t base = Instance(bare).folder().u8string().size() + 1;
            if (base > dirLength) {
                why = "the temp folder alone is too long";
                return nullptr;
            }
            layout.pathPadding = dirLength - base;
            auto lib = std::make_unique<Instance>(layout);
            if (lib->folder().u8string().size() + 1 == dirLength) return lib;
        } catch (const std::exception& e) {
            why = std::string("cannot lay out the long paths here: ") + e.what();
            return nullptr;
        }
    }
    why = "the folder length did not settle";
    return nullptr;
}

}   // namespace

// The limit counts the bytes of the paths' UTF-8, the library's own form of them also on Windows
// (where a UTF-16 unit never takes fewer bytes, so what fits also fits the system's 260 units).
// A folder outside the ANSI code page (a Windows user's "C:\\指紋\\") is read as it is named.
TEST(Registration, PathsThatDoNotFitAreSkipped) {
    const std::size_t pattern = patternLength();
    const std::size_t suffix = std::strlen(qctest::pluginSuffix());
    // The longest name whose path fits in 259 bytes and a terminator, for a folder of dirLength.
    auto fittingName = [&](std::size_t dirLength, char fill) {
        return std::string(259 - dirLength - kFolderPart - suffix, fill);
    };
    struct Case {
        const char* what;
        std::size_t dirLength;
        std::vector<std::string> plugins;
        std::set<std::string> registered;
        std::string folderSuffix = {};   // UTF-8
    };
    const std::size_t exact = 259 - pattern;            // the pattern fills the buffer to the byte
    const std::string fingerprints = "-\u6307\u7d0b";   // "-指紋": 7 bytes of UTF-8, 3 UTF-16 units
    const std::vector<Case> cases = {
        {"pattern and one path fit to the byte, one byte more does not", exact, {"a", "ab"}, {"a"}},
        {"pattern fits, every path is too long", exact - 5, {"alphabeta", "gammadelta"}, {}},
        {"even the pattern is one byte too long", exact + 1, {"a"}, {}},
        {"short folder, one long name",
         200,
         {fittingName(200, 'f'), fittingName(200, 'c') + "c"},
         {fittingName(200, 'f')}},
        {"a folder outside the ANSI code page", 80, {"alpha", "\u6307\u7d0b"}, {"alpha", "\u6307\u7d0b"}, fingerprints},
        {"outside the ANSI code page, to the byte", exact, {"a", "ab"}, {"a"}, fingerprints},
        {"outside the ANSI code page, the pattern one byte too long (in characters far shorter)",
         exact + 1,
         {"a"},
         {},
         fingerprints + fingerprints.substr(1) + fingerprints.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout;
        for (const auto& name : c.plugins) layout.plugins.push_back({name});
        layout.folderSuffix = c.folderSuffix;
        std::string why;
        auto lib = withFolderLength(layout, c.dirLength, why);
        if (!lib) {
#if defined(_WIN32)
            GTEST_SKIP() << c.what << ": " << why;
#else
            FAIL() << why;
#endif
        }
        // The library's own path fits: it loaded; nothing crashed at its scan.
        ASSERT_LE(lib->folder().u8string().size() + 1 + qctest::builtLibrary().filename().string().size(), 259u);
        for (const auto& name : c.plugins) {
            int32_t named;
            try {
                named = lib->fixture(name).calls("sensorGetName");
            } catch (const std::exception&) {
                // Windows cannot load a file by a path this long at all: it cannot be registered.
                EXPECT_EQ(c.registered.count(name), 0u) << name;
                continue;
            }
            EXPECT_EQ(named, c.registered.count(name) ? 1 : 0) << "plug-in name of " << name.size() << " bytes";
        }
        EXPECT_EQ(lib->api.sensorInit(), c.registered.empty() ? -1 : 0);
        EXPECT_EQ(lib->api.sensorGetCount(), static_cast<int32_t>(c.registered.size()));
        EXPECT_EQ(lib->api.sensorFree(), 0);
        lib->unload();
    }
}

// ---- The entry-point table -------------------------------------------------------------------

// The plug-in authors' guide lists the entry points of the header's table, no more and no fewer;
// its opening paragraph gives their counts (all, required, optional) and names exactly the
// optional ones.
TEST(Registration, TheGuideListsTheEntryPointsOfTheTable) {
    std::set<std::string> table, optional;
#define QCAP_NAME_OF(entry, type, required) \
    table.insert(#entry);                   \
    if (!(required)) optional.insert(#entry);
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_NAME_OF)
#undef QCAP_NAME_OF

    std::ifstream guide(qctest::sourceFile("docs/plugin-guide.md"));
    ASSERT_TRUE(guide) << "docs/plugin-guide.md";
    std::string line, opening;
    std::set<std::string> listed, named;
    bool inSection = false, inOpening = false;
    const std::regex name("`(sensor[A-Za-z]+)");
    while (std::getline(guide, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## The entry points";
        if (!inSection) continue;
        if (line.rfind("All ", 0) == 0) inOpening = true;
        if (line.empty()) inOpening = false;
        if (inOpening) opening += line + " ";
        if (line.rfind("| `", 0) != 0) continue;
        const std::string first = line.substr(0, line.find('|', 1));
        for (std::sregex_iterator m(first.begin(), first.end(), name), end; m != end; ++m) listed.insert((*m)[1]);
    }
    EXPECT_EQ(listed, table);

    ASSERT_FALSE(opening.empty()) << "no paragraph starting with \"All \" under \"## The entry points\"";
    for (std::sregex_iterator m(opening.begin(), opening.end(), name), end; m != end; ++m) named.insert((*m)[1]);
    EXPECT_EQ(named, optional) << opening;
    const char* const words[] = {"zero",     "one",     "two",     "three",     "four",     "five",     "six",
                                 "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
                                 "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
    const auto inWords = [&](size_t n) { return n < std::size(words) ? std::string(words[n]) : std::to_string(n); };
    std::string lower = opening;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& phrase :
         {"all " + inWords(table.size()), inWords(table.size() - optional.size()) + " are required",
          inWords(optional.size()) + " are optional"})
        EXPECT_NE(lower.find(phrase), std::string::npos) << "\"" << phrase << "\" in: " << opening;
}
