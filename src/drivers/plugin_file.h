// Why a plug-in file is accepted or refused, in the words that the library's debug log and the
// tool's doctor share. Standard library only, so that the tool compiles the same file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuorlynCapTypes.h"

namespace qc::pluginfile {

// The entry points the library looks up, in the order of its SensorDriver record; all but
// sensorSetParameter are required.
constexpr int kEntryPointCount = 14;
extern const char* const kEntryPointNames[kEntryPointCount];
bool isRequired(int entryPoint);

// What the first bytes of a file say about it.
constexpr std::size_t kHeadBytes = 4096;   // enough of a file to tell its format and machine
struct Kind {
    bool isLibraryFormat;   // an ELF or PE header
    bool matches;           // the format, word size and machine this build loads
    char description[64];   // e.g. "64-bit x86-64 ELF", or "not a shared library (...)"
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

// Cuts each text of a plug-in's parameter description that lacks a terminator in its field to
// the field's size less one; true when none had to be cut.
bool terminateTexts(SensorParameterInfo* info);

}  // namespace qc::pluginfile
