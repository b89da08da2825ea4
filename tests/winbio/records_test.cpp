// The Windows real-reader plug-in's reading of raw samples and wide texts, on both targets.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_builder.h"
#include "winbio_records.h"

namespace {

// The sample in a block of exactly its size, so that a read past it is a fault the sanitizers see.
bool read(const std::vector<uint8_t>& sample, plugin::Image* image, std::string* why) {
    // An empty sample still gets a one-byte block, while the size passed on stays 0, so the reader
    // has to refuse it by its size.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sample.size() ? sample.size() : 1]);
    // The data() of an empty vector may be null, which memcpy must not be given even for zero
    // bytes.
    if (!sample.empty()) std::memcpy(exact.get(), sample.data(), sample.size());
    return winbio::readImage(exact.get(), sample.size(), image, why);
}

TEST(WinbioRecords, AGoodSampleGivesItsImage) {
    // Width and height differ and neither is a multiple of 4, so swapped sides or a padded row
    // length would shift the pixels compared below.
    const FakeEvent e{FAKE_IMAGE, 3, 37, 21, 0x01020304u, 0, 0, MALFORM_NONE};
    plugin::Image image;
    std::string why;
    ASSERT_TRUE(read(fake::sampleOf(e), &image, &why)) << why;
    ASSERT_EQ(image.width, 37);
    ASSERT_EQ(image.height, 21);
    // The builder writes the stamp's four bytes over the first four pixels, so they are compared
    // as one integer; memcpy avoids an unaligned read.
    uint32_t stamp;
    std::memcpy(&stamp, image.pixels.data(), 4);
    EXPECT_EQ(stamp, e.stamp);
    // Row 0 starts at x = 4, past the stamp. Elsewhere a pixel is the low byte of x + y + stamp:
    // at x = 5, y = 2 it is 5 + 2 + 0x04 = 0x0B.
    for (int y = 0; y < 21; ++y)
        for (int x = (y == 0 ? 4 : 0); x < 37; ++x)
            ASSERT_EQ(image.pixels[static_cast<std::size_t>(y) * 37 + x], static_cast<uint8_t>(x + y + e.stamp))
                << x << "," << y;
}

// The resolution comes from the ANSI 381 header, per inch or per centimetre; a header without a
// scale gives the assumed 500.
TEST(WinbioRecords, TheHeadersResolutionComesWithTheImage) {
    const FakeEvent e{FAKE_IMAGE, 3, 20, 10, 5, 0, 0, MALFORM_NONE};
    struct Case {
        int32_t ppi;
        uint8_t scale;
        int32_t expected, source;
    };
    // Per-centimetre figures are multiplied by 2.54 and rounded: 394 x 2.54 = 1000.76, hence 1001.
    const Case cases[] = {
        {1000, 1, 1000, SENSOR_RESOLUTION_OWN},
        {500, 1, 500, SENSOR_RESOLUTION_OWN},
        {394, 2, 1001, SENSOR_RESOLUTION_OWN},   // 394 per centimetre
        {0, 0, 500, SENSOR_RESOLUTION_ASSUMED},
        {1000, 0, 500, SENSOR_RESOLUTION_ASSUMED},   // figures of no known scale
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sample = fake::sampleOf(e, c.ppi);
        winbio::Bir bir;
        std::memcpy(&bir, sample.data(), sizeof bir);
        // The builder sets scale 1 for a positive ppi and 0 otherwise, so the other pairings, such
        // as 1000 with scale 0, need this byte patched. The header is found through the BIR's own
        // block offset.
        sample[bir.standardDataBlock.offset + offsetof(winbio::Ansi381Header, scaleUnits)] = c.scale;
        plugin::Image image;
        plugin::Resolution resolution;
        std::string why;
        // The read helper passes no resolution, so its exact-size copy is repeated here.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[sample.size()]);
        std::memcpy(exact.get(), sample.data(), sample.size());
        ASSERT_TRUE(winbio::readImage(exact.get(), sample.size(), &image, &why, &resolution)) << why;
        EXPECT_EQ(resolution.x, c.expected) << c.ppi << " scale " << int(c.scale);
        EXPECT_EQ(resolution.y, c.expected) << c.ppi << " scale " << int(c.scale);
        EXPECT_EQ(resolution.source, c.source) << c.ppi << " scale " << int(c.scale);
    }
}

// Every way a sample can be wrong gives no image and a reason, and reads nothing outside it.
TEST(WinbioRecords, MalformedSamplesAreRefused) {
    struct Case {
        int32_t malform, width, height;
        const char* reason;
    };
    // Each reason is a part of the expected message, which shows that the intended check refused
    // the sample and not another one. The 65535 x 10 sample really holds its 655350 pixels and is
    // refused for its size alone; for 65535 x 65535 the builder stores only 1048576 pixels, far
    // fewer than claimed.
    const Case cases[] = {
        {MALFORM_EMPTY, 32, 32, "shorter than a BIR"},
        {MALFORM_TRUNCATED, 32, 32, "shorter than a BIR"},
        {MALFORM_BLOCK_OUTSIDE, 32, 32, "outside"},
        {MALFORM_NO_STANDARD_BLOCK, 32, 32, "no standard data block"},
        {MALFORM_RECORD_TOO_LONG, 32, 32, "record length"},
        {MALFORM_IMAGE_TOO_LONG, 32, 32, "finger record"},
        {MALFORM_DEPTH_16, 32, 32, "pixel depth of 16"},
        {MALFORM_COMPRESSED, 32, 32, "compressed"},
        {MALFORM_NOT_ANSI, 32, 32, "not ANSI 381"},
        {MALFORM_NO_FINGER, 32, 32, "no finger record"},
        {MALFORM_NONE, 0, 10, "0 x 10"},
        {MALFORM_NONE, 10, 0, "10 x 0"},
        {MALFORM_NONE, 65535, 10, "65535 x 10"},
        {MALFORM_NONE, 65535, 65535, "65535 x 65535"},
    };
    for (const Case& c : cases) {
        const FakeEvent e{FAKE_IMAGE, 1, c.width, c.height, 5, 0, 0, c.malform};
        plugin::Image image;
        std::string why;
        EXPECT_FALSE(read(fake::sampleOf(e), &image, &why)) << "malform " << c.malform;
        EXPECT_NE(why.find(c.reason), std::string::npos) << "malform " << c.malform << ": " << why;
    }
    // A good sample cut anywhere short of its end.
    const std::vector<uint8_t> whole = fake::sampleOf({FAKE_IMAGE, 1, 20, 10, 5, 0, 0, MALFORM_NONE});
    // The standard block ends exactly at the sample's end, so even a cut of one byte leaves it
    // reaching outside. The full size is left out because that sample is good.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        plugin::Image image;
        std::string why;
        EXPECT_FALSE(
            read(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)), &image, &why))
            << size;
    }
    plugin::Image image;
    std::string why;
    EXPECT_FALSE(winbio::readImage(nullptr, 100, &image, &why));
}

