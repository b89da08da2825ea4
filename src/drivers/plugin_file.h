// Why a plug-in file is accepted or refused, in the words that the library's debug log and the
// tool's doctor share. Standard library only, so that the tool compiles the same file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuorlynSensorPlugin.h"

namespace qc::pluginfile {

// The entry points, in the order of SENSOR_PLUGIN_ENTRY_POINTS, which is also that of look-up.
struct EntryPoint {
    const char* name;
    bool required;
    int stdcallBytes;   // the n of "_name@n"
};
#define QCAP_ENTRY_POINT_ROW(entry, type, required, bytes) EntryPoint{#entry, (required) != 0, (bytes)},
constexpr EntryPoint kEntryPoints[] = {SENSOR_PLUGIN_ENTRY_POINTS_STDCALL(QCAP_ENTRY_POINT_ROW)};
#undef QCAP_ENTRY_POINT_ROW
constexpr int kEntryPointCount = static_cast<int>(sizeof kEntryPoints / sizeof kEntryPoints[0]);
constexpr int kRequiredCount = [] {
    int count = 0;
    for (const EntryPoint& entry : kEntryPoints) count += entry.required;
    return count;
}();

// One member per entry point, named as exported; an optional one the file lacks is null.
struct EntryPoints {
#define QCAP_ENTRY_POINT_MEMBER(entry, type, required) type entry;
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_ENTRY_POINT_MEMBER)
#undef QCAP_ENTRY_POINT_MEMBER
};

// Fills every member of points with find(name), a function pointer as void* or null, in the order
// of look-up. Returns how many required entry points find did not give; their names go to missing
// (room for kEntryPointCount) unless it is null.
template <typename Find>
int bind(EntryPoints& points, Find&& find, const char** missing = nullptr) {
    int count = 0;
#define QCAP_BIND_ENTRY_POINT(entry, type, required)     \
    points.entry = reinterpret_cast<type>(find(#entry)); \
    if ((required) && !points.entry) {                   \
        if (missing) missing[count] = #entry;            \
        ++count;                                         \
    }
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_BIND_ENTRY_POINT)
#undef QCAP_BIND_ENTRY_POINT
    return count;
}

// What the first bytes of a file say about it.
constexpr std::size_t kHeadBytes = 4096;   // enough of a file to tell its format and machine
struct Kind {
    bool isLibraryFormat;   // an ELF or PE header
    bool matches;           // the format, word size and machine this build loads
    char description[64];   // e.g. "64-bit x86-64 ELF", or "not a shared library (...)"
    int bits;               // of a library format: 32 or 64 (0: unknown)
    bool elf;               // of a library format: ELF (else PE)
    unsigned machine;       // of a library format: the header's machine field
};
Kind classify(const uint8_t* head, std::size_t size);
// What this build loads, in classify's words, e.g. "32-bit x86 PE".
const char* ownDescription();

// Why a plug-in file, or the whole folder, that anyone on the machine may write is not loaded.
extern const char* const kAnyoneMayWriteFile;
extern const char* const kAnyoneMayWriteFolder;

// A reason, one phrase without a final stop.
struct Reason {
    char text[640];
};
// A file whose load failed: not a shared library, the wrong architecture, or the loader's own
// message.
Reason loadFailure(const Kind& kind, const char* loaderMessage);
// A loaded file that lacks required entry points: those not there at all (names), and those there
// only with stdcall decoration (decorated, e.g. "_sensorInit@0"), with the advice how to link them.
Reason missingEntryPoints(const char* const* names, int count, const char* const* decorated, int decoratedCount);
// The names a 32-bit Windows linker gives an entry point when nothing undecorates it, e.g.
// "_sensorInit@0" and "sensorInit@0"; false for a name that is not an entry point.
bool decoratedNames(const char* entryPoint, char (&withUnderscore)[40], char (&plain)[40]);
// The same reason for the required entry points missing (count of them, as bind gives them),
// asking find (as bind's) which of them the file exports with stdcall decoration.
template <typename Find>
Reason missingEntryPoints(const char* const* missing, int count, Find&& find) {
    const char* absent[kEntryPointCount];
    const char* decorated[kEntryPointCount];
    char forms[kEntryPointCount][2][40];
    int absentCount = 0, decoratedCount = 0;
    for (int i = 0; i < count && i < kEntryPointCount; ++i) {
        const char* form = nullptr;
        if (decoratedNames(missing[i], forms[i][0], forms[i][1]))
            for (const char* candidate : forms[i])
                if (!form && find(candidate)) form = candidate;
        if (form) decorated[decoratedCount++] = form;
        else absent[absentCount++] = missing[i];
    }
    return missingEntryPoints(absent, absentCount, decorated, decoratedCount);
}

// Cuts each text of a plug-in's parameter description that lacks a terminator in its field to
// the field's size less one; true when none had to be cut.
bool terminateTexts(SensorParameterInfo* info);

}   // namespace qc::pluginfile
