// quorlyn-cap: check-plugin (one plug-in file against the contract) and doctor (the plug-in folder).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "QuorlynSensorPlugin.h"
#include "cli.h"
#include "drivers/plugin_file.h"

namespace cli {

namespace {

// ---- What kind of binary a file is ------------------------------------------------------

#if defined(_WIN32)
constexpr const char* kPluginSuffix = ".dll";
#else
// runDoctor compares the end of each file name with this suffix: a file such as notes.txt is
// listed as ignored and never examined.
constexpr const char* kPluginSuffix = ".so";
#endif

// The two fields are alternatives: inspect leaves kind at its zero value whenever it sets problem,
// so kind means something only while problem is empty. refusal keeps to that order.
struct Binary {
    std::string problem;           // why the file could not be examined or read; "" when it was
    qc::pluginfile::Kind kind{};   // what its first bytes say, in the words of the library's log
};

// Looks at the file and reads its ELF or PE header (the start of the file is enough).
Binary inspect(const std::string& path) {
    Binary binary;
    // The questions go from cheap to costly: does the path exist, is it a folder, may anyone write
    // it, does it open, does it read. The first one that fails gives the only reason, so each
    // later step can rely on the earlier ones.
    const PathStatus status = pathStatus(path);
    if (!status.exists) {
        // A missing file gets plain words; any other error number, such as one for a folder that
        // may not be searched, is given with the system's own reason.
        const int code = status.error;
        binary.problem = code == ENOENT ? "no such file" : "cannot be examined: " + systemReason(code);
        return binary;
    }
    if (status.folder) {
        binary.problem = "a folder, not a plug-in file";
        return binary;
    }
#if !defined(_WIN32)
    // The permission is looked at before the file is opened, so a file that every user may write
    // is refused whatever its content is. Windows has no such mode bits, hence the condition
    // around this step.
    if (status.mode & S_IWOTH) {
        binary.problem = qc::pluginfile::kAnyoneMayWriteFile;
        return binary;
    }
#endif
    // Cleared first so that the reason given below belongs to this open and is not left over from
    // an earlier call.
    errno = 0;
    std::FILE* file = openFile(path, "rb");
    if (!file) {
        binary.problem = "not readable: " + systemReason(errno);
        return binary;
    }
    std::vector<uint8_t> head(qc::pluginfile::kHeadBytes);
    // The buffer shrinks to what was really read, so classify gets the true length. A file shorter
    // than kHeadBytes is not padded with zeros, and an empty file arrives as length 0.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    const bool readFailed = std::ferror(file) != 0;
    // The error number is taken before fclose, which may set errno itself and hide why the read
    // failed.
    const int readError = errno;
    std::fclose(file);
    if (readFailed) {
        binary.problem = "not readable: " + systemReason(readError);
        return binary;
    }
    binary.kind = qc::pluginfile::classify(head.data(), head.size());
    return binary;
}

// Why the file cannot be used, "" when it can be loaded.
std::string refusal(const Binary& binary) {
    // The order matters: with a problem set, kind was never filled and would give a misleading
    // reason. The loader has not been asked yet, so loadFailure gets an empty message and has to
    // explain the refusal from kind alone.
    if (!binary.problem.empty()) return binary.problem;
    if (binary.kind.isLibraryFormat && binary.kind.matches) return "";
    return qc::pluginfile::loadFailure(binary.kind, "").text;
}

// Guard bytes after a buffer: a plug-in writing past what it was given changes them. A write
// of exactly this value goes unseen, which real data almost never does over a whole run.
constexpr uint8_t kCanary = 0xC3;
// The guard has a limit: a write that lands more than 4096 bytes behind the buffer, leaving the
// bytes between alone, is not seen by guardIntact.
constexpr std::size_t kGuard = 4096;

// *firstChanged is an offset from the guard's start and is set only when the result is false.
// Callers add where their guard begins: a plug-in that writes byte 130 of a 128-byte name gives 2
// here, and checkName reports 128 + 2 = 130.
bool guardIntact(const uint8_t* from, std::size_t count, std::size_t* firstChanged) {
    for (std::size_t i = 0; i < count; ++i)
        if (from[i] != kCanary) {
            *firstChanged = i;
            return false;
        }
    return true;
}

// Prints the result lines and counts them. The same class serves both processes: the child counts
// through pass, fail and skip, the parent by reading the child's lines in relay, so that after a
// crash the parent can still close the report with the right totals.
class Report {
public:
    void pass(const std::string& what) { line("PASS", what), ++passed_; }
    void fail(const std::string& what) { line("FAIL", what), ++failed_; }
    void skip(const std::string& what) { line("SKIP", what), ++skipped_; }
    void note(const std::string& what) { line("info", what); }
    // What runs next, for the report of a crash: a line the parent process reads and keeps.
    static void phase(const std::string& what) {
        // The leading "@ " sets this line apart from the report's lines; the parent cuts off those
        // two characters and keeps the rest. The flush below is needed because text still in the
        // buffer dies with a crashing process, and the crash would then be blamed on the phase
        // before.
        std::printf("@ %s\n", what.c_str());
        std::fflush(stdout);
    }
    // A line of the child's report, counted as it was counted there.
    void relay(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        // These prefixes, with their two spaces, must match what line() prints: a change to its
        // format would leave the parent's counts at zero. Info lines and the child's own summary
        // are printed but match none of them.
        if (text.rfind("PASS  ", 0) == 0) ++passed_;
        else if (text.rfind("FAIL  ", 0) == 0) ++failed_;
        else if (text.rfind("SKIP  ", 0) == 0) ++skipped_;
    }
    // Only failures decide the exit code: 5 passed, 0 failed and 2 skipped still gives kExitOk,
    // and the skipped ones are named so that the result is not taken for a full test.
    int finish() const {
        std::printf("%d passed, %d failed", passed_, failed_);
        if (skipped_) std::printf(", %d skipped (not tested)", skipped_);
        std::printf("\n");
        return failed_ ? kExitFailed : kExitOk;
    }

private:
    static void line(const char* tag, const std::string& what) {
        std::printf("%s  %s\n", tag, what.c_str());
        std::fflush(stdout);
    }
    int passed_ = 0, failed_ = 0, skipped_ = 0;
};

// The folder of the plug-ins that run in a process of their own, as advice names it.
std::string isolatedFolder() { return std::string("QuorlynSensors") + pathSeparator() + "isolated" + pathSeparator(); }

// ---- The entry points of a loaded plug-in, each call measured -----------------------------

#if defined(_WIN32) && defined(__i386__)
// Calls function with count 32-bit words as its arguments, the first at the lowest address (as
// stdcall and cdecl pass them), and gives back its result (eax). *stackDelta is how far the stack
// pointer stands after the call from where it stood before the arguments were pushed: 0 for a
// stdcall function that takes these arguments, -4 x count for a cdecl one, which leaves them for
// its caller to remove. The stack pointer is restored either way, so that the checks go on.
extern "C" uint32_t qcapCallChecked(const void* function, const uint32_t* words, uint32_t count, int32_t* stackDelta);
// Traced with three arguments: eax is 12, ebx becomes a 16-byte boundary B at or below esp - 12,
// and esp is set to B + 12, which ebx then remembers. Three pushes bring esp to B, so the first
// argument is aligned. A stdcall callee pops 12 bytes and the difference is 0; a cdecl callee
// leaves esp at B, giving -12; one that pops four words gives +4.
asm(R"(
    .text
    .globl _qcapCallChecked
    .def _qcapCallChecked; .scl 2; .type 32; .endef
_qcapCallChecked:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %edi             # restored after the call, whatever the callee left
    movl 12(%ebp), %esi         # words
    movl 16(%ebp), %ecx         # count
    leal (,%ecx,4), %eax        # the arguments' bytes
    movl %esp, %ebx
    subl %eax, %ebx
    andl $-16, %ebx             # the arguments start on a 16-byte boundary, as GCC's code expects
    leal (%ebx,%eax), %esp
    movl %esp, %ebx             # where a stdcall callee leaves the stack pointer
1:  testl %ecx, %ecx            # push the words, the last first
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)               # ebx, esi, edi and ebp survive it in both conventions
    movl %esp, %ecx
    subl %ebx, %ecx             # 0, or -4 x count for a callee that did not pop its arguments
    movl 20(%ebp), %edx
    movl %ecx, (%edx)           # *stackDelta
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

// Turns one argument into the word pushed for it. nullptr needs a branch of its own because it is
// not of a pointer type and static_cast does not turn it into an integer; the detaching calls pass
// it literally.
template <typename T>
uint32_t word(T value) {
    // A 64-bit argument would take two words on the stack, and with one word per argument each
    // argument after it would sit in the wrong place.
    static_assert(sizeof(T) == 4, "every argument of an entry point is 32 bits wide here");
    if constexpr (std::is_pointer<T>::value) return reinterpret_cast<uintptr_t>(value);
    else if constexpr (std::is_null_pointer<T>::value) return 0;
    else return static_cast<uint32_t>(value);
}
#endif

// The calls of one run of check-plugin: how long each took, and (32-bit Windows) whether each
// left the stack as it found it. Each fault is reported once per entry point, when first seen.
class CallMonitor {
public:
    // A call that has not returned after kHangSeconds ends the checks: a plug-in that blocks for
    // ever (a close that waits for a thread that never ends, say) fails rather than hanging here.
    static constexpr int kHangSeconds = 10;