TEST(WinbioRecords, TextsAreConvertedAndCutBetweenCharacters) {
    const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
    // A high surrogate with no low one after it becomes U+FFFD, and the b that follows is kept.
    // The literal is split because b is a hex digit and would otherwise join the \xBD escape.
    EXPECT_EQ(winbio::utf8(unpaired, 4),
              "a\xEF\xBF\xBD"
              "b");
    const char16_t pair[] = {0xD83D, 0xDC46, 0};
    // The two units join into U+1F446, which takes four bytes in UTF-8.
    EXPECT_EQ(winbio::utf8(pair, 3), "\xF0\x9F\x91\x86");
    EXPECT_EQ(winbio::utf8(pair, 1), "\xEF\xBF\xBD") << "a pair cut by the count";
    const char16_t latin[] = {u'\u00e9', u'x', 0, u'y'};
    EXPECT_EQ(winbio::utf8(latin, 4), "\xC3\xA9x") << "the text ends at its terminator";
    const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC";
    // A euro sign takes three bytes, so the limit rounds down to a multiple of 3: 5 bytes keep one
    // sign, 2 keep none, 6 keep both.
    for (std::size_t bytes = 0; bytes <= 6; ++bytes)
        EXPECT_EQ(winbio::cutUtf8(euros, bytes), euros.substr(0, bytes / 3 * 3)) << bytes;
    EXPECT_EQ(winbio::resultName(winbio::kBadCapture), "WINBIO_E_BAD_CAPTURE");
    // A code without a known name is given as its hex digits, so it can still be looked up.
    EXPECT_EQ(winbio::resultName(static_cast<winbio::HResult>(0x80001234)), "0x80001234");
    EXPECT_STREQ(winbio::rejectName(winbio::kRejectTooFast), "too fast");
    EXPECT_STREQ(winbio::rejectName(99), "no reason given");
}

}   // namespace
