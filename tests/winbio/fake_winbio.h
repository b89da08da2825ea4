// The control exports of the tests' fake winbio.dll (cdecl), which a test reaches by loading the
// same file from the system folder as the plug-in does.
#pragma once

#include <cstdint>

#include "winbio_api.h"

// What the next capture returns (captures wait for one, or for their cancel).
enum FakeKind : int32_t {
    FAKE_IMAGE =
        1,   // a raw sample of width x height, pixel (x, y) = (x + y + stamp) & 0xFF, stamp also in its first 4 pixels
    FAKE_REJECT = 2,   // WINBIO_E_BAD_CAPTURE with detail
    FAKE_ERROR = 3,    // result, with the unit id set
};

// A sample made wrong, for FAKE_IMAGE.
enum FakeMalform : int32_t {
    MALFORM_NONE = 0,
    MALFORM_EMPTY,               // size 0
    MALFORM_TRUNCATED,           // shorter than the BIR's four blocks
    MALFORM_BLOCK_OUTSIDE,       // the standard data block ends past the sample
    MALFORM_NO_STANDARD_BLOCK,   // standard data block {0, 0}
    MALFORM_RECORD_TOO_LONG,     // the ANSI header's record length beyond the block
    MALFORM_IMAGE_TOO_LONG,      // the finger record claims more pixels than the record holds
    MALFORM_DEPTH_16,            // 16 bits per pixel
    MALFORM_COMPRESSED,          // compression algorithm 2
    MALFORM_NOT_ANSI,            // another format identifier
    MALFORM_NO_FINGER,           // element count 0
    MALFORM_COUNT
};

struct FakeEvent {
    int32_t kind;
    uint32_t unit;
    int32_t width, height;
    uint32_t stamp;
    int32_t result;
    uint32_t detail;
    int32_t malform;
};

extern "C" {
typedef void (*FakeResetFn)();
typedef void (*FakeAddUnitFn)(const winbio::UnitSchema* unit);
typedef void (*FakeRemoveUnitFn)(uint32_t unitId);
typedef void (*FakeSetFn)(const char* key,
                          int32_t value);        // enumResult, openResult, cancelsIgnored, repeat, ppi (of the samples)
typedef int32_t (*FakeGetFn)(const char* key);   // see fake_winbio.cpp
typedef void (*FakePushFn)(const FakeEvent* event);
typedef int32_t (*FakeWaitFn)(const char* key, int32_t atLeast, int32_t timeoutMs);
typedef int64_t (*FakeLastSampleTicksFn)();   // QueryPerformanceCounter at the last sample's return
}

// The environment variable that scripts a fake no test controls (another process, e.g. the
// tool), settings separated by ';': "units=N" (N units, each capture an image 100 ms later),
// "enum=HRESULT" and "open=HRESULT" (in hexadecimal: what the enumeration and the opens return).
#define FAKE_WINBIO_SCRIPT "QCAP_FAKE_WINBIO"
// Each loaded copy of the fake appends its own path and ";" to this variable of its process.
#define FAKE_WINBIO_LOADED "QCAP_FAKE_WINBIO_LOADED"