    // report null: doctor's probe, which has no report of its own; a hang then says "@hung" to
    // the parent, which names it, and nothing else is reported.
    explicit CallMonitor(Report* report) : report_(report), watchdog_([this] { watch(); }) {}
    // The flag is set under the mutex and the thread is joined before the members go away: watch()
    // uses mutex_ and changed_ up to its end, and destroying a thread that was not joined would
    // terminate the process.
    ~CallMonitor() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        watchdog_.join();
    }
    // There is one slot, so one call is followed at a time; the entry points are called from the
    // checking thread alone. Only the pointer is kept, which is enough because the names are
    // string literals made by the macro in Plugin.
    void enter(const char* entryPoint) {
        std::lock_guard<std::mutex> guard(mutex_);
        inside_ = entryPoint;
        since_ = std::chrono::steady_clock::now();
    }
    void leave() {
        std::lock_guard<std::mutex> guard(mutex_);
        inside_ = nullptr;
    }
    // Runs on the checking thread after leave(), so seen_ and adviceGiven_ need no lock: the
    // watchdog thread does not touch them. One call can be reported for its stack and for its
    // time, since the two tests are independent.
    void record(const char* entryPoint, double ms, int32_t stackDelta) {
        if (!report_) return;
        Seen& seen = seen_[entryPoint];
        // Outside 32-bit Windows stackDelta stays 0 and this part does nothing. There, -12 reads
        // as "12 bytes low", a callee that left three arguments behind, and +4 as "4 bytes high",
        // one that removed a word too many.
        if (stackDelta != 0 && !seen.stack) {
            seen.stack = true;
            std::string what =
                std::string(entryPoint) + ": calling-convention mismatch: the stack pointer stood " +
                std::to_string(stackDelta < 0 ? -stackDelta : stackDelta) + " bytes " +
                (stackDelta < 0 ? "low" : "high") + " after the call (" +
                (stackDelta < 0 ? "the entry point left its arguments on the stack: it is cdecl, not stdcall"
                                : "the entry point removed more than its arguments: it takes other parameters") +
                ")";
            // The long advice is the same for every entry point, so it follows the first mismatch
            // of the run and is not repeated for the next ones.
            if (!adviceGiven_)
                what +=
                    ". The library would crash with it. Define every entry point with QCAP_CALL as "
                    "QuorlynSensorPlugin.h declares it, and write SENSOR_PLUGIN_PROTOTYPES; after its #include "
                    "so that the compiler refuses one that differs";
            adviceGiven_ = true;
            report_->fail(what);
        }
        // A call of exactly 200 ms is accepted. Once an entry point has been reported as slow,
        // later calls of it are not, so the time shown is that of its first slow call and not of
        // its slowest.
        if (ms <= kPeriodMs || seen.slow) return;
        seen.slow = true;
        char took[32];
        std::snprintf(took, sizeof took, "%.0f ms", ms);
        const std::string isolate = ", or move the file to " + isolatedFolder() + " to run it in a process of its own";
        // Three grades, by what the delay holds up. sensorCapture and the parameter calls fail,
        // each with advice of its own; the rest, such as sensorOpen, give an info line only: an
        // open of 900 ms is mentioned but leaves the exit code alone.
        if (std::strcmp(entryPoint, "sensorCapture") == 0)
            report_->fail(
                std::string(entryPoint) + " took " + took + ", above the library's 200 ms capture period: the " +
                "device's lock is held meanwhile, and the application's captures, parameter calls and close " +
                "wait for it. Return at once (0 when no image is ready), deliver images through " + "sensorSetNotify" +
                isolate);
        else if (underDeviceLock(entryPoint))
            report_->fail(
                std::string(entryPoint) + " took " + took + ", above the library's 200 ms capture period: the " +
                "device's lock is held meanwhile, and its captures wait for it. Answer from what the plug-in " +
                "already knows, do slow work for the device in a thread of its own" + isolate);
        else
            report_->note(std::string(entryPoint) + " took " + took +
                          " (the library's global lock is held meanwhile: the " +
                          "application's opens, closes and lists wait for it)");
    }

private:
    // The messages in record() spell out 200 ms as text, so they have to change together with this
    // number.
    static constexpr double kPeriodMs = 200;
    // The calls that run under the device's lock, between capture periods.
    static bool underDeviceLock(const std::string& name) {
        return name == "sensorCapture" || name == "sensorGetParameter" || name == "sensorSetParameter" ||
               name == "sensorGetParameterEx" || name == "sensorSetParameterEx" || name == "sensorGetParameterInfo";
    }
    // Which of the two faults have been reported for an entry point. The map makes an entry with
    // both flags false the first time a name is looked up.
    struct Seen {
        bool slow = false, stack = false;
    };
    // The watchdog thread's loop. It holds mutex_ except while it waits, so inside_ and since_ are
    // read as a pair that belongs to the same call.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // The wait gives the mutex back for up to 100 ms, in which enter() and leave() can
            // run. A hang is therefore noticed about a tenth of a second after the limit at the
            // latest, and an early wake-up does no harm because the conditions are tested again.
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            if (!inside_ || std::chrono::steady_clock::now() - since_ < std::chrono::seconds(kHangSeconds)) continue;
            // The checking thread is inside the plug-in and does not come back: the report ends here.
            if (!report_) {
                // The parent tells this from a phase line by the character after the "@": a space
                // there means a phase. It already knows which phase was running, so the line need
                // not name the call.
                std::printf("@hung %d\n", kHangSeconds);
                endNow(kExitFailed);
            }
            // The mutex is still held here. If the plug-in's call returns at this very moment, the
            // checking thread waits in leave(), so the two threads do not write the report at the
            // same time.
            report_->fail(std::string(inside_) + " has not returned after " + std::to_string(kHangSeconds) +
                          " s: the library holds a lock for as long as a plug-in call runs, so the application would " +
                          "hang with it. Return within the capture period, or move the file to " + isolatedFolder() +
                          " to run it in a process of its own");
            // The totals are printed here because the parent adds none of its own when the child
            // ended without a crash; it only passes on the exit code.
            report_->finish();
            endNow(kExitFailed);
        }
    }
    // Not owned. The report must outlive the monitor, as it does in runCheckPlugin, where it is
    // declared first and so destroyed last.
    Report* report_;
    std::map<std::string, Seen> seen_;
    bool adviceGiven_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* inside_ = nullptr;
    std::chrono::steady_clock::time_point since_;
    bool stopping_ = false;
    std::thread watchdog_;   // last: it starts once the rest is made
};

// The monitor of this run; null (nothing measured) in doctor's probe.
CallMonitor* monitor = nullptr;

// One entry point: called as the function it holds, each call measured by the monitor.
template <typename Fn>
struct Entry {
    // Null for an optional entry point that the plug-in does not export. The call operator does
    // not test for that: callers ask the bool conversion first, and required entry points are
    // covered by the result of bind.
    Fn function = nullptr;
    const char* name = "";
    explicit operator bool() const { return function != nullptr; }
    template <typename... A>
    auto operator()(A... args) const -> decltype(function(args...)) {
        using Result = decltype(function(args...));
        // Stays 0 where the stack pointer is not measured, which record() takes as no mismatch.
        int32_t stackDelta = 0;
        if (monitor) monitor->enter(name);
        const auto start = std::chrono::steady_clock::now();
#if defined(_WIN32) && defined(__i386__)
        // The extra 0 keeps the array from having no elements when an entry point takes no
        // arguments, as with sensorInit. It is not passed on: the count given below is
        // sizeof...(A), without it.
        const uint32_t words[] = {word(args)..., 0};
        const uint32_t raw = qcapCallChecked(reinterpret_cast<const void*>(function), words, sizeof...(A), &stackDelta);
        Result result;
        // The result comes back as a plain 32-bit word. A pointer, such as the device from
        // sensorOpen, is turned back by way of uintptr_t; a number is converted directly, so a
        // negative int32_t keeps its sign.
        if constexpr (std::is_pointer<Result>::value) result = reinterpret_cast<Result>(static_cast<uintptr_t>(raw));
        else result = static_cast<Result>(raw);
#else
        // The result is held in a variable so that the time can be taken after the call. An entry
        // point returning void could therefore not be called through Entry.
        const Result result = function(args...);
#endif
        // The time is taken before the monitor is told, so waiting for its mutex is not charged to
        // the plug-in.
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (monitor) {
            // leave() comes before record(): printing a failure is then no longer counted as time
            // inside the plug-in, and the watchdog cannot take it for a hang.
            monitor->leave();
            monitor->record(name, took.count(), stackDelta);
        }
        return result;
    }
};

