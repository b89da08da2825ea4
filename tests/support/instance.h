// A fresh library instance for one test: its own folder, its own plug-ins, loaded by full path.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QuorlynCap.h"
#include "quorlyncap_exports.h"
#include "fixture/fixture_control.h"

namespace qctest {

// The library's exported functions (the list of src/QuorlynCap.def), resolved from the loaded
// file, each of the type QuorlynCap.h declares it with.
struct Api {
#define QCAP_TEST_API_MEMBER(name, stdcallBytes) decltype(&::name) name = nullptr;
    QCAP_EXPORTED_FUNCTIONS(QCAP_TEST_API_MEMBER)
#undef QCAP_TEST_API_MEMBER
};

// The control exports of one fixture plug-in copy, reached by loading the same file.
class Fixture {
public:
    Fixture() = default;
    explicit Fixture(const std::filesystem::path& file);
    ~Fixture();
    Fixture(Fixture&& other) noexcept;
    Fixture& operator=(Fixture&& other) noexcept;
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    void reset() const { reset_(); }
    void set(const char* key, int32_t value) const { set_(key, value); }
    int32_t get(const char* key) const { return get_(key); }
    int32_t calls(const std::string& entryPoint) const { return get_(("calls." + entryPoint).c_str()); }
    void setList(const std::vector<DeviceListEntry>& entries) const {
        setList_(entries.data(), static_cast<int32_t>(entries.size()));
    }
    std::string log() const;
    // The log's lines, the capture thread's polling included.
    std::vector<std::string> logLines() const;
    // The log lines, without those of the capture thread's polling (sensorCapture).
    std::vector<std::string> calls() const;
    void clearLog() const { clearLog_(); }
    void release(int32_t n = 1) const { release_(n); }
    bool waitBlocked(int32_t n = 1, int32_t timeoutMs = 5000) const { return waitBlocked_(n, timeoutMs) != 0; }
    std::vector<uint8_t> lastBytes() const;
    // Notifications from a thread of the fixture (device as numbered in the log, 0: all attached
    // ones): count of them, returning once made; or a storm at a rate, until stopped with 0.
    int32_t notify(int32_t device, int32_t count = 1) const { return notify_ ? notify_(device, count) : 0; }
    void storm(int32_t device, int32_t perSecond) const {
        if (notifyStorm_) notifyStorm_(device, perSecond);
    }

private:
    void* module_ = nullptr;
    FixtureResetFn reset_ = nullptr;
    FixtureSetFn set_ = nullptr;
    FixtureGetFn get_ = nullptr;
    FixtureSetListFn setList_ = nullptr;
    FixtureLogFn log_ = nullptr;
    FixtureClearLogFn clearLog_ = nullptr;
    FixtureReleaseFn release_ = nullptr;
    FixtureWaitBlockedFn waitBlocked_ = nullptr;
    FixtureLastBytesFn lastBytes_ = nullptr;
    FixtureNotifyFn notify_ = nullptr;
    FixtureNotifyStormFn notifyStorm_ = nullptr;
};

// What goes into the instance's plug-in folder.
struct PluginFile {
    std::string name;                  // file name without suffix, e.g. "alpha"
    std::string fixture = "fixture";   // which built fixture to copy (fixture, fixture_notify, ...)
    // Instead of a fixture copy: a link to this built plug-in, so that the process maps one file
    // however many instances use it (for plug-ins that are never unmapped).
    std::filesystem::path linkTo = {};
    // Instead of a fixture copy: a copy of this built plug-in (a module of its own per instance).
    std::filesystem::path copyOf = {};
};

struct Layout {
    std::vector<PluginFile> plugins;
    bool pluginFolder = true;             // false: no "QuorlynSensors" folder at all
    bool folderNamedLikePlugin = false;   // a subfolder "folder.<suffix>" in the plug-in folder
    bool fileNotALibrary = false;         // a text file "broken.<suffix>" in the plug-in folder
    std::string library = "QuorlynCap";   // the library target to copy (a test variant too)
    std::size_t pathPadding = 0;          // extra characters in the instance folder's name
    std::string folderSuffix = {};        // UTF-8, after the padding (a name outside the ANSI code page)
    // Fixtures for QuorlynSensors/isolated/ (fixture: the built fixture's name); when there are
    // any, the isolated plug-ins' proxy and its host program are copied in too.
    std::vector<PluginFile> isolated = {};
};

class Instance {
    friend class VirtualClock;

public:
    explicit Instance(const Layout& layout);
    explicit Instance(std::vector<std::string> pluginNames = {"alpha"});
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Api api{};
    // The fixture copy of the plug-in file name (without suffix). Loads it on first use; the
    // fixture stays loaded until the instance ends, so its log outlives the library's unload.
    Fixture& fixture(const std::string& name);
    // Unloads the library now (process detach of the library); api is unusable afterwards.
    void unload();
    bool loaded() const { return library_ != nullptr; }
    // Resolves a further export of the library, e.g. a JNI function; null if missing.
    void* symbol(const char* name) const;
    const std::filesystem::path& folder() const { return folder_; }
    // The instance's copy of the library.
    std::filesystem::path libraryFile() const;
    const std::filesystem::path& pluginFolder() const { return pluginFolder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path pluginFolder_;
    std::string libraryName_;
    void* library_ = nullptr;
    std::deque<std::pair<std::string, Fixture>> fixtures_;   // references stay valid as it grows
};

// The library's periods and bounds, as tests step the virtual clock through them.
constexpr uint32_t kCapturePeriodMs = 200;
constexpr uint32_t kCloseBoundMs = 2000;
constexpr uint32_t kUnloadGraceMs = 5000;
// The library variant with the test hooks (failing requests, the virtual clock).
inline constexpr const char* kTestVariant = "QuorlynCapFaults";

// A layout of the test variant with the named fixture plug-ins.
Layout onTestVariant(const std::vector<std::string>& names);

// The virtual clock of an instance of the test variant, switched on when made: the library's
// waits then end only when the test moves the clock on.
class VirtualClock {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;
    explicit VirtualClock(const Instance& lib);
    // Moves the clock on by ms.
    void advance(uint32_t ms) const { advance_(ms); }
    uint64_t now() const { return now_(); }
    // Whether n threads are, or within timeoutMs of real time come to be, in waits of the
    // library that end later than fromMs and no later than toMs from now (kForever: waits
    // without an end count too).
    bool waiting(int32_t n = 1, uint32_t fromMs = 0, uint32_t toMs = kForever, int32_t timeoutMs = 10000) const {
        return waiting_(n, fromMs, toMs, timeoutMs) >= n;
    }
    int32_t pending(uint32_t fromMs = 0, uint32_t toMs = kForever) const { return waiting_(0, fromMs, toMs, 0); }
    // n capture threads in their wait for the next period (within a capture period from now).
    bool capturing(int32_t n = 1, int32_t timeoutMs = 10000) const {
        return waiting(n, 0, kCapturePeriodMs, timeoutMs);
    }
    // A call in a bounded wait of the library, longer than a capture period (a close's 2000 ms).
    bool bounded(int32_t n = 1, int32_t timeoutMs = 10000) const {
        return waiting(n, kCapturePeriodMs, kForever - 1, timeoutMs);
    }
    // n calls in a wait without an end (sensorGetStatus).
    bool forever(int32_t n = 1, int32_t timeoutMs = 10000) const {
        return waiting(n, kForever - 1, kForever, timeoutMs);
    }
    // Waits until n capture threads are in their wait, then moves the clock on by ms.
    bool step(uint32_t ms, int32_t n = 1) const {
        if (!capturing(n)) return false;
        advance(ms);
        return true;
    }

private:
    void (*advance_)(uint32_t) = nullptr;
    uint64_t (*now_)() = nullptr;
    int32_t (*waiting_)(int32_t, uint32_t, uint32_t, int32_t) = nullptr;
};

// A call that may wait on the virtual clock, run on a thread of its own while the test moves
// the clock. The destructor waits for it.
class Background {
public:
    explicit Background(std::function<int32_t()> call);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool done() const { return done_.load(); }
    // Waits up to timeoutMs of real time for the call to return.
    bool finishes(int timeoutMs = 10000) const;
    int32_t result() const { return result_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<int32_t> result_{0};
    std::thread thread_;
};

// Runs a call that may hit a bound of boundMs on the virtual clock (a close, a release, an
// unload): once it has returned, or is waiting longer than a capture period, moves the clock on
// by the bound, and waits for it. The call's result.
int32_t runBounded(const VirtualClock& clock, uint32_t boundMs, std::function<int32_t()> call);

// Runs a call that must not wait for the clock (a close whose capture thread has ended): true
// when it returns while the virtual clock stands still. Otherwise the clock is moved on until it
// returns, and false. The call's result goes to *result.
bool returnsAtOnce(const VirtualClock& clock, std::function<int32_t()> call, int32_t* result = nullptr);

// A close that gives up on its capture thread (outside an unload) leaves the thread a reference to
// the library, which it drops as it ends, on Linux from a thread of its own. Made before the
// open, this waits (in allOver) until those threads have ended too, so that the instance's own
// unload, on the test's thread, is the library's last: a race detector then sees every access to
// the library's memory ordered before the next instance, which may be mapped at the same address.
class StrandedThreads {
public:
    StrandedThreads();
    bool allOver(int timeoutMs = 10000) const;

private:
    int before_;
};

// A device whose capture is held inside its plug-in (the fixture's capture.block) until the
// fixture releases it: opens index of the initialised instance and, when the instance runs on
// the virtual clock, moves it on by a capture period so that the worker gets there. Null when
// the device did not open or its worker never reached the plug-in.
void* openStuckDevice(Instance& lib, Fixture& plugin, int32_t index = 0, const VirtualClock* clock = nullptr);

// The fixtures of the named plug-in files in the order the library loaded them (the folder
// listing's order, which need not be by name on Windows). Asks for the count with every fixture
// not yet placed reporting 16, so that only the first of them is asked; the fixtures are reset
// afterwards. Use it before init.
std::vector<Fixture*> pluginsInLoadOrder(Instance& lib, const std::vector<std::string>& names);

// Build products.
// A path of the build as the test's system names it (under Wine: the Unix root is drive Z:).
std::filesystem::path nativePath(const std::string& path);
std::filesystem::path builtLibrary(const std::string& target = "QuorlynCap");
std::filesystem::path builtFixture(const std::string& name);
// The built isolated plug-ins' proxy and their host program.
std::filesystem::path builtIsolatedProxy();
std::filesystem::path builtSensorHost();
const char* pluginSuffix();   // ".so" or ".dll"
// A file of the source tree, by its path from the root (e.g. "docs/plugin-guide.md").
std::filesystem::path sourceFile(const std::string& relative);

// A platform-neutral load of a dynamic library by full path (for tests only).
void* loadModule(const std::filesystem::path& file);
void unloadModule(void* module);
void* moduleSymbol(void* module, const char* name);
// Whether the process has the library at this full path mapped now (without loading it).
bool moduleLoaded(const std::filesystem::path& file);

using Clock = std::chrono::steady_clock;

// Polls cond with short sleeps until it holds; false when timeoutMs ran out first. The bounds are
// generous for Wine on a loaded machine, so a failure means "never", not "slow".
template <typename Cond>
bool waitUntil(Cond cond, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An image of the fixture: its number, or -1 when the bytes are torn.
int32_t fixtureImageNumber(const uint8_t* image, int32_t length);

}   // namespace qctest
