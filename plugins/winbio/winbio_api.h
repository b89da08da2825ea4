// What the plug-in uses of the Windows Biometric Framework (winbio.dll), declared from the
// framework's documented layouts: mingw-w64 ships no header for it. The records hold fixed-width
// fields only, so that they read the same on the 32-bit target and in native tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winbio {

using HResult = int32_t;
using UnitId = uint32_t;
using SessionHandle = uint32_t;

constexpr uint32_t kTypeFingerprint = 0x00000008;   // WINBIO_TYPE_FINGERPRINT
constexpr uint32_t kPoolSystem = 1;                 // WINBIO_POOL_SYSTEM
constexpr uint32_t kFlagDefault = 0x00000000;       // WINBIO_FLAG_DEFAULT
constexpr uint32_t kFlagRaw = 0x00000001;           // WINBIO_FLAG_RAW
constexpr uint8_t kNoPurposeAvailable = 0x00;       // WINBIO_NO_PURPOSE_AVAILABLE
// The two raw flags differ in value and width: this 8-bit 0x20 fits the flags parameter of
// CaptureSampleFn, while the 32-bit kFlagRaw (1) fits that of OpenSessionFn. Swapping them would
// still compile.
constexpr uint8_t kDataFlagRaw = 0x20;              // WINBIO_DATA_FLAG_RAW
// Kept as an integer because a constexpr cannot hold a pointer made from the number 1; it has to
// be cast to GUID* for the databaseId argument of OpenSessionFn.
constexpr uintptr_t kDbDefault = 1;                 // WINBIO_DB_DEFAULT, ((GUID*)1)

constexpr uint16_t kAnsi381FormatOwner = 0x001B;            // WINBIO_ANSI_381_FORMAT_OWNER
constexpr uint16_t kAnsi381FormatType = 0x0401;             // WINBIO_ANSI_381_FORMAT_TYPE
// Compared as a host integer. 0x46, 0x49, 0x52, 0x00 spell the letters from the highest byte down,
// so on a little-endian machine the bytes lie in memory as 00 52 49 46, and a byte comparison with
// the text would fail on a valid block.
constexpr uint32_t kAnsi381FormatIdentifier = 0x46495200;   // "FIR\0"
constexpr uint8_t kAnsi381Uncompressed = 0;                 // no compression, no bit packing

// Results (winbio_err.h, and the system's codes the calls are documented to return).
constexpr HResult kOk = 0;
// A literal such as 0x80070005 does not fit int32_t and is therefore unsigned; the cast turns it
// into the negative -2147024891. That sign is what failed() tests. resultName uses these constants
// as case labels, where two equal values would not compile.
constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);         // E_ACCESSDENIED
constexpr HResult kInvalidHandle = static_cast<HResult>(0x80070006);        // E_HANDLE
constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);          // E_OUTOFMEMORY
constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057);      // E_INVALIDARG
constexpr HResult kPointer = static_cast<HResult>(0x80004003);              // E_POINTER
constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);       // E_NOTIMPL
constexpr HResult kServiceDisabled = static_cast<HResult>(0x80070422);      // ERROR_SERVICE_DISABLED
constexpr HResult kServiceNotActive = static_cast<HResult>(0x80070426);     // ERROR_SERVICE_NOT_ACTIVE
constexpr HResult kDeviceNotConnected = static_cast<HResult>(0x8007048F);   // ERROR_DEVICE_NOT_CONNECTED
constexpr HResult kRpcUnavailable = static_cast<HResult>(0x800706BA);       // RPC_S_SERVER_UNAVAILABLE
constexpr HResult kUnsupportedFactor = static_cast<HResult>(0x80098001);
constexpr HResult kInvalidUnit = static_cast<HResult>(0x80098002);
constexpr HResult kCanceled = static_cast<HResult>(0x80098004);
constexpr HResult kCaptureAborted = static_cast<HResult>(0x80098006);
constexpr HResult kEnrollmentInProgress = static_cast<HResult>(0x80098007);
constexpr HResult kBadCapture = static_cast<HResult>(0x80098008);
constexpr HResult kDataCollectionInProgress = static_cast<HResult>(0x8009800B);
constexpr HResult kUnsupportedDataFormat = static_cast<HResult>(0x8009800C);
constexpr HResult kUnsupportedDataType = static_cast<HResult>(0x8009800D);
constexpr HResult kUnsupportedPurpose = static_cast<HResult>(0x8009800E);
constexpr HResult kInvalidDeviceState = static_cast<HResult>(0x8009800F);
constexpr HResult kDeviceBusy = static_cast<HResult>(0x80098010);
constexpr HResult kIncorrectSensorPool = static_cast<HResult>(0x80098025);
constexpr HResult kInvalidSensorMode = static_cast<HResult>(0x80098027);
constexpr HResult kIncorrectSessionType = static_cast<HResult>(0x8009803E);