// One Entry for each row of SENSOR_PLUGIN_ENTRY_POINTS, named like the entry point itself. bind()
// below walks the same list, so a row added there gets its member, its name in the reports and its
// function pointer with no change here.
struct Plugin {
#define QCAP_CHECKED_ENTRY_POINT(entry, type, required) Entry<type> entry{nullptr, #entry};
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_CHECKED_ENTRY_POINT)
#undef QCAP_CHECKED_ENTRY_POINT
};

// Fills *plugin; "" when the library would load module, else why not, in the words of its log.
std::string bind(const Module& module, Plugin* plugin) {
    const auto find = [&module](const char* name) { return module.symbol(name); };
    // Room for every name at once, since a file may export none of the entry points.
    const char* missing[qc::pluginfile::kEntryPointCount];
    qc::pluginfile::EntryPoints points{};
    const int count = qc::pluginfile::bind(points, find, missing);
// The pointers are copied even when some entry points are missing, so a Plugin may be used only
// after the returned text was found empty; a missing required function would be called as null.
#define QCAP_TAKE_ENTRY_POINT(entry, type, required) plugin->entry.function = points.entry;
    SENSOR_PLUGIN_ENTRY_POINTS(QCAP_TAKE_ENTRY_POINT)
#undef QCAP_TAKE_ENTRY_POINT
    return count ? qc::pluginfile::missingEntryPoints(missing, count, find).text : "";
}

int32_t readDimension(const Plugin& p, void* device, int32_t code) {
    // As the library reads it at an open.
    uint8_t buffer[64] = {};
    // On the way in this is the room in the buffer, 64 bytes. The call's result is not looked at:
    // the buffer starts as zeros, so a plug-in that refuses and writes nothing yields 0.
    int32_t length = sizeof buffer;
    p.sensorGetParameterEx(device, code, buffer, &length);
    int32_t value;
    // The value is taken as four bytes in the machine's own order; on a little-endian machine the
    // bytes 2C 01 00 00 are 300. Copying avoids reading an int32_t from an address that may not be
    // aligned for one.
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

void checkName(const Plugin& p, Report& report) {
    // The first 128 bytes are zero and the 4096 behind them hold the canary. With zeros in front,
    // a short name ends properly even if the plug-in adds no terminator; the terminator fails only
    // when all 128 bytes are in use.
    std::vector<uint8_t> name(SENSOR_PLUGIN_NAME_SIZE + kGuard, kCanary);
    std::fill_n(name.begin(), SENSOR_PLUGIN_NAME_SIZE, 0);
    p.sensorGetName(reinterpret_cast<char*>(name.data()));
    std::size_t at;
    // A search limited to the name's own field, because a missing terminator would let strlen run
    // on into the guard. Only the last branch below treats the bytes as a string, and there the
    // terminator is known to exist.
    const bool terminated = std::memchr(name.data(), 0, SENSOR_PLUGIN_NAME_SIZE) != nullptr;
    if (!guardIntact(name.data() + SENSOR_PLUGIN_NAME_SIZE, kGuard, &at))
        report.fail("sensorGetName wrote beyond its 128 bytes (at byte " +
                    std::to_string(SENSOR_PLUGIN_NAME_SIZE + at) + ")");
    else if (!terminated) report.fail("sensorGetName: the name has no terminator within 128 bytes");
    else report.pass("name \"" + std::string(reinterpret_cast<char*>(name.data())) + "\"");
}

// The count, or -1 when no device can be checked.
int32_t checkCountAndList(const Plugin& p, Report& report) {
    // A count above the limit is a failure but does not end the checks: the devices that can be
    // numbered are still examined.
    const int32_t count = p.sensorGetCount();
    if (count < 0) report.fail("sensorGetCount returned a negative count (" + std::to_string(count) + ")");
    else if (count > SENSOR_MAX_DEVICES)
        report.fail("sensorGetCount returned " + std::to_string(count) + ", above the 16 devices the library numbers");
    else report.pass("device count " + std::to_string(count));

    // Laid out as in checkName: the list's 16 entries are zero and the guard follows directly, so
    // an entry written at position 16 changes it.
    std::vector<uint8_t> raw(sizeof(DeviceListEntry) * SENSOR_PLUGIN_LIST_SIZE + kGuard, kCanary);
    std::fill_n(raw.begin(), sizeof(DeviceListEntry) * SENSOR_PLUGIN_LIST_SIZE, 0);
    auto* entries = reinterpret_cast<DeviceListEntry*>(raw.data());
    const int32_t listed = p.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries);
    bool listOk = true;
    std::size_t at;
    if (listed > SENSOR_PLUGIN_LIST_SIZE) {
        report.fail("sensorGetDevList returned " + std::to_string(listed) + ", above the 16 entries it was given");
        listOk = false;
    }
    if (!guardIntact(raw.data() + sizeof(DeviceListEntry) * SENSOR_PLUGIN_LIST_SIZE, kGuard, &at)) {
        report.fail("sensorGetDevList wrote beyond the 16 entries it was given");
        listOk = false;
    }
    // The bound is the smaller of the two numbers: a plug-in claiming 20 entries has failed
    // already, and reading entries 16 to 19 here would go into the guard.
    for (int32_t i = 0; i < std::min(listed, SENSOR_PLUGIN_LIST_SIZE); ++i)
        if (!std::memchr(entries[i].text, 0, sizeof entries[i].text)) {
            report.fail("device list entry " + std::to_string(i) + ": text without terminator in 64 bytes");
            listOk = false;
        }
    if (listOk) report.pass("device list: " + std::to_string(std::max(listed, 0)) + " entries, texts terminated");
    // The two numbers are compared only when the list had no failure of its own and neither is
    // negative, so that one mistake does not bring up a second message that merely follows from
    // it.
    if (listOk && listed >= 0 && count >= 0 && listed != count)
        report.fail("sensorGetDevList returned " + std::to_string(listed) + " entries but sensorGetCount " +
                    std::to_string(count) + ": the library's list would not match its device numbers");
    // The callers loop up to this number: 20 reported devices give 16 rounds, and -1 gives none
    // and also skips the key and reopening checks, which ask for more than 0.
    return count < 0 ? -1 : std::min(count, SENSOR_MAX_DEVICES);
}

// Why an open device gave no image within the wait: for a device that serves a folder (it
// describes a text parameter "folder", as the stored-images plug-in does) a missing or empty
// folder; else that no finger may have been placed.
std::string noImageReason(const Plugin& p, void* device) {
    // The text is placed straight after "no image within 3 s", so each answer brings its own
    // beginning: a space and a bracket here, a colon for the folder reasons. This one is also the
    // answer whenever the plug-in describes too little to say more.
    const std::string finger = " (no finger?)";
    if (!p.sensorGetParameterInfo || !p.sensorGetParameterEx) return finger;
    int32_t folderCode = -1, filesCode = -1;
    // Looking for an explanation must not become endless, so at most 256 positions are asked for,
    // whatever count the plug-in gives.
    for (int32_t position = 0; position < 256; ++position) {
        SensorParameterInfo info{};
        info.version = SENSOR_PARAM_INFO_VERSION;
        const int32_t count = p.sensorGetParameterInfo(device, position, &info);
        if (count < 0 || position >= count) break;
        // strcmp needs an end to the name, and this helper runs before checkDescriptions has
        // tested the records, so the last byte is forced to zero.
        info.name[sizeof info.name - 1] = '\0';
        if (std::strcmp(info.name, "folder") == 0 && info.type == SENSOR_PARAM_TYPE_TEXT) folderCode = info.code;
        if (std::strcmp(info.name, "files") == 0 && info.type == SENSOR_PARAM_TYPE_INTEGER) filesCode = info.code;
    }
    if (folderCode < 0) return finger;
    std::vector<uint8_t> path(4096, 0);
    // One byte less than the buffer is offered. The last of the 4096 zeros then stays in place and
    // ends the string even if the plug-in fills all 4095 bytes it was given.
    int32_t length = static_cast<int32_t>(path.size() - 1);
    if (p.sensorGetParameterEx(device, folderCode, path.data(), &length) < 0) return finger;
    const std::string where(reinterpret_cast<const char*>(path.data()));
    if (!pathStatus(where).folder) return ": the folder " + where + " does not exist";
    // Asked only when an integer parameter "files" was described. If it was not, an existing
    // folder gives the general answer, as nothing shows that the folder is empty.
    if (filesCode >= 0 && p.sensorGetParameter(device, filesCode) == 0)
        return ": the folder " + where + " holds no *.png, *.pgm, *.fir or *.ansi file";
    return finger;
}

// How many 200 ms polls make waitSeconds.
int pollsFor(int waitSeconds) { return waitSeconds * 5; }

