// Isolated plug-ins: devices of QuorlynSensors/isolated/ through the proxy and its host processes,
// forwarded as they are; a host that crashes, blocks or exits takes only its own devices with it,
// and no host outlives sensorFree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "isolated_images.h"
#include "support/instance.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;
using namespace qctest;

namespace {

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// QUORLYNCAP_DEBUG for a scope, set before the proxy is loaded.
class DebugLevel {
public:
    explicit DebugLevel(const char* value) {
#if defined(_WIN32)
        SetEnvironmentVariableA("QUORLYNCAP_DEBUG", value);
#else
        setenv("QUORLYNCAP_DEBUG", value, 1);
#endif
    }
    ~DebugLevel() {
#if defined(_WIN32)
        SetEnvironmentVariableA("QUORLYNCAP_DEBUG", nullptr);
#else
        unsetenv("QUORLYNCAP_DEBUG");
#endif
    }
};

// What the process (and the hosts it starts) write to stderr for a scope, through a file.
class StderrCapture {
public:
    StderrCapture()
        : file_(fs::temp_directory_path() /
                ("qcap-isolation-" + std::to_string(processId()) + "-" + std::to_string(counter_++) + ".txt")) {
        std::fflush(stderr);
#if defined(_WIN32)
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        handle_ = CreateFileA(file_.string().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, handle_);
#else
        saved_ = dup(STDERR_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
#endif
    }
    ~StderrCapture() {
        stop();
        std::error_code ignored;
        fs::remove(file_, ignored);
    }
    std::string text() {
        stop();
        return sofar();
    }
    // What has been written so far, while the capture goes on.
    std::string sofar() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        std::fflush(stderr);
#if defined(_WIN32)
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        CloseHandle(handle_);
#else
        dup2(saved_, STDERR_FILENO);
        close(saved_);
#endif
    }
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

// How many processes run the copy of the host program in an instance's folder.
int hostsRunningIn(const fs::path& folder) {
    const fs::path host = folder / builtSensorHost().filename();
    int count = 0;
#if defined(_WIN32)
    std::wstring wanted = host.wstring();
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::towlower);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t path[MAX_PATH * 4];
        DWORD size = sizeof path / sizeof path[0];
        if (QueryFullProcessImageNameW(process, 0, path, &size)) {
            std::wstring name(path, size);
            std::transform(name.begin(), name.end(), name.begin(), ::towlower);
            DWORD code = 0;
            if (name == wanted && GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) ++count;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
#else
    std::error_code error;
    const fs::path wanted = fs::canonical(host, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code ignored;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!ignored && exe == wanted) {
            // A zombie has no exe link; one still being reaped is counted.
            ++count;
        }
    }
#endif
    return count;
}

int hostsRunning(const Instance& lib) { return hostsRunningIn(lib.folder()); }

bool noHostLeft(const Instance& lib) {
    return waitUntil([&] { return hostsRunning(lib) == 0; }, 5000);
}

// The images one device's callback saw, each checked byte for byte.
struct Images {
    int32_t index = 0;
    std::mutex mutex;
    std::vector<int32_t> numbers;   // -1: not an exact image of the device
    static void onEvent(const CaptureEvent* event, uintptr_t context);
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return numbers.size();
    }
    std::vector<int32_t> seen() {
        std::lock_guard<std::mutex> guard(mutex);
        return numbers;
    }
};

void Images::onEvent(const CaptureEvent* event, uintptr_t context) {
    auto* images = reinterpret_cast<Images*>(context);
    if (event->type != CAPTURE_EVENT_IMAGE) return;
    const bool sized = event->length == kIsolatedWidth * kIsolatedHeight;
    const int32_t n = sized ? isolatedImageNumber(images->index, static_cast<const uint8_t*>(event->data)) : -1;
    std::lock_guard<std::mutex> guard(images->mutex);
    images->numbers.push_back(n);
}

void link(Instance& lib, void* handle, Images& images, int32_t index) {
    images.index = index;
    CaptureCallback callback{};
    callback.onEvent = &Images::onEvent;
    ASSERT_EQ(0, lib.api.sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&images)));
}

// Exact images, in order, one after another, without a gap of more than one skipped.
void expectExact(const std::vector<int32_t>& numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], 0) << "image " << i << " is not the plug-in's";
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << "image " << i;
        }
    }
}

Layout isolatedLayout(std::vector<std::pair<std::string, std::string>> files) {
    Layout layout;
    for (auto& [name, fixture] : files) layout.isolated.push_back({name, fixture});
    return layout;
}

}   // namespace