// The top bit of an HRESULT marks failure, so testing the sign is enough. A positive result such
// as 1 counts as success too, which a comparison with kOk would get wrong.
inline bool failed(HResult result) { return result < 0; }

// WINBIO_REJECT_DETAIL values for fingerprints (WINBIO_FP_TOO_HIGH ...).
constexpr uint32_t kRejectTooHigh = 1, kRejectTooLow = 2, kRejectTooLeft = 3, kRejectTooRight = 4, kRejectTooFast = 5,
                   kRejectTooSlow = 6, kRejectPoorQuality = 7, kRejectTooSkewed = 8, kRejectTooShort = 9,
                   kRejectMergeFailure = 10;

// Counted in 16-bit units, not bytes: one text takes 512 bytes, which is the step between the text
// offsets asserted below (20, 532, 1044 and so on).
constexpr std::size_t kStringChars = 256;   // WINBIO_STRING: WCHAR[256], terminator included

// WINBIO_VERSION
struct Version {
    uint32_t majorVersion;
    uint32_t minorVersion;
};

// WINBIO_UNIT_SCHEMA, as WinBioEnumBiometricUnits returns an array of them.
struct UnitSchema {
    // The order and widths of these fields are the binary layout the framework fills, so a field
    // cannot be added, moved or resized here. The five integers take 20 bytes, the five texts 5 x
    // 512 = 2560 and the version 8, in all 2588 with no padding. The texts are char16_t rather
    // than wchar_t, which has four bytes on Linux and would shift everything after the first text.
    UnitId unitId;
    uint32_t poolType;
    uint32_t biometricFactor;
    uint32_t sensorSubType;
    uint32_t capabilities;
    char16_t deviceInstanceId[kStringChars];
    char16_t description[kStringChars];
    char16_t manufacturer[kStringChars];
    char16_t model[kStringChars];
    char16_t serialNumber[kStringChars];
    Version firmwareVersion;
};
static_assert(offsetof(UnitSchema, poolType) == 4, "WINBIO_UNIT_SCHEMA.PoolType");
static_assert(offsetof(UnitSchema, capabilities) == 16, "WINBIO_UNIT_SCHEMA.Capabilities");
static_assert(offsetof(UnitSchema, deviceInstanceId) == 20, "WINBIO_UNIT_SCHEMA.DeviceInstanceId");
static_assert(offsetof(UnitSchema, description) == 532, "WINBIO_UNIT_SCHEMA.Description");
static_assert(offsetof(UnitSchema, manufacturer) == 1044, "WINBIO_UNIT_SCHEMA.Manufacturer");
static_assert(offsetof(UnitSchema, model) == 1556, "WINBIO_UNIT_SCHEMA.Model");
static_assert(offsetof(UnitSchema, serialNumber) == 2068, "WINBIO_UNIT_SCHEMA.SerialNumber");
static_assert(offsetof(UnitSchema, firmwareVersion) == 2580, "WINBIO_UNIT_SCHEMA.FirmwareVersion");
// The size matters as well as the offsets: units come as an array, so with a wrong size the first
// unit would still read correctly and the ones after it would be misplaced.
static_assert(sizeof(UnitSchema) == 2588, "WINBIO_UNIT_SCHEMA");

// WINBIO_BIR_DATA: one block of a BIR, by its offset from the BIR's start.
struct BirData {
    uint32_t size;
    uint32_t offset;
};
static_assert(sizeof(BirData) == 8, "WINBIO_BIR_DATA");

// WINBIO_BIR: the four blocks, followed by their data.
struct Bir {
    BirData headerBlock;
    BirData standardDataBlock;
    BirData vendorDataBlock;
    BirData signatureBlock;
};
static_assert(offsetof(Bir, standardDataBlock) == 8, "WINBIO_BIR.StandardDataBlock");
static_assert(sizeof(Bir) == 32, "WINBIO_BIR");

// WINBIO_REGISTERED_FORMAT
struct RegisteredFormat {
    uint16_t owner;
    uint16_t type;
};

// WINBIO_BIR_HEADER (the header block).
struct BirHeader {
    // The layout relies on natural alignment, so this must not be packed: three bytes of padding
    // follow dataFlags (offset 4) to put type at 8, and one follows dataQuality (offset 14) to put
    // creationDate at 16.
    uint16_t validFields;
    uint8_t headerVersion;
    uint8_t patronHeaderVersion;
    uint8_t dataFlags;
    uint32_t type;
    uint8_t subtype;
    uint8_t purpose;
    int8_t dataQuality;
    int64_t creationDate;
    int64_t validityBegin;
    int64_t validityEnd;
    RegisteredFormat biometricDataFormat;
    RegisteredFormat productId;
};
static_assert(offsetof(BirHeader, type) == 8, "WINBIO_BIR_HEADER.Type");
static_assert(offsetof(BirHeader, creationDate) == 16, "WINBIO_BIR_HEADER.CreationDate");
static_assert(offsetof(BirHeader, biometricDataFormat) == 40, "WINBIO_BIR_HEADER.BiometricDataFormat");
static_assert(sizeof(BirHeader) == 48, "WINBIO_BIR_HEADER");