void checkDevice(const Plugin& p, int32_t index, int waitSeconds, Report& report) {
    const std::string name = "device " + std::to_string(index);
    Report::phase(name + ": sensorOpen");
    // The device is opened here and closed on the last line. Every outcome after a successful open
    // has to reach that close, because checkNotify, checkDescriptions and the reopening check open
    // the same device again.
    void* device = p.sensorOpen(index);
    if (!device) {
        report.fail(name + ": sensorOpen failed (returned null)");
        return;
    }
    const int32_t width = readDimension(p, device, SENSOR_PARAM_IMAGE_WIDTH);
    const int32_t height = readDimension(p, device, SENSOR_PARAM_IMAGE_HEIGHT);
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width < 0 || height < 0) {
        report.fail(name + ": negative dimensions " + size + " (codes 1 and 2)");
    } else if (static_cast<int64_t>(width) * height > SENSOR_IMAGE_BUFFER_SIZE) {
        // The product above is formed in 64 bits, as 65536 x 65536 does not fit in 32. An image of
        // 640 x 480 is exactly 307200 bytes and is still accepted. Beyond that no capture is
        // tried, because the image would not fit in the buffer the library passes.
        report.fail(name + ": dimensions " + size + " exceed the library's 307200 bytes");
    } else {
        report.pass(name + ": opens, dimensions " + size);
        // The buffer the library passes, and a guard behind it: bytes from width x height on
        // must stay untouched.
        std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE + kGuard, kCanary);
        int32_t result = 0;
        Report::phase(name + ": sensorCapture");
        // With 3 seconds this makes up to 15 captures, 200 ms apart, and stops at the first
        // positive result. Zero and negative results are both taken as no image yet.
        for (int poll = 0; poll < pollsFor(waitSeconds) && result <= 0; ++poll) {
            if (poll) sleepMs(200);
            result = p.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE);
            // The request comes once, after the first capture has shown that no image is waiting,
            // so a device that serves stored images does not cause it. It goes to stderr, which
            // keeps the report on stdout free of it.
            if (poll == 0 && result <= 0 && isTerminal(2))
                std::fprintf(stderr, "place a finger on %s now (%d s)\n", name.c_str(), waitSeconds);
        }
        // For 300 x 400 the image takes 120000 bytes, and the remaining 307200 + 4096 - 120000 =
        // 191296 are tested. Neither side is negative and the product is within the buffer, as the
        // branches above made sure.
        const std::size_t image = static_cast<std::size_t>(width) * height;
        std::size_t at;
        if (result <= 0)
            report.skip(name + ": no image within " + std::to_string(waitSeconds) + " s" + noImageReason(p, device) +
                        ": image bounds not tested");
        else if (!guardIntact(buffer.data() + image, buffer.size() - image, &at))
            report.fail(name + ": image larger than " + size + ": byte " + std::to_string(image + at) + " was written");
        else report.pass(name + ": image of " + std::to_string(image) + " bytes stays within " + size);
    }
    p.sensorClose(device);
}

// ---- What a device describes, against what it accepts -------------------------------------

// Why a described record is not well formed; "" when it is.
std::string malformed(const SensorParameterInfo& p) {
    // Copied with a length limit, because at this point nothing has shown that the field has a
    // terminator.
    std::string name(p.name, strnlen(p.name, sizeof p.name));
    if (p.version < 1 || p.version > SENSOR_PARAM_INFO_VERSION)
        return "version " + std::to_string(p.version) + ", not 1";
    // The cast is permitted because checkDescriptions passes a record of its own that is not
    // const; a truly const record must not be given here. Later steps compare and print the
    // record's texts as C strings, which relies on this test.
    if (!qc::pluginfile::terminateTexts(const_cast<SensorParameterInfo*>(&p)))
        return "a text without terminator in its field";
    if (name.empty()) return "no name";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return "name \"" + name + "\" has characters other than a-z, 0-9 and -";
    // A range test, which relies on the type codes being consecutive from integer to bytes.
    if (p.type < SENSOR_PARAM_TYPE_INTEGER || p.type > SENSOR_PARAM_TYPE_BYTES)
        return "unknown type " + std::to_string(p.type);
    if (p.flags & ~SENSOR_PARAM_FLAG_READ_ONLY) return "unknown flags " + std::to_string(p.flags);
    if (p.minimum > p.maximum)
        return "minimum " + std::to_string(p.minimum) + " above maximum " + std::to_string(p.maximum);
    // A default is tested for integers only. For texts and bytes minimum and maximum are lengths,
    // which the next test deals with.
    if (p.type == SENSOR_PARAM_TYPE_INTEGER && (p.defaultValue < p.minimum || p.defaultValue > p.maximum))
        return "default " + std::to_string(p.defaultValue) + " outside its range";
    // tryParameter builds a value of maximum + 1 bytes, so a negative maximum must not get past
    // here: converted to an unsigned size it could ask for an enormous buffer.
    if (p.type != SENSOR_PARAM_TYPE_INTEGER && (p.minimum != 0 || p.maximum < 0))
        return "a length range other than 0 to the most bytes";
    return "";
}

// One described parameter tried as described: read, set to its own value, refused outside its
// range or when read-only. Failures go to report; true when it behaved as described.
bool tryParameter(const Plugin& p, void* device, const SensorParameterInfo& info, const std::string& who,
                  Report& report) {
    const std::string what = who + ": parameter " + codeText(info.code) + " \"" + info.name + "\"";
    const bool readOnly = (info.flags & SENSOR_PARAM_FLAG_READ_ONLY) != 0;
    // sensorSetParameter is optional. Without it the integer goes through sensorSetParameterEx as
    // its four bytes, so the checks below treat both kinds of plug-in alike.
    auto setInt = [&](int32_t value) {
        if (p.sensorSetParameter) return p.sensorSetParameter(device, info.code, value);
        return p.sensorSetParameterEx(device, info.code, reinterpret_cast<const uint8_t*>(&value), sizeof value);
    };
    if (info.type == SENSOR_PARAM_TYPE_INTEGER) {
        const int32_t value = p.sensorGetParameter(device, info.code);
        if (value < info.minimum || value > info.maximum) {
            report.fail(what + ": sensorGetParameter gave " + std::to_string(value) + ", outside the described " +
                        std::to_string(info.minimum) + " to " + std::to_string(info.maximum));
            return false;
        }
        if (readOnly) {
            // A read-only parameter is tried with the value it already has, so that a plug-in
            // which wrongly accepts the set is not left with a changed setting.
            if (setInt(value) >= 0) {
                report.fail(what + ": described read-only, but a set was accepted");
                return false;
            }
            return true;
        }
        if (const int32_t r = setInt(value); r < 0) {
            report.fail(what + ": described settable, but setting its own value " + std::to_string(value) + " gave " +
                        std::to_string(r));
            return false;
        }
        // For a range of 0 to 255 this tries 256 and -1. The sums are made in 64 bits because the
        // range may reach the ends of int32_t: 2147483647 + 1 cannot be passed as an argument at
        // all, and such a bound is skipped.
        for (int64_t outside : {static_cast<int64_t>(info.maximum) + 1, static_cast<int64_t>(info.minimum) - 1}) {
            if (outside > INT32_MAX || outside < INT32_MIN) continue;
            if (setInt(static_cast<int32_t>(outside)) >= 0) {
                // The wrong value was accepted, so the old one is put back before the failure is
                // reported; the device is used further after this.
                setInt(value);
                report.fail(what + ": " + std::to_string(outside) + ", outside the described range, was accepted");
                return false;
            }
        }
        return true;
    }
    std::vector<uint8_t> buffer(65536);
    int32_t length = static_cast<int32_t>(buffer.size());
    const int32_t read = p.sensorGetParameterEx(device, info.code, buffer.data(), &length);
    // A text's length includes its terminator, while the described maximum does not: "abc" is read
    // with length 4 and compared as 3. For bytes nothing is taken off.
    const int32_t terminator = info.type == SENSOR_PARAM_TYPE_TEXT ? 1 : 0;
    // The length comes from the plug-in and is used below as an index and as the end of a copy, so
    // it is held to the buffer's size here. A text needs at least its terminator, so length 0 is
    // refused for it.
    if (read < 0 || length < terminator || length > static_cast<int32_t>(buffer.size())) {
        report.fail(what + ": sensorGetParameterEx gave " + std::to_string(read) + " with length " +
                    std::to_string(length));
        return false;
    }
    if (length - terminator > info.maximum) {
        report.fail(what + ": its value has " + std::to_string(length - terminator) + " bytes, above the described " +
                    std::to_string(info.maximum));
        return false;
    }
    if (terminator && buffer[static_cast<std::size_t>(length - 1)] != 0) {
        report.fail(what + ": a text read without its terminator");
        return false;
    }
    // The value is copied out before anything is set, because it is what gets written back after
    // the attempt with too many bytes.
    const std::vector<uint8_t> own(buffer.begin(), buffer.begin() + (length - terminator));
    const std::vector<uint8_t> tooLong(static_cast<std::size_t>(info.maximum) + 1, 'a');
    // One byte more than described: with a maximum of 255 this sends 256. A read-only parameter
    // gets the same call, as it has to refuse any set.
    const int32_t longer =
        p.sensorSetParameterEx(device, info.code, tooLong.data(), static_cast<int32_t>(tooLong.size()));
    // The own value is written back before either result is judged, so a plug-in that accepted the
    // long value has its old one again. An empty vector may give a null data(), so the buffer's
    // address is passed with length 0 instead.
    const int32_t again = readOnly ? -1
                                   : p.sensorSetParameterEx(device, info.code, own.empty() ? buffer.data() : own.data(),
                                                            static_cast<int32_t>(own.size()));
    if (readOnly && longer >= 0) {
        report.fail(what + ": described read-only, but a set was accepted");
        return false;
    }
    if (!readOnly && longer >= 0) {
        report.fail(what + ": " + std::to_string(tooLong.size()) + " bytes, above the described most, were accepted");
        return false;
    }
    if (!readOnly && again < 0) {
        report.fail(what + ": described settable, but setting its own value gave " + std::to_string(again));
        return false;
    }
    return true;
}

