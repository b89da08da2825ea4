// The debug log: QUORLYNCAP_DEBUG read when the library loads, the lines it writes to stderr for
// the folder scan, accepted and refused plug-ins, opens, closes and plug-in errors, and silence
// without it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "QuorlynSensorPlugin.h"
#include "support/instance.h"

namespace fs = std::filesystem;
using qctest::Instance;
using qctest::Layout;

namespace {

// QUORLYNCAP_DEBUG in the process's environment for a scope (nullopt: unset), as a library that
// loads meanwhile sees it.
class DebugVariable {
public:
    // The scope's end unsets the variable and does not put back an earlier value, so scopes must
    // not be nested. The silence test counts on this: the library it loads after its loop finds
    // the variable unset.
    explicit DebugVariable(const std::optional<std::string>& value) { set(value); }
    ~DebugVariable() { set(std::nullopt); }

private:
    static void set(const std::optional<std::string>& value) {
#if defined(_WIN32)
        // A null value pointer removes the variable, while an empty string is still passed on as a
        // value.
        SetEnvironmentVariableA("QUORLYNCAP_DEBUG", value ? value->c_str() : nullptr);
#else
        // The last argument, 1, overwrites a value that is already there.
        if (value) setenv("QUORLYNCAP_DEBUG", value->c_str(), 1);
        else unsetenv("QUORLYNCAP_DEBUG");
#endif
    }
};

// What the process writes to stderr for a scope, through a file.
class StderrCapture {
    static unsigned long processId() {
#if defined(_WIN32)
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(getpid());
#endif
    }

public:
    // Named after the process too: runs of this test in other build trees share the folder.
    StderrCapture()
        : file_(fs::temp_directory_path() /
                ("qcap-stderr-" + std::to_string(processId()) + "-" + std::to_string(counter_++) + ".txt")) {
        // Text still buffered from before the scope goes to the old destination here; otherwise it
        // would turn up in the file as if written during the capture.
        std::fflush(stderr);
#if defined(_WIN32)
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        handle_ = CreateFileA(file_.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, handle_);
#else
        // The duplicate keeps the original destination open, because the dup2 below closes
        // descriptor 2 before pointing it at the file. stop() needs it to restore stderr.
        saved_ = dup(STDERR_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is surplus.
        close(fd);
#endif
    }
    ~StderrCapture() {
        // Restores stderr even when a failed ASSERT left the test before lines() was called. It
        // comes before the removal because Windows does not delete a file that is still open
        // without delete sharing. The error code keeps the removal from throwing out of a
        // destructor.
        stop();
        std::error_code ignored;
        fs::remove(file_, ignored);
    }
    // Ends the capture (once) and gives every line written.
    std::vector<std::string> lines() {
        stop();
        std::ifstream in(file_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // The file is read in binary mode, so a line ended with "\r\n" still carries its '\r',
            // which would upset exact comparisons.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
        }
        return out;
    }

private:
    void stop() {
        // Both lines() and the destructor come here. A second pass would restore from a descriptor
        // or handle that is already closed, and whose number may by then belong to something else.
        if (stopped_) return;
        stopped_ = true;
        // Flushed while stderr still points at the file, so that buffered text of the scope is not
        // lost to the restored destination.
        std::fflush(stderr);
#if defined(_WIN32)
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        CloseHandle(handle_);
#else
        dup2(saved_, STDERR_FILENO);
        close(saved_);
#endif
    }

    // Gives each capture in the process its own file name, as the silence test makes several in a
    // row.
    static inline int counter_ = 0;
    fs::path file_;
    bool stopped_ = false;
#if defined(_WIN32)
    HANDLE saved_ = nullptr;
    HANDLE handle_ = nullptr;
#else
    int saved_ = -1;
#endif
};

// The lines that contain every one of parts.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        bool all = true;
        // Parts are plain substrings and may occur in any order within the line. With no parts,
        // every line matches.
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

// Serves as the failure message and as the silence check: no lines give "", while even one blank
// line gives "\n" and so differs from it.
std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& line : lines) out << line << '\n';
    return out.str();
}

