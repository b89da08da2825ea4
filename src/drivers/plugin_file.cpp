// Why a plug-in file is accepted or refused: the phrases shared by the debug log and the doctor.
#include "drivers/plugin_file.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace qc::pluginfile {

namespace {

// The stdcall bytes of the list are those of the function types, counted as a 32-bit target
// passes arguments: 4 bytes for each pointer or 32-bit value.
template <typename Fn>
struct StdcallBytes;
// The primary template is only declared, so a list entry whose type is not a QCAP_CALL function
// pointer fails to compile instead of getting a wrong count.
template <typename R, typename... Arguments>
struct StdcallBytes<R(QCAP_CALL*)(Arguments...)> {
    // The fold starts at 0, so an empty argument list counts 0 bytes. Pointers count 4 even in a
    // 64-bit build, where sizeof would say 8. Wider values round up to a multiple of 4: an 8-byte
    // argument gives (8 + 3) / 4 * 4 = 8.
    static constexpr int value = (0 + ... +
                                  (std::is_pointer<Arguments>::value || sizeof(Arguments) <= 4
                                       ? 4
                                       : static_cast<int>(sizeof(Arguments) + 3) / 4 * 4));
};
#define QCAP_CHECK_BYTES(entry, type, required, bytes) \
    static_assert(StdcallBytes<type>::value == (bytes), "the stdcall bytes of " #entry " do not match its type");
// Expands to one static_assert for each entry of the list, so changing an entry's signature
// without its byte count stops the build.
SENSOR_PLUGIN_ENTRY_POINTS_STDCALL(QCAP_CHECK_BYTES)
#undef QCAP_CHECK_BYTES

#if defined(_WIN32)
constexpr bool kOwnElf = false;
#if defined(_WIN64)
constexpr unsigned kOwnMachine = 0x8664;
#else
constexpr unsigned kOwnMachine = 0x14c;
#endif
#else
constexpr bool kOwnElf = true;
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = 62;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = 183;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = 3;
#else
// A number machineName has no name for: such a build describes itself as "machine 65535", and
// classify sets matches only for a file carrying that same number.
constexpr unsigned kOwnMachine = 0xFFFF;
#endif
#endif

// Little-endian whatever the host's byte order: the bytes 64 86 give 0x8664. A field that a short
// head cuts off reads as 0, which callers can't tell from a stored 0.
unsigned read16(const uint8_t* b, std::size_t size, std::size_t at) {
    return at + 2 <= size ? static_cast<unsigned>(b[at] | b[at + 1] << 8) : 0;
}
uint32_t read32(const uint8_t* b, std::size_t size, std::size_t at) {
    return at + 4 <= size ? static_cast<uint32_t>(read16(b, size, at) | read16(b, size, at + 2) << 16) : 0;
}

// ELF and PE number their machines separately, so a number means something only together with the
// elf flag: x86-64 is 62 in one and 0x8664 in the other. The array is taken by reference so that
// sizeof out is 24, not the size of a pointer.
void machineName(bool elf, unsigned machine, char (&out)[24]) {
    const char* name = nullptr;
    if (elf) {
        switch (machine) {
            case 3: name = "x86"; break;
            case 40: name = "ARM"; break;
            case 62: name = "x86-64"; break;
            case 183: name = "AArch64"; break;
        }
    } else {
        switch (machine) {
            case 0x14c: name = "x86"; break;
            case 0x1c4: name = "ARM"; break;
            case 0x8664: name = "x86-64"; break;
            case 0xaa64: name = "ARM64"; break;
        }
    }
    if (name) std::snprintf(out, sizeof out, "%s", name);
    else std::snprintf(out, sizeof out, "machine %u", machine);
}

// Sets neither isLibraryFormat nor matches; classify decides those itself. For bits 64 and machine
// 62 in an ELF file the description reads "64-bit x86-64 ELF".
void describe(Kind& kind, int bits, bool elf, unsigned machine) {
    char name[24];
    machineName(elf, machine, name);
    std::snprintf(kind.description, sizeof kind.description, "%d-bit %s %s", bits, name, elf ? "ELF" : "PE");
    kind.bits = bits;
    kind.elf = elf;
    kind.machine = machine;
}

constexpr int kOwnBits = static_cast<int>(8 * sizeof(void*));

// A library of this system for the other Windows architecture exists (x86 beside x86-64): a DLL
// of one found in the other's folder was put in the wrong one of two folders.
bool isOtherWindowsBuild(const Kind& kind) {
    // This library's own architecture is not compared here: loadFailure comes this way only when
    // matches is false. Machine and bits must agree, so an ARM64 DLL gets the general wording
    // instead of the advice to move it to another folder.
    if (kOwnElf || kind.elf) return false;
    return (kind.machine == 0x14c && kind.bits == 32) || (kind.machine == 0x8664 && kind.bits == 64);
}

// What a plug-in of another architecture is and where it belongs, e.g. "32-bit (x86) plug-in: this
// is the 64-bit library; it belongs in the 32-bit library's QuorlynSensors folder".
void wrongArchitecture(const Kind& kind, char* out, std::size_t size) {
    char theirs[24], ours[24];
    machineName(kind.elf, kind.machine, theirs);
    machineName(kOwnElf, kOwnMachine, ours);
    if (isOtherWindowsBuild(kind)) {
        std::snprintf(out, size,
                      "%d-bit (%s) plug-in: this is the %d-bit library; it belongs in the %d-bit library's "
                      "QuorlynSensors folder",
                      kind.bits, theirs, kOwnBits, kind.bits);
    } else if (kind.elf != kOwnElf) {
        std::snprintf(out, size,
                      "%d-bit (%s) %s plug-in: this is the %d-bit (%s) %s library; it needs a %s build of the plug-in",
                      kind.bits, theirs, kind.elf ? "Linux" : "Windows", kOwnBits, ours, kOwnElf ? "Linux" : "Windows",
                      kOwnElf ? "Linux (.so)" : "Windows (.dll)");
    } else {
        // Same system, other architecture. An AArch64 file met by an x86-64 Linux library reads
        // "64-bit (AArch64) plug-in: this is the 64-bit (x86-64) library; it needs a 64-bit x86-64
        // build of the plug-in".
        std::snprintf(out, size,
                      "%d-bit (%s) plug-in: this is the %d-bit (%s) library; it needs a %d-bit %s build of the plug-in",
                      kind.bits, theirs, kOwnBits, ours, kOwnBits, ours);
    }
}

uint64_t read64(const uint8_t* b, std::size_t size, std::size_t at) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return read32(b, size, at) | static_cast<uint64_t>(read32(b, size, at + 4)) << 32;
}

// Whether an ELF file names a program interpreter: a position-independent program, which shares
// its file type with shared libraries. Program headers beyond the head count as none.
bool hasInterpreter(const uint8_t* head, std::size_t size, int bits) {
    // The program header table's offset, entry size and entry count lie at different places in the
    // two ELF classes. If the head ends before these fields they read as 0, the loop doesn't run
    // and the file counts as having no interpreter.
    const uint64_t table = bits == 64 ? read64(head, size, 0x20) : read32(head, size, 0x1c);
    const unsigned entrySize = read16(head, size, bits == 64 ? 0x36 : 0x2a);
    const unsigned count = read16(head, size, bits == 64 ? 0x38 : 0x2c);
    // An entry must at least hold its 4-byte type, which comes first in both classes; an entry
    // size of 0 would also read the same entry again and again.
    for (unsigned i = 0; i < count && entrySize >= 4; ++i) {
        const uint64_t at = table + static_cast<uint64_t>(i) * entrySize;
        if (at + 4 > size) break;
        if (read32(head, size, static_cast<std::size_t>(at)) == 3) return true;   // PT_INTERP
    }
    return false;
}

// Leaves isLibraryFormat false, which makes loadFailure give this description as the whole reason.
void notALibrary(Kind& kind, const char* what) {
    std::snprintf(kind.description, sizeof kind.description, "not a shared library (%s)", what);
}

}   // namespace

