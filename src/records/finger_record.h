// Finger image records (ISO/IEC 19794-4:2005, ANSI/INCITS 381-2004) written into and read from
// caller buffers. Header only and standard library only: the library's exports, the bundled
// plug-ins (which cannot link the library) and the tests compile this one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QuorlynCapTypes.h"

namespace records {

// Sizes of the two general headers and of a finger image header.
constexpr std::size_t kIsoHeaderSize = 32;
constexpr std::size_t kAnsiHeaderSize = 36;
constexpr std::size_t kViewHeaderSize = 14;
constexpr uint8_t kQualityNotComputed = 254;   // the image quality both editions give "not computed"
constexpr uint8_t kScalePerInch = 1, kScalePerCentimetre = 2;

// The general header as read, in host integers.
struct Header {
    int32_t format = 0;                           // SENSOR_RECORD_*
    uint64_t recordLength = 0;                    // six bytes in the record
    uint16_t productOwner = 0, productType = 0;   // ANSI 381 only
    uint16_t captureDeviceId = 0;
    uint16_t acquisitionLevel = 0;
    uint8_t images = 0;       // finger image headers that follow
    uint8_t scaleUnits = 0;   // kScalePerInch or kScalePerCentimetre
    uint16_t scanX = 0, scanY = 0, imageX = 0, imageY = 0;
    uint8_t depth = 0, compression = 0;
};

// One finger image header as read.
struct View {
    uint32_t blockLength = 0;   // this header and its image data
    uint8_t position = 0, viewCount = 0, viewNumber = 0, quality = 0, impression = 0;
    uint16_t width = 0, height = 0;   // horizontal and vertical line lengths
};

inline std::size_t headerSize(int32_t format) {
    return format == SENSOR_RECORD_ANSI_381 ? kAnsiHeaderSize : kIsoHeaderSize;
}

inline const char* formatName(int32_t format) {
    return format == SENSOR_RECORD_ANSI_381 ? "ANSI/INCITS 381-2004" : "ISO/IEC 19794-4:2005";
}

// A resolution of the record in pixels per inch (a figure per centimetre times 2.54, rounded).
inline int32_t pixelsPerInch(uint16_t value, uint8_t scaleUnits) {
    return scaleUnits == kScalePerCentimetre ? static_cast<int32_t>((value * 254 + 50) / 100) : value;
}

// The image acquisition setting level a record of this resolution and 8-bit grey claims
// (10: 125 ppi, 20: 250 ppi, 30: 500 ppi, 40: 1000 ppi, the lowest level the figure reaches).
inline uint16_t acquisitionLevelFor(int32_t ppi) { return ppi >= 1000 ? 40 : ppi >= 500 ? 30 : ppi >= 250 ? 20 : 10; }

namespace detail {

inline uint64_t readBig(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

inline void putBig(uint8_t* at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value & 0xFF);
}

// Decimal digits, by hand: the standard library's integer-to-text table is a unique symbol, and
// a library that holds one can never be unloaded.
inline std::string number(uint64_t value) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return std::string(digits + at, sizeof digits - at);
}

inline const char* compressionName(uint8_t code) {
    switch (code) {
        case 1: return "bit-packed";
        case 2: return "WSQ";
        case 3: return "JPEG";
        case 4: return "JPEG 2000";
        case 5: return "PNG";
        default: return "unknown";
    }
}

}   // namespace detail