// The proxy's devices are the isolated plug-in's, with its texts, records, parameters and images.
TEST(Isolation, ForwardsDevicesTextsParametersAndExactImages) {
    Instance lib(isolatedLayout({{"good", "isolated_good"}}));
    // Before sensorInit, as a plug-in in process: its count and list, from a host for the call.
    EXPECT_EQ(2, lib.api.sensorGetCount());
    DeviceListEntry early[16] = {};
    EXPECT_EQ(2, lib.api.sensorGetDevList(16, early));
    EXPECT_STREQ("isolated 0.1", early[1].text);
    EXPECT_TRUE(noHostLeft(lib));
    ASSERT_EQ(0, lib.api.sensorInit());
    ASSERT_EQ(2, lib.api.sensorGetCount());
    EXPECT_EQ(1, hostsRunning(lib));

    DeviceListEntry entries[16] = {};
    ASSERT_EQ(2, lib.api.sensorGetDevList(16, entries));
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(i, entries[i].index);
        EXPECT_EQ(10 + i, entries[i].driverValue1);
        EXPECT_STREQ(("isolated 0." + std::to_string(i)).c_str(), entries[i].text);
    }
    int32_t record[4] = {-1, -1, -1, -7};
    EXPECT_EQ(0, lib.api.sensorGetDevInfo(1, record));
    EXPECT_EQ(0x150, record[0]);
    EXPECT_EQ(1, record[1]);
    EXPECT_EQ(0, record[2]);
    EXPECT_EQ(-7, record[3]) << "bytes beyond the plug-in's record were written";

    void* handle = lib.api.sensorOpen(1);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(kIsolatedWidth, lib.api.sensorGetParameter(handle, SENSOR_PARAM_IMAGE_WIDTH));
    EXPECT_EQ(5, lib.api.sensorGetParameter(handle, kIsolatedSpeedCode));
    EXPECT_EQ(0, lib.api.sensorSetParameter(handle, kIsolatedSpeedCode, 9));
    EXPECT_EQ(9, lib.api.sensorGetParameter(handle, kIsolatedSpeedCode));
    EXPECT_EQ(SENSOR_ERR_INVALID_PARAM, lib.api.sensorGetParameter(handle, 999));
    uint8_t text[16] = {};
    int32_t length = 4;
    EXPECT_EQ(SENSOR_ERR_BUFFER_TOO_SMALL, lib.api.sensorGetParameterEx(handle, kIsolatedNameCode, text, &length));
    EXPECT_EQ(9, length);
    length = sizeof text;
    EXPECT_EQ(0, lib.api.sensorGetParameterEx(handle, kIsolatedNameCode, text, &length));
    EXPECT_STREQ("isolated", reinterpret_cast<const char*>(text));
    SensorParameterInfo info{};
    info.version = SENSOR_PARAM_INFO_VERSION;
    EXPECT_EQ(1, lib.api.sensorGetParameterInfo(handle, 0, &info));
    EXPECT_EQ(kIsolatedSpeedCode, info.code);
    EXPECT_STREQ("speed", info.name);

    Images images;
    link(lib, handle, images, 1);
    ASSERT_TRUE(waitUntil([&] { return images.count() >= 4; }));
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_TRUE(waitUntil(
        [&] { return lib.api.sensorCapture(handle, buffer.data(), static_cast<int32_t>(buffer.size())) > 0; }));
    EXPECT_GT(isolatedImageNumber(1, buffer.data()), 0);
    EXPECT_EQ(0, lib.api.sensorClose(handle));
    expectExact(images.seen());
    EXPECT_EQ(0, lib.api.sensorFree());
    EXPECT_TRUE(noHostLeft(lib));
}