Kind classify(const uint8_t* head, std::size_t size) {
    Kind kind{};
    // 20 bytes reach just past the machine field at offset 18. The size is tested before the
    // bytes, so an empty file never has its head read.
    if (size >= 20 && std::memcmp(head,
                                  "\x7f"
                                  "ELF",
                                  4) == 0) {
        // A class byte other than 1 or 2 gives 0 bits. That never equals kOwnBits, so such a file
        // is still described as a library but can't match.
        const int bits = head[4] == 2 ? 64 : head[4] == 1 ? 32 : 0;
        const unsigned type = read16(head, size, 16);   // 1 object file, 2 program, 3 shared object
        const unsigned machine = read16(head, size, 18);
        if (type == 1 || type == 2 || (type == 3 && hasInterpreter(head, size, bits))) {
            notALibrary(kind, type == 1 ? "an ELF object file: link it with -shared" : "an ELF program");
            return kind;
        }
        kind.isLibraryFormat = true;
        describe(kind, bits, true, machine);
        kind.matches = kOwnElf && machine == kOwnMachine && bits == kOwnBits;
        return kind;
    }
    if (size >= 64 && head[0] == 'M' && head[1] == 'Z') {
        const uint32_t pe = read32(head, size, 0x3c);
        if (pe + 26 <= size && std::memcmp(&head[pe], "PE\0\0", 4) == 0) {
            // Offsets count from the PE signature: 4 bytes of signature, then a 20-byte file
            // header with the machine at its start (4) and the characteristics at its byte 18
            // (22). The optional header follows at 24.
            const unsigned machine = read16(head, size, pe + 4);
            const unsigned characteristics = read16(head, size, pe + 22);
            const unsigned magic = read16(head, size, pe + 24);   // optional header: 0x10b 32-bit, 0x20b 64-bit
            if (!(characteristics & 0x2000)) {                    // IMAGE_FILE_DLL
                notALibrary(kind, "a PE program, not a DLL");
                return kind;
            }
            kind.isLibraryFormat = true;
            describe(kind, magic == 0x20b ? 64 : 32, false, machine);
            // Stricter than the description above, which calls every magic but 0x20b 32-bit: a
            // 32-bit library matches only on exactly 0x10b.
            kind.matches = !kOwnElf && machine == kOwnMachine && magic == (kOwnBits == 64 ? 0x20b : 0x10b);
            return kind;
        }
    }
    // Also reached by a file that starts with MZ but has no PE signature where its header points.
    notALibrary(kind, size == 0 ? "an empty file" : "no ELF or PE header");
    return kind;
}