// What every reader of a record's general header requires of it, whatever its byte layout:
// an image, no compression, 8-bit samples, a known scale (unless scale is false: a reader that
// then takes the resolution as unknown). false with the reason otherwise; *passed (when given)
// counts the requirements met before the one that failed.
inline bool checkHeader(const Header& header, std::string* why, int* passed = nullptr, bool scale = true) {
    int met = 0;
    if (header.images < 1) {
        *why = "a header with no finger record";
    } else if (++met, header.compression != 0) {
        *why = "a compressed image (algorithm " + detail::number(header.compression) + ", " +
               detail::compressionName(header.compression) + "): only uncompressed images are read";
    } else if (++met, header.depth != 8) {
        *why = "a pixel depth of " + detail::number(header.depth) + " bits: only 8 is read";
    } else if (++met, scale && header.scaleUnits != kScalePerInch && header.scaleUnits != kScalePerCentimetre) {
        *why = "scale units " + detail::number(header.scaleUnits) + " (1 per inch and 2 per centimetre are read)";
    } else {
        ++met;
    }
    if (passed) *passed = met;
    return met == 4;
}

// A finger image header against the bytes of the record that are left for it (its own
// included): a size, and a block that holds its 8-bit pixels after a header of headerBytes
// (kViewHeaderSize in a record; a framework's own form of the header may be longer), exactly
// them when exact.
inline bool checkView(const View& view, uint64_t left, std::string* why, std::size_t headerBytes = kViewHeaderSize,
                      bool exact = true) {
    if (view.width < 1 || view.height < 1) {
        *why = "an image of " + detail::number(view.width) + " x " + detail::number(view.height);
        return false;
    }
    const uint64_t pixels = static_cast<uint64_t>(view.width) * view.height;
    const uint64_t needed = headerBytes + pixels;
    if ((exact ? view.blockLength != needed : view.blockLength < needed) || view.blockLength > left) {
        *why = "an image of " + detail::number(view.width) + " x " + detail::number(view.height) +
               " in a finger record of " + detail::number(view.blockLength) + " bytes, of " + detail::number(left) +
               " left in the record";
        return false;
    }
    return true;
}

// The general header of format at the start of bytes; length is at least headerSize(format).
inline Header readHeader(const uint8_t* bytes, int32_t format) {
    Header h;
    h.format = format;
    h.recordLength = detail::readBig(bytes + 8, 6);
    std::size_t at = 14;
    if (format == SENSOR_RECORD_ANSI_381) {
        h.productOwner = static_cast<uint16_t>(detail::readBig(bytes + 14, 2));
        h.productType = static_cast<uint16_t>(detail::readBig(bytes + 16, 2));
        at = 18;
    }
    h.captureDeviceId = static_cast<uint16_t>(detail::readBig(bytes + at, 2));
    h.acquisitionLevel = static_cast<uint16_t>(detail::readBig(bytes + at + 2, 2));
    h.images = bytes[at + 4];
    h.scaleUnits = bytes[at + 5];
    h.scanX = static_cast<uint16_t>(detail::readBig(bytes + at + 6, 2));
    h.scanY = static_cast<uint16_t>(detail::readBig(bytes + at + 8, 2));
    h.imageX = static_cast<uint16_t>(detail::readBig(bytes + at + 10, 2));
    h.imageY = static_cast<uint16_t>(detail::readBig(bytes + at + 12, 2));
    h.depth = bytes[at + 14];
    h.compression = bytes[at + 15];
    return h;
}

// A finger image header at bytes (kViewHeaderSize of them).
inline View readView(const uint8_t* bytes) {
    View v;
    v.blockLength = static_cast<uint32_t>(detail::readBig(bytes, 4));
    v.position = bytes[4];
    v.viewCount = bytes[5];
    v.viewNumber = bytes[6];
    v.quality = bytes[7];
    v.impression = bytes[8];
    v.width = static_cast<uint16_t>(detail::readBig(bytes + 9, 2));
    v.height = static_cast<uint16_t>(detail::readBig(bytes + 11, 2));
    return v;
}

// One image of a record found: its headers and where its pixels start.
struct Located {
    Header header;
    View view;
    std::size_t pixelsAt = 0;
};