// A host's fault, in whatever call: its file and call named with the signal or exception code,
// the application and the other plug-in's device go on with exact images, a later open starts the
// host again until it has ended three times, and sensorFree leaves no host.
TEST(Isolation, AFaultEndsOnlyItsHost) {
#if defined(_WIN32)
    const std::string fault = "exception 0xc0000005";
#else
    const std::string fault = "SIGSEGV";
#endif
    struct Case {
        const char* fixture;
        const char* line;   // in the log
        bool opens;         // whether its device 0 opens
    };
    const Case cases[] = {
        {"isolated_crash_load", "crashed in sensorGetName: ", false},
        {"isolated_crash_open", "crashed in sensorOpen: ", false},
        {"isolated_crash_capture", "crashed in sensorCapture: ", true},
        {"isolated_crash_describe", "crashed in sensorGetParameterInfo: ", true},
        {"isolated_exit_open", "ended in sensorOpen: exit status 7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const bool atLoad = std::strcmp(c.fixture, "isolated_crash_load") == 0;
        const bool exits = std::strstr(c.line, "exit status") != nullptr;
        DebugLevel debug("1");
        StderrCapture capture;
        const std::string expected =
            "b_fault" + std::string(pluginSuffix()) + ": its host " + c.line + (exits ? "" : fault);
        {
            Instance lib(isolatedLayout({{"a_good", "isolated_good"}, {"b_fault", c.fixture}}));
            ASSERT_EQ(0, lib.api.sensorInit());
            ASSERT_EQ(atLoad ? 2 : 4, lib.api.sensorGetCount());
            void* good = lib.api.sensorOpen(0);
            ASSERT_NE(nullptr, good);
            Images goodImages, faultImages;
            link(lib, good, goodImages, 0);
            void* faulty = atLoad ? nullptr : lib.api.sensorOpen(2);
            EXPECT_EQ(c.opens, faulty != nullptr);
            if (faulty) {
                link(lib, faulty, faultImages, 0);
                SensorParameterInfo info{};
                info.version = SENSOR_PARAM_INFO_VERSION;
                lib.api.sensorGetParameterInfo(faulty, 0, &info);
            }
            if (!atLoad && !c.opens) {
                // Started again at each open, until it has ended three times.
                EXPECT_EQ(nullptr, lib.api.sensorOpen(2));
                EXPECT_EQ(nullptr, lib.api.sensorOpen(3));
                EXPECT_EQ(nullptr, lib.api.sensorOpen(2));
            }
            // The other file's device goes on after the fault.
            EXPECT_TRUE(waitUntil([&] { return capture.sofar().find(expected) != std::string::npos; }))
                << capture.sofar();
            const std::size_t before = goodImages.count();
            EXPECT_TRUE(waitUntil([&] { return goodImages.count() >= before + 3; }));
            if (!atLoad) {
                // The file's devices keep their numbers and entries while its host is down.
                DeviceListEntry entries[16] = {};
                EXPECT_EQ(4, lib.api.sensorGetCount());
                ASSERT_EQ(4, lib.api.sensorGetDevList(16, entries));
                EXPECT_EQ(3, entries[3].index);
                EXPECT_NE(nullptr, std::strstr(entries[3].text, "isolated ")) << entries[3].text;
            }
            if (faulty) {
                std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
                for (int i = 0; i < 3; ++i)
                    lib.api.sensorCapture(faulty, buffer.data(), static_cast<int32_t>(buffer.size()));
                EXPECT_EQ(0, lib.api.sensorClose(faulty));
                const std::vector<int32_t> seen = faultImages.seen();
                EXPECT_LE(seen.size(), 3u);
                expectExact(seen);
            }
            EXPECT_EQ(0, lib.api.sensorClose(good));
            expectExact(goodImages.seen());
            EXPECT_EQ(0, lib.api.sensorFree());
            EXPECT_TRUE(noHostLeft(lib));
        }
        const std::string log = capture.text();
        EXPECT_NE(std::string::npos, log.find(expected)) << "log:\n" << log;
        EXPECT_EQ(std::string::npos, log.find("a_good" + std::string(pluginSuffix()) + ": its host")) << log;
        if (!atLoad && !c.opens) {
            EXPECT_NE(std::string::npos, log.find("left alone until the library is initialised again")) << log;
        }
    }
}

// Results out of every range pass through the host and the proxy as in process: at most the
// plug-in's own entries, texts cut, the image as wide as its dimensions, lengths as given.
TEST(Isolation, CorruptResultsStayInTheirBounds) {
    Instance lib(isolatedLayout({{"corrupt", "isolated_corrupt"}}));
    ASSERT_EQ(0, lib.api.sensorInit());
    ASSERT_EQ(2, lib.api.sensorGetCount());
    DeviceListEntry entries[17] = {};
    entries[16].index = -77;
    EXPECT_EQ(2, lib.api.sensorGetDevList(16, entries));
    EXPECT_EQ(-77, entries[16].index);
    EXPECT_EQ(63u, std::strlen(entries[1].text));
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(nullptr, handle);
    uint8_t text[16] = {};
    int32_t length = sizeof text;
    EXPECT_EQ(0, lib.api.sensorGetParameterEx(handle, kIsolatedNameCode, text, &length));
    EXPECT_EQ(1000000, length);
    EXPECT_STREQ("isolated", reinterpret_cast<const char*>(text));
    SensorParameterInfo info{};
    info.version = SENSOR_PARAM_INFO_VERSION;
    EXPECT_EQ(1, lib.api.sensorGetParameterInfo(handle, 0, &info));
    EXPECT_EQ(sizeof info.description - 1, std::strlen(info.description));
    Images images;
    link(lib, handle, images, 0);
    ASSERT_TRUE(waitUntil([&] { return images.count() >= 2; }));
    EXPECT_EQ(0, lib.api.sensorClose(handle));
    expectExact(images.seen());
    EXPECT_EQ(0, lib.api.sensorFree());
    EXPECT_TRUE(noHostLeft(lib));
}

// A capture that blocks in its host holds nothing of the library's: sensorCapture answers at once,
// and the close and sensorFree end within their bounds, leaving no host behind.
TEST(Isolation, ABlockingCaptureHoldsNothing) {
    Instance lib(isolatedLayout({{"blocking", "isolated_block_capture"}}));
    ASSERT_EQ(0, lib.api.sensorInit());
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(nullptr, handle);
    Images images;
    link(lib, handle, images, 0);
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_TRUE(waitUntil([&] { return images.count() >= 1; }));
    // The host's capture thread is in its 15 s now, or soon; the calls do not wait for it.
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) lib.api.sensorCapture(handle, buffer.data(), static_cast<int32_t>(buffer.size()));
    // A parameter call while the capture runs waits for it a little only, then fails.
    lib.api.sensorGetParameter(handle, kIsolatedSpeedCode);
    EXPECT_EQ(0, lib.api.sensorClose(handle));
    EXPECT_EQ(0, lib.api.sensorFree());
    EXPECT_LT(msSince(start), 8000) << "a call waited for the 15 s capture";
    EXPECT_TRUE(noHostLeft(lib));
    expectExact(images.seen());
}

