// The Windows real-reader plug-in end to end under Wine, through the tests' fake winbio.dll in the
// prefix's system folder.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "QuorlynSensorPlugin.h"
#include "drivers/plugin_file.h"
#include "fake_winbio.h"
#include "stress/process_stats.h"
#include "support/instance.h"
#include "support/readers.h"
#include "winbio_records.h"
#include "winbio_sensor.h"

namespace fs = std::filesystem;
using qctest::waitUntil;

namespace {

constexpr int kFrameWidth = 640, kFrameHeight = 480;   // the default frame
constexpr int kWaitMs = 10000;

fs::path systemFolder() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return path;
}
fs::path systemFake() { return systemFolder() / "winbio.dll"; }

// The fake in the system folder for the whole run, and gone after it.
class InstallFake : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(CopyFileW(fs::path(QCAP_TEST_FAKE_WINBIO).c_str(), systemFake().c_str(), FALSE))
            << "cannot place the fake in " << systemFake() << ": error " << GetLastError();
    }
    void TearDown() override {
        EXPECT_EQ(GetModuleHandleW(systemFake().c_str()), nullptr) << "the fake is still loaded";
        // A tool process the last test ran may have been signalled as ended a moment before Wine
        // lets go of its mapping of the file: the delete is given a few seconds.
        BOOL deleted = FALSE;
        for (int attempt = 0; attempt < 100 && !(deleted = DeleteFileW(systemFake().c_str())); ++attempt) Sleep(50);
        EXPECT_TRUE(deleted) << "error " << GetLastError();
    }
};
const auto* const installed = ::testing::AddGlobalTestEnvironment(new InstallFake);

// The fake's control exports, from the very file the plug-in loads.
struct Fake {
    HMODULE module = nullptr;
    FakeResetFn reset = nullptr;
    FakeAddUnitFn addUnit = nullptr;
    FakeRemoveUnitFn removeUnit = nullptr;
    FakeSetFn set = nullptr;
    FakeGetFn get = nullptr;
    FakePushFn pushEvent = nullptr;
    FakeWaitFn wait = nullptr;

    bool load() {
        module = LoadLibraryW(systemFake().c_str());
        if (!module) return false;
        auto sym = [this](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
        reset = reinterpret_cast<FakeResetFn>(sym("fakeReset"));
        addUnit = reinterpret_cast<FakeAddUnitFn>(sym("fakeAddUnit"));
        removeUnit = reinterpret_cast<FakeRemoveUnitFn>(sym("fakeRemoveUnit"));
        set = reinterpret_cast<FakeSetFn>(sym("fakeSet"));
        get = reinterpret_cast<FakeGetFn>(sym("fakeGet"));
        pushEvent = reinterpret_cast<FakePushFn>(sym("fakePush"));
        wait = reinterpret_cast<FakeWaitFn>(sym("fakeWait"));
        return reset && addUnit && removeUnit && set && get && pushEvent && wait;
    }
    void unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
    void unit(uint32_t id, const std::u16string& description, const std::u16string& manufacturer = u"Maker",
              const std::u16string& model = u"M1", const std::u16string& instance = u"") const {
        winbio::UnitSchema schema{};
        std::memcpy(schema.deviceInstanceId, instance.data(), std::min<std::size_t>(instance.size(), 256) * 2);
        schema.unitId = id;
        schema.poolType = winbio::kPoolSystem;
        schema.biometricFactor = winbio::kTypeFingerprint;
        schema.sensorSubType = 2;
        schema.capabilities = 1;
        std::memcpy(schema.description, description.data(), std::min<std::size_t>(description.size(), 256) * 2);
        std::memcpy(schema.manufacturer, manufacturer.data(), std::min<std::size_t>(manufacturer.size(), 256) * 2);
        std::memcpy(schema.model, model.data(), std::min<std::size_t>(model.size(), 256) * 2);
        addUnit(&schema);
    }
    void image(uint32_t unit, int32_t w, int32_t h, uint32_t stamp, int32_t malform = MALFORM_NONE) const {
        const FakeEvent e{FAKE_IMAGE, unit, w, h, stamp, 0, 0, malform};
        pushEvent(&e);
    }
    void reject(uint32_t unit, uint32_t detail) const {
        const FakeEvent e{FAKE_REJECT, unit, 0, 0, 0, 0, detail, 0};
        pushEvent(&e);
    }
    void error(uint32_t unit, winbio::HResult result) const {
        const FakeEvent e{FAKE_ERROR, unit, 0, 0, 0, result, 0, 0};
        pushEvent(&e);
    }
    // Every pushed event taken by a capture.
    bool drained() const { return wait("events", 0, kWaitMs) == 0; }
};

// The plug-in called directly, loaded once for the process.
using Plugin = qctest::DirectPlugin<WinbioDiagnosticsFn>;
const Plugin& plugin() {
    static const Plugin loaded = Plugin::load(QCAP_TEST_WINBIO_PLUGIN, WBP_DIAGNOSTICS_EXPORT);
    return loaded;
}

// The fake's image as the plug-in places it in a frame.
std::vector<uint8_t> expectedFrame(int w, int h, uint32_t stamp, int frameW = kFrameWidth, int frameH = kFrameHeight) {
    std::vector<uint8_t> image(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(x + y + stamp);
    std::memcpy(image.data(), &stamp, 4);
    return qctest::placedInFrame(image, w, h, frameW, frameH, WBP_BACKGROUND);
}

class WinbioTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableA("QUORLYNCAP_WINBIO_FRAME", nullptr);
        ASSERT_TRUE(fake_.load());
        fake_.reset();
    }
    void TearDown() override {
        // Nothing left behind: every session closed, every sample and unit array freed.
        EXPECT_EQ(fake_.get("sessions"), 0);
        EXPECT_EQ(fake_.get("blocks"), 0);
        EXPECT_EQ(fake_.get("badFrees"), 0);
        EXPECT_EQ(fake_.get("waiting"), 0);
        fake_.unload();
        SetEnvironmentVariableA("QUORLYNCAP_WINBIO_FRAME", nullptr);
    }
    int32_t param(void* device, int32_t code) const { return p_.sensorGetParameter(device, code); }
    int32_t captureOne(void* device, std::vector<uint8_t>& buffer) const {
        return p_.captureOne(device, buffer, kWaitMs);
    }

