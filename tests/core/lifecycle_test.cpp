// Initialisation and release with and without reference counts, the version text, the module
// detach and an initialisation whose device table cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/core_support.h"
#include "quorlyncap_version.h"

using qctest::Instance;
using qctest::Layout;

namespace {

// Index 0 belongs to alpha and index 1 to beta in the tests that open both.
const std::vector<std::string> kTwo = {"alpha", "beta"};

// Lets a table of steps name library calls, which invoke() carries out and nameOf() turns into
// text for failure messages.
enum class Call { Init, InitEx, Free, FreeEx };

const char* nameOf(Call call) {
    switch (call) {
        case Call::Init: return "sensorInit";
        case Call::InitEx: return "sensorInitEx";
        case Call::Free: return "sensorFree";
        case Call::FreeEx: return "sensorFreeEx";
    }
    // Reached just for a value outside the enumerators, since each of them returns above.
    return "?";
}

int32_t invoke(Instance& lib, Call call) {
    switch (call) {
        case Call::Init: return lib.api.sensorInit();
        case Call::InitEx: return lib.api.sensorInitEx();
        case Call::Free: return lib.api.sensorFree();
        case Call::FreeEx: return lib.api.sensorFreeEx();
    }
    return 0;
}

// Whether the library is initialised now, seen as whether index 0 opens.
bool initialised(Instance& lib) {
    // The open and its matching close leave the plug-ins' sensorInit and sensorFree counts as they
    // were, so this can be asked between steps. A device that was open before stays open, as one
    // open is given back for one taken.
    void* handle = lib.api.sensorOpen(0);
    if (handle) {
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
    return handle != nullptr;
}

}   // namespace

TEST(Lifecycle, Timed_InitAndFreeSequences) {
    struct Step {
        Call call;
        int32_t result;
        int32_t inits;   // plug-in sensorInit calls so far, for each plug-in
        int32_t frees;   // plug-in sensorFree calls so far, for each plug-in
        bool initialised;
    };
    using C = Call;
    struct Script {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Script> scripts = {
        {"three references, the last one releases",
         {{C::InitEx, 0, 1, 0, true},
          {C::InitEx, 2, 1, 0, true},
          {C::InitEx, 3, 1, 0, true},
          {C::FreeEx, 2, 1, 0, true},
          {C::FreeEx, 1, 1, 0, true},
          {C::FreeEx, 0, 1, 1, false}}},
        {"a reference on top of sensorInit",
         {{C::Init, 0, 1, 0, true}, {C::InitEx, 1, 1, 0, true}, {C::FreeEx, 0, 1, 1, false}}},
        {"sensorFree under two references, then the references",
         {{C::InitEx, 0, 1, 0, true},
          {C::InitEx, 2, 1, 0, true},
          {C::Free, 0, 1, 1, false},
          {C::FreeEx, 1, 1, 1, false},
          {C::InitEx, 0, 2, 1, true},
          {C::FreeEx, 0, 2, 2, false}}},
        {"sensorFree, then the reference reaching 0 frees the plug-ins once more",
         {{C::InitEx, 0, 1, 0, true}, {C::Free, 0, 1, 1, false}, {C::FreeEx, 0, 1, 2, false}}},
        {"references given back that were never taken",
         {{C::FreeEx, -1, 0, 0, false},
          {C::FreeEx, -2, 0, 0, false},
          {C::InitEx, 0, 1, 0, true},
          {C::FreeEx, 0, 1, 1, false}}},
        {"sensorFree without init frees every plug-in",
         {{C::Free, 0, 0, 1, false},
          {C::Init, 0, 1, 1, true},
          {C::Init, -1001, 1, 1, true},
          {C::Free, 0, 1, 2, false}}},
    };
    for (const auto& script : scripts) {
        Instance lib(kTwo);
        int number = 0;
        for (const auto& step : script.steps) {
            SCOPED_TRACE(std::string(script.what) + ", step " + std::to_string(++number) + " " + nameOf(step.call));
            EXPECT_EQ(invoke(lib, step.call), step.result);
            for (const auto& name : kTwo) {
                EXPECT_EQ(lib.fixture(name).calls("sensorInit"), step.inits) << name;
                EXPECT_EQ(lib.fixture(name).calls("sensorFree"), step.frees) << name;
            }
            EXPECT_EQ(initialised(lib), step.initialised);
        }
    }
}

TEST(Lifecycle, ReferencesFromManyThreadsInitialiseAndReleaseOnce) {
    constexpr int kThreads = 8;
    Instance lib(kTwo);
    // All threads start together, so that the calls overlap as far as the lock lets them.
    auto together = [](const std::function<int32_t()>& call) {
        // Counts down to 0 as the threads arrive; none makes its call until the last one is there.
        std::atomic<int> waiting{kThreads};
        std::vector<int32_t> results(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                // Each thread writes its own element and the results are read after the joins, so
                // the vector needs no lock.
                results[i] = call();
            });
        for (auto& t : threads) t.join();
        // Which thread gets which result is chance; sorted, the set of results can be compared.
        std::sort(results.begin(), results.end());
        return results;
    };
    std::vector<int32_t> taken = together([&] { return lib.api.sensorInitEx(); });
    // The first caller gets 0 and the others the number they reached, so the sorted results are 0,
    // 2, 3 up to 8, with no 1 among them.
    std::vector<int32_t> expectTaken = {0};
    for (int32_t n = 2; n <= kThreads; ++n) expectTaken.push_back(n);
    EXPECT_EQ(taken, expectTaken);
    std::vector<int32_t> given = together([&] { return lib.api.sensorFreeEx(); });
    // Going down from 8 references the calls return 7 to 0, each value once. Two zeros would mean
    // two releases.
    std::vector<int32_t> expectGiven;
    for (int32_t n = 0; n < kThreads; ++n) expectGiven.push_back(n);
    EXPECT_EQ(given, expectGiven);
    for (const auto& name : kTwo) {
        EXPECT_EQ(lib.fixture(name).calls("sensorInit"), 1) << name;
        EXPECT_EQ(lib.fixture(name).calls("sensorFree"), 1) << name;
    }
}

TEST(Lifecycle, Timed_ReleaseClosesEveryDeviceCompletelyBeforeFreeingPlugins) {
    for (Call last : {Call::Free, Call::FreeEx}) {
        SCOPED_TRACE(std::string("released by ") + nameOf(last));
        Instance lib(kTwo);
        ASSERT_EQ(lib.api.sensorInitEx(), 0);
        void* twice = lib.api.sensorOpen(0);
        ASSERT_NE(twice, nullptr);
        ASSERT_EQ(lib.api.sensorOpen(0), twice);
        void* other = lib.api.sensorOpen(1);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(lib.api.sensorInitEx(), 2);
        EXPECT_EQ(lib.api.sensorFreeEx(), 1);
        EXPECT_EQ(lib.api.sensorGetParameter(twice, 5), 1005);   // still open
        for (const auto& name : kTwo) lib.fixture(name).clearLog();
        EXPECT_EQ(invoke(lib, last), 0);
        for (const auto& name : kTwo)
            EXPECT_EQ(lib.fixture(name).calls(), (std::vector<std::string>{"sensorClose 1", "sensorFree"})) << name;
        EXPECT_EQ(lib.api.sensorGetParameter(twice, 5), -110);
        EXPECT_EQ(lib.api.sensorClose(other), -110);
    }
}

TEST(Lifecycle, WithoutPluginsNothingInitialises) {
    // A missing folder must behave exactly like an empty one.
    const std::vector<std::pair<const char*, Layout>> layouts = {
        {"empty plug-in folder", Layout{.plugins = {}}},
        {"no plug-in folder", Layout{.plugins = {}, .pluginFolder = false}},
    };
    for (const auto& [what, layout] : layouts) {
        SCOPED_TRACE(what);
        Instance lib(layout);
        EXPECT_EQ(lib.api.sensorInit(), -1);
        EXPECT_EQ(lib.api.sensorInitEx(), -1);
        EXPECT_EQ(lib.api.sensorGetCount(), 0);
        EXPECT_EQ(lib.api.sensorOpen(0), nullptr);
        int32_t info = 0;
        EXPECT_EQ(lib.api.sensorGetDevInfo(0, &info), -1);
        // The failed sensorInitEx left no reference behind, so this goes from 0 to -1. Had it
        // counted, the result would be 0.
        EXPECT_EQ(lib.api.sensorFreeEx(), -1);
        // sensorFree has nothing to free here and still reports 0.
        EXPECT_EQ(lib.api.sensorFree(), 0);
        lib.unload();
    }
}

TEST(Version, TextAndBufferRules) {
    struct Case {
        bool null;
        int32_t size;
        int32_t result;
        const char* text;   // what the buffer holds afterwards
    };
    const Case cases[] = {
        {true, 5, -2, nullptr},
        {true, 20, -2, nullptr},
        {true, -1, -2, nullptr},
        {false, 19, -3, "xxxx"},
        {false, 0, -3, "xxxx"},
        {false, -20, -3, "xxxx"},
        {false, 20, 0, QCAP_VERSION_TEXT},
        {false, 64, 0, QCAP_VERSION_TEXT},
    };
    Instance lib;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.null ? "null" : "buffer") + ", size " + std::to_string(c.size));
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        buffer[4] = '\0';
        EXPECT_EQ(lib.api.sensorGetVersion(c.null ? nullptr : buffer, c.size), c.result);
        if (!c.null) {
            EXPECT_STREQ(buffer, c.text);
            if (c.result == -3) {
                EXPECT_EQ(std::string(buffer + 5, 59), std::string(59, 'x'));
            }
        }
    }
}