// Every line is "[quorlyncap] <seconds>.<ms> <level>: <text>", with a level the variable allows.
void expectWellFormed(const std::vector<std::string>& lines, int level) {
    static const std::regex form(R"(^\[quorlyncap\] [0-9]+\.[0-9]{3} (error|warning|info|call): .+$)");
    const char* const words[] = {"error", "warning", "info", "call"};
    for (const auto& line : lines) {
        std::smatch match;
        // A failed ASSERT leaves only this helper, not the calling test. It must come before
        // match[1] is used, which holds the level word only after a match.
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        int lineLevel = 0;
        while (lineLevel < 4 && match[1] != words[lineLevel]) ++lineLevel;
        // lineLevel is an index from 0, the variable's levels count from 1. A "warning" line has
        // index 1 and so level 2: allowed at 3, a failure at 1.
        EXPECT_LE(lineLevel + 1, level) << line;
    }
}

// The position of the first line with every part; lines.size() when none has them.
std::size_t firstWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const auto& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return i;
    }
    // A missing line thus counts as later than any line found, and "a < b" holds when only b is
    // missing. Callers that need b to exist must check that separately.
    return lines.size();
}

std::string file(const std::string& name) { return name + qctest::pluginSuffix(); }

// Only alpha is usable here, which is why runOnce expects a count of 1 and the tests one accepted
// plug-in. The others give the scan something to refuse or skip: the first test looks for them
// under the names noversion, broken, folder and, on 32-bit Windows, decorated.
Layout mixedFolder() {
    Layout layout;
    layout.plugins = {{"alpha"}, {"noversion", "fixture_noversion"}};
#if defined(_WIN32) && !defined(_WIN64)   // stdcall decoration exists on 32-bit Windows only
    layout.plugins.push_back({"decorated", "fixture_decorated"});
#endif
    layout.fileNotALibrary = true;
    layout.folderNamedLikePlugin = true;
    return layout;
}

// A whole run of an application: initialise, count, open device 0, take an image, close, release.
void runOnce(Instance& lib) {
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 1);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // Waits for a first image, so the capture thread has demonstrably worked before the close ends
    // it.
    EXPECT_TRUE(qctest::waitUntil([&] { return lib.fixture("alpha").get("images") >= 1; }));
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// The order of the three locals matters in all these tests: the variable is set before the library
// loads and reads it, and the capture starts before the load so that the scan's lines are in it.
TEST(DebugLog, Timed_SaysWhichFilesItAcceptedAndRefusedAndWhy) {
    DebugVariable variable("3");
    StderrCapture capture;
    std::optional<Instance> lib(std::in_place, mixedFolder());
    runOnce(*lib);
    // Unloads the library before the capture is read, so that lines written up to the unload are
    // included.
    lib.reset();
    const std::vector<std::string> lines = capture.lines();
    const std::string all = joined(lines);
    expectWellFormed(lines, 3);

    EXPECT_EQ(linesWith(lines, {"info: scanning ", "QuorlynSensors"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"info: accepted ", file("alpha") + ": \"fixture\""}).size(), 1u) << all;
    // Each file is named before the loader runs any of its code: a crash at load is never anonymous.
    for (const char* name : {"alpha", "noversion", "broken"}) {
        const std::size_t loading = firstWith(lines, {"info: loading ", file(name)});
        EXPECT_LT(loading, lines.size()) << name << "\n" << all;
        // Strictly less also means that the "loading" line itself must not have ": " after the
        // file name; it would then match both searches and give equal positions.
        EXPECT_LT(loading, firstWith(lines, {file(name) + ": "})) << name << "\n" << all;
    }
    EXPECT_EQ(
        linesWith(lines, {"warning: refused ", file("noversion") + ": missing required entry point sensorGetVersion"})
            .size(),
        1u)
        << all;
    EXPECT_EQ(
        linesWith(lines, {"warning: refused ", file("broken") + ": not a shared library (no ELF or PE header)"}).size(),
        1u)
        << all;
    EXPECT_EQ(linesWith(lines, {"info: skipped " + file("folder") + ": a folder"}).size(), 1u) << all;
#if defined(_WIN32) && !defined(_WIN64)
    EXPECT_EQ(
        linesWith(lines, {"warning: refused ", file("decorated") + ": entry points exported with stdcall decoration "
                                                                   "(sensorInit@0, sensorFree@0, "})
            .size(),
        1u)
        << all;
#endif
    EXPECT_EQ(linesWith(lines, {"info: 1 plug-in accepted"}).size(), 1u) << all;
    // Only presence is asked for, so this line may be written more than once in a run.
    EXPECT_FALSE(linesWith(lines, {"info: device numbering: 0 \"fixture\" (its 0)"}).empty()) << all;
    // The handle's value and the duration differ from run to run, so only the text around them is
    // matched.
    EXPECT_EQ(
        linesWith(lines, {"info: opened device 0 (plug-in \"fixture\", its device 0): 16 x 8, handle ", " ms"}).size(),
        1u)
        << all;
    EXPECT_EQ(linesWith(lines, {"info: device 0: capture thread started"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"info: device 0: capture thread stopped"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"info: closed device 0 in ", " ms"}).size(), 1u) << all;
    // The scan is logged before anything else: the variable is read when the library loads.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("scanning"), std::string::npos) << all;
}