    const Plugin& p_ = plugin();
    Fake fake_;
};

TEST_F(WinbioTest, ListsEveryFingerprintUnitWithItsTexts) {
    fake_.unit(7, u"Fingerprint Sensor", u"Maker", u"M1");
    fake_.unit(9, u"Lecteur d\u2019empreintes \u00e9l\u00e9gant", u"Fabricant", u"\U0001F446 M2");
    // A description that fills all 256 characters, without a terminator, of 3-byte characters.
    fake_.unit(11, std::u16string(256, u'\u20ac'), u"", u"");
    EXPECT_EQ(p_.sensorGetCount(), 3);
    DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
    ASSERT_EQ(p_.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), 3);
    EXPECT_STREQ(entries[0].text, "Fingerprint Sensor: Maker M1 (640x480)");
    EXPECT_EQ(entries[0].driverValue1, kFrameWidth);
    EXPECT_EQ(entries[0].driverValue2, kFrameHeight);
    EXPECT_STREQ(entries[1].text, "Lecteur d\u2019empreintes \u00e9l\u00e9gant: Fabricant \U0001F446 M2 (640x480)");
    // 63 bytes at most, cut between characters: 17 euro signs (51 bytes) and the frame (10).
    std::string euros;
    for (int i = 0; i < 17; ++i) euros += "\u20ac";
    EXPECT_EQ(std::string(entries[2].text), euros + " (640x480)");
    EXPECT_EQ(entries[2].index, 2);

    WinbioSensorInfo info{};
    ASSERT_EQ(p_.sensorGetDevInfo(1, &info), 0);
    EXPECT_EQ(info.magic, WBP_INFO_MAGIC);
    EXPECT_EQ(info.size, static_cast<int32_t>(sizeof info));
    EXPECT_EQ(info.unitId, 9u);
    EXPECT_EQ(info.width, kFrameWidth);
    EXPECT_STREQ(info.manufacturer, "Fabricant");
    EXPECT_EQ(p_.sensorGetDevInfo(3, &info), SENSOR_ERR_INVALID_PARAM);

    SetEnvironmentVariableA("QUORLYNCAP_WINBIO_FRAME", "300x200");
    ASSERT_EQ(p_.sensorGetDevList(1, entries), 1);
    EXPECT_STREQ(entries[0].text, "Fingerprint Sensor: Maker M1 (300x200)");
    const std::string text = p_.diagnosticsText();
    EXPECT_NE(text.find("served: unit 9: Lecteur"), std::string::npos) << text;
    EXPECT_NE(text.find("frame 300 x 200"), std::string::npos) << text;
}