// A process that exits while the library is initialised, with a device open, never has a plug-in
// called after its own statics were destroyed: on Linux the release at exit comes before them; on
// Windows, where every plug-in is told of the process's end before the library, the library then
// calls no plug-in at all.
#if defined(_WIN32)
TEST(Detach, AtProcessExitNoPluginIsCalledAfterItsStaticsAreGone) {
    if (GetEnvironmentVariableA("QCAP_TEST_EXIT_CHILD", nullptr, 0) > 0) {
        auto* lib = new Instance({"alpha"});   // never destroyed: the process exits with it loaded
        if (lib->api.sensorInit() != 0 || !lib->api.sensorOpen(0)) std::_Exit(2);
        std::exit(0);
    }
    char exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    std::string command = std::string("\"") + exe + "\" --gtest_filter=Detach.AtProcessExit*";
    SetEnvironmentVariableA("QCAP_TEST_EXIT_CHILD", "1");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA("QCAP_TEST_EXIT_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(code, 0u) << "86: the plug-in was called after its statics were destroyed";
}
#else
TEST(Detach, AtProcessExitNoPluginIsCalledAfterItsStaticsAreGone) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* lib = new Instance({"alpha"});   // never destroyed: the process exits with it loaded
        if (lib->api.sensorInit() != 0 || !lib->api.sensorOpen(0)) std::_Exit(2);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "86: the plug-in was called after its statics were destroyed";
}
#endif