// The one reading of the switch, the library's and the bundled plug-ins'.
TEST(DebugLog, TheSwitchIsOneDigitFiveToNineMeaningFour) {
    // Null stands for an unset variable. Only a string of exactly one digit counts: "3" gives 3
    // and "9" is lowered to 4, but "03", "3 " and "10" give 0 instead of being read as numbers.
    const struct {
        const char* value;
        int level;
    } cases[] = {{nullptr, 0}, {"", 0},   {"0", 0},  {"1", 1},  {"3", 3},  {"4", 4},   {"5", 4}, {"9", 4},
                 {"10", 0},    {"03", 0}, {"3 ", 0}, {" 3", 0}, {"-1", 0}, {"yes", 0}, {"3x", 0}};
    for (const auto& c : cases) EXPECT_EQ(sensorDebugLevel(c.value), c.level) << (c.value ? c.value : "unset");
}

TEST(DebugLog, Timed_IsSilentWithoutTheVariableAndReadsItOnlyAtLoad) {
    // Unset, or a value that is no level: nothing at all, refused files included.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{"0"}, std::optional<std::string>{""},
          std::optional<std::string>{"yes"}, std::optional<std::string>{"10"}}) {
        SCOPED_TRACE(value ? "QUORLYNCAP_DEBUG=\"" + *value + "\"" : "unset");
        DebugVariable variable(value);
        StderrCapture capture;
        std::optional<Instance> lib(std::in_place, mixedFolder());
        runOnce(*lib);
        lib.reset();
        // The folder holds files that are refused with a warning at level 3, so an empty capture
        // shows that those are silent too.
        EXPECT_EQ(joined(capture.lines()), "");
    }
    // Set after the load: the library that is loaded already stays silent.
    StderrCapture capture;
    // Loads with the variable unset, since the loop's last DebugVariable has gone. The level set
    // next would show every kind of line if it were read again later.
    std::optional<Instance> lib(std::in_place, mixedFolder());
    DebugVariable variable("4");
    runOnce(*lib);
    lib.reset();
    EXPECT_EQ(joined(capture.lines()), "");
}

TEST(DebugLog, ErrorLevelShowsOnlyPluginErrors) {
    DebugVariable variable("1");
    StderrCapture capture;
    std::optional<Instance> lib(std::in_place, mixedFolder());
    qctest::Fixture& alpha = lib->fixture("alpha");
    // One failing init must give two of the four lines: the plug-in's own result, and the failure
    // of the whole initialisation, as alpha is the only usable plug-in.
    alpha.set("init", 5);
    EXPECT_EQ(lib->api.sensorInit(), SENSOR_ERR_FAILED);
    alpha.set("init", 0);
    // Initialising again needs no sensorFree after an attempt that failed.
    ASSERT_EQ(lib->api.sensorInit(), 0);
    alpha.set("open.fail", 1);
    EXPECT_EQ(lib->api.sensorOpen(0), nullptr);
    alpha.set("open.fail", 0);
    void* handle = lib->api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // A negative parameter value is logged as an error and still reaches the caller unchanged; the
    // 3 read afterwards must add no line.
    alpha.set("param", -7);
    EXPECT_EQ(lib->api.sensorGetParameter(handle, 9), -7);
    alpha.set("param", 3);
    EXPECT_EQ(lib->api.sensorGetParameter(handle, 9), 3);
    EXPECT_EQ(lib->api.sensorClose(handle), 0);
    EXPECT_EQ(lib->api.sensorFree(), 0);
    lib.reset();
    const std::vector<std::string> lines = capture.lines();
    const std::string all = joined(lines);
    expectWellFormed(lines, 1);
    EXPECT_EQ(linesWith(lines, {"error: plug-in \"fixture\": sensorInit() = 5"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"error: initialisation failed: no plug-in's sensorInit returned 0"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"error: plug-in \"fixture\": sensorOpen(0) = ", "(an error)"}).size(), 1u) << all;
    EXPECT_EQ(linesWith(lines, {"error: plug-in \"fixture\": sensorGetParameter(code 9) = -7 (an error)"}).size(), 1u)
        << all;
    // The exact total proves that the refused files' warnings and the successful calls stay out at
    // level 1.
    EXPECT_EQ(lines.size(), 4u) << all;
}