// Through the library: every sample comes once as CAPTURE_EVENT_IMAGE, exact in the frame.
TEST_F(WinbioTest, EveryImageArrivesOnceThroughTheLibrary) {
    fake_.unit(3, u"Reader");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    qctest::Instance lib(layout);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 1);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    // One raw session of the system pool, with no unit array.
    EXPECT_EQ(fake_.get("lastPool"), static_cast<int32_t>(winbio::kPoolSystem));
    EXPECT_EQ(fake_.get("lastFlags"), static_cast<int32_t>(winbio::kFlagRaw));
    EXPECT_EQ(fake_.get("lastUnitArray"), 0);
    EXPECT_EQ(fake_.get("lastUnitCount"), 0);
    EXPECT_EQ(fake_.get("lastDatabase"), 1);

    qctest::ImageEvents events;
    ASSERT_EQ(events.link(lib.api, handle), 0);
    auto waitImages = [&](std::size_t n) { return events.waitFor(n, kWaitMs); };

    // Sizes around the frame: smaller, larger (cropped), wider and lower, after a large one.
    struct Sent {
        int w, h;
        uint32_t stamp;
    };
    const std::vector<Sent> sent = {{400, 300, 1}, {800, 600, 2}, {100, 50, 3}, {700, 100, 4}, {640, 480, 5}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // A rejected scan between images: no image, a count.
        fake_.reject(3, winbio::kRejectTooFast);
        fake_.image(3, sent[i].w, sent[i].h, sent[i].stamp);
        ASSERT_TRUE(waitImages(i + 1)) << "image " << i << " did not arrive";
    }
    ASSERT_TRUE(fake_.drained());
    EXPECT_EQ(lib.api.sensorGetParameter(handle, WBP_PARAM_REJECTS), static_cast<int32_t>(sent.size()));
    EXPECT_EQ(fake_.get("lastDataFlags"), winbio::kDataFlagRaw);
    const auto images = events.images();
    ASSERT_EQ(images.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(images[i] == expectedFrame(sent[i].w, sent[i].h, sent[i].stamp))
            << sent[i].w << "x" << sent[i].h << " differs from the sample";
    // The last image is taken once; then there is none until the next.
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(lib.api.sensorCapture(handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(lib.api.sensorCapture(handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_NO_IMAGE);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + kFrameWidth * kFrameHeight, expectedFrame(640, 480, 5).begin()));

    // A capture waits for a finger now: the close cancels it and does not wait it out.
    ASSERT_GE(fake_.wait("waiting", 1, kWaitMs), 1);
    const auto start = qctest::Clock::now();
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_LT(qctest::msSince(start), 2000);
    EXPECT_EQ(lib.api.sensorFree(), 0);
    EXPECT_EQ(fake_.get("sessionsOpened"), 1);
}

// One session for every open device; each sample goes to its unit's device, others are dropped.
TEST_F(WinbioTest, SamplesGoToTheirUnitsDevice) {
    fake_.unit(1, u"A");
    fake_.unit(2, u"B");
    fake_.unit(5, u"C");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 3);
    void* a = p_.sensorOpen(0);
    void* b = p_.sensorOpen(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p_.sensorOpen(1), nullptr) << "one unit, opened twice";
    EXPECT_EQ(fake_.get("sessionsOpened"), 1);
    fake_.image(2, 64, 64, 20);
    fake_.image(5, 64, 64, 21);   // no device open for unit 5
    fake_.image(1, 64, 64, 22);
    fake_.image(99, 64, 64, 23);   // a unit never listed
    ASSERT_TRUE(fake_.drained());
    ASSERT_TRUE(waitUntil([&] { return param(a, WBP_PARAM_IMAGES) == 1 && param(b, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
    EXPECT_TRUE(waitUntil([&] { return param(a, WBP_PARAM_FOREIGN) == 2; }, kWaitMs));
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_EQ(p_.sensorCapture(b, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + kFrameWidth * kFrameHeight, expectedFrame(64, 64, 20).begin()));
    ASSERT_EQ(p_.sensorCapture(a, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + kFrameWidth * kFrameHeight, expectedFrame(64, 64, 22).begin()));
    EXPECT_EQ(p_.sensorCapture(a, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), 0);

    // The session stays while a device is open.
    EXPECT_EQ(p_.sensorClose(a), 0);
    EXPECT_EQ(fake_.get("sessions"), 1);
    EXPECT_EQ(p_.sensorClose(b), 0);
    EXPECT_EQ(fake_.get("sessions"), 0);
    p_.sensorFree();
}

// The device says the resolution of the latest sample's header: 500 assumed before the first
// and for a header with no figure, the header's own after one that gives it.
TEST_F(WinbioTest, ADeviceSaysItsSamplesResolution) {
    fake_.unit(6, u"Reader");
    ASSERT_EQ(p_.sensorInit(), 0);
    void* d = p_.sensorOpen(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_X), 500);
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_ASSUMED);
    fake_.set("ppi", 1000);
    fake_.image(6, 64, 64, 30);
    ASSERT_TRUE(waitUntil([&] { return param(d, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_X), 1000);
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_Y), 1000);
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_OWN);
    fake_.set("ppi", 0);
    fake_.image(6, 64, 64, 31);
    ASSERT_TRUE(waitUntil([&] { return param(d, WBP_PARAM_IMAGES) == 2; }, kWaitMs));
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_X), 500);
    EXPECT_EQ(param(d, SENSOR_PARAM_RESOLUTION_SOURCE), SENSOR_RESOLUTION_ASSUMED);
    EXPECT_EQ(p_.sensorClose(d), 0);
    p_.sensorFree();
}

// Samples that hold no readable image: no image, a count, no read outside the sample, and the
// next good sample still arrives.
TEST_F(WinbioTest, MalformedSamplesGiveNoImage) {
    fake_.unit(4, u"Reader");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    struct Case {
        int32_t malform, w, h;
    };
    std::vector<Case> cases;
    for (int32_t m = MALFORM_EMPTY; m < MALFORM_COUNT; ++m) cases.push_back({m, 32, 32});
    for (const Case c : {Case{MALFORM_NONE, 0, 10}, Case{MALFORM_NONE, 10, 0}, Case{MALFORM_NONE, 65535, 10},
                         Case{MALFORM_NONE, 10, 65535}, Case{MALFORM_NONE, 65535, 65535}})
        cases.push_back(c);
    int32_t unreadable = 0;
    for (const Case& c : cases) {
        fake_.image(4, c.w, c.h, 7, c.malform);
        ASSERT_TRUE(waitUntil([&] { return param(device, WBP_PARAM_UNREADABLE) == unreadable + 1; }, kWaitMs))
            << "malform " << c.malform << ", " << c.w << "x" << c.h;
        ++unreadable;
        EXPECT_EQ(param(device, WBP_PARAM_IMAGES), 0);
    }
    // A driver error of no open unit does not stop the device; an image still comes.
    fake_.error(0, winbio::kInvalidDeviceState);
    fake_.image(4, 16, 16, 8);
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    ASSERT_EQ(captureOne(device, buffer), kFrameWidth * kFrameHeight);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + kFrameWidth * kFrameHeight, expectedFrame(16, 16, 8).begin()));
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