void checkDescriptions(const Plugin& p, int32_t index, Report& report) {
    const std::string name = "device " + std::to_string(index);
    Report::phase(name + ": sensorGetParameterInfo and the parameter calls");
    void* device = p.sensorOpen(index);
    if (!device) return;   // reported by the device's own check
    std::vector<SensorParameterInfo> described;
    bool wellFormed = true;
    // No end condition here: the plug-in's count ends the loop. The position equal to the count is
    // asked for on purpose, to see that nothing is written there; with 5 parameters positions 0 to
    // 5 are asked for.
    for (int32_t position = 0;; ++position) {
        SensorParameterInfo info{};
        info.version = SENSOR_PARAM_INFO_VERSION;
        const int32_t count = p.sensorGetParameterInfo(device, position, &info);
        if (count < 0) {
            report.fail(name + ": sensorGetParameterInfo(" + std::to_string(position) + ") returned " +
                        std::to_string(count));
            wellFormed = false;
            break;
        }
        if (position >= count) {
            SensorParameterInfo blank{};
            blank.version = SENSOR_PARAM_INFO_VERSION;
            // The record was handed over with only its version set, so any difference from an
            // equal blank one was written by the plug-in.
            if (std::memcmp(&info, &blank, sizeof info) != 0) {
                report.fail(name + ": sensorGetParameterInfo wrote a record at position " + std::to_string(position) +
                            ", beyond its count " + std::to_string(count));
                wellFormed = false;
            }
            break;
        }
        // Stops a plug-in whose count is enormous or grows with each question.
        if (position >= 1024) {
            report.fail(name + ": sensorGetParameterInfo counts more than 1024 parameters");
            wellFormed = false;
            break;
        }
        // A malformed record is reported and left out of the list: tryParameter relies on
        // terminated texts, a known type and a range in order.
        if (const std::string why = malformed(info); !why.empty()) {
            report.fail(name + ": parameter at position " + std::to_string(position) + ": " + why);
            wellFormed = false;
            continue;
        }
        // Code and name each have to be unique. Both are compared with the records kept so far, so
        // a duplicate is found when the second of the two arrives.
        for (const SensorParameterInfo& seen : described)
            if (seen.code == info.code || std::strcmp(seen.name, info.name) == 0) {
                report.fail(name + ": parameter " + codeText(info.code) + " \"" + info.name + "\" described twice");
                wellFormed = false;
            }
        described.push_back(info);
    }
    bool behaved = true;
    // &= does not stop at the first false as && would: every parameter is tried and reports its
    // own failure.
    for (const SensorParameterInfo& info : described) behaved &= tryParameter(p, device, info, name, report);
    if (wellFormed && behaved)
        report.pass(name + ": describes " + std::to_string(described.size()) + " parameter" +
                    (described.size() == 1 ? "" : "s") + ", each read, set and refused as described");
    // Only a note: the library reads width and height by their codes at an open, whether or not
    // the plug-in describes them.
    for (int32_t code : {SENSOR_PARAM_IMAGE_WIDTH, SENSOR_PARAM_IMAGE_HEIGHT})
        if (std::none_of(described.begin(), described.end(),
                         [&](const SensorParameterInfo& i) { return i.code == code; }))
            report.note(name + ": code " + std::to_string(code) + " (image " + (code == 1 ? "width" : "height") +
                        ") is not described");
    p.sensorClose(device);
}

// The notifications of one attached device, as the library would receive them.
class Notifications {
public:
    // A list notification: nothing to do, the check only attaches and detaches.
    static void QCAP_CALL listNotify(void*) {}
    // Called by the plug-in, possibly on a thread of its own, with the pointer given at the
    // attach; the object must therefore live until the detach has returned. The mutex covers the
    // counters and the flag, which the checking thread reads meanwhile.
    static void QCAP_CALL notify(void* context) {
        auto* self = static_cast<Notifications*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        ++self->count_;
        if (self->detached_) ++self->late_;
        self->changed_.notify_all();
    }
    // Whether a notification came, within timeoutMs, after the seen ones.
    bool waitForMore(int seen, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before waiting as well, so a notification that came before this
        // call returns at once, and a wake-up without a new one goes on waiting.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ > seen; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }
    // Called after the detaching call has returned. A notification that arrives while the detach
    // is still running is thus not counted as late.
    void markDetached() {
        std::lock_guard<std::mutex> guard(mutex_);
        detached_ = true;
    }
    int late() {
        std::lock_guard<std::mutex> guard(mutex_);
        return late_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0, late_ = 0;
    bool detached_ = false;
};

// sensorSetNotify as the library uses it: attach after the two reads, poll every 200 ms until a
// notification comes and capture the image it announced at once, detach before the close; no
// notification after the detach.
void checkNotify(const Plugin& p, int32_t index, int waitSeconds, Report& report) {
    const std::string name = "device " + std::to_string(index);
    Report::phase(name + ": sensorSetNotify");
    void* device = p.sensorOpen(index);
    if (!device) return;   // reported by the device's own check
    readDimension(p, device, SENSOR_PARAM_IMAGE_WIDTH);
    readDimension(p, device, SENSOR_PARAM_IMAGE_HEIGHT);
    // The plug-in gets the address of this local object, so every way out after a successful
    // attach has to pass the detach below.
    Notifications notes;
    const int32_t attached = p.sensorSetNotify(device, &Notifications::notify, &notes);
    // Declining is allowed and is no failure: the device is then served by polling. Nothing was
    // attached, so a close is all that is left to do.
    if (attached != 0) {
        report.note(name + ": sensorSetNotify declined (" + std::to_string(attached) + "): polled only");
        p.sensorClose(device);
        return;
    }
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    bool notified = false;
    for (int poll = 0, seen = 0; poll < pollsFor(waitSeconds) && !notified; ++poll) {
        notified = notes.waitForMore(seen, 200);
        seen = notes.count();
        // Captured in every round, notified or not, since the library polls besides listening.
        // Only the result directly after a notification is judged; the others are dropped.
        const int32_t result = p.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE);
        if (!notified) continue;
        if (result > 0) report.pass(name + ": notifies, and the capture after it delivers an image");
        else
            report.fail(name + ": notified, but the capture after it returned " + std::to_string(result) +
                        ", no image");
    }
    if (!notified)
        report.skip(name + ": attached, but no notification within " + std::to_string(waitSeconds) + " s" +
                    noImageReason(p, device) + ": notifications not tested");
    // Null for both function and context detaches. This comes before sensorClose, as the device
    // must still be open for the call.
    p.sensorSetNotify(device, nullptr, nullptr);
    notes.markDetached();
    // Two poll periods: a plug-in that keeps notifying after its detach shows it by then.
    sleepMs(400);
    if (notes.late())
        report.fail(name + ": notify called after the detach had returned (" + std::to_string(notes.late()) + ")");
    else report.pass(name + ": no notification after the detach");
    p.sensorClose(device);
}

// Whether a crash in this phase of the probe (or of check-plugin) is one the library's own load
// meets: the plug-in's start-up code runs as the file is loaded, and sensorGetName right after.
bool crashesLibraryLoad(const std::string& phase) { return phase == "loading the file" || phase == "sensorGetName"; }

// What to do about a file that crashed in phase.
std::string crashAdvice(bool atLoad, const std::string& phase, bool hung = false) {
    const std::string fate = hung ? "hangs" : "crashes";
    // For a device phase the part before the colon is cut off: "device 0: sensorOpen" becomes
    // "sensorOpen", since the colon and the space after it are skipped. Other phases are used
    // whole.
    const std::string what = atLoad ? "the library runs this while it loads, so every program that uses the library " +
                                          fate + " with it, before it can do anything"
                                    : "an application that uses the library " + fate + " when it calls " +
                                          (phase.rfind("device", 0) == 0 ? phase.substr(phase.find(':') + 2) : phase);
    return what + ": remove the file from the plug-in folder, or move it to " + isolatedFolder() +
           " to run it in a process of its own";
}

}   // namespace