// WINBIO_BDB_ANSI_381_HEADER: the start of the standard data block.
struct Ansi381Header {
    uint64_t recordLength;   // only the low six bytes are valid
    uint32_t formatIdentifier;
    uint32_t versionNumber;
    RegisteredFormat productId;
    uint16_t captureDeviceId;
    uint16_t imageAcquisitionLevel;
    uint16_t horizontalScanResolution;
    uint16_t verticalScanResolution;
    // These two, with scaleUnits, are what readImage takes the resolution from; it leaves the scan
    // resolutions above unread.
    uint16_t horizontalImageResolution;
    uint16_t verticalImageResolution;
    uint8_t elementCount;
    uint8_t scaleUnits;
    uint8_t pixelDepth;
    uint8_t imageCompressionAlg;
    uint16_t reserved;
};
static_assert(offsetof(Ansi381Header, formatIdentifier) == 8, "WINBIO_BDB_ANSI_381_HEADER.FormatIdentifier");
static_assert(offsetof(Ansi381Header, captureDeviceId) == 20, "WINBIO_BDB_ANSI_381_HEADER.CaptureDeviceId");
static_assert(offsetof(Ansi381Header, elementCount) == 32, "WINBIO_BDB_ANSI_381_HEADER.ElementCount");
static_assert(offsetof(Ansi381Header, pixelDepth) == 34, "WINBIO_BDB_ANSI_381_HEADER.PixelDepth");
static_assert(offsetof(Ansi381Header, imageCompressionAlg) == 35, "WINBIO_BDB_ANSI_381_HEADER.ImageCompressionAlg");
// The last field ends at byte 38 and padding brings the size to 40. The padding counts: readImage
// looks for the finger's record 40 bytes after the header's start.
static_assert(sizeof(Ansi381Header) == 40, "WINBIO_BDB_ANSI_381_HEADER");

// WINBIO_BDB_ANSI_381_RECORD: one finger's image, its pixels right after the record.
struct Ansi381Record {
    // For a 320 x 240 image at one byte per pixel this is 16 + 76,800 = 76,816. The 16 includes
    // two bytes of padding after reserved, as the fields themselves end at byte 14.
    uint32_t blockLength;   // this record and its pixels
    uint16_t horizontalLineLength;
    uint16_t verticalLineLength;
    uint8_t position;
    uint8_t countOfViews;
    uint8_t viewNumber;
    uint8_t imageQuality;
    uint8_t impressionType;
    uint8_t reserved;
};
static_assert(offsetof(Ansi381Record, horizontalLineLength) == 4, "WINBIO_BDB_ANSI_381_RECORD.HorizontalLineLength");
static_assert(offsetof(Ansi381Record, verticalLineLength) == 6, "WINBIO_BDB_ANSI_381_RECORD.VerticalLineLength");
static_assert(offsetof(Ansi381Record, position) == 8, "WINBIO_BDB_ANSI_381_RECORD.Position");
static_assert(sizeof(Ansi381Record) == 16, "WINBIO_BDB_ANSI_381_RECORD");

}   // namespace winbio

#if defined(_WIN32)
#include <windows.h>

namespace winbio {

// UnitSchema declares the framework's WCHAR texts as char16_t; if the sizes differed, the offsets
// asserted above would not describe the real record.
static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR");
static_assert(sizeof(SIZE_T) == sizeof(void*), "SIZE_T");

// The functions, all WINAPI (stdcall on the 32-bit target).
using EnumBiometricUnitsFn = HResult(WINAPI*)(uint32_t factor, UnitSchema** unitSchemaArray, SIZE_T* unitCount);
using OpenSessionFn = HResult(WINAPI*)(uint32_t factor, uint32_t poolType, uint32_t flags, UnitId* unitArray,
                                       SIZE_T unitCount, GUID* databaseId, SessionHandle* sessionHandle);
using CloseSessionFn = HResult(WINAPI*)(SessionHandle sessionHandle);
using CaptureSampleFn = HResult(WINAPI*)(SessionHandle sessionHandle, uint8_t purpose, uint8_t flags, UnitId* unitId,
                                         Bir** sample, SIZE_T* sampleSize, uint32_t* rejectDetail);
using CancelFn = HResult(WINAPI*)(SessionHandle sessionHandle);
using FreeFn = HResult(WINAPI*)(void* address);

}   // namespace winbio
#endif
