// Reading what the framework hands over: a raw sample's image, and the units' wide texts.
#include "winbio_records.h"

#include <cstdio>
#include <cstring>

#include "records/finger_record.h"

namespace winbio {

namespace {

// The block lies inside the sample.
bool inside(const BirData& block, std::size_t size) { return static_cast<uint64_t>(block.offset) + block.size <= size; }

std::string number(uint64_t value) { return std::to_string(value); }

}   // namespace

// Walks from the BIR to its standard data block, then to the ANSI 381 header, the first finger
// record and the pixels behind it. image and resolution are written after the last check, so a
// false result leaves them as they were. why must not be null; resolution may be.
bool readImage(const void* sample, std::size_t size, plugin::Image* image, std::string* why,
               plugin::Resolution* resolution) {
    if (!sample || size < sizeof(Bir)) {
        *why = "a sample of " + number(size) + " bytes, shorter than a BIR";
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(sample);
    Bir bir;
    // Copied out rather than read through a cast pointer, as neither the sample's address nor a
    // block's offset has to be aligned for these structures.
    std::memcpy(&bir, bytes, sizeof bir);
    // inside() adds in 64 bits: an offset of 0xFFFFFFFF with a size of 2 gives 4,294,967,297 and
    // is refused, where a 32-bit sum would wrap to 1 and pass.
    if (!inside(bir.headerBlock, size) || !inside(bir.standardDataBlock, size)) {
        *why = "a BIR block lies outside the " + number(size) + "-byte sample";
        return false;
    }
    const BirData& block = bir.standardDataBlock;
    if (block.size == 0) {
        *why = "the sample has no standard data block (no image in raw mode)";
        return false;
    }
    // At least 40 + 16 = 56 bytes, which keeps both copies below, of the header and of the record,
    // within the block.
    if (block.size < sizeof(Ansi381Header) + sizeof(Ansi381Record)) {
        *why = "a standard data block of " + number(block.size) + " bytes, shorter than an ANSI 381 header and record";
        return false;
    }
    // The framework hands the record over in its own structures (host integers, its own
    // alignment), not in the standard's bytes: its fields are taken over one by one and checked
    // as every record is.
    Ansi381Header native;
    std::memcpy(&native, bytes + block.offset, sizeof native);
    if (native.formatIdentifier != kAnsi381FormatIdentifier) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(native.formatIdentifier));
        *why = std::string("the standard data block is not ANSI 381 (format ") + text + ")";
        return false;
    }
    records::Header header;
    header.format = SENSOR_RECORD_ANSI_381;
    // Drops the two upper bytes, which are not part of the length: 0xABCD000000012C38 becomes
    // 0x12C38, or 76,856, the length for a 320 x 240 image (40 + 16 + 76,800).
    header.recordLength = native.recordLength & 0xFFFFFFFFFFFFull;
    header.images = native.elementCount;
    header.scaleUnits = native.scaleUnits;
    header.imageX = native.horizontalImageResolution;
    header.imageY = native.verticalImageResolution;
    header.depth = native.pixelDepth;
    header.compression = native.imageCompressionAlg;
    // The record may be shorter than its block but not longer. The lower bound also keeps the
    // subtraction of the header's size further down from wrapping below zero.
    if (header.recordLength < sizeof native + sizeof(Ansi381Record) || header.recordLength > block.size) {
        *why = "an ANSI 381 record length of " + number(header.recordLength) + " in a block of " + number(block.size) +
               " bytes";
        return false;
    }
    // A scale the header does not give leaves the resolution unknown rather than the image unread.
    if (!records::checkHeader(header, why, nullptr, false)) return false;
    Ansi381Record record;
    std::memcpy(&record, bytes + block.offset + sizeof native, sizeof record);
    records::View view;
    view.blockLength = record.blockLength;
    view.width = record.horizontalLineLength;
    view.height = record.verticalLineLength;
    // With the header's 40 bytes taken off, a length of 76,856 leaves 76,816 for the record and
    // its pixels. The pixel copy below does no bounds check of its own, so this call has to stay
    // ahead of it.
    if (!records::checkView(view, header.recordLength - sizeof native, why, sizeof record, false)) return false;
    // The 5000 in the message is written out, so it has to change together with kMaxFrameSide.
    if (view.width > plugin::kMaxFrameSide || view.height > plugin::kMaxFrameSide) {
        *why = "an image of " + number(view.width) + " x " + number(view.height) + " (sides 1 to 5000 are read)";
        return false;
    }
    image->width = view.width;
    image->height = view.height;
    const uint8_t* first = bytes + block.offset + sizeof native + sizeof record;
    // One byte per pixel. The width is widened to size_t before the multiplication, and copying
    // lets the image outlive the sample.
    image->pixels.assign(first, first + static_cast<std::size_t>(view.width) * view.height);
    if (resolution) {
        int32_t x = 0, y = 0;
        records::resolutionOf(header, &x, &y);
        *resolution = plugin::resolutionOf(x, y);
    }
    return true;
}

