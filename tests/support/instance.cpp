// The per-test library instance and the fixture plug-in's control.
#include "support/instance.h"

#include "stress/process_stats.h"

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qctest {

#if defined(_WIN32)
// Build paths are Unix paths when the tests run under Wine; its Z: drive maps the root.
fs::path nativePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        std::string p = "Z:" + path;
        for (char& c : p)
            if (c == '/') c = '\\';
        return fs::path(p);
    }
    return fs::path(path);
}
#else
fs::path nativePath(const std::string& path) { return fs::path(path); }
#endif

const char* pluginSuffix() {
#if defined(_WIN32)
    return ".dll";
#else
    return ".so";
#endif
}

fs::path builtLibrary(const std::string& target) {
    return nativePath(QCAP_TEST_LIBRARY_DIR) / (QCAP_TEST_LIBRARY_PREFIX + target + QCAP_TEST_LIBRARY_SUFFIX);
}

fs::path sourceFile(const std::string& relative) { return nativePath(QCAP_TEST_SOURCE_DIR) / relative; }

fs::path builtFixture(const std::string& name) { return nativePath(QCAP_TEST_FIXTURE_DIR) / (name + pluginSuffix()); }

fs::path builtIsolatedProxy() {
    return nativePath(QCAP_TEST_LIBRARY_DIR) / "QuorlynSensors" / (std::string("isolated") + pluginSuffix());
}

fs::path builtSensorHost() {
#if defined(_WIN32)
    return nativePath(QCAP_TEST_LIBRARY_DIR) / "quorlyn-sensor-host.exe";
#else
    return nativePath(QCAP_TEST_LIBRARY_DIR) / "quorlyn-sensor-host";
#endif
}

