// What the first bytes of a plug-in file say about it, and the reason a file of another
// architecture gets: the same words in the debug log, doctor and check-plugin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/plugin_file.h"

namespace {

using qc::pluginfile::classify;
using qc::pluginfile::loadFailure;

std::vector<uint8_t> peHeader(unsigned machine, unsigned magic) {
    std::vector<uint8_t> head(512, 0);
    head[0] = 'M', head[1] = 'Z', head[0x3c] = 0x40;
    std::memcpy(&head[0x40], "PE\0\0", 4);
    head[0x44] = machine & 0xff, head[0x45] = machine >> 8;
    head[0x56] = 0x02, head[0x57] = 0x20;   // executable image, DLL
    head[0x58] = magic & 0xff, head[0x59] = magic >> 8;
    return head;
}

std::vector<uint8_t> elfHeader(int bits, unsigned machine) {
    std::vector<uint8_t> head(512, 0);
    std::memcpy(&head[0],
                "\x7f"
                "ELF",
                4);
    head[4] = bits == 64 ? 2 : 1, head[5] = 1, head[6] = 1;
    head[16] = 3;   // shared object
    head[18] = machine & 0xff, head[19] = machine >> 8;
    return head;
}

std::string reasonFor(const std::vector<uint8_t>& head) {
    return loadFailure(classify(head.data(), head.size()), "loader says no").text;
}

#if defined(_WIN64)
const auto kOwn = peHeader(0x8664, 0x20b);
#elif defined(_WIN32)
const auto kOwn = peHeader(0x14c, 0x10b);
#else
const auto kOwn = elfHeader(64, 62);
#endif

TEST(PluginFile, OwnArchitectureMatchesAndFailsOnlyWithTheLoadersWords) {
    const auto kind = classify(kOwn.data(), kOwn.size());
    EXPECT_TRUE(kind.isLibraryFormat);
    EXPECT_TRUE(kind.matches);
    EXPECT_EQ(reasonFor(kOwn), "does not load: loader says no");
}

TEST(PluginFile, AnotherArchitectureIsNamedWithWhereItBelongs) {
    struct Case {
        std::vector<uint8_t> head;
        const char* reason;   // null: this build's own kind
    };
    const std::string own = reasonFor(kOwn);
    const Case cases[] = {
#if defined(_WIN64)
        {peHeader(0x14c, 0x10b),
         "32-bit (x86) plug-in: this is the 64-bit library; it belongs in the 32-bit library's QuorlynSensors folder"},
        {elfHeader(64, 62),
         "64-bit (x86-64) Linux plug-in: this is the 64-bit (x86-64) Windows library; it needs a Windows (.dll) build of the plug-in"},
        {peHeader(0xaa64, 0x20b),
         "64-bit (ARM64) plug-in: this is the 64-bit (x86-64) library; it needs a 64-bit x86-64 build of the plug-in"},
#elif defined(_WIN32)
        {peHeader(0x8664, 0x20b),
         "64-bit (x86-64) plug-in: this is the 32-bit library; it belongs in the 64-bit library's QuorlynSensors folder"},
        {elfHeader(32, 3),
         "32-bit (x86) Linux plug-in: this is the 32-bit (x86) Windows library; it needs a Windows (.dll) build of the plug-in"},
#else
        {elfHeader(32, 3),
         "32-bit (x86) plug-in: this is the 64-bit (x86-64) library; it needs a 64-bit x86-64 build of the plug-in"},
        {elfHeader(64, 183),
         "64-bit (AArch64) plug-in: this is the 64-bit (x86-64) library; it needs a 64-bit x86-64 build of the plug-in"},
        {peHeader(0x8664, 0x20b),
         "64-bit (x86-64) Windows plug-in: this is the 64-bit (x86-64) Linux library; it needs a Linux (.so) build of the plug-in"},
        {peHeader(0x14c, 0x10b),
         "32-bit (x86) Windows plug-in: this is the 64-bit (x86-64) Linux library; it needs a Linux (.so) build of the plug-in"},
#endif
    };
    for (const Case& c : cases) {
        const auto kind = classify(c.head.data(), c.head.size());
        EXPECT_TRUE(kind.isLibraryFormat) << c.reason;
        EXPECT_FALSE(kind.matches) << c.reason;
        EXPECT_EQ(reasonFor(c.head), c.reason);
    }
}

}   // namespace