// Runs in two roles. The first process inspects the file, starts this program again with
// --in-process and relays what that child says; the child loads the plug-in and makes the checks.
// Both take the same path up to the inspection, so the child refuses a file by the same rules.
int runCheckPlugin(Args& args) {
    CLI::App app;
    setUpApp(app,
             "Loads one plug-in file directly (not through the library) and checks it against the\n"
             "plug-in contract: its exports, its name, counts and device list, each device's open,\n"
             "dimensions and image bounds (one capture into a buffer with guard bytes behind\n"
             "width x height), sensorSetNotify when exported (attach, a notification with an image,\n"
             "detach), reopening after a close, and init after free. A file that cannot be loaded\n"
             "is explained: no such file, a folder, not readable, not a shared library, or built\n"
             "for another architecture than the library's. The checks run in a child process: a\n"
             "plug-in that crashes is reported with the call it crashed in. Every call is timed: a\n"
             "sensorCapture or parameter call above the library's 200 ms capture period fails; on\n"
             "32-bit Windows each call's stack pointer is checked for a calling-convention\n"
             "mismatch. A device that gives\n"
             "no image within the timeout (no finger placed) is skipped, not passed or failed;\n"
             "on a terminal the tool asks for a finger first.\n"
             "Exit codes: 0 all checks passed, 1 a check failed, 2 bad arguments or the file could\n"
             "not be loaded.");
    std::string path;
    std::string timeoutText = "3";
    bool inProcess = false;
    app.add_option("FILE", path, "the plug-in file (.so on Linux, .dll on Windows)")->type_name("")->required();
    app.add_option("-t,--timeout", timeoutText,
                   "seconds to wait for each device's image and notification, 1 to 600 (default 3)")
        ->type_name("S");
    app.add_flag("--in-process", inProcess, "run the checks in this process (the child's part)")->group("");
    if (!args.parse(app)) return kExitOk;
    const int waitSeconds = static_cast<int>(args.number("--timeout", timeoutText, 1, 600));

    // Done before anything is loaded, as loading already runs the plug-in's start-up code. A
    // refusal here is exit code 2, not a failed check.
    const Binary binary = inspect(path);
    if (const std::string reason = refusal(binary); !reason.empty()) {
        std::fprintf(stderr, "quorlyn-cap: cannot load %s: %s\n", path.c_str(), reason.c_str());
        return kExitUsage;
    }
    Report report;
    if (!inProcess) {
        // The plug-in's code runs in a child: a crash there is reported with the check it hit.
        std::string phase = "loading the file";
        // The "--" ends the options, so a file name that begins with a dash is still taken as the
        // file.
        const ChildResult child = runSelf({"check-plugin", "--in-process", "--timeout", timeoutText, "--", path},
                                          [&](const std::string& line) {
                                              // Phase lines are kept and not shown. At a crash the
                                              // variable holds the last one, which is the step
                                              // that was running.
                                              if (line.rfind("@ ", 0) == 0) phase = line.substr(2);
                                              else report.relay(line);
                                          });
        // The child has printed its totals already, so finish() is not called here. A hang ends
        // this way too: the child's watchdog reported it and chose the exit code.
        if (child.started && !child.crashed) return child.exitCode;
        if (child.crashed) {
            // The crashed child gave no totals, but its lines were counted as they came: after
            // seven passes this ends with "7 passed, 1 failed".
            report.fail("crashed in " + phase + ": " + child.crash);
            if (crashesLibraryLoad(phase))
                report.note(
                    "the library runs this while it loads: every program that uses the library would crash with it");
            return report.finish();
        }
        // Reached only when no child could be started. The checks then go on below in this
        // process, where a crash would end the tool itself.
        std::fprintf(stderr, "quorlyn-cap: cannot start a process for the checks: checking in this one\n");
    }
    crashQuietly();
    CallMonitor calls(&report);
    // From here on every call through an Entry is timed and watched. The monitor lives on this
    // function's stack, so entry points may be called that way only until it returns.
    monitor = &calls;
    // crashesLibraryLoad compares phases by their exact text, so this one and "sensorGetName" must
    // stay spelled alike there, here and in probe().
    Report::phase("loading the file");
    Module module(path);
    if (!module.loaded()) {
        std::fprintf(stderr, "quorlyn-cap: cannot load %s: %s\n", path.c_str(), module.error().c_str());
        // The header was acceptable, yet the system's loader refused the file, for instance
        // because a library it depends on is absent. That counts as not loadable, exit code 2.
        return kExitUsage;
    }
    Plugin p{};
    // Nothing may be called before this: Entry does not test its pointer, so a required function
    // that is missing has to end the checks here.
    if (const std::string refused = bind(module, &p); !refused.empty()) {
        report.fail(refused + ": the library would not load this file");
        return report.finish();
    }
    report.pass("exports all " + std::to_string(qc::pluginfile::kRequiredCount) + " required entry points");
    if (!p.sensorSetParameter) report.note("sensorSetParameter (optional) is not exported: set calls will fail");
    if (!p.sensorSetNotify) report.note("sensorSetNotify (optional) is not exported: images wait for the 200 ms poll");
    if (!p.sensorGetParameterInfo)
        report.note("sensorGetParameterInfo (optional) is not exported: 'quorlyn-cap params' lists nothing");
    if (!p.sensorGetDeviceKey)
        report.note("sensorGetDeviceKey (optional) is not exported: the library makes keys that are not stable");
    if (!p.sensorSetListNotify)
        report.note(
            "sensorSetListNotify (optional) is not exported: readers plugged in or out show at the next count only");

    Report::phase("sensorGetName");
    // Name and version are asked for before sensorInit, so a plug-in must answer both without
    // having been initialised.
    checkName(p, report);
    Report::phase("sensorGetVersion");
    char version[64] = {};
    // One byte less than the buffer is offered, and the buffer is zero, so the version ends within
    // it even when the plug-in fills all 63 bytes.
    p.sensorGetVersion(version, sizeof version - 1);
    report.note("version \"" + std::string(version) + "\"");
    Report::phase("sensorInit");
    const int32_t init = p.sensorInit();
    if (init == 0) report.pass("sensorInit returned 0");
    else report.fail("sensorInit returned " + std::to_string(init) + ": the library would not use this plug-in");

    Report::phase("sensorGetCount and sensorGetDevList");
    const int32_t devices = checkCountAndList(p, report);
    // Each group of checks goes through all devices and opens and closes every one itself, so no
    // group depends on the state another left in an open device.
    for (int32_t i = 0; i < devices; ++i) checkDevice(p, i, waitSeconds, report);
    if (p.sensorSetNotify)
        for (int32_t i = 0; i < devices; ++i) checkNotify(p, i, waitSeconds, report);
    if (p.sensorGetParameterInfo)
        for (int32_t i = 0; i < devices; ++i) checkDescriptions(p, i, report);
    if (p.sensorGetDeviceKey && devices > 0) {
        // Every device a key, terminated, different from the others'; a buffer too short for one
        // is refused without a byte past it.
        Report::phase("sensorGetDeviceKey");
        std::set<std::string> keys;
        bool whole = true;
        for (int32_t i = 0; i < devices; ++i) {
            // One byte more than the plug-in is told of. That last byte must still be 0x7F
            // afterwards, which shows a write past the end.
            char key[SENSOR_DEVICE_KEY_SIZE + 1];
            // Filled with 0x7F and not with zeros, so that a key without a terminator is noticed
            // instead of being ended by chance.
            std::memset(key, 0x7F, sizeof key);
            const int32_t result = p.sensorGetDeviceKey(i, key, SENSOR_DEVICE_KEY_SIZE);
            if (result != 0 || !std::memchr(key, '\0', SENSOR_DEVICE_KEY_SIZE) || key[0] == '\0' ||
                key[SENSOR_DEVICE_KEY_SIZE] != 0x7F) {
                report.fail("device " + std::to_string(i) + ": sensorGetDeviceKey gave " + std::to_string(result) +
                            " or no terminated key within 256 bytes");
                whole = false;
                continue;
            }
            keys.insert(key);
            char tiny[2] = {0x7F, 0x7F};
            // One byte has room for the terminator alone, and the key was just found not to be
            // empty, so success cannot be right. The second byte of tiny shows whether the plug-in
            // wrote past the one it was given.
            if (p.sensorGetDeviceKey(i, tiny, 1) == 0 && std::strlen(key) > 0) {
                report.fail("device " + std::to_string(i) +
                            ": sensorGetDeviceKey accepted a buffer of 1 byte for a key of " +
                            std::to_string(std::strlen(key)) + " bytes");
                whole = false;
            }
            if (tiny[1] != 0x7F)
                report.fail("device " + std::to_string(i) + ": sensorGetDeviceKey wrote past the buffer");
        }
        // A set keeps equal keys once: three devices with the keys A, B and A leave two, which is
        // not three. This is judged only when every device gave a key, as a missing one would make
        // the set smaller as well.
        if (whole && static_cast<int32_t>(keys.size()) != devices) report.fail("two devices have the same key");
        else if (whole) report.pass("every device has a key of its own");
    }
    if (p.sensorSetListNotify) {
        Report::phase("sensorSetListNotify");
        const int32_t attached = p.sensorSetListNotify(&Notifications::listNotify, nullptr);
        // Detached only if the attach succeeded; otherwise 0 stands in and the first branch below
        // reports the refusal.
        const int32_t detached = attached == 0 ? p.sensorSetListNotify(nullptr, nullptr) : 0;
        if (attached != 0)
            report.note("sensorSetListNotify declined (" + std::to_string(attached) + "): changes show at counts");
        else if (detached == 0) report.pass("sensorSetListNotify attaches and detaches");
        else report.fail("sensorSetListNotify's detach returned " + std::to_string(detached));
    }
    if (devices > 0) {
        // A device its close does not release cannot be opened again.
        Report::phase("device 0: sensorOpen and sensorClose again");
        bool reopened = true;
        // Two rounds: the first opens the device after the closes of the earlier checks, the
        // second after the close made in this loop. The loop ends at the first failed open.
        for (int round = 0; round < 2 && reopened; ++round) {
            void* device = p.sensorOpen(0);
            reopened = device != nullptr;
            if (device) p.sensorClose(device);
        }
        if (reopened) report.pass("device 0 opens again after a close, twice");
        else report.fail("device 0 cannot be opened again after a close: does sensorClose release it?");
    }
    Report::phase("sensorFree");
    p.sensorFree();
    Report::phase("sensorInit after sensorFree");
    const int32_t again = p.sensorInit();
    if (again == 0) report.pass("sensorInit after sensorFree returned 0");
    else report.fail("sensorInit after sensorFree returned " + std::to_string(again));
    Report::phase("sensorFree");
    // The second sensorInit gets its own sensorFree, so the plug-in is not left initialised when
    // the process ends.
    p.sensorFree();
    return report.finish();
}