void* loadModule(const fs::path& file) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryW(file.wstring().c_str()));
#else
    return dlopen(file.string().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void unloadModule(void* module) {
    if (!module) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

void* moduleSymbol(void* module, const char* name) {
    // The check matters on Linux too: dlsym takes a null handle as a request to search the global
    // scope, and could find a symbol of some other module.
    if (!module) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

bool moduleLoaded(const fs::path& file) {
#if defined(_WIN32)
    return GetModuleHandleW(file.wstring().c_str()) != nullptr;
#else
    void* module = dlopen(file.string().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module) dlclose(module);
    return module != nullptr;
#endif
}

int32_t fixtureImageNumber(const uint8_t* image, int32_t length) {
    // An image starts with its number in four bytes, and each later byte repeats the number's low
    // byte. For number 258 (0x102) the bytes from index 4 on must be 2; a single different one
    // means that two images were mixed, and gives -1, as does an image too short to hold the
    // number.
    if (length < 4) return -1;
    int32_t number;
    std::memcpy(&number, image, 4);
    for (int32_t i = 4; i < length; ++i)
        if (image[i] != static_cast<uint8_t>(number & 0xFF)) return -1;
    return number;
}

// ---- Fixture -------------------------------------------------------------------------------

template <typename Fn>
static void resolve(void* module, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(moduleSymbol(module, name));
    if (!out) throw std::runtime_error(std::string("fixture lacks ") + name);
}

Fixture::Fixture(const fs::path& file) : module_(loadModule(file)) {
    if (!module_) throw std::runtime_error("cannot load fixture " + file.u8string());
    resolve(module_, "fixtureReset", reset_);
    resolve(module_, "fixtureSet", set_);
    resolve(module_, "fixtureGet", get_);
    resolve(module_, "fixtureSetList", setList_);
    resolve(module_, "fixtureLog", log_);
    resolve(module_, "fixtureClearLog", clearLog_);
    resolve(module_, "fixtureRelease", release_);
    resolve(module_, "fixtureWaitBlocked", waitBlocked_);
    resolve(module_, "fixtureLastBytes", lastBytes_);
    // Only in the fixture's own variants, not in other plug-ins loaded through this class.
    notify_ = reinterpret_cast<FixtureNotifyFn>(moduleSymbol(module_, "fixtureNotify"));
    notifyStorm_ = reinterpret_cast<FixtureNotifyStormFn>(moduleSymbol(module_, "fixtureNotifyStorm"));
}

Fixture::~Fixture() { unloadModule(module_); }

// The members start out null and are swapped with the other's, so the moved-from object holds no
// module and its destructor unloads nothing.
Fixture::Fixture(Fixture&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former module to the other one, whose destructor unloads it, so
// each module reference has one owner. A new function pointer member must be swapped here as well,
// or it would go on pointing into the wrong module.
Fixture& Fixture::operator=(Fixture&& other) noexcept {
    std::swap(module_, other.module_);
    std::swap(reset_, other.reset_);
    std::swap(set_, other.set_);
    std::swap(get_, other.get_);
    std::swap(setList_, other.setList_);
    std::swap(log_, other.log_);
    std::swap(clearLog_, other.clearLog_);
    std::swap(release_, other.release_);
    std::swap(waitBlocked_, other.waitBlocked_);
    std::swap(lastBytes_, other.lastBytes_);
    std::swap(notify_, other.notify_);
    std::swap(notifyStorm_, other.notifyStorm_);
    return *this;
}

std::string Fixture::log() const {
    // The first call only asks for the length, which leaves out the terminator; the second gets
    // one byte more to make room for it, and the resize cuts that byte off again.
    int32_t length = log_(nullptr, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    log_(text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::vector<std::string> Fixture::logLines() const {
    std::vector<std::string> lines;
    const std::string text = log();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> Fixture::calls() const {
    std::vector<std::string> lines;
    // The lines come from a temporary that lives as long as the loop, so they can be moved out.
    // The search is limited to position 0: only lines that begin with the name are dropped, not
    // those that mention it further on.
    for (std::string& line : logLines())
        if (line.rfind("sensorCapture", 0) != 0) lines.push_back(std::move(line));
    return lines;
}

std::vector<uint8_t> Fixture::lastBytes() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(lastBytes_(nullptr, 0)));
    lastBytes_(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

// ---- Instance ------------------------------------------------------------------------------

static fs::path freshFolder(std::size_t padding, const std::string& suffix) {
    static std::atomic<int> counter{0};
#if defined(_WIN32)
    auto pid = GetCurrentProcessId();
#else
    auto pid = getpid();
#endif
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name =
        "qcap-" + std::to_string(pid) + "-" + std::to_string(counter++) + "-" + std::to_string(stamp % 1000000);
    name += std::string(padding, 'p') + suffix;
    fs::path folder = fs::temp_directory_path() / fs::u8path(name);
    fs::create_directories(folder);
    return folder;
}

template <typename Fn>
static void resolveApi(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(moduleSymbol(library, name));
    if (!out) throw std::runtime_error(std::string("library lacks ") + name);
}

Instance::Instance(std::vector<std::string> pluginNames)
    : Instance([&] {
          Layout layout;
          // Only the name is given, so each plug-in is a copy of the default fixture.
          for (auto& name : pluginNames) layout.plugins.push_back({name});
          return layout;
      }()) {}

Instance::Instance(const Layout& layout) {
    folder_ = freshFolder(layout.pathPadding, layout.folderSuffix);
    libraryName_ = layout.library;
    fs::path library = builtLibrary(layout.library);
    fs::path copy = folder_ / library.filename();
    fs::copy_file(library, copy);
    pluginFolder_ = folder_ / "QuorlynSensors";
    if (layout.pluginFolder) {
        fs::create_directories(pluginFolder_);
        for (const auto& plugin : layout.plugins) {
            const fs::path file = pluginFolder_ / fs::u8path(plugin.name + pluginSuffix());
            if (!plugin.copyOf.empty()) fs::copy_file(plugin.copyOf, file);
            else if (plugin.linkTo.empty()) fs::copy_file(builtFixture(plugin.fixture), file);
            else fs::create_symlink(plugin.linkTo, file);
        }
        if (layout.folderNamedLikePlugin)
            fs::create_directories(pluginFolder_ / (std::string("folder") + pluginSuffix()));
        if (layout.fileNotALibrary)
            std::ofstream(pluginFolder_ / (std::string("broken") + pluginSuffix())) << "not a library\n";
        if (!layout.isolated.empty()) {
            fs::copy_file(builtIsolatedProxy(), pluginFolder_ / builtIsolatedProxy().filename());
            fs::copy_file(builtSensorHost(), folder_ / builtSensorHost().filename());
            fs::create_directories(pluginFolder_ / "isolated");
            for (const auto& plugin : layout.isolated)
                fs::copy_file(builtFixture(plugin.fixture),
                              pluginFolder_ / "isolated" / (plugin.name + pluginSuffix()));
        }
    }
    library_ = loadModule(copy);
    if (!library_) throw std::runtime_error("cannot load " + copy.u8string());
#define QCAP_TEST_RESOLVE(name, stdcallBytes) resolveApi(library_, #name, api.name);
    QCAP_EXPORTED_FUNCTIONS(QCAP_TEST_RESOLVE)
#undef QCAP_TEST_RESOLVE
}

Instance::~Instance() {
    // The library goes first and the fixtures' own references after it, because Windows does not
    // delete the file of a module that is still mapped. Whatever cannot be removed even then is
    // left behind without an exception, which must not leave a destructor.
    unload();
    fixtures_.clear();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

Fixture& Instance::fixture(const std::string& name) {
    for (auto& entry : fixtures_)
        if (entry.first == name) return entry.second;
    fixtures_.emplace_back(name, Fixture(pluginFolder_ / fs::u8path(name + pluginSuffix())));
    return fixtures_.back().second;
}

void Instance::unload() {
    if (!library_) return;
    unloadModule(library_);
    library_ = nullptr;
    // Clearing the pointers makes a late call through api fail on null instead of jumping into
    // unmapped code. A second unload, such as the destructor's, returns at the check above.
    api = Api{};
}

fs::path Instance::libraryFile() const { return folder_ / builtLibrary(libraryName_).filename(); }

void* Instance::symbol(const char* name) const { return moduleSymbol(library_, name); }

std::vector<Fixture*> pluginsInLoadOrder(Instance& lib, const std::vector<std::string>& names) {
    // Instance::fixture may move the fixtures it loaded before: load all, then take addresses.
    for (const auto& name : names) lib.fixture(name);
    std::vector<Fixture*> all;
    for (const auto& name : names) all.push_back(&lib.fixture(name));
    std::vector<Fixture*> ordered;
    while (ordered.size() < all.size()) {
        for (Fixture* f : all) {
            f->clearLog();
            const bool placed = std::find(ordered.begin(), ordered.end(), f) != ordered.end();
            // With alpha and beta loaded in the order beta, alpha, both report 16 in the first
            // round and only beta is asked. In the second round beta reports 0, so the library
            // goes on to alpha and the result is beta, alpha.
            f->set("count", placed ? 0 : 16);
        }
        lib.api.sensorGetCount();
        const size_t before = ordered.size();
        // Fixtures placed in earlier rounds are asked again, but they report 0 now and so are not
        // added twice.
        for (Fixture* f : all)
            if (f->calls("sensorGetCount") && f->get("count") == 16) ordered.push_back(f);
        // Each round must place exactly one fixture. None would repeat the loop for ever, and
        // several would leave their order unknown; a name given twice also ends here, as its
        // fixture is added twice in one round.
        if (ordered.size() != before + 1) throw std::runtime_error("the load order is not what the tests assume");
    }
    for (Fixture* f : all) f->reset();
    return ordered;
}

Layout onTestVariant(const std::vector<std::string>& names) {
    Layout layout;
    for (const auto& name : names) layout.plugins.push_back({name});
    layout.library = kTestVariant;
    return layout;
}

VirtualClock::VirtualClock(const Instance& lib) {
    void (*useVirtual)() = nullptr;
    resolveApi(lib.library_, "qcapClockVirtual", useVirtual);
    resolveApi(lib.library_, "qcapClockAdvance", advance_);
    resolveApi(lib.library_, "qcapClockNow", now_);
    resolveApi(lib.library_, "qcapClockWaiting", waiting_);
    // Switched on last, so that a library lacking one of the other hooks throws while its clock is
    // still the real one. The pointers lead into the library, so the clock must not be used after
    // the instance's unload.
    useVirtual();
}

// The thread starts while the object is being built, which works because thread_ is declared after
// done_ and result_. The result is stored before the flag, so whoever sees done() true reads the
// final result.
Background::Background(std::function<int32_t()> call)
    : thread_([this, call = std::move(call)] {
          result_.store(call());
          done_.store(true);
      }) {}

// The call uses this object's members and often the caller's locals, so it has to end first. An
// exception thrown while a Background is in scope waits here too.
Background::~Background() { thread_.join(); }

bool Background::finishes(int timeoutMs) const {
    return waitUntil([&] { return done(); }, timeoutMs);
}

int32_t runBounded(const VirtualClock& clock, uint32_t boundMs, std::function<int32_t()> call) {
    Background running(std::move(call));
    // The clock is asked with a timeout of 0, so each poll looks at both outcomes. A capture
    // thread's wait of up to 200 ms does not count as bounded, so it cannot be mistaken for the
    // call's own.
    if (!waitUntil([&] { return running.done() || clock.bounded(1, 0); }, 10000))
        throw std::runtime_error("the call neither returned nor began a bounded wait");
    if (!running.done()) clock.advance(boundMs);
    if (!running.finishes()) throw std::runtime_error("the call did not return at its bound");
    return running.result();
}

bool returnsAtOnce(const VirtualClock& clock, std::function<int32_t()> call, int32_t* result) {
    Background running(std::move(call));
    const bool atOnce = running.finishes(10000);
    while (!running.done()) {
        // Each round moves the clock on by 2000 virtual ms and gives the call 100 ms of real time
        // to react. The loop runs until the call is over, as the Background could not be joined
        // otherwise.
        clock.advance(kCloseBoundMs);
        running.finishes(100);
    }
    if (result) *result = running.result();
    return atOnce;
}

StrandedThreads::StrandedThreads() : before_(0) {
    // The process's first thread may start one of a sanitizer runtime's own for good: let that
    // happen before counting.
    std::thread([] {}).join();
    before_ = processThreads();
}

bool StrandedThreads::allOver(int timeoutMs) const {
    // The total may also fall below the first count, when threads that were running then have
    // ended, hence not an exact match.
    return waitUntil([&] { return processThreads() <= before_; }, timeoutMs);
}

void* openStuckDevice(Instance& lib, Fixture& plugin, int32_t index, const VirtualClock* clock) {
    // Both counts are taken before the open, so that workers already held or waiting are not taken
    // for the new one. With one device stuck before, inside is 1 and the last line waits for 2.
    const int32_t inside = plugin.get("inside.now");
    const int32_t waits = clock ? clock->pending(0, kCapturePeriodMs) : 0;
    plugin.set("capture.block", 1);
    void* handle = lib.api.sensorOpen(index);
    if (!handle) return nullptr;
    // Only when the new worker is counted in its wait does the clock move. Moved earlier, the step
    // could pass before that wait began, and the worker would then sit in it with nobody to end
    // it.
    if (clock && !clock->step(kCapturePeriodMs, waits + 1)) return nullptr;
    return plugin.waitBlocked(inside + 1) ? handle : nullptr;
}

}   // namespace qctest
