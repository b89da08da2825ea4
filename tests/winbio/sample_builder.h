// The raw sample the fake winbio.dll returns for an image event, also for the native tests of
// its reading: a BIR with a header block and an ANSI 381 standard data block, made wrong on request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_winbio.h"

namespace fake {

using namespace winbio;

// The vector is not grown, so the caller must have sized it to hold at + sizeof value bytes.
// Copying bytes also allows an offset that is not aligned for T.
template <class T>
inline void put(std::vector<uint8_t>& bytes, std::size_t at, const T& value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The raw sample of an image event: a BIR with a header block and an ANSI 381 standard block,
// whose header gives ppi pixels per inch as scan and image resolution (0: no figure, no scale).
inline std::vector<uint8_t> sampleOf(const FakeEvent& e, int32_t ppi = 0) {
    const uint64_t claimed = static_cast<uint64_t>(static_cast<uint32_t>(e.width)) * static_cast<uint32_t>(e.height);
    const std::size_t pixels =
        static_cast<std::size_t>(std::min<uint64_t>(claimed, 1u << 20));   // what is really there
    const uint32_t headerAt = sizeof(Bir), standardAt = headerAt + sizeof(BirHeader);
    const uint32_t standardSize = sizeof(Ansi381Header) + sizeof(Ansi381Record) + static_cast<uint32_t>(pixels);
    std::vector<uint8_t> bytes(standardAt + standardSize, 0);
    Bir bir{};
    bir.headerBlock = {sizeof(BirHeader), headerAt};
    bir.standardDataBlock = {standardSize, standardAt};
    BirHeader header{};
    header.headerVersion = 0x11;
    header.patronHeaderVersion = 0x11;
    header.dataFlags = kDataFlagRaw;
    header.type = kTypeFingerprint;
    header.biometricDataFormat = {kAnsi381FormatOwner, kAnsi381FormatType};
    Ansi381Header ansi{};
    ansi.recordLength = standardSize;
    ansi.formatIdentifier = kAnsi381FormatIdentifier;
    ansi.versionNumber = 0x30313000;
    ansi.captureDeviceId = static_cast<uint16_t>(e.unit);
    ansi.elementCount = 1;
    ansi.pixelDepth = 8;
    if (ppi > 0) {
        ansi.scaleUnits = 1;
        ansi.horizontalScanResolution = ansi.verticalScanResolution = static_cast<uint16_t>(ppi);
        ansi.horizontalImageResolution = ansi.verticalImageResolution = static_cast<uint16_t>(ppi);
    }
    Ansi381Record record{};
    record.blockLength = static_cast<uint32_t>(sizeof record + claimed);
    record.horizontalLineLength = static_cast<uint16_t>(e.width);
    record.verticalLineLength = static_cast<uint16_t>(e.height);
    record.countOfViews = record.viewNumber = 1;
    record.imageQuality = 254;
    switch (e.malform) {
        case MALFORM_BLOCK_OUTSIDE: bir.standardDataBlock.size += 1; break;
        case MALFORM_NO_STANDARD_BLOCK: bir.standardDataBlock = {0, 0}; break;
        case MALFORM_RECORD_TOO_LONG: ansi.recordLength = standardSize + 1; break;
        case MALFORM_IMAGE_TOO_LONG: record.blockLength += 1; break;
        case MALFORM_DEPTH_16: ansi.pixelDepth = 16; break;
        case MALFORM_COMPRESSED: ansi.imageCompressionAlg = 2; break;
        case MALFORM_NOT_ANSI: ansi.formatIdentifier = 0x12345678; break;
        case MALFORM_NO_FINGER: ansi.elementCount = 0; break;
        default: break;
    }
    put(bytes, 0, bir);
    put(bytes, headerAt, header);
    put(bytes, standardAt, ansi);
    put(bytes, standardAt + sizeof ansi, record);
    uint8_t* image = bytes.data() + standardAt + sizeof ansi + sizeof record;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::size_t x = i % static_cast<uint32_t>(e.width), y = i / static_cast<uint32_t>(e.width);
        image[i] = static_cast<uint8_t>(x + y + e.stamp);
    }
    if (pixels >= 4) std::memcpy(image, &e.stamp, 4);
    if (e.malform == MALFORM_TRUNCATED) bytes.resize(sizeof(Bir) - 4);
    if (e.malform == MALFORM_EMPTY) bytes.clear();
    return bytes;
}

}   // namespace fake