// Reads the record as format and finds image `position` (0 for the first); every image's block
// is checked, and together they must fill the record exactly. SENSOR_OK; SENSOR_ERR_BAD_RECORD
// with the reason; SENSOR_ERR_INVALID_PARAM when position is beyond the images (reason too).
// *stage tells how far the reading came, to choose between two layouts' reasons.
inline int32_t locateAs(const uint8_t* bytes, std::size_t length, int32_t format, int32_t position, Located* found,
                        std::string* why, int* stage) {
    *stage = 0;
    const std::size_t headerBytes = headerSize(format);
    if (length < headerBytes + kViewHeaderSize) {
        *why = "a record of " + detail::number(length) + " bytes, shorter than a header and one finger record (" +
               detail::number(headerBytes + kViewHeaderSize) + " bytes in " + formatName(format) + ")";
        return SENSOR_ERR_BAD_RECORD;
    }
    if (std::memcmp(bytes, "FIR\0", 4) != 0) {
        *why = "not a finger image record (no \"FIR\" at its start)";
        return SENSOR_ERR_BAD_RECORD;
    }
    if (std::memcmp(bytes + 4, "010\0", 4) != 0) {
        *why = std::memcmp(bytes + 4, "020\0", 4) == 0 ? "version 020 (the 2011 edition), of which only 010 is read"
                                                       : "a version other than 010";
        return SENSOR_ERR_BAD_RECORD;
    }
    *stage = 1;
    const Header header = readHeader(bytes, format);
    if (header.recordLength != length) {
        *why = "a record length of " + detail::number(header.recordLength) + " in " + detail::number(length) + " bytes";
        return SENSOR_ERR_BAD_RECORD;
    }
    int passed = 0;
    const bool usable = checkHeader(header, why, &passed);
    *stage = 2 + passed;
    if (!usable) return SENSOR_ERR_BAD_RECORD;
    std::size_t at = headerBytes;
    for (int32_t i = 0; i < header.images; ++i) {
        if (length - at < kViewHeaderSize) {
            *why = "finger record " + detail::number(i + 1) + " of " + detail::number(header.images) +
                   " lies past the record's end";
            return SENSOR_ERR_BAD_RECORD;
        }
        const View view = readView(bytes + at);
        if (!checkView(view, length - at, why)) return SENSOR_ERR_BAD_RECORD;
        if (i == position) {
            found->header = header;
            found->view = view;
            found->pixelsAt = at + kViewHeaderSize;
        }
        at += view.blockLength;
        *stage = 7 + i;
    }
    if (at != length) {
        *why = "finger records of " + detail::number(at - headerBytes) + " bytes in a record of " +
               detail::number(length) + " bytes after its header of " + detail::number(headerBytes);
        return SENSOR_ERR_BAD_RECORD;
    }
    if (position >= header.images) {
        *why = "image " + detail::number(static_cast<uint64_t>(position)) + " asked of a record of " +
               detail::number(header.images);
        return SENSOR_ERR_INVALID_PARAM;
    }
    return SENSOR_OK;
}

// The resolution of a header in pixels per inch, 0 for a figure of unknown scale.
inline void resolutionOf(const Header& header, int32_t* x, int32_t* y) {
    const bool known = header.scaleUnits == kScalePerInch || header.scaleUnits == kScalePerCentimetre;
    *x = known ? pixelsPerInch(header.imageX, header.scaleUnits) : 0;
    *y = known ? pixelsPerInch(header.imageY, header.scaleUnits) : 0;
}

// Whether a finger image header at `at` has a block of exactly its pixels: what tells the two
// layouts apart, since they differ only in the general header's length.
inline bool viewFits(const uint8_t* bytes, std::size_t length, std::size_t at) {
    if (length < at + kViewHeaderSize) return false;
    const View view = readView(bytes + at);
    return view.width >= 1 && view.height >= 1 &&
           view.blockLength == kViewHeaderSize + static_cast<uint64_t>(view.width) * view.height;
}