namespace {

// One accepted-looking file examined in this process, for doctor: the child's part. Returns its
// record; *printed holds the text lines, in doctor's words.
nlohmann::ordered_json probe(const std::string& path, const std::string& name, const Binary& binary, bool text) {
    nlohmann::ordered_json out;
    out["file"] = name;
    // With --json the readable lines are left out, but phase lines are still printed: the parent
    // needs them to name the call a crash happened in.
    auto say = [&](const std::string& line) {
        if (text) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    Report::phase("loading the file");
    Module module(path);
    if (!module.loaded()) {
        out["accepted"] = false;
        // Here the loader's own message is passed along with what the header said, unlike in
        // refusal, where no loader had been asked.
        out["reason"] = qc::pluginfile::loadFailure(binary.kind, module.error().c_str()).text;
        say(name + ": not accepted: " + out["reason"].get<std::string>());
        return out;
    }
    Plugin p{};
    if (const std::string refused = bind(module, &p); !refused.empty()) {
        out["accepted"] = false;
        out["reason"] = refused;
        say(name + ": not accepted: " + out["reason"].get<std::string>());
        return out;
    }
    out["accepted"] = true;
    Report::phase("sensorGetName");
    char title[SENSOR_PLUGIN_NAME_SIZE] = {};
    p.sensorGetName(title);
    // doctor does not judge the name, it only shows it, so a missing terminator is mended without
    // a word; check-plugin is what reports it.
    title[sizeof title - 1] = '\0';
    Report::phase("sensorGetCount and sensorGetDevList");
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
    const int32_t count = p.sensorGetCount();
    // Held to the array's 16 entries, because the loop below reads as many as this says. A
    // negative result makes the loop run no times.
    const int32_t listed = std::min(p.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), SENSOR_PLUGIN_LIST_SIZE);
    out["name"] = title;
    out["count"] = count;
    out["devices"] = nlohmann::ordered_json::array();
    out["faults"] = nlohmann::ordered_json::array();
    out["notes"] = nlohmann::ordered_json::array();
    char line[256];
    std::snprintf(line, sizeof line, "%s: accepted: \"%s\", %d device%s", name.c_str(), title, static_cast<int>(count),
                  count == 1 ? "" : "s");
    say(line);
    for (int32_t i = 0; i < listed; ++i) {
        entries[i].text[sizeof entries[i].text - 1] = '\0';
        std::snprintf(line, sizeof line, "    %2d  %6d  %6d  %s", static_cast<int>(entries[i].index),
                      static_cast<int>(entries[i].driverValue1), static_cast<int>(entries[i].driverValue2),
                      entries[i].text);
        say(line);
        out["devices"].push_back({{"index", entries[i].index},
                                  {"value1", entries[i].driverValue1},
                                  {"value2", entries[i].driverValue2},
                                  {"text", entries[i].text}});
    }
    // A fault goes to both outputs: as a line at once, and into the record that the parent counts
    // and prints.
    auto fault = [&](const std::string& what) {
        say("    FAULT: " + what);
        out["faults"].push_back(what);
    };
    if (count < 0) {
        fault("sensorGetCount returned " + std::to_string(count) + ": the library serves none of its devices");
    } else if (listed != count) {
        std::snprintf(line, sizeof line, "sensorGetDevList returned %d entr%s but sensorGetCount %d device%s",
                      static_cast<int>(listed), listed == 1 ? "y" : "ies", static_cast<int>(count),
                      count == 1 ? "" : "s");
        fault(line);
    }
    // The library initialises every plug-in it loads: a plug-in that fails or crashes there
    // serves nothing.
    Report::phase("sensorInit");
    const int32_t init = p.sensorInit();
    Report::phase("sensorFree");
    // Called whatever sensorInit returned, and before the result is judged, so the plug-in is
    // freed even when it reported a failure.
    p.sensorFree();
    if (init != 0) fault("sensorInit returned " + std::to_string(init) + ": the library serves none of its devices");
    using NotesFn = int32_t (*)(char* buffer, int32_t size);
    // Looked up by name and not through the entry point list, since most plug-ins need not have
    // it; without it there are simply no notes.
    if (auto notes = reinterpret_cast<NotesFn>(module.symbol("qcapPluginDiagnostics"))) {
        std::vector<char> buffer(8192, '\0');
        if (notes(buffer.data(), static_cast<int32_t>(buffer.size())) > 0) {
            buffer.back() = '\0';
            const std::string all = buffer.data();
            // Splits the text at line ends and drops empty lines. For "a\n\nb" the ends found are
            // 1, 2 and 4: "a" is kept, the empty piece is skipped, and "b" runs to the end of the
            // text, which min() supplies when no further line end exists.
            for (std::size_t at = 0; at < all.size();) {
                const std::size_t end = std::min(all.find('\n', at), all.size());
                if (end > at) {
                    say("    note: " + all.substr(at, end - at));
                    out["notes"].push_back(all.substr(at, end - at));
                }
                at = end + 1;
            }
        }
    }
    return out;
}

}   // namespace

// What -d N means, for doctor to say: no run knows what the numbers were at the one before.
constexpr const char* kNumbering =
    "-d N follows the plug-in files' names: the devices are numbered file by file in name order, so a new "
    "file whose name sorts before the others renumbers their devices (whether that happened since the last "
    "run cannot be known); a device's key (quorlyn-cap list shows it) does not follow the names: give -d the key";

