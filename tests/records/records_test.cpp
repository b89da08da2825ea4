// Finger image records through the library's exports: the bytes of each header field where the
// two standards put them (written out here by hand, not by our writer), round trips, refusals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/instance.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qctest::Instance;

class Records : public ::testing::Test {
protected:
    static SensorRecordInfo info(int32_t format, int32_t width, int32_t height, int32_t ppi, int32_t images = 1) {
        SensorRecordInfo i{};
        i.version = SENSOR_RECORD_INFO_VERSION;
        i.format = format;
        i.width = width;
        i.height = height;
        i.resolutionX = i.resolutionY = ppi;
        i.images = images;
        return i;
    }
    Bytes encode(const SensorRecordInfo& i, const Bytes& pixels) {
        const int32_t length = lib.api.sensorEncodeRecord(&i, pixels.data(), nullptr, 0);
        EXPECT_GT(length, 0);
        if (length <= 0) return {};
        Bytes record(static_cast<std::size_t>(length));
        EXPECT_EQ(lib.api.sensorEncodeRecord(&i, pixels.data(), record.data(), length), length);
        return record;
    }
    // Decodes image position of record; the result, with *out and *pixels filled.
    int32_t decode(const Bytes& record, int32_t position, SensorRecordInfo* out, Bytes* pixels, int32_t format = 0) {
        *out = SensorRecordInfo{};
        out->version = SENSOR_RECORD_INFO_VERSION;
        out->format = format;
        pixels->assign(SENSOR_IMAGE_BUFFER_SIZE, 0xEE);
        // Exactly the record's bytes, so that a read past them is a fault the sanitizers see.
        std::vector<uint8_t> exact(record);
        exact.shrink_to_fit();
        const int32_t result =
            lib.api.sensorDecodeRecord(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()),
                                       position, out, pixels->data(), static_cast<int32_t>(pixels->size()));
        if (result >= 0) pixels->resize(static_cast<std::size_t>(result));
        return result;
    }
    Instance lib{std::vector<std::string>{}};
};

Bytes ramp(std::size_t count, uint8_t start = 0) {
    Bytes pixels(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>(start + i * 7);
    return pixels;
}

// ISO/IEC 19794-4:2005: a 32-byte general header, then per image a 14-byte finger image header
// and the pixels. Every integer is big-endian.
TEST_F(Records, IsoHeaderFieldsStandWhereTheStandardPutsThem) {
    SensorRecordInfo i = info(SENSOR_RECORD_ISO_19794_4, 3, 2, 500);
    i.finger = 2;   // right index
    const Bytes pixels = ramp(6);
    const Bytes record = encode(i, pixels);
    const Bytes expected = {
        'F',  'I',  'R',  0,              // format identifier
        '0',  '1',  '0',  0,              // version
        0,    0,    0,    0,    0,  52,   // record length: 32 + 14 + 6
        0,    0,                          // capture device id: not reported
        0,    30,                         // image acquisition level: 500 ppi, 8 bits
        1,                                // number of finger images
        1,                                // scale units: pixels per inch
        0x01, 0xF4, 0x01, 0xF4,           // scan resolution, horizontal and vertical: 500
        0x01, 0xF4, 0x01, 0xF4,           // image resolution: 500
        8,                                // pixel depth
        0,                                // compression: uncompressed, no bit packing
        0,    0,                          // reserved
        0,    0,    0,    20,             // finger data block length: 14 + 6
        2,                                // finger position
        1,    1,                          // count of views, view number
        254,                              // image quality: not computed
        0,                                // impression type: live-scan plain
        0,    3,    0,    2,              // horizontal and vertical line length
        0,                                // reserved
        0,    7,    14,   21,   28, 35,   // the pixels, row by row
    };
    EXPECT_EQ(record, expected);
}

// ANSI/INCITS 381-2004: the same but for the CBEFF product identifier after the record length,
// so its general header is 36 bytes.
TEST_F(Records, AnsiHeaderFieldsStandWhereTheStandardPutsThem) {
    SensorRecordInfo i = info(SENSOR_RECORD_ANSI_381, 2, 1, 1000, 2);
    i.resolutionY = 990;
    i.productOwner = 0x1234;
    i.productType = 0x5678;
    i.captureDeviceId = 0x0ABC;
    i.finger = 7;
    const Bytes record = encode(i, {1, 2, 3, 4});
    const Bytes expected = {
        'F',  'I',  'R',  0,    '0', '1', '0', 0,   0, 0, 0, 0,   0, 68,   // record length: 36 + 2 x (14 + 2)
        0x12, 0x34, 0x56, 0x78,                                            // CBEFF product identifier: owner, type
        0x0A, 0xBC,                                                        // capture device id
        0,    30,                 // acquisition level from the lower figure, 990 ppi
        2,    1,                  // two images, per inch
        0x03, 0xE8, 0x03, 0xDE,   // scan resolution 1000 x 990
        0x03, 0xE8, 0x03, 0xDE,   // image resolution 1000 x 990
        8,    0,    0,    0,    0,   0,   0,   16,  7, 2, 1, 254, 0, 0,  2, 0,
        1,    0,    1,    2,                                                     // view 1 of 2 of the left index
        0,    0,    0,    16,   7,   2,   2,   254, 0, 0, 2, 0,   1, 0,  3, 4,   // view 2 of 2
    };
    EXPECT_EQ(record, expected);
}

TEST_F(Records, RecordsReadBackAsTheyWereWritten) {
    struct Case {
        int32_t format, width, height, ppi, images;
    };
    const Case cases[] = {
        {SENSOR_RECORD_ISO_19794_4, 256, 360, 500, 1},
        {SENSOR_RECORD_ANSI_381, 256, 360, 500, 1},
        {SENSOR_RECORD_ISO_19794_4, 640, 480, 1000, 3},
        {SENSOR_RECORD_ANSI_381, 1, 1, 65535, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.images) + " images");
        SensorRecordInfo i = info(c.format, c.width, c.height, c.ppi, c.images);
        i.finger = 10;
        const std::size_t each = static_cast<std::size_t>(c.width) * c.height;
        const Bytes pixels = ramp(each * c.images, 3);
        const Bytes record = encode(i, pixels);
        for (int32_t view = 0; view < c.images; view += (c.images > 3 ? 127 : 1)) {
            SensorRecordInfo out;
            Bytes image;
            ASSERT_EQ(decode(record, view, &out, &image), static_cast<int32_t>(each));
            EXPECT_EQ(out.format, c.format) << "told apart without a hint";
            EXPECT_EQ(out.width, c.width);
            EXPECT_EQ(out.height, c.height);
            EXPECT_EQ(out.resolutionX, c.ppi);
            EXPECT_EQ(out.resolutionY, c.ppi);
            EXPECT_EQ(out.images, c.images);
            EXPECT_EQ(out.finger, 10);
            EXPECT_EQ(out.viewNumber, view + 1);
            EXPECT_EQ(out.viewCount, c.images);
            EXPECT_EQ(out.quality, 254);
            EXPECT_STREQ(out.reason, "");
            EXPECT_TRUE(
                std::equal(image.begin(), image.end(), pixels.begin() + static_cast<std::ptrdiff_t>(each * view)));
        }
    }
}