// The two editions begin alike: format 0 reads the record in the layout whose first finger
// image header fits, and when that does not decide, tries both and gives the reason of the one
// that came further.
inline int32_t locate(const uint8_t* bytes, std::size_t length, int32_t format, int32_t position, Located* found,
                      std::string* why) {
    int stage = 0;
    if (format == 0) {
        const bool iso = viewFits(bytes, length, kIsoHeaderSize), ansi = viewFits(bytes, length, kAnsiHeaderSize);
        if (iso != ansi) format = iso ? SENSOR_RECORD_ISO_19794_4 : SENSOR_RECORD_ANSI_381;
    }
    if (format != 0) return locateAs(bytes, length, format, position, found, why, &stage);
    std::string isoWhy, ansiWhy;
    int isoStage = 0, ansiStage = 0;
    const int32_t iso = locateAs(bytes, length, SENSOR_RECORD_ISO_19794_4, position, found, &isoWhy, &isoStage);
    if (iso == SENSOR_OK || iso == SENSOR_ERR_INVALID_PARAM) {
        *why = isoWhy;
        return iso;
    }
    const int32_t ansi = locateAs(bytes, length, SENSOR_RECORD_ANSI_381, position, found, &ansiWhy, &ansiStage);
    if (ansi == SENSOR_OK || ansi == SENSOR_ERR_INVALID_PARAM || ansiStage > isoStage) {
        *why = ansiWhy;
        return ansi;
    }
    *why = isoWhy;
    return iso;
}

// ---- The two calls over SensorRecordInfo, as the library exports them --------------------------

inline void setReason(SensorRecordInfo* info, const std::string& why) {
    const std::size_t n = why.size() < sizeof info->reason - 1 ? why.size() : sizeof info->reason - 1;
    std::memcpy(info->reason, why.data(), n);
    info->reason[n] = '\0';
}

// The record's length for info, or -1 when info is not one the writer takes.
inline int64_t encodedLength(const SensorRecordInfo& info) {
    if (info.version != SENSOR_RECORD_INFO_VERSION ||
        (info.format != SENSOR_RECORD_ISO_19794_4 && info.format != SENSOR_RECORD_ANSI_381))
        return -1;
    auto within = [](int32_t value, int32_t lo, int32_t hi) { return value >= lo && value <= hi; };
    if (!within(info.width, 1, 65535) || !within(info.height, 1, 65535) || !within(info.resolutionX, 1, 65535) ||
        !within(info.resolutionY, 1, 65535) || !within(info.images, 1, 255) || !within(info.finger, 0, 255) ||
        !within(info.impression, 0, 255) || !within(info.acquisitionLevel, 0, 65535) ||
        !within(info.captureDeviceId, 0, 65535) || !within(info.productOwner, 0, 65535) ||
        !within(info.productType, 0, 65535))
        return -1;
    const int64_t block = static_cast<int64_t>(kViewHeaderSize) + static_cast<int64_t>(info.width) * info.height;
    const int64_t total = static_cast<int64_t>(headerSize(info.format)) + block * info.images;
    return total <= INT32_MAX ? total : -1;
}