// count is in UTF-16 units, and a text that fills its field without a terminator ends there.
std::string utf8(const char16_t* text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && text[i]; ++i) {
        uint32_t c = text[i];
        // A surrogate pair carries 10 bits in each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = 0x1F600, written below as F0 9F 98 80. Testing i + 1 < count keeps the look-ahead
        // inside the field.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair has no UTF-8 form, so it becomes the replacement character and the text
            // after it is still converted.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Cuts to at most the given number of bytes without splitting a character. For 61 C3 A9 and a
// limit of 2, the byte at 2 is a continuation, so end steps back to 1, where C3 starts a
// character, and 61 alone is returned. The limit leaves no room for a terminator.
std::string cutUtf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;   // a continuation byte
    return text.substr(0, end);
}

const char* rejectName(uint32_t detail) {
    switch (detail) {
        case kRejectTooHigh: return "too high";
        case kRejectTooLow: return "too low";
        case kRejectTooLeft: return "too far left";
        case kRejectTooRight: return "too far right";
        case kRejectTooFast: return "too fast";
        case kRejectTooSlow: return "too slow";
        case kRejectPoorQuality: return "poor quality";
        case kRejectTooSkewed: return "too skewed";
        case kRejectTooShort: return "too short";
        case kRejectMergeFailure: return "merge failure";
        default: return "no reason given";
    }
}

// A code without a case, kOk included, comes back as eight hex digits, so an unfamiliar result can
// still be looked up.
std::string resultName(HResult result) {
    switch (result) {
        case kAccessDenied: return "E_ACCESSDENIED";
        case kInvalidHandle: return "E_HANDLE";
        case kOutOfMemory: return "E_OUTOFMEMORY";
        case kInvalidArgument: return "E_INVALIDARG";
        case kPointer: return "E_POINTER";
        case kNotImplemented: return "E_NOTIMPL";
        case kServiceDisabled: return "the service is disabled";
        case kServiceNotActive: return "the service is not running";
        case kDeviceNotConnected: return "the device is not connected";
        case kRpcUnavailable: return "the service is unreachable";
        case kUnsupportedFactor: return "WINBIO_E_UNSUPPORTED_FACTOR";
        case kInvalidUnit: return "WINBIO_E_INVALID_UNIT";
        case kCanceled: return "WINBIO_E_CANCELED";
        case kCaptureAborted: return "WINBIO_E_CAPTURE_ABORTED";
        case kEnrollmentInProgress: return "WINBIO_E_ENROLLMENT_IN_PROGRESS";
        case kBadCapture: return "WINBIO_E_BAD_CAPTURE";
        case kDataCollectionInProgress: return "WINBIO_E_DATA_COLLECTION_IN_PROGRESS";
        case kUnsupportedDataFormat: return "WINBIO_E_UNSUPPORTED_DATA_FORMAT";
        case kUnsupportedDataType: return "WINBIO_E_UNSUPPORTED_DATA_TYPE";
        case kUnsupportedPurpose: return "WINBIO_E_UNSUPPORTED_PURPOSE";
        case kInvalidDeviceState: return "WINBIO_E_INVALID_DEVICE_STATE";
        case kDeviceBusy: return "WINBIO_E_DEVICE_BUSY";
        case kIncorrectSensorPool: return "WINBIO_E_INCORRECT_SENSOR_POOL";
        case kInvalidSensorMode: return "WINBIO_E_INVALID_SENSOR_MODE";
        case kIncorrectSessionType: return "WINBIO_E_INCORRECT_SESSION_TYPE";
        default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

}   // namespace winbio