const char* ownDescription() {
    struct Own {
        char text[48];
        Own() {
            char name[24];
            machineName(kOwnElf, kOwnMachine, name);
            std::snprintf(text, sizeof text, "%d-bit %s %s", static_cast<int>(8 * sizeof(void*)), name,
                          kOwnElf ? "ELF" : "PE");
        }
    };
    // Built on the first call, which C++ makes safe between threads, and kept afterwards, so
    // callers may hold on to the returned pointer.
    static const Own own;
    return own.text;
}

const char* const kAnyoneMayWriteFile =
    "anyone on this machine may write to it (mode o+w): loading it would run code anyone could have placed";
const char* const kAnyoneMayWriteFolder =
    "anyone on this machine may write to the plug-in folder (mode o+w, not sticky): loading from it would run "
    "code anyone could have placed, so no plug-in is loaded";

// The first cause found wins: format, then architecture, then the loader's own message. The
// message is quoted only when the file looked right, and a null or empty one is replaced by a
// fixed phrase.
Reason loadFailure(const Kind& kind, const char* loaderMessage) {
    Reason reason{};
    if (!kind.isLibraryFormat) std::snprintf(reason.text, sizeof reason.text, "%s", kind.description);
    else if (!kind.matches) wrongArchitecture(kind, reason.text, sizeof reason.text);
    else
        std::snprintf(reason.text, sizeof reason.text, "does not load: %s",
                      loaderMessage && *loaderMessage ? loaderMessage : "the system gave no reason");
    return reason;
}

Reason missingEntryPoints(const char* const* names, int count, const char* const* decorated, int decoratedCount) {
    Reason reason{};
    std::size_t used = 0;
    auto append = [&](const char* text) {
        const int n = std::snprintf(reason.text + used, sizeof reason.text - used, "%s", text);
        // snprintf returns the length it wanted, not what it wrote, so used is held at the last
        // byte. With a 100-byte text and used at 95, ten more characters would give 105; used
        // becomes 99, and later appends write only the terminator.
        if (n > 0)
            used = used + static_cast<std::size_t>(n) < sizeof reason.text ? used + static_cast<std::size_t>(n)
                                                                           : sizeof reason.text - 1;
    };
    auto list = [&](const char* const* items, int n) {
        for (int i = 0; i < n; ++i) {
            if (i) append(", ");
            append(items[i]);
        }
    };
    // Decorated names come first, with their remedy; names that are missing follow after "; ".
    // With both counts 0 the text stays empty.
    if (decoratedCount > 0) {
        append("entry points exported with stdcall decoration (");
        list(decorated, decoratedCount);
        append("): link with a .def file or -Wl,--kill-at");
        if (count > 0) append("; ");
    }
    if (count > 0) {
        append(count > 1 ? "missing required entry points " : "missing required entry point ");
        list(names, count);
    }
    return reason;
}

// For an entry point sensorGetParameter with 8 stdcall bytes the two forms are
// "_sensorGetParameter@8" and "sensorGetParameter@8". A name not in kEntryPoints returns false and
// leaves both buffers unwritten.
bool decoratedNames(const char* entryPoint, char (&withUnderscore)[40], char (&plain)[40]) {
    for (const EntryPoint& known : kEntryPoints) {
        if (std::strcmp(known.name, entryPoint) != 0) continue;
        std::snprintf(withUnderscore, sizeof withUnderscore, "_%s@%d", entryPoint, known.stdcallBytes);
        std::snprintf(plain, sizeof plain, "%s@%d", entryPoint, known.stdcallBytes);
        return true;
    }
    return false;
}

// Returns false if any text had to be cut. A text that fills its array without a terminator loses
// its last character to one; a terminated text is left as it is. sensorGetParameterInfo runs this
// before copying the record to the application.
bool terminateTexts(SensorParameterInfo* info) {
    bool whole = true;
    auto terminate = [&](char* text, std::size_t size) {
        if (std::memchr(text, 0, size)) return;
        text[size - 1] = '\0';
        whole = false;
    };
    terminate(info->name, sizeof info->name);
    terminate(info->unit, sizeof info->unit);
    terminate(info->defaultText, sizeof info->defaultText);
    terminate(info->description, sizeof info->description);
    return whole;
}

}   // namespace qc::pluginfile