// sensorEncodeRecord: see QuorlynCap.h.
inline int32_t encode(const SensorRecordInfo* info, const uint8_t* pixels, uint8_t* buffer, int32_t size) {
    if (!info) return SENSOR_ERR_INVALID_PARAM;
    const int64_t total = encodedLength(*info);
    if (total < 0 || !pixels) return SENSOR_ERR_INVALID_PARAM;
    if (!buffer) return static_cast<int32_t>(total);
    if (size < total) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memset(buffer, 0, static_cast<std::size_t>(total));
    std::memcpy(buffer,
                "FIR\0"
                "010\0",
                8);
    detail::putBig(buffer + 8, static_cast<uint64_t>(total), 6);
    std::size_t at = 14;
    if (info->format == SENSOR_RECORD_ANSI_381) {
        detail::putBig(buffer + 14, static_cast<uint64_t>(info->productOwner), 2);
        detail::putBig(buffer + 16, static_cast<uint64_t>(info->productType), 2);
        at = 18;
    }
    const int32_t level =
        info->acquisitionLevel
            ? info->acquisitionLevel
            : acquisitionLevelFor(info->resolutionX < info->resolutionY ? info->resolutionX : info->resolutionY);
    detail::putBig(buffer + at, static_cast<uint64_t>(info->captureDeviceId), 2);
    detail::putBig(buffer + at + 2, static_cast<uint64_t>(level), 2);
    buffer[at + 4] = static_cast<uint8_t>(info->images);
    buffer[at + 5] = kScalePerInch;
    for (int i = 0; i < 2; ++i) {   // the scan resolution, then the image's: the same figures
        detail::putBig(buffer + at + 6 + 4 * i, static_cast<uint64_t>(info->resolutionX), 2);
        detail::putBig(buffer + at + 8 + 4 * i, static_cast<uint64_t>(info->resolutionY), 2);
    }
    buffer[at + 14] = 8;   // pixel depth
    buffer[at + 15] = 0;   // uncompressed, not bit-packed; two reserved bytes of zero follow
    const std::size_t pixelCount = static_cast<std::size_t>(info->width) * static_cast<std::size_t>(info->height);
    at = headerSize(info->format);
    for (int32_t view = 0; view < info->images; ++view) {
        uint8_t* h = buffer + at;
        detail::putBig(h, kViewHeaderSize + pixelCount, 4);
        h[4] = static_cast<uint8_t>(info->finger);
        h[5] = static_cast<uint8_t>(info->images);   // count of views
        h[6] = static_cast<uint8_t>(view + 1);       // view number
        h[7] = kQualityNotComputed;
        h[8] = static_cast<uint8_t>(info->impression);
        detail::putBig(h + 9, static_cast<uint64_t>(info->width), 2);
        detail::putBig(h + 11, static_cast<uint64_t>(info->height), 2);
        h[13] = 0;   // reserved
        std::memcpy(h + kViewHeaderSize, pixels + pixelCount * static_cast<std::size_t>(view), pixelCount);
        at += kViewHeaderSize + pixelCount;
    }
    return static_cast<int32_t>(total);
}

// sensorDecodeRecord: see QuorlynCap.h.
inline int32_t decode(const uint8_t* record, int32_t length, int32_t position, SensorRecordInfo* info, uint8_t* pixels,
                      int32_t size) {
    if (!info) return SENSOR_ERR_INVALID_PARAM;
    const int32_t format = info->format;
    if (!record || length < 0 || position < 0 || info->version != SENSOR_RECORD_INFO_VERSION ||
        (format != 0 && format != SENSOR_RECORD_ISO_19794_4 && format != SENSOR_RECORD_ANSI_381)) {
        setReason(info, "");
        return SENSOR_ERR_INVALID_PARAM;
    }
    Located found;
    std::string why;
    const int32_t result = locate(record, static_cast<std::size_t>(length), format, position, &found, &why);
    setReason(info, why);
    if (result != SENSOR_OK) return result;
    const Header& h = found.header;
    const View& v = found.view;
    info->format = h.format;
    info->width = v.width;
    info->height = v.height;
    resolutionOf(h, &info->resolutionX, &info->resolutionY);
    info->images = h.images;
    info->finger = v.position;
    info->viewNumber = v.viewNumber;
    info->viewCount = v.viewCount;
    info->quality = v.quality;
    info->impression = v.impression;
    info->acquisitionLevel = h.acquisitionLevel;
    info->captureDeviceId = h.captureDeviceId;
    info->productOwner = h.productOwner;
    info->productType = h.productType;
    // The block check bounds it by length.
    const int32_t count = static_cast<int32_t>(static_cast<int64_t>(v.width) * v.height);
    if (!pixels) return count;
    if (size < count) return SENSOR_ERR_BUFFER_TOO_SMALL;
    std::memcpy(pixels, record + found.pixelsAt, static_cast<std::size_t>(count));
    return count;
}

}   // namespace records