TEST(Detach, Timed_ReleasesOnceThenUnloadsThePlugins) {
    struct Case {
        const char* what;
        std::vector<Call> before;   // then index 0 is opened when openDevice is set
        bool openDevice;
        std::vector<std::string> log;   // alpha's calls from the unload on
    };
    using C = Call;
    const std::vector<Case> cases = {
        {"two references", {C::InitEx, C::InitEx}, true, {"sensorClose 1", "sensorFree"}},
        {"sensorInit, no reference", {C::Init}, true, {"sensorClose 1", "sensorFree"}},
        {"sensorInit after the count went negative",
         {C::FreeEx, C::FreeEx, C::Init},
         true,
         {"sensorClose 1", "sensorFree"}},
        {"a reference left after sensorFree", {C::InitEx, C::Free}, false, {"sensorFree"}},
        {"never initialised", {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instance lib({"alpha"});
        auto& alpha = lib.fixture("alpha");
        for (Call call : c.before) invoke(lib, call);
        if (c.openDevice) {
            void* handle = lib.api.sensorOpen(0);
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(lib.api.sensorOpen(0), handle);   // opened twice: closed completely
        }
        alpha.clearLog();
        lib.unload();
        // The control keeps the plug-in mapped, so its log outlives the library's unload.
        EXPECT_EQ(alpha.calls(), c.log);
        EXPECT_EQ(alpha.get("open.devices"), 0);
    }
}

TEST(Detach, WaitsForAWorkerThatOutlivedItsClose) {
    Instance lib(qctest::onTestVariant({"alpha"}));
    // Virtual time lets the test pass the close's bound by advancing the clock instead of waiting
    // it out.
    qctest::VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_NE(qctest::openStuckDevice(lib, alpha, 0, &clock), nullptr);
    alpha.clearLog();
    // The close inside the detach gives up on the worker at its bound; the release then
    // completes (the plug-ins' sensorFree) and the unload waits for the worker.
    qctest::Background unloading([&] {
        // The unload blocks twice, first in the close and then for the worker, so it needs a
        // thread of its own while the test moves the clock and releases the plug-in.
        lib.unload();
        return 0;
    });
    // Time may be advanced only after the close has begun its wait; moved earlier, the advance
    // would not count towards the bound.
    ASSERT_TRUE(clock.bounded());
    clock.advance(qctest::kCloseBoundMs);
    ASSERT_TRUE(qctest::waitUntil([&] { return alpha.calls("sensorFree") == 1; }));
    // The release went through with the device still open in the plug-in, because the stuck worker
    // is the one that has to close it.
    EXPECT_EQ(alpha.get("open.devices"), 1);
    ASSERT_TRUE(clock.bounded()) << "the unload did not wait for the worker";
    // Unblocked first and released second, so that the worker does not stop again at its next
    // capture.
    alpha.set("capture.block", 0);
    alpha.release(1);
    // The worker returns from its capture, closes its device and ends before the library goes.
    ASSERT_TRUE(unloading.finishes());
    EXPECT_EQ(alpha.get("open.devices"), 0);
    // The reverse of the usual order: sensorFree came while the worker was stuck, and the worker's
    // own sensorClose followed once it returned.
    EXPECT_EQ(alpha.calls(), (std::vector<std::string>{"sensorFree", "sensorClose 1"}));
}

TEST(AllocationFailure, Timed_SlotTableMissingGivesThePluginsBack) {
    // The slot table is initLibrary's first allocation of the library's own: the plug-ins'
    // sensorInit and sensorGetCount come before it.
    for (Call init : {Call::Init, Call::InitEx}) {
        SCOPED_TRACE(nameOf(init));
        Instance lib(Layout{.plugins = {{"alpha"}, {"beta"}}, .library = "QuorlynCapFaults"});
        auto inject = reinterpret_cast<void (*)(int, int)>(lib.symbol("qcapInjectFailure"));
        ASSERT_NE(inject, nullptr);
        inject(0, 1);
        EXPECT_EQ(invoke(lib, init), -1);
        for (const auto& name : kTwo) {
            EXPECT_EQ(lib.fixture(name).calls(),
                      (std::vector<std::string>{"sensorGetName", "sensorInit", "sensorGetCount", "sensorFree"}))
                << name;
            lib.fixture(name).clearLog();
        }
        EXPECT_FALSE(initialised(lib));
        EXPECT_EQ(invoke(lib, init), 0);   // the next one works, and is a first init
        EXPECT_TRUE(initialised(lib));
        EXPECT_EQ(invoke(lib, init == Call::Init ? Call::Free : Call::FreeEx), 0);
        for (const auto& name : kTwo) EXPECT_EQ(lib.fixture(name).calls("sensorFree"), 1) << name;
    }
}