// Runs in two roles, like runCheckPlugin. With --probe it examines one file and prints a record;
// otherwise it goes through the folder, starts one such child per plug-in, adds up the records and
// only then calls the library itself.
int runDoctor(Args& args) {
    CLI::App app;
    setUpApp(app,
             "For every file in the plug-in folder beside the library, says whether the library\n"
             "accepts it (it loads and exports every required entry point) and if not why, then\n"
             "the devices each accepted plug-in reports. Flags an accepted plug-in whose count is\n"
             "negative (the library then serves none of its devices), whose device list disagrees\n"
             "with its count, whose sensorInit fails, or that crashes: each file is examined in a\n"
             "child process, and one that crashes is named with the call and what to do. Then,\n"
             "when no file would crash the library's load, the library itself is loaded and says how\n"
             "many devices it counts. Folders are skipped.\n"
             "--json prints one object: {\"library\", \"pluginFolder\", \"plugins\": [{\"file\",\n"
             "\"accepted\", \"ignored\" (a name the library does not load), \"reason\" (why not\n"
             "accepted), \"name\", \"count\", \"devices\": [{\"index\", \"value1\", \"value2\", \"text\"}],\n"
             "\"faults\", \"crashed\", \"hung\", \"crashedAtLoad\", \"advice\", \"notes\"}], \"libraryLoads\",\n"
             "\"libraryDevices\", \"numbering\" (what -d N follows), \"accepted\", \"notAccepted\",\n"
             "\"withFault\"}. A device's \"index\" there is the plug-in's own number for it (0 for its\n"
             "first); list --json's \"index\" is the number -d takes, counted over the files in name order.\n"
             "Exit codes: 0 every plug-in file accepted and none flagged, 1 otherwise, 2 bad\n"
             "arguments.");
    bool json = false;
    std::string probePath;
    app.add_flag("--json", json, "one JSON object on stdout, for scripts");
    app.add_option("--probe", probePath, "examine one file in this process (the child's part)")->group("");
    if (!args.parse(app)) return kExitOk;
    if (!probePath.empty()) {
        crashQuietly();
        const std::size_t cut = probePath.find_last_of("/\\");
        const std::string name = cut == std::string::npos ? probePath : probePath.substr(cut + 1);
        CallMonitor calls(nullptr);
        monitor = &calls;
        const nlohmann::ordered_json out = probe(probePath, name, inspect(probePath), !json);
        // dump() without an indent keeps the record on one line, which the parent reads as a unit.
        // It begins with "@{", which tells it from "@ " and "@hung".
        std::printf("@%s\n", out.dump().c_str());   // the record, for the parent
        // The child succeeds even for a file that is not accepted: the verdict is in the record,
        // and the parent works out the exit code.
        return kExitOk;
    }
    const std::string library = std::filesystem::u8path(libraryPath()).lexically_normal().u8string();
    if (library.empty()) {
        std::fprintf(stderr, "quorlyn-cap: cannot find the library's own file\n");
        return kExitFailed;
    }
    const std::size_t cut = library.find_last_of("/\\");
    // The folder is taken beside the library's file and not beside this tool or in the current
    // directory. A library path without a separator stands for the current folder.
    const std::string folder =
        (cut == std::string::npos ? std::string(".") : library.substr(0, cut)) + pathSeparator() + "QuorlynSensors";
    nlohmann::ordered_json all;
    all["library"] = library;
    all["pluginFolder"] = folder;
    all["plugins"] = nlohmann::ordered_json::array();
    if (!json) std::printf("library: %s\nplug-in folder: %s\n", library.c_str(), folder.c_str());
    std::vector<std::string> names;
    if (!listFiles(folder, &names)) {
        if (json) {
            all["error"] = "the plug-in folder is missing or cannot be read";
            std::printf("%s\n", all.dump(2).c_str());
        } else {
            std::printf("the plug-in folder is missing or cannot be read: no devices\n");
        }
        return kExitFailed;
    }
    int accepted = 0, rejected = 0, flagged = 0;
    std::vector<std::string> loadCrashes;   // the files that take the library's load down (or hang it)
#if !defined(_WIN32)
    struct stat folderStatus {};
    // A folder that everyone may write is refused unless its sticky bit is set, which keeps users
    // from removing or renaming each other's files: mode 0777 ends here, 1777 goes on. If stat
    // itself fails, no verdict is given at this point.
    if (stat(folder.c_str(), &folderStatus) == 0 && (folderStatus.st_mode & S_IWOTH) &&
        !(folderStatus.st_mode & S_ISVTX)) {
        if (json) {
            all["error"] = qc::pluginfile::kAnyoneMayWriteFolder;
            std::printf("%s\n", all.dump(2).c_str());
        } else {
            std::printf("the plug-in folder: %s\n", qc::pluginfile::kAnyoneMayWriteFolder);
        }
        return kExitFailed;
    }
#endif
    for (const std::string& name : names) {
        std::string lower = name;
        // tolower is defined only for values of an unsigned char (and EOF), and char may be
        // signed, so a byte of a non-ASCII name has to be converted first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string suffix = kPluginSuffix;
#if defined(_WIN32)
        const std::string& compared = lower;   // the folder search ignores case
#else
        const std::string& compared = name;
#endif
        nlohmann::ordered_json item;
        item["file"] = name;
        // The length is compared first because the subtraction is unsigned: for a name shorter
        // than the suffix it would wrap to a huge position. For "libx.so" the comparison starts at
        // 7 - 3 = 4.
        if (compared.size() < suffix.size() ||
            compared.compare(compared.size() - suffix.size(), suffix.size(), suffix) != 0) {
            if (!json) std::printf("%s: ignored (the library loads only *%s files)\n", name.c_str(), kPluginSuffix);
            item["accepted"] = false;
            // An ignored file is listed but not counted as rejected, so a text file in the folder
            // does not change the exit code.
            item["ignored"] = true;
            item["reason"] = std::string("the library loads only *") + kPluginSuffix + " files";
            all["plugins"].push_back(item);
            continue;
        }
        const std::string path = folder + pathSeparator() + name;
        const Binary binary = inspect(path);
        // A file refused by its header or permissions gets no child process, so none of its code
        // runs.
        if (const std::string reason = refusal(binary); !reason.empty()) {
            if (!json) std::printf("%s: not accepted: %s\n", name.c_str(), reason.c_str());
            item["accepted"] = false;
            item["reason"] = reason;
            all["plugins"].push_back(item);
            ++rejected;
            continue;
        }
        // Set before the child says anything, so that a crash ahead of its first phase line still
        // has a phase to be named with.
        std::string phase = "loading the file", record;
        bool hung = false;
        std::vector<std::string> arguments{"doctor", "--probe", path};
        if (json) arguments.push_back("--json");
        const ChildResult child = runSelf(arguments, [&](const std::string& line) {
            // The child's output is sorted by its first characters: a phase, the record without
            // its "@", or the sign of a hang. Everything else is readable text and is passed on.
            if (line.rfind("@ ", 0) == 0) phase = line.substr(2);
            else if (line.rfind("@{", 0) == 0) record = line.substr(1);
            else if (line.rfind("@hung", 0) == 0) hung = true;
            else std::printf("%s\n", line.c_str());
        });
        // The record of a child that crashed is not used, even if it was printed in full. The item
        // then holds the file name alone, and the block below fills in the rest.
        if (!record.empty() && !child.crashed) {
            // The last argument keeps parse from throwing: broken text gives a discarded value
            // instead. It is replaced by the bare file name, and without "accepted" the file is
            // counted below as not accepted.
            item = nlohmann::ordered_json::parse(record, nullptr, false);
            if (item.is_discarded()) item = {{"file", name}};
        }
        if (!child.started || child.crashed || hung) {
            // The hang is asked about first, because that child ended itself on purpose and its
            // end would otherwise say nothing of the reason.
            const std::string what = hung ? phase + " has not returned after " +
                                                std::to_string(CallMonitor::kHangSeconds) +
                                                " s: an application that uses the library hangs with it"
                                     : child.started ? "crashed in " + phase + ": " + child.crash
                                                     : std::string("could not be examined: no child process started");
            const bool atLoad = (child.crashed || hung) && crashesLibraryLoad(phase);
            // No advice when no child could be started: nothing has been learned about the file
            // then, so there is no reason to move or remove it.
            const std::string advice = child.crashed || hung ? crashAdvice(atLoad, phase, hung) : "";
            if (!json) {
                std::printf("%s: FAULT: %s\n", name.c_str(), what.c_str());
                if (!advice.empty()) std::printf("    %s\n", advice.c_str());
            }
            // The file passed the inspection and then crashed, hung or could not be examined, so
            // without a record it counts as accepted with a fault. It adds to flagged and not to
            // rejected.
            if (!item.contains("accepted")) item["accepted"] = true;
            if (!item.contains("faults")) item["faults"] = nlohmann::ordered_json::array();
            item["faults"].push_back(what);
            item["crashed"] = child.crashed;
            if (hung) item["hung"] = true;
            if (child.crashed || hung) {
                item["crashedAtLoad"] = atLoad;
                item["advice"] = advice;
            }
            // Only crashes and hangs while loading or in sensorGetName are kept here. One in a
            // later call, such as sensorInit, is flagged but does not keep the library from being
            // loaded below.
            if (atLoad) loadCrashes.push_back(name);
        }
        // A record without the field is taken as not accepted, so an unreadable answer cannot
        // count in the file's favour.
        if (!item.value("accepted", false)) {
            ++rejected;
        } else {
            ++accepted;
            if (!item.value("faults", nlohmann::ordered_json::array()).empty() || child.crashed || hung ||
                !child.started)
                ++flagged;
        }
        all["plugins"].push_back(item);
    }
    // Only now the library itself, when no file would take its load down: it loads every file of
    // the folder, and calls each one's sensorGetName, as every program that uses it does.
    std::string libraryLine;
    if (!loadCrashes.empty()) {
        std::string names;
        for (const std::string& name : loadCrashes) names += (names.empty() ? "" : ", ") + name;
        libraryLine = "not loaded: its load would crash or hang, with " + names;
        all["libraryLoads"] = false;
    } else {
        // This is the library's own function, not a plug-in's, and it runs in this process without
        // a child around it. The list of load crashes therefore has to be complete, and empty,
        // before this point.
        const int32_t devices = sensorGetCount();
        libraryLine = "loads, " + std::to_string(devices) + " device" + (devices == 1 ? "" : "s");
        all["libraryLoads"] = true;
        all["libraryDevices"] = devices;
    }
    // At least one accepted plug-in is needed: an empty folder, or one with ignored files only,
    // ends with kExitFailed. The library's device count has no part in this.
    const int exit = accepted > 0 && rejected == 0 && flagged == 0 ? kExitOk : kExitFailed;
    all["numbering"] = kNumbering;
    // Printed only now, as a single object, because a script expects nothing else on stdout.
    if (json) {
        all["accepted"] = accepted;
        all["notAccepted"] = rejected;
        all["withFault"] = flagged;
        std::printf("%s\n", all.dump(2).c_str());
        return exit;
    }
    std::printf("device numbers: %s\n", kNumbering);
    std::printf("the library: %s\n", libraryLine.c_str());
    std::printf("%d plug-in%s accepted, %d not accepted", accepted, accepted == 1 ? "" : "s", rejected);
    if (flagged) std::printf(", %d with a fault", flagged);
    std::printf("\n");
    return exit;
}

}   // namespace cli