// The close ends a capture that waits for a finger within the library's bound, also when the
// first cancels come before the capture is inside the framework (they are lost there).
TEST_F(WinbioTest, CloseWhileACaptureWaits) {
    fake_.unit(1, u"Reader");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    for (int32_t ignored : {0, 5}) {
        void* device = p_.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        ASSERT_GE(fake_.wait("waiting", 1, kWaitMs), 1);
        fake_.set("cancelsIgnored", ignored);
        const int32_t cancelsBefore = fake_.get("cancels");
        const auto start = qctest::Clock::now();
        EXPECT_EQ(p_.sensorClose(device), 0);
        EXPECT_LT(qctest::msSince(start), 2000);
        EXPECT_GT(fake_.get("cancels") - cancelsBefore, ignored);
        EXPECT_EQ(fake_.get("sessions"), 0);
        EXPECT_EQ(fake_.get("waiting"), 0);
        EXPECT_EQ(fake_.get("closedWhileWaiting"), 0) << "the session was closed under a capture";
    }
    p_.sensorFree();
}

// A capture that ignores every cancel: the close still returns within the library's bound, the
// capture is left to end by itself (closing its session then), and the unit opens again.
TEST_F(WinbioTest, ACaptureDeafToItsCancelIsLeftToEnd) {
    fake_.unit(1, u"Reader");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    ASSERT_GE(fake_.wait("waiting", 1, kWaitMs), 1);
    fake_.set("cancelsIgnored", 1000000);
    const auto start = qctest::Clock::now();
    EXPECT_EQ(p_.sensorClose(device), 0);
    EXPECT_LT(qctest::msSince(start), 2000);
    EXPECT_EQ(fake_.get("sessions"), 1) << "the session was closed under its capture";
    device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr) << "a new session while the old capture is stranded";
    EXPECT_EQ(fake_.get("sessions"), 2);
    fake_.set("cancelsIgnored", 0);
    EXPECT_EQ(p_.sensorClose(device), 0);
    EXPECT_EQ(fake_.get("sessions"), 1);
    // The stranded capture returns with the next sample: it drops it and closes its session.
    fake_.image(1, 8, 8, 1);
    ASSERT_TRUE(waitUntil([&] { return fake_.get("sessions") == 0; }, kWaitMs));
    p_.sensorFree();
    // Once the stranded thread has ended, nothing uses the framework: the plug-in lets winbio.dll
    // go at its next call (the thread ends just after closing its session).
    fake_.unload();
    EXPECT_TRUE(waitUntil(
        [&] {
            p_.sensorGetCount();
            return GetModuleHandleW(systemFake().c_str()) == nullptr;
        },
        kWaitMs));
    ASSERT_TRUE(fake_.load());
}

// The library unloaded while a device waits for a finger: its release closes the device, inside
// the loader's notification, and a new library instance serves the unit again.
TEST_F(WinbioTest, LibraryUnloadedWithTheDeviceOpen) {
    fake_.unit(1, u"Reader");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    {
        qctest::Instance lib(layout);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        ASSERT_NE(lib.api.sensorOpen(0), nullptr);
        ASSERT_GE(fake_.wait("waiting", 1, kWaitMs), 1);
        const auto start = qctest::Clock::now();
        lib.unload();
        EXPECT_LT(qctest::msSince(start), 2000);
    }
    EXPECT_EQ(fake_.get("sessions"), 0);
    qctest::Instance again(layout);
    ASSERT_EQ(again.api.sensorInit(), 0);
    ASSERT_EQ(again.api.sensorGetCount(), 1);
    void* handle = again.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(again.api.sensorClose(handle), 0);
    EXPECT_EQ(again.api.sensorFree(), 0);
}