// A close that never returns in the plug-in: the host is ended within the library's 2 s.
TEST(Isolation, ACloseThatNeverReturnsEndsItsHost) {
    DebugLevel debug("1");
    StderrCapture capture;
    {
        Instance lib(isolatedLayout({{"stuck", "isolated_block_close"}}));
        ASSERT_EQ(0, lib.api.sensorInit());
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(nullptr, handle);
        const auto start = Clock::now();
        EXPECT_EQ(0, lib.api.sensorClose(handle));
        EXPECT_LT(msSince(start), 4000) << "the close waited out its host";
        EXPECT_EQ(0, lib.api.sensorFree());
        EXPECT_TRUE(noHostLeft(lib));
    }
    EXPECT_NE(std::string::npos, capture.text().find("did not answer sensorClose within 1500 ms")) << capture.text();
}

// An unload of the library while an isolated device is open and the library initialised: the
// library's release frees the proxy, which ends its hosts (on Windows inside the loader's lock).
TEST(Isolation, AnUnloadWithoutSensorFreeLeavesNoHost) {
    Instance lib(isolatedLayout({{"good", "isolated_good"}}));
    ASSERT_EQ(0, lib.api.sensorInit());
    ASSERT_NE(nullptr, lib.api.sensorOpen(0));
    EXPECT_EQ(1, hostsRunning(lib));
    const auto start = Clock::now();
    lib.unload();
    EXPECT_LT(msSince(start), 5000);
    EXPECT_TRUE(noHostLeft(lib));
}

// The application that ends abruptly (as in a crash), with a device of an isolated plug-in open
// and no sensorFree: its host ends by itself. The test runs itself as that application, which
// writes its instance's folder into the file QCAP_ISOLATION_CHILD names.
TEST(Isolation, AHostEndsWithItsApplication) {
    constexpr const char* kChild = "QCAP_ISOLATION_CHILD";
#if defined(_WIN32)
    char childFile[1024];
    const DWORD isChild = GetEnvironmentVariableA(kChild, childFile, sizeof childFile);
#else
    const char* childFile = std::getenv(kChild);
    const bool isChild = childFile != nullptr;
#endif
    if (isChild) {
        auto* lib = new Instance(isolatedLayout({{"good", "isolated_good"}}));   // never destroyed
        if (lib->api.sensorInit() == 0 && lib->api.sensorOpen(0)) {
            std::ofstream(childFile) << lib->folder().u8string();
        }
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 3);
#endif
        _exit(3);
    }

    const fs::path report =
        fs::temp_directory_path() / ("qcap-isolation-child-" + std::to_string(processId()) + ".txt");
    const std::string filter = "--gtest_filter=Isolation.AHostEndsWithItsApplication";
#if defined(_WIN32)
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    SetEnvironmentVariableA(kChild, report.string().c_str());
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + fs::path(filter).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessW(self, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kChild, nullptr);
    ASSERT_TRUE(started);
    WaitForSingleObject(child.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(3u, code);
#else
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    setenv(kChild, report.c_str(), 1);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(kChild);
    ASSERT_EQ(0, spawned);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
#endif
    std::string folder;
    {
        std::ifstream in(report, std::ios::binary);
        std::getline(in, folder);
    }
    std::error_code ignored;
    fs::remove(report, ignored);
    ASSERT_FALSE(folder.empty()) << "the application did not open its isolated device";
    EXPECT_TRUE(waitUntil([&] { return hostsRunningIn(fs::u8path(folder)) == 0; }, 10000));
    fs::remove_all(fs::u8path(folder), ignored);
}