TEST(DebugLog, Timed_CallLevelShowsEveryPluginCallButTheCaptureLoop) {
    DebugVariable variable("4");
    StderrCapture capture;
    std::optional<Instance> lib(std::in_place, mixedFolder());
    ASSERT_EQ(lib->api.sensorInit(), 0);
    void* handle = lib->api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // With two images taken the capture loop has surely run, so the absence of sensorCapture lines
    // further down means something.
    EXPECT_TRUE(qctest::waitUntil([&] { return lib->fixture("alpha").get("images") >= 2; }));
    EXPECT_EQ(lib->api.sensorSetParameter(handle, 5, 6), 0);
    EXPECT_EQ(lib->api.sensorClose(handle), 0);
    EXPECT_EQ(lib->api.sensorFree(), 0);
    lib.reset();
    const std::vector<std::string> lines = capture.lines();
    const std::string all = joined(lines);
    expectWellFormed(lines, 4);
    // Not all of these are calls of the test: sensorGetName, sensorGetCount and the two
    // sensorGetParameterEx calls are made by the library on its own. Each must be logged exactly
    // once.
    for (const char* call : {"sensorGetName()", "sensorInit() = 0", "sensorGetCount() = 1",
                             "sensorOpen(0) = ", "sensorGetParameterEx(code 1) = 0", "sensorGetParameterEx(code 2) = 0",
                             "sensorSetParameter(code 5, 6) = 0", "sensorClose(", "sensorFree() = 0"})
        EXPECT_EQ(linesWith(lines, {"call: plug-in \"fixture\": ", call}).size(), 1u) << call << "\n" << all;
    EXPECT_TRUE(linesWith(lines, {"call: ", "sensorCapture"}).empty()) << all;
    // The file and the entry point come before the call, the plug-in's name after it.
    const std::size_t calling = firstWith(lines, {"call: ", file("alpha") + ": calling sensorGetName"});
    EXPECT_LT(calling, firstWith(lines, {"call: plug-in \"fixture\": sensorGetName()"})) << all;
}

TEST(DebugLog, Timed_SaysWhenACloseGaveUpWaiting) {
    DebugVariable variable("1");
    StderrCapture capture;
    std::optional<Instance> lib(std::in_place, std::vector<std::string>{"alpha"});
    qctest::Fixture& alpha = lib->fixture("alpha");
    ASSERT_EQ(lib->api.sensorInit(), 0);
    const qctest::StrandedThreads stranded;
    // Set before the open, because opening starts the thread that is to get stuck.
    alpha.set("capture.block", 1);
    void* handle = lib->api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // Without this wait the close could come before the thread is inside the blocked call, and
    // would then have nothing to give up on.
    ASSERT_TRUE(alpha.waitBlocked());
    EXPECT_EQ(lib->api.sensorClose(handle), 0);   // after 2000 ms
    alpha.set("capture.block", 0);
    alpha.release(1000);
    // The plug-in's own sensorClose is still made, once the stuck capture call has returned. The
    // test waits for it before releasing the library.
    EXPECT_TRUE(qctest::waitUntil([&] { return alpha.get("calls.sensorClose") == 1; }));
    EXPECT_EQ(lib->api.sensorFree(), 0);
    // The stranded thread has to be over before the reset below unloads the library, or it would
    // go on running in code that is gone.
    EXPECT_TRUE(stranded.allOver());
    lib.reset();
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(linesWith(lines, {"error: close of device 0 gave up waiting for its capture thread after 2000 ms",
                                "plug-in \"fixture\""})
                  .size(),
              1u)
        << joined(lines);
}

}   // namespace