// Opens the framework refuses: null, a plain reason, and the next open may work.
TEST_F(WinbioTest, RefusedOpensSayWhy) {
    fake_.unit(1, u"Reader");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    struct Case {
        winbio::HResult result;
        const char* reason;
    };
    for (const Case c :
         {Case{winbio::kAccessDenied, "raw capture needs an elevated process: run as administrator"},
          Case{winbio::kDeviceBusy, "the reader is busy"}, Case{winbio::kDeviceNotConnected, "the reader is gone"},
          Case{winbio::kServiceNotActive, "the Windows Biometric Service is not running"},
          Case{winbio::kIncorrectSensorPool, "WinBioOpenSession failed: WINBIO_E_INCORRECT_SENSOR_POOL"}}) {
        fake_.set("openResult", c.result);
        EXPECT_EQ(p_.sensorOpen(0), nullptr) << c.reason;
        const std::string text = p_.diagnosticsText();
        EXPECT_NE(text.find(std::string("the last open failed: ") + c.reason), std::string::npos) << text;
    }
    fake_.set("openResult", 0);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(p_.diagnosticsText().find("the last open failed"), std::string::npos);
    EXPECT_EQ(p_.sensorClose(device), 0);

    // Through the library: the open returns null and the library goes on.
    fake_.set("openResult", winbio::kAccessDenied);
    {
        qctest::Layout layout;
        layout.plugins.push_back({"system-readers", "system_readers"});
        qctest::Instance lib(layout);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        EXPECT_EQ(lib.api.sensorOpen(0), nullptr);
        EXPECT_EQ(lib.api.sensorGetCount(), 1);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    // Bad arguments and the open without an init.
    fake_.set("openResult", 0);
    EXPECT_EQ(p_.sensorOpen(1), nullptr);
    EXPECT_EQ(p_.sensorOpen(-1), nullptr);
    p_.sensorFree();
    EXPECT_EQ(p_.sensorOpen(0), nullptr);
}

// The diagnostics try a raw session, as the doctor shows them, and close it again: why the
// framework refuses it is known before any open failed; while a device captures none is tried.
TEST_F(WinbioTest, DiagnosticsTryARawSession) {
    struct Case {
        winbio::HResult result;
        const char* line;
    };
    const Case cases[] = {
        {winbio::kAccessDenied,
         "a raw session is refused: raw capture needs an elevated process: run as administrator"},
        {winbio::kDeviceBusy, "a raw session is refused: the reader is busy"},
        {winbio::kServiceNotActive, "a raw session is refused: the Windows Biometric Service is not running"},
        {0, "a raw session opens: the devices can capture"},
    };
    EXPECT_EQ(p_.diagnosticsText().find("raw session"), std::string::npos) << "no unit: nothing to try";
    EXPECT_EQ(fake_.get("sessionsOpened"), 0);
    fake_.unit(1, u"Reader");
    int32_t tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fake_.set("openResult", c.result);
        const std::string text = p_.diagnosticsText();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        if (c.result == 0) ++tried;
        EXPECT_EQ(fake_.get("sessionsOpened"), tried);
        EXPECT_EQ(fake_.get("sessions"), 0) << "the session tried is closed again";
        EXPECT_EQ(fake_.get("lastFlags"), static_cast<int32_t>(winbio::kFlagRaw));
        EXPECT_EQ(fake_.get("lastPool"), static_cast<int32_t>(winbio::kPoolSystem));
    }
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    void* device = p_.sensorOpen(0);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(p_.diagnosticsText().find("a raw session is open: a device captures"), std::string::npos);
    EXPECT_EQ(fake_.get("sessionsOpened"), tried + 1) << "only the device's own session";
    EXPECT_EQ(p_.sensorClose(device), 0);
    p_.sensorFree();
}