TEST_F(Records, TheCallsCheckTheirArguments) {
    const Bytes pixels = ramp(4);
    SensorRecordInfo good = info(SENSOR_RECORD_ISO_19794_4, 2, 2, 500);
    uint8_t buffer[64];
    EXPECT_EQ(lib.api.sensorEncodeRecord(nullptr, pixels.data(), buffer, sizeof buffer), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorEncodeRecord(&good, nullptr, buffer, sizeof buffer), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorEncodeRecord(&good, pixels.data(), buffer, 49), SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(lib.api.sensorEncodeRecord(&good, pixels.data(), buffer, 50), 50);
    struct Bad {
        const char* what;
        void (*spoil)(SensorRecordInfo*);
    };
    const Bad bad[] = {
        {"version", [](SensorRecordInfo* i) { i->version = 2; }},
        {"format", [](SensorRecordInfo* i) { i->format = 3; }},
        {"width 0", [](SensorRecordInfo* i) { i->width = 0; }},
        {"height 65536", [](SensorRecordInfo* i) { i->height = 65536; }},
        {"resolution 0", [](SensorRecordInfo* i) { i->resolutionX = 0; }},
        {"no image", [](SensorRecordInfo* i) { i->images = 0; }},
        {"256 images", [](SensorRecordInfo* i) { i->images = 256; }},
        {"finger 256", [](SensorRecordInfo* i) { i->finger = 256; }},
        {"over 2^31 bytes", [](SensorRecordInfo* i) { i->width = i->height = 65535; }},
    };
    for (const Bad& b : bad) {
        SensorRecordInfo i = good;
        b.spoil(&i);
        EXPECT_EQ(lib.api.sensorEncodeRecord(&i, pixels.data(), nullptr, 0), SENSOR_ERR_INVALID_PARAM) << b.what;
    }

    const Bytes record = encode(good, pixels);
    SensorRecordInfo out;
    Bytes image;
    EXPECT_EQ(decode(record, 1, &out, &image), SENSOR_ERR_INVALID_PARAM) << "there is one image";
    EXPECT_NE(std::string(out.reason).find("of a record of 1"), std::string::npos) << out.reason;
    EXPECT_EQ(decode(record, 0, &out, &image, SENSOR_RECORD_ANSI_381), SENSOR_ERR_BAD_RECORD)
        << "not the format asked for";
    out = SensorRecordInfo{};
    out.version = SENSOR_RECORD_INFO_VERSION;
    EXPECT_EQ(lib.api.sensorDecodeRecord(record.data(), static_cast<int32_t>(record.size()), 0, &out, image.data(), 3),
              SENSOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.width, 2) << "the fields are there all the same";
    EXPECT_EQ(lib.api.sensorDecodeRecord(record.data(), static_cast<int32_t>(record.size()), 0, &out, nullptr, 0), 4);
    EXPECT_EQ(lib.api.sensorDecodeRecord(nullptr, 10, 0, &out, nullptr, 0), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(lib.api.sensorDecodeRecord(record.data(), 50, 0, nullptr, nullptr, 0), SENSOR_ERR_INVALID_PARAM);
    out.version = 0;
    EXPECT_EQ(lib.api.sensorDecodeRecord(record.data(), 50, 0, &out, nullptr, 0), SENSOR_ERR_INVALID_PARAM);
}

// Every way a record can be wrong is refused with its reason, and nothing outside it is read.
TEST_F(Records, MalformedRecordsAreRefusedWithAReason) {
    const Bytes iso = encode(info(SENSOR_RECORD_ISO_19794_4, 4, 3, 500, 2), ramp(24));
    const Bytes ansi = encode(info(SENSOR_RECORD_ANSI_381, 4, 3, 500), ramp(12));
    struct Case {
        const char* what;
        const Bytes* base;
        std::size_t at;   // a byte to change (or past the end: none)
        uint8_t value;
        std::size_t size;   // the record cut to this size (0: whole)
        const char* reason;
    };
    const std::size_t none = 1000;
    const Case cases[] = {
        {"not FIR", &iso, 0, 'G', 0, "no \"FIR\""},
        {"2011 edition", &iso, 5, '2', 0, "version 020"},
        {"other version", &iso, 6, '1', 0, "other than 010"},
        {"record length above the bytes", &iso, 13, 85, 0, "record length of 85 in 84 bytes"},
        {"record length below the bytes", &ansi, 13, 61, 0, "record length of 61 in 62 bytes"},
        {"no image", &iso, 18, 0, 0, "no finger record"},
        {"scale units", &iso, 19, 3, 0, "scale units 3"},
        {"16-bit", &iso, 28, 16, 0, "pixel depth of 16"},
        {"WSQ", &ansi, 33, 2, 0, "compressed image (algorithm 2, WSQ)"},
        {"JPEG 2000", &iso, 29, 4, 0, "JPEG 2000"},
        {"block longer than its image", &iso, 35, 27, 0, "in a finger record of 27 bytes"},
        {"block shorter than its image", &ansi, 39, 25, 0, "in a finger record of 25 bytes"},
        {"width 0", &iso, 42, 0, 0, "an image of 0 x 3"},
        {"more images than the record holds", &iso, 18, 3, 0, "record 3 of 3 lies past"},
        {"fewer images than the record holds", &iso, 18, 1, 0, "finger records of 26 bytes in a record of 84"},
        {"cut short", &iso, none, 0, 45, "shorter than a header and one finger record (46 bytes"},
    };
    for (const Case& c : cases) {
        Bytes record = *c.base;
        if (c.at < record.size()) record[c.at] = c.value;
        if (c.size) record.resize(c.size);
        SensorRecordInfo out;
        Bytes image;
        EXPECT_EQ(decode(record, 0, &out, &image), SENSOR_ERR_BAD_RECORD) << c.what;
        EXPECT_NE(std::string(out.reason).find(c.reason), std::string::npos) << c.what << ": " << out.reason;
    }
    // A good record cut anywhere short of its end, and the record length changed to match.
    for (std::size_t size = 1; size < iso.size(); ++size) {
        Bytes cut(iso.begin(), iso.begin() + static_cast<std::ptrdiff_t>(size));
        if (size >= 14) cut[13] = static_cast<uint8_t>(size);
        SensorRecordInfo out;
        Bytes image;
        EXPECT_EQ(decode(cut, 0, &out, &image), SENSOR_ERR_BAD_RECORD) << size;
    }
}

TEST_F(Records, AResolutionPerCentimetreIsReadInPixelsPerInch) {
    Bytes record = encode(info(SENSOR_RECORD_ISO_19794_4, 1, 1, 197), {9});
    record[19] = 2;   // scale units: per centimetre; 197 per cm is 500.38 per inch
    SensorRecordInfo out;
    Bytes image;
    ASSERT_EQ(decode(record, 0, &out, &image), 1);
    EXPECT_EQ(out.resolutionX, 500);
    EXPECT_EQ(out.resolutionY, 500);
}

}   // namespace