// An unplugged unit stops for good: its queued images still come, then SENSOR_ERR_DEVICE_GONE;
// the other device goes on, and the close works.
TEST_F(WinbioTest, UnpluggedUnitStopsForGood) {
    fake_.unit(1, u"Gone");
    fake_.unit(2, u"Stays");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 2);
    void* gone = p_.sensorOpen(0);
    void* stays = p_.sensorOpen(1);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(stays, nullptr);
    fake_.image(1, 32, 32, 1);
    fake_.removeUnit(1);
    fake_.error(1, winbio::kDeviceNotConnected);
    fake_.image(1, 32, 32, 2);   // after its failure: no longer its device's
    fake_.image(2, 32, 32, 3);
    ASSERT_TRUE(fake_.drained());
    ASSERT_TRUE(waitUntil([&] { return param(stays, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
    EXPECT_EQ(param(gone, WBP_PARAM_FAILED), 1);
    EXPECT_EQ(param(stays, WBP_PARAM_FAILED), 0);
    EXPECT_EQ(param(gone, WBP_PARAM_IMAGES), 1);
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(p_.sensorCapture(gone, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(p_.sensorCapture(gone, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), SENSOR_ERR_DEVICE_GONE);
    EXPECT_EQ(p_.sensorGetCount(), 1);
    EXPECT_EQ(p_.sensorClose(gone), 0);
    EXPECT_EQ(p_.sensorCapture(stays, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE), kFrameWidth * kFrameHeight);
    EXPECT_EQ(p_.sensorClose(stays), 0);
    p_.sensorFree();
}

// Two units listed, the first unplugged before the open: its local index opens nothing, and never
// the other unit, which now stands first; the other's index still opens it, and delivers its
// images. The keys are the units' DeviceInstanceIds, and follow a count.
TEST_F(WinbioTest, AnOpenReachesTheUnitTheListShowedOrFails) {
    fake_.unit(1, u"First", u"Maker", u"M1", u"USB\\VID_1234&PID_0001\\A1");
    fake_.unit(2, u"Second", u"Maker", u"M1", u"USB\\VID_1234&PID_0001\\B2");
    ASSERT_EQ(p_.sensorInit(), 0);
    ASSERT_EQ(p_.sensorGetCount(), 2);
    char key[SENSOR_DEVICE_KEY_SIZE];
    ASSERT_EQ(p_.sensorGetDeviceKey(1, key, sizeof key), 0);
    EXPECT_STREQ(key, "USB\\VID_1234&PID_0001\\B2");
    fake_.removeUnit(1);
    EXPECT_EQ(p_.sensorOpen(0), nullptr);
    void* second = p_.sensorOpen(1);
    ASSERT_NE(second, nullptr);
    WinbioSensorInfo info{};
    ASSERT_EQ(p_.sensorGetDevInfo(1, &info), 0);
    EXPECT_EQ(info.unitId, 2u);
    fake_.image(2, 32, 32, 5);
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(captureOne(second, buffer), kFrameWidth * kFrameHeight);
    ASSERT_EQ(p_.sensorGetCount(), 1);
    ASSERT_EQ(p_.sensorGetDeviceKey(0, key, sizeof key), 0);
    EXPECT_STREQ(key, "USB\\VID_1234&PID_0001\\B2");
    EXPECT_EQ(p_.sensorClose(second), 0);
    p_.sensorFree();
}

// Through the library: a unit plugged in is reported by the list-changed callback, and one
// unplugged while open ends its device with the gone event.
TEST_F(WinbioTest, UnitsPluggedInAndOutThroughTheLibrary) {
    fake_.unit(3, u"Reader", u"Maker", u"M1", u"USB\\VID_1234&PID_0001\\C3");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    qctest::Instance lib(layout);
    std::atomic<int> changes{0};
    ASSERT_EQ(lib.api.sensorLinkDeviceListCallback([](uintptr_t c) { ++*reinterpret_cast<std::atomic<int>*>(c); },
                                                   reinterpret_cast<uintptr_t>(&changes)),
              0);
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorGetCount(), 1);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    qctest::ImageEvents events;
    ASSERT_EQ(events.link(lib.api, handle), 0);

    fake_.unit(4, u"Second", u"Maker", u"M1", u"USB\\VID_1234&PID_0001\\D4");
    ASSERT_TRUE(waitUntil([&] { return changes.load() > 0; }, 10000));
    ASSERT_EQ(lib.api.sensorGetCount(), 2);
    EXPECT_EQ(lib.api.sensorFindDevice("USB\\VID_1234&PID_0001\\D4"), 1);

    fake_.removeUnit(3);
    fake_.error(3, winbio::kDeviceNotConnected);
    ASSERT_TRUE(fake_.drained());
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    EXPECT_TRUE(waitUntil(
        [&] {
            return lib.api.sensorCapture(handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE) == SENSOR_ERR_DEVICE_GONE;
        },
        kWaitMs));
    EXPECT_EQ(lib.api.sensorGetStatus(handle), SENSOR_ERR_DEVICE_GONE);
    EXPECT_EQ(lib.api.sensorClose(handle), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

// Errors of a unit's capture: those that say nothing against the unit pass (capture goes on after
// a pause), every other stops it for good.
TEST_F(WinbioTest, CaptureErrorsOfAUnit) {
    ASSERT_EQ(p_.sensorInit(), 0);
    struct Case {
        winbio::HResult result;
        bool stops;
    };
    const Case cases[] = {{winbio::kCanceled, false},
                          {winbio::kCaptureAborted, false},
                          {winbio::kEnrollmentInProgress, false},
                          {winbio::kDataCollectionInProgress, false},
                          {winbio::kDeviceBusy, false},
                          {winbio::kInvalidDeviceState, true},
                          {winbio::kInvalidUnit, true},
                          {winbio::kAccessDenied, true},
                          {winbio::kNotImplemented, true},
                          {static_cast<winbio::HResult>(0x80098036), true}};
    uint32_t id = 1;
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(winbio::resultName(c.result));
        fake_.reset();
        fake_.unit(id, u"Reader");
        ASSERT_EQ(p_.sensorGetCount(), 1);
        void* device = p_.sensorOpen(0);
        ASSERT_NE(device, nullptr);
        fake_.error(id, c.result);
        fake_.image(id, 16, 16, id);
        ASSERT_TRUE(fake_.drained());
        if (c.stops) {
            EXPECT_TRUE(waitUntil([&] { return param(device, WBP_PARAM_FAILED) == 1; }, kWaitMs));
            // A unit the framework no longer knows is gone (unplugged); the others failed.
            EXPECT_EQ(p_.sensorCapture(device, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE),
                      c.result == winbio::kInvalidUnit ? SENSOR_ERR_DEVICE_GONE : SENSOR_ERR_FAILED);
        } else {
            EXPECT_EQ(captureOne(device, buffer), kFrameWidth * kFrameHeight);
            EXPECT_EQ(param(device, WBP_PARAM_FAILED), 0);
        }
        EXPECT_EQ(p_.sensorClose(device), 0);
        ++id;
    }
    p_.sensorFree();
}

// A framework that answers at once, again and again (a bad capture, a sample of a unit that is
// not open, a busy unit): the capture thread pauses as for a busy unit instead of spinning, its
// debug log has a line for each change of answer, not one for each capture, and an image still
// comes once the answers change.
TEST_F(WinbioTest, AnswersAtOnceAgainAndAgainDoNotSpin) {
    fake_.unit(1, u"Reader");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    struct Case {
        const char* what;
        FakeEvent answer;
        const char* line;   // the plug-in's line for it
    };
    const Case cases[] = {
        {"bad capture", {FAKE_REJECT, 1, 0, 0, 0, 0, winbio::kRejectTooFast, 0}, "bad capture (too fast)"},
        {"unit not open", {FAKE_IMAGE, 99, 16, 16, 1, 0, 0, 0}, "a sample of unit 99, whose device is not open"},
        {"busy", {FAKE_ERROR, 1, 0, 0, 0, winbio::kDeviceBusy, 0, 0}, "capture failed (WINBIO_E_DEVICE_BUSY)"},
    };
    SetEnvironmentVariableA(SENSOR_DEBUG_VARIABLE, "3");   // read by the plug-in copy the instance loads
    ::testing::internal::CaptureStderr();
    std::vector<int32_t> captures;
    {
        qctest::Instance lib(layout);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        ASSERT_GE(fake_.wait("waiting", 1, kWaitMs), 1);
        for (const Case& c : cases) {
            fake_.set("repeat", 1);
            const int32_t before = fake_.get("captures");
            fake_.pushEvent(&c.answer);
            Sleep(2000);
            captures.push_back(fake_.get("captures") - before);
            fake_.set("repeat", 0);
            ASSERT_TRUE(fake_.drained()) << c.what;
        }
        fake_.image(1, 16, 16, 5);
        EXPECT_TRUE(waitUntil([&] { return lib.api.sensorGetParameter(handle, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
        EXPECT_GE(lib.api.sensorGetParameter(handle, WBP_PARAM_REJECTS), 1);
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    SetEnvironmentVariableA(SENSOR_DEBUG_VARIABLE, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // A second's pause after each: a few captures in 2 s (they were millions).
        EXPECT_LT(captures[i], 20);
        std::size_t lines = 0;
        for (std::size_t at = log.find(cases[i].line); at != std::string::npos; at = log.find(cases[i].line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
    EXPECT_NE(log.find("(the answer before came "), std::string::npos) << log;
}

// No unit, or the service stopped: 0 devices, and the plug-in says which.
TEST_F(WinbioTest, ZeroDevicesSayWhy) {
    EXPECT_EQ(p_.sensorGetCount(), 0);
    EXPECT_NE(p_.diagnosticsText().find("0 devices: the biometric framework knows no fingerprint unit"),
              std::string::npos);
    fake_.unit(1, u"Reader");
    for (winbio::HResult stopped : {winbio::kServiceNotActive, winbio::kServiceDisabled, winbio::kRpcUnavailable}) {
        fake_.set("enumResult", stopped);
        EXPECT_EQ(p_.sensorGetCount(), 0);
        DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE];
        EXPECT_EQ(p_.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), 0);
        const std::string text = p_.diagnosticsText();
        EXPECT_NE(text.find("0 devices: the Windows Biometric Service is not running"), std::string::npos) << text;
    }
    fake_.set("enumResult", winbio::kOutOfMemory);
    EXPECT_EQ(p_.sensorGetCount(), 0);
    EXPECT_NE(p_.diagnosticsText().find("WinBioEnumBiometricUnits failed: E_OUTOFMEMORY"), std::string::npos);
}

// Init and free again and again through the library, which unloads and reloads the plug-in,
// each round with a device opened, given an image and closed.
TEST_F(WinbioTest, InitFreeCycles) {
    fake_.unit(1, u"Reader");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    qctest::Instance lib(layout);
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(lib.api.sensorInit(), 0);
        ASSERT_EQ(lib.api.sensorGetCount(), 1);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        fake_.image(1, 50, 40, round);
        EXPECT_TRUE(waitUntil([&] { return lib.api.sensorGetParameter(handle, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
    EXPECT_EQ(fake_.get("sessionsOpened"), 4);
}

// The threads a close or a free ends are gone from the process when it returns: an application's
// exit right after must not meet one still ending (under Wine that could crash the exit).
TEST_F(WinbioTest, ThreadsACloseOrAFreeEndsAreGoneWhenItReturns) {
    fake_.unit(1, u"Reader");
    qctest::Layout layout;
    layout.plugins.push_back({"system-readers", "system_readers"});
    qctest::Instance lib(layout);
    // The library's device-list thread, started by the first init, lives as long as its load.
    ASSERT_EQ(lib.api.sensorInit(), 0);
    ASSERT_EQ(lib.api.sensorFree(), 0);
    const int idle = qctest::processThreads();
    ASSERT_GT(idle, 0);
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(lib.api.sensorInit(), 0);
        const int initialised = qctest::processThreads();   // with the plug-in's unit poller
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        fake_.image(1, 50, 40, round);
        EXPECT_TRUE(waitUntil([&] { return lib.api.sensorGetParameter(handle, WBP_PARAM_IMAGES) == 1; }, kWaitMs));
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_EQ(qctest::processThreads(), initialised);
        EXPECT_EQ(lib.api.sensorFree(), 0);
        EXPECT_EQ(qctest::processThreads(), idle);
    }
}

// A winbio.dll beside the application, in the current folder or on PATH is never loaded: without
// the system's, there is no framework at all.
TEST(WinbioLoading, AWinbioDllOutsideTheSystemFolderIsNotLoaded) {
    const Plugin& p = plugin();
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const fs::path appFolder = fs::path(exe).parent_path();
    const fs::path other = fs::temp_directory_path() / ("qcap-planted-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(other);
    const std::vector<fs::path> planted = {appFolder / "winbio.dll", other / "winbio.dll"};
    for (const fs::path& file : planted)
        ASSERT_TRUE(CopyFileW(fs::path(QCAP_TEST_FAKE_WINBIO).c_str(), file.c_str(), FALSE));
    wchar_t oldPath[32768] = {};
    GetEnvironmentVariableW(L"PATH", oldPath, 32768);
    SetEnvironmentVariableW(L"PATH", (other.wstring() + L";" + oldPath).c_str());
    wchar_t oldFolder[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, oldFolder);
    SetCurrentDirectoryW(other.c_str());
    const fs::path moved = systemFolder() / "winbio.dll.away";

    auto loadedCopies = [] {
        wchar_t text[8192] = {};
        GetEnvironmentVariableW(L"" FAKE_WINBIO_LOADED, text, 8192);
        SetEnvironmentVariableW(L"" FAKE_WINBIO_LOADED, nullptr);
        return std::wstring(text);
    };
    SetEnvironmentVariableW(L"" FAKE_WINBIO_LOADED, nullptr);
    // With the system's file: that one, and only that one.
    ASSERT_EQ(p.sensorGetCount(), 0);
    const std::wstring withSystem = loadedCopies();
    EXPECT_NE(withSystem.find(systemFake().wstring()), std::wstring::npos);
    for (const fs::path& file : planted) EXPECT_EQ(withSystem.find(file.wstring()), std::wstring::npos);

    // Without it: none, 0 devices, and the plug-in says why.
    ASSERT_TRUE(MoveFileExW(systemFake().c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(p.sensorGetCount(), 0);
    ASSERT_EQ(p.sensorInit(), 0);
    EXPECT_EQ(p.sensorOpen(0), nullptr);
    p.sensorFree();
    const std::string text = p.diagnosticsText();
    EXPECT_NE(text.find("0 devices: no winbio.dll in the system folder"), std::string::npos) << text;
    EXPECT_EQ(loadedCopies(), L"");
    MoveFileExW(moved.c_str(), systemFake().c_str(), MOVEFILE_REPLACE_EXISTING);

    SetCurrentDirectoryW(oldFolder);
    SetEnvironmentVariableW(L"PATH", oldPath);
    for (const fs::path& file : planted) DeleteFileW(file.c_str());
    std::error_code ignored;
    fs::remove_all(other, ignored);
}

#ifdef QCAP_TEST_TOOL
// Runs the tool with the fake scripted through the environment; its output and exit code.
int runTool(const std::string& arguments, const char* script, std::string* output) {
    const fs::path out =
        fs::temp_directory_path() / ("qcap-winbio-tool-" + std::to_string(GetCurrentProcessId()) + ".txt");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    SetEnvironmentVariableA(FAKE_WINBIO_SCRIPT, script);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = start.hStdError = file;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::string command = "\"" QCAP_TEST_TOOL "\" " + arguments;
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process);
    SetEnvironmentVariableA(FAKE_WINBIO_SCRIPT, nullptr);
    CloseHandle(file);
    if (!started) return -1;
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    in.close();
    DeleteFileW(out.c_str());
    return static_cast<int>(code);
}

TEST(WinbioTool, ListCaptureCheckPluginAndDoctorWorkOnIt) {
    std::string output;
    EXPECT_EQ(runTool(std::string("check-plugin \"") + QCAP_TEST_WINBIO_PLUGIN + "\"", "units=2", &output), 0)
        << output;
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    // list and capture, the reader numbered after the other bundled plug-ins' devices.
    ASSERT_EQ(runTool("list", "units=1", &output), 0) << output;
    const std::size_t line = output.find("Fake reader 1: Fake (640x480)");
    ASSERT_NE(line, std::string::npos) << output;
    const int index = std::atoi(output.c_str() + output.rfind('\n', line) + 1);
    const fs::path image =
        fs::temp_directory_path() / ("qcap-winbio-" + std::to_string(GetCurrentProcessId()) + ".pgm");
    EXPECT_EQ(runTool("capture -d " + std::to_string(index) + " -o \"" + image.string() + "\"", "units=1", &output), 0)
        << output;
    EXPECT_EQ(fs::file_size(image), 307215u) << "a 640 x 480 PGM";
    fs::remove(image);
    runTool("doctor", "units=1", &output);
    EXPECT_NE(output.find("system-readers.dll: accepted: "), std::string::npos) << output;
    EXPECT_NE(output.find("served: unit 1: Fake reader 1"), std::string::npos) << output;
    // Not elevated: doctor says so, without an open having failed first.
    runTool("doctor", "units=1;open=80070005", &output);
    EXPECT_NE(
        output.find("    note: a raw session is refused: raw capture needs an elevated process: run as administrator"),
        std::string::npos)
        << output;
    runTool("doctor", "enum=80070426", &output);
    EXPECT_NE(output.find("0 devices: the Windows Biometric Service is not running"), std::string::npos) << output;
    runTool("doctor", "", &output);
    EXPECT_NE(output.find("0 devices: the biometric framework knows no fingerprint unit"), std::string::npos) << output;
}
#endif

}   // namespace
