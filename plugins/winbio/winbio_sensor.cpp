// The real-reader plug-in for Windows: the biometric framework's fingerprint units, captured
// through one raw session of the system pool on a thread of the plug-in's own.
#include "winbio_sensor.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "capture_thread.h"
#include "entry_points.h"
#include "image_queue.h"
#include "queued_readers.h"
#include "parameter_table.h"
#include "thread_end.h"
#include "winbio_api.h"
#include "winbio_records.h"

namespace {

static_assert(sizeof(WinbioSensorInfo) == 320, "the record's documented size");
static_assert(WBP_PARAM_IMAGE_WIDTH == plugin::kParamWidth && WBP_PARAM_IMAGE_HEIGHT == plugin::kParamHeight &&
                  WBP_PARAM_IMAGES == plugin::kParamImages && WBP_PARAM_DROPPED == plugin::kParamDropped,
              "the documented codes of the frame and the queue's counters");
static_assert(WBP_DEFAULT_FRAME_WIDTH == plugin::kDefaultFrameWidth &&
                  WBP_DEFAULT_FRAME_HEIGHT == plugin::kDefaultFrameHeight,
              "the documented default frame");

// The library waits 2 s for a close; a capture waiting for a finger ends at its cancel at once.
constexpr std::chrono::milliseconds kStopBound{1500};
constexpr std::chrono::milliseconds kCancelRepeat{20};   // a cancel before the capture began is lost
constexpr std::chrono::milliseconds kErrorPause{1000};   // after a capture error of no open unit
// An answer without an image this soon after the call did not wait for a finger: a framework
// that gives such answers again and again is paused as a busy unit is, not asked at once again.
constexpr std::chrono::milliseconds kAtOnce{100};
const char kFrameVariable[] = "QUORLYNCAP_WINBIO_FRAME";

// ---- Messages -------------------------------------------------------------------------------

using plugin::appendLine;
using plugin::say;

// ---- The framework --------------------------------------------------------------------------

struct Api {
    // Null while the framework is not loaded. loadApi fills the structure whole or leaves it
    // alone, so a set module means that the pointers below are set too.
    HMODULE module = nullptr;
    winbio::EnumBiometricUnitsFn enumUnits = nullptr;
    winbio::OpenSessionFn openSession = nullptr;
    winbio::CloseSessionFn closeSession = nullptr;
    winbio::CaptureSampleFn captureSample = nullptr;
    winbio::CancelFn cancel = nullptr;
    winbio::FreeFn free = nullptr;
};

struct Unit {
    winbio::UnitId id = 0;
    uint32_t subType = 0, capabilities = 0, poolType = 0;
    std::string instance;   // the DeviceInstanceId: the same for the reader after a replug or a reboot
    std::string description, manufacturer, model, serial;
};

// The unit's key: its DeviceInstanceId, or its unit id where the framework gives none.
std::string unitKey(const Unit& unit) {
    return unit.instance.empty() ? "winbio-unit-" + std::to_string(unit.id) : unit.instance;
}

struct Device {
    winbio::UnitId unitId = 0;
    std::string title;
    int32_t width = 0, height = 0;
    plugin::ImageQueue queue{WBP_QUEUE_SIZE, WBP_BACKGROUND};   // stopped once the unit failed
    std::atomic<int32_t> rejects{0}, unreadable{0};
    // The latest sample's, from its ANSI 381 header; 500 assumed until one comes (readerSet.state).
    plugin::Resolution resolution = plugin::kAssumedResolution;
};
using Ref = std::shared_ptr<Device>;

// The devices handed out and not yet closed, and whether sensorInit has made the plug-in ready;
// its api mutex keeps the entry points that load the framework, open or close to one at a time,
// its state mutex is what the capture thread and the entry points share. The capture thread uses
// a copy of api of its own.
plugin::ReaderSet<Device> readerSet;
Api api;
plugin::CaptureThread captureThread;
winbio::SessionHandle session = 0;   // the capture thread's, while it runs

// A capture thread that outlived its stop still uses winbio.dll: the file stays loaded until it ends.
struct Stranding {
    // Makes the thread's end and the stop's giving up exclude each other. If the thread marks
    // finished first, the stop does not count it. If the stop marks stranded first, it raises
    // strandedThreads and the thread lowers it again at its end.
    std::mutex mutex;
    bool finished = false;   // the thread has made its last call into the framework
    bool stranded = false;   // its stop gave up waiting for it
};
int32_t strandedThreads = 0;            // under readerSet.state
std::shared_ptr<Stranding> stranding;   // the running thread's, under readerSet.api
// The units as the last sensorGetCount found them: what a local index means (readerSet.state). Before
// the first count, the units now.
std::vector<Unit> counted;
bool everCounted = false;
std::string lastOpenFailure;   // for the diagnostics, "" after an open that worked

int32_t foreign = 0;   // samples of units whose device was not open (readerSet.state)

// An empty string means that the result is not about the service, and the caller then words its
// own reason.
std::string serviceReason(winbio::HResult result) {
    if (result == winbio::kServiceNotActive || result == winbio::kServiceDisabled || result == winbio::kRpcUnavailable)
        return "the Windows Biometric Service is not running (" + winbio::resultName(result) +
               "): start the service WbioSrvc";
    return "";
}

// Call with the apiMutex held. A repeated call returns at once, as the module is loaded once and
// kept until releaseApiIfIdle frees it.
bool loadApi(std::string* why) {
    if (api.module) return true;
    // The system folder only: a winbio.dll beside the application or on PATH is not the framework.
    HMODULE module = LoadLibraryExW(L"winbio.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        *why = "no winbio.dll in the system folder (error " + std::to_string(GetLastError()) +
               "): this Windows has no biometric framework";
        return false;
    }
    Api loaded;
    loaded.module = module;
    const char* missing = nullptr;
    auto resolve = [&](auto* slot, const char* name) {
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(
            reinterpret_cast<void*>(GetProcAddress(module, name)));
        // Remembers the first name not found, for the message; the remaining lookups still run,
        // which does no harm.
        if (!*slot && !missing) missing = name;
    };
    resolve(&loaded.enumUnits, "WinBioEnumBiometricUnits");
    resolve(&loaded.openSession, "WinBioOpenSession");
    resolve(&loaded.closeSession, "WinBioCloseSession");
    resolve(&loaded.captureSample, "WinBioCaptureSample");
    resolve(&loaded.cancel, "WinBioCancel");
    resolve(&loaded.free, "WinBioFree");
    if (missing) {
        // Nothing has been stored in api yet, so after a failure the next call starts afresh.
        FreeLibrary(module);
        *why = std::string("winbio.dll has no ") + missing;
        return false;
    }
    // Published in one step, after every pointer was found.
    api = loaded;
    return true;
}

// Unloads the framework once nothing needs it (with the readerSet.api held).
void releaseApiIfIdle() {
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (readerSet.initialised || !readerSet.held.empty()) return;
    }
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (strandedThreads > 0) return;
    }
    if (captureThread.running() || !api.module) return;
    FreeLibrary(api.module);
    api = Api{};
}

// The fingerprint units now; false, with the reason, when the framework cannot say.
bool enumerate(std::vector<Unit>* units, std::string* why) {
    std::lock_guard<std::recursive_mutex> guard(readerSet.api);
    units->clear();
    if (!loadApi(why)) return false;
    winbio::UnitSchema* array = nullptr;
    SIZE_T count = 0;
    const winbio::HResult result = api.enumUnits(winbio::kTypeFingerprint, &array, &count);
    if (winbio::failed(result)) {
        *why = serviceReason(result);
        if (why->empty()) *why = "WinBioEnumBiometricUnits failed: " + winbio::resultName(result);
    } else if (array) {
        for (SIZE_T i = 0; i < count && units->size() < SENSOR_MAX_DEVICES; ++i) {
            const winbio::UnitSchema& schema = array[i];
            Unit unit;
            unit.id = schema.unitId;
            unit.subType = schema.sensorSubType;
            unit.capabilities = schema.capabilities;
            unit.poolType = schema.poolType;
            unit.instance = winbio::utf8(schema.deviceInstanceId, winbio::kStringChars);
            unit.description = winbio::utf8(schema.description, winbio::kStringChars);
            unit.manufacturer = winbio::utf8(schema.manufacturer, winbio::kStringChars);
            unit.model = winbio::utf8(schema.model, winbio::kStringChars);
            unit.serial = winbio::utf8(schema.serialNumber, winbio::kStringChars);
            units->push_back(std::move(unit));
        }
    }
    if (array) api.free(array);
    releaseApiIfIdle();
    return !winbio::failed(result);
}

std::vector<Unit> unitsNow() {
    std::vector<Unit> units;
    std::string why;
    // A failure turns into an empty list, so count reports 0 devices and the reason appears in the
    // message.
    if (!enumerate(&units, &why)) say("no devices: %s", why.c_str());
    return units;
}

std::vector<Unit> countedUnits() {
    {
        std::lock_guard<std::mutex> state(readerSet.state);
        if (everCounted) return counted;
    }
    return unitsNow();
}

bool countedUnit(int32_t localIndex, Unit* out) {
    const std::vector<Unit> units = countedUnits();
    if (localIndex < 0 || localIndex >= static_cast<int32_t>(units.size())) return false;
    *out = units[static_cast<std::size_t>(localIndex)];
    return true;
}

// ---- Following the units ---------------------------------------------------------------------
// While the library listens (sensorSetListNotify), a thread asks the framework for its units every
// second and tells the library when their keys changed. It holds a reference to this file and
// gives it back as it ends, since a detach may come inside the library's unload, under the
// loader lock, where no thread can end and be joined; elsewhere the detach waits a moment for
// it to be gone (thread_end.h).

constexpr std::chrono::milliseconds kUnitPoll{1000};
constexpr std::chrono::milliseconds kDetachBound{500};   // for an enumeration under way at a detach
// Made once and never destroyed: the process's end may stop the thread inside a wait, and no
// destructor at the end must meet that.
std::mutex& listMutex = *new std::mutex;
std::condition_variable& listChanged = *new std::condition_variable;
SensorListNotifyFn listNotify = nullptr;   // called only with listMutex held
void* listContext = nullptr;
uint64_t listGeneration = 0;   // of the attach the thread serves
bool listPolling = false;
bool listEnumerating = false;   // the thread is asking the framework now
HANDLE listThread = nullptr;    // the thread of the attach, until its detach waits for it to end

// The keys of the units now; false when the framework cannot say. Only while the framework is
// loaded already (from the count on): the thread never loads it itself.
bool unitKeysNow(std::vector<std::string>* keys) {
    std::lock_guard<std::recursive_mutex> guard(readerSet.api);
    if (!api.module) return false;
    std::vector<Unit> units;
    std::string why;
    if (!enumerate(&units, &why)) return false;
    keys->clear();
    for (const Unit& unit : units) keys->push_back(unitKey(unit));
    return true;
}

struct UnitPollStart {
    uint64_t generation;
    HMODULE self;
};

DWORD WINAPI unitPoll(void* argument) {
    const UnitPollStart start = *static_cast<UnitPollStart*>(argument);
    delete static_cast<UnitPollStart*>(argument);
    // The units of the last count are the first baseline: the framework is asked only a second on.
    std::vector<std::string> seen;
    bool first = true;
    {
        std::lock_guard<std::mutex> state(readerSet.state);
        if (everCounted) {
            for (const Unit& unit : counted) seen.push_back(unitKey(unit));
            first = false;
        }
    }
    std::unique_lock<std::mutex> lock(listMutex);
    const auto stopped = [&] { return listGeneration != start.generation; };
    while (!stopped()) {
        if (!first) listChanged.wait_for(lock, kUnitPoll, stopped);
        if (stopped()) break;
        listEnumerating = true;
        lock.unlock();
        std::vector<std::string> now;
        const bool known = unitKeysNow(&now);
        lock.lock();
        listEnumerating = false;
        listChanged.notify_all();
        if (stopped()) break;
        if (!known) {
            first = false;   // asked again a second on
            continue;
        }
        if (!first && now != seen && listNotify) {
            say("the units changed: %d now", static_cast<int>(now.size()));
            listNotify(listContext);
        }
        seen = std::move(now);
        first = false;
    }
    lock.unlock();
    FreeLibraryAndExitThread(start.self, 0);
}

int32_t followUnits(SensorListNotifyFn notify, void* context) {
    std::unique_lock<std::mutex> lock(listMutex);
    listNotify = notify;
    listContext = context;
    if (!notify) {
        ++listGeneration;
        listPolling = false;
        listChanged.notify_all();
        // An enumeration under way finishes first (it holds the framework's arrays), within a bound.
        listChanged.wait_for(lock, kDetachBound, [] { return !listEnumerating; });
        HANDLE ending = listThread;
        listThread = nullptr;
        lock.unlock();
        plugin::awaitThreadEnd(ending);
        return 0;
    }
    if (listPolling) return 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&unitPoll), &self))
        return SENSOR_ERR_FAILED;
    auto* start = new (std::nothrow) UnitPollStart{++listGeneration, self};
    HANDLE thread = start ? CreateThread(nullptr, 0, unitPoll, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        FreeLibrary(self);
        return SENSOR_ERR_FAILED;
    }
    if (listThread) CloseHandle(listThread);   // an earlier attach's, ended already
    listThread = thread;
    listPolling = true;
    return 0;
}

// "<description>: <manufacturer> <model>", the parts there are.
std::string unitName(const Unit& unit) {
    // With description "Reader", manufacturer "Maker" and model "M1" the name is "Reader: Maker
    // M1". Without the description it is "Maker M1", and with none of the three it falls back to
    // the unit's number.
    std::string maker = unit.manufacturer;
    if (!unit.model.empty()) maker += (maker.empty() ? "" : " ") + unit.model;
    if (unit.description.empty()) return maker.empty() ? "fingerprint unit " + std::to_string(unit.id) : maker;
    return maker.empty() ? unit.description : unit.description + ": " + maker;
}

// The name is cut and the frame is kept whole. With size 64 and " (400x500)", 10 characters, the
// name gets 64 - 1 - 10 = 53 bytes. size must be larger than the frame text and the terminator, or
// the subtraction wraps.
void listText(const Unit& unit, int32_t width, int32_t height, char* out, std::size_t size) {
    char frame[24];
    std::snprintf(frame, sizeof frame, " (%dx%d)", static_cast<int>(width), static_cast<int>(height));
    const std::string name = winbio::cutUtf8(unitName(unit), size - 1 - std::strlen(frame));
    std::snprintf(out, size, "%s%s", name.c_str(), frame);
}

// ---- Capturing ------------------------------------------------------------------------------

// The open device of a unit that has not failed, or null.
Ref deviceOf(winbio::UnitId unit) {
    std::lock_guard<std::mutex> guard(readerSet.state);
    if (unit == 0) return nullptr;
    for (const auto& entry : readerSet.held)
        if (entry.second->unitId == unit && !entry.second->queue.stopped()) return entry.second;
    return nullptr;
}

// Capture errors that say nothing against the unit: it was busy for a moment, or the capture was
// ended by someone else. Capture goes on after a pause; any other error of a unit stops it.
bool passing(winbio::HResult result) {
    switch (result) {
        case winbio::kCanceled:
        case winbio::kCaptureAborted:
        case winbio::kEnrollmentInProgress:
        case winbio::kDataCollectionInProgress:
        case winbio::kDeviceBusy: return true;
        default: return false;
    }
}

// The capture thread's debug lines: one for each change of what the framework answers, not one
// for each capture. A run of the same answer is summed up in a line when it ends.
class AnswerLog {
public:
    // True when this answer differs from the last one (its line is then to be written).
    bool fresh(const std::string& key) {
        if (key == last_) {
            ++repeats_;
            return false;
        }
        if (repeats_ > 0) say("(the answer before came %ld more time%s)", repeats_, repeats_ == 1 ? "" : "s");
        last_ = key;
        repeats_ = 0;
        return true;
    }

private:
    std::string last_;
    long repeats_ = 0;
};

// The capture thread: one capture at a time in the session, each sample to its unit's device.
// It owns the session from its start and closes it at its end.
void captureLoop(const plugin::CaptureThread::Control& control, Api a, winbio::SessionHandle s,
                 const std::shared_ptr<Stranding>& mark) {
    AnswerLog log;
    char pauseNote[48];
    std::snprintf(pauseNote, sizeof pauseNote, ": again in %d ms", static_cast<int>(kErrorPause.count()));
    while (!control.stopping()) {
        winbio::UnitId unit = 0;
        winbio::Bir* sample = nullptr;
        SIZE_T size = 0;
        uint32_t reject = 0;
        const auto asked = std::chrono::steady_clock::now();
        const winbio::HResult result =
            a.captureSample(s, winbio::kNoPurposeAvailable, winbio::kDataFlagRaw, &unit, &sample, &size, &reject);
        const bool atOnce = std::chrono::steady_clock::now() - asked < kAtOnce;
        plugin::Image image;
        plugin::Resolution resolution;
        std::string why;
        const bool readable = !winbio::failed(result) && winbio::readImage(sample, size, &image, &why, &resolution);
        if (sample) a.free(sample);
        if (control.stopping()) break;
        const Ref d = deviceOf(unit);
        const std::string unitKey = std::to_string(unit) + (atOnce ? " at once" : "");
        // What follows an answer that gave no image at once: the pause, not the next capture.
        const char* after = atOnce ? pauseNote : "";
        bool noImage = true;
        if (!winbio::failed(result)) {
            if (!d) {
                {
                    std::lock_guard<std::mutex> guard(readerSet.state);
                    ++foreign;
                }
                if (log.fresh("foreign " + unitKey))
                    say("a sample of unit %u, whose device is not open: dropped%s", static_cast<unsigned>(unit), after);
            } else if (!readable) {
                ++d->unreadable;
                if (log.fresh("unreadable " + unitKey + " " + why))
                    say("%s: sample not read: %s%s", d->title.c_str(), why.c_str(), after);
            } else {
                noImage = false;
                char shape[48];
                std::snprintf(shape, sizeof shape, " %dx%d", static_cast<int>(image.width),
                              static_cast<int>(image.height));
                if (log.fresh("image " + std::to_string(unit) + shape) &&
                    (image.width > d->width || image.height > d->height))
                    say("%s: image %d x %d is larger than the frame %d x %d: cropped", d->title.c_str(),
                        static_cast<int>(image.width), static_cast<int>(image.height), static_cast<int>(d->width),
                        static_cast<int>(d->height));
                {
                    // Set before the image enters the queue, so that whoever takes it reads its figure.
                    std::lock_guard<std::mutex> guard(readerSet.state);
                    d->resolution = resolution;
                }
                d->queue.push(std::move(image));
            }
        } else if (result == winbio::kBadCapture) {
            if (d) ++d->rejects;
            if (log.fresh("reject " + unitKey + " " + std::to_string(reject)))
                say("%s: bad capture (%s): waiting for the next%s", d ? d->title.c_str() : "a unit not open",
                    winbio::rejectName(reject), after);
        } else if (d && (result == winbio::kInvalidUnit || result == winbio::kDeviceNotConnected)) {
            d->queue.stop(SENSOR_ERR_DEVICE_GONE);
            log.fresh("gone " + std::to_string(unit));
            say("%s: the reader is gone (%s)", d->title.c_str(), winbio::resultName(result).c_str());
            continue;
        } else if (d && !passing(result)) {
            d->queue.stop();
            log.fresh("failed " + std::to_string(unit));
            say("%s: the reader failed (%s): it captures no more", d->title.c_str(),
                winbio::resultName(result).c_str());
            continue;
        } else {
            if (log.fresh("error " + std::to_string(unit) + " " + std::to_string(result)))
                say("%s: capture failed (%s)%s", d ? d->title.c_str() : "a unit not open",
                    winbio::resultName(result).c_str(), pauseNote);
            control.pause(kErrorPause);
            continue;
        }
        if (noImage && atOnce) control.pause(kErrorPause);
    }
    a.closeSession(s);
    std::lock_guard<std::mutex> guard(mark->mutex);
    mark->finished = true;
    if (mark->stranded) {
        std::lock_guard<std::mutex> state(readerSet.state);
        --strandedThreads;
    }
}

// Puts the results a user can act on into plain words; the service's results come next, and the
// rest show the result's name or number.
std::string openReason(winbio::HResult result) {
    if (result == winbio::kAccessDenied) return "raw capture needs an elevated process: run as administrator";
    if (result == winbio::kDeviceBusy) return "the reader is busy (another program holds it)";
    if (result == winbio::kInvalidUnit || result == winbio::kDeviceNotConnected) return "the reader is gone";
    const std::string service = serviceReason(result);
    return service.empty() ? "WinBioOpenSession failed: " + winbio::resultName(result) : service;
}

// Ends the capture thread (which closes the session), with the readerSet.api readerSet.held.
void stopCapture() {
    if (!captureThread.running()) return;
    const winbio::CancelFn cancel = api.cancel;
    const winbio::SessionHandle s = session;
    // The cancel ends only a capture already inside the framework: repeated until the thread left.
    if (!captureThread.stop([&] { cancel(s); }, kStopBound, kCancelRepeat)) {
        std::lock_guard<std::mutex> guard(stranding->mutex);
        if (!stranding->finished) {
            stranding->stranded = true;
            std::lock_guard<std::mutex> state(readerSet.state);
            ++strandedThreads;
        }
        say("the capture did not end within %d ms of its cancel: it is left to end by itself",
            static_cast<int>(kStopBound.count()));
    }
    session = 0;
    stranding.reset();
}

// The plug-in's own part; the entry points are plugin::Adapters over it. Nothing is settable.
struct SystemReaders : plugin::SystemReaders<SystemReaders, Device> {
    static constexpr char kName[] = "Fingerprint readers through the Windows Biometric Framework (raw capture)";
    static constexpr char kVersion[] = "1.0.0";
    static constexpr const char* kFrame = kFrameVariable;

    static plugin::ReaderSet<Device>& readers() { return readerSet; }

    // Local indexes mean the units now until the first count.
    static bool start() {
        std::lock_guard<std::mutex> state(readerSet.state);
        everCounted = false;
        counted.clear();
        return true;
    }

    // Devices still open keep the framework until their close.
    static void releaseIfIdle() { releaseApiIfIdle(); }

    // The units now, kept as the list local indexes mean until the next count.
    static std::size_t readersNow() {
        std::vector<Unit> units = unitsNow();
        std::lock_guard<std::mutex> state(readerSet.state);
        counted = std::move(units);
        everCounted = true;
        return counted.size();
    }

    static int32_t listNotify(SensorListNotifyFn notify, void* context) { return followUnits(notify, context); }

    static int32_t key(int32_t localIndex, char* buffer, int32_t size) {
        Unit unit;
        if (!countedUnit(localIndex, &unit)) return SENSOR_ERR_INVALID_PARAM;
        const std::string key = unitKey(unit);
        if (static_cast<std::size_t>(size) <= key.size()) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, key.c_str(), key.size() + 1);
        return 0;
    }

    static void openFailed(const std::string& why) { lastOpenFailure = why; }

    // The unit the last count listed at localIndex, and the session that captures it (the first
    // open device's, shared by the others).
    static bool openReader(int32_t localIndex, const Ref& d) {
        std::string why;
        std::vector<Unit> units;
        if (!enumerate(&units, &why)) {
            say("device %d not opened: %s", static_cast<int>(localIndex), why.c_str());
            lastOpenFailure = why;
            return false;
        }
        // The unit the last count listed at localIndex, found among the units now by its key: an
        // unplug since moves the others up, and the open must never reach one of them instead.
        Unit listed;
        const Unit* found = nullptr;
        if (countedUnit(localIndex, &listed))
            for (const Unit& now : units)
                if (unitKey(now) == unitKey(listed)) found = &now;
        if (!found) {
            say("device %d not opened: the reader is gone (%d units now)", static_cast<int>(localIndex),
                static_cast<int>(units.size()));
            lastOpenFailure = "the reader is gone";
            return false;
        }
        const Unit& unit = *found;
        d->unitId = unit.id;
        d->title = "unit " + std::to_string(unit.id) + " (" + unitName(unit) + ")";
        if (deviceOf(unit.id)) {
            say("%s: already open", d->title.c_str());
            return false;
        }
        if (!captureThread.running()) {
            std::string loadWhy;
            if (!loadApi(&loadWhy)) return false;
            winbio::SessionHandle opened = 0;
            // The system pool takes no unit array: one session captures from whichever unit is touched.
            const winbio::HResult result =
                api.openSession(winbio::kTypeFingerprint, winbio::kPoolSystem, winbio::kFlagDefault | winbio::kFlagRaw,
                                nullptr, 0, reinterpret_cast<GUID*>(winbio::kDbDefault), &opened);
            if (winbio::failed(result)) {
                lastOpenFailure = openReason(result);
                say("%s: not opened: %s", d->title.c_str(), lastOpenFailure.c_str());
                releaseApiIfIdle();
                return false;
            }
            const Api copy = api;
            auto mark = std::make_shared<Stranding>();
            if (!captureThread.start(
                    [copy, opened, mark](const plugin::CaptureThread::Control& control) {
                        captureLoop(control, copy, opened, mark);
                    },
                    &why)) {
                say("%s: not opened: %s", d->title.c_str(), why.c_str());
                api.closeSession(opened);
                lastOpenFailure = why;
                releaseApiIfIdle();
                return false;
            }
            session = opened;
            stranding = mark;
        }
        return true;
    }

    static void startReader(const Ref& d) {
        lastOpenFailure.clear();
        say("%s: open", d->title.c_str());
    }

    // The session ends with the last device.
    static void closeReader(const Ref&, bool last) {
        if (last) stopCapture();
    }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        if (readQueued(d, code, value)) return 0;
        switch (code) {
            case WBP_PARAM_REJECTS: *value = d.rejects; return 0;
            case WBP_PARAM_FAILED: *value = d.queue.stopped() ? 1 : 0; return 0;
            case WBP_PARAM_UNREADABLE: *value = d.unreadable; return 0;
            case WBP_PARAM_FOREIGN: {
                std::lock_guard<std::mutex> guard(readerSet.state);
                *value = foreign;
                return 0;
            }
            default: {
                std::lock_guard<std::mutex> guard(readerSet.state);
                return plugin::readResolution(d.resolution, code, value) ? 0 : SENSOR_ERR_INVALID_PARAM;
            }
        }
    }

    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        const int32_t w = d.width, h = d.height;
        plugin::Resolution resolution;
        {
            std::lock_guard<std::mutex> guard(readerSet.state);
            resolution = d.resolution;
        }
        plugin::Parameter table[] = {
            {},
            {},
            {},
            {},
            {WBP_PARAM_REJECTS, "rejects", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "captures", "",
             "bad captures of this unit (no image)"},
            {WBP_PARAM_FAILED, "failed", SENSOR_PARAM_TYPE_INTEGER, true, 0, 1, 0, "", "",
             "1 once the unit failed or went away, else 0"},
            {WBP_PARAM_UNREADABLE, "unreadable", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "samples", "",
             "samples of this unit without a readable image"},
            {WBP_PARAM_FOREIGN, "foreign", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "samples", "",
             "samples of units not open, dropped (all devices)"},
            {},
            {},
            {},
        };
        plugin::QueueRowTexts texts;
        plugin::queueRows(w, h, kFrameVariable, "images of this unit since the open", texts, table);
        plugin::resolutionRows(
            resolution, "the latest sample's image resolution (its ANSI 381 header); 500 assumed before", table + 8);
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        Unit unit;
        if (!countedUnit(localIndex, &unit)) return SENSOR_ERR_INVALID_PARAM;
        WinbioSensorInfo record{};
        record.magic = WBP_INFO_MAGIC;
        record.size = sizeof record;
        std::string ignored;
        if (!plugin::frameSetting(kFrameVariable, &record.width, &record.height, &ignored))
            record.width = record.height = 0;
        record.unitId = unit.id;
        record.sensorSubType = unit.subType;
        record.capabilities = unit.capabilities;
        record.poolType = unit.poolType;
        auto put = [](char* out, std::size_t size, const std::string& text) {
            std::snprintf(out, size, "%s", winbio::cutUtf8(text, size - 1).c_str());
        };
        put(record.description, sizeof record.description, unit.description);
        put(record.manufacturer, sizeof record.manufacturer, unit.manufacturer);
        put(record.model, sizeof record.model, unit.model);
        put(record.serialNumber, sizeof record.serialNumber, unit.serial);
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t maxCount, DeviceListEntry* entries) {
        const std::vector<Unit> units = countedUnits();
        int32_t width = 0, height = 0;
        std::string ignored;
        if (!plugin::frameSetting(kFrameVariable, &width, &height, &ignored)) width = height = 0;
        return plugin::listReaders(maxCount, entries, units, width, height, listText);
    }
};

// Whether this process may capture: a raw session tried and closed again at once, or the one a
// device holds (with the readerSet.api held). No open has to have failed for the reason to be known.
std::string rawSessionLine() {
    if (captureThread.running()) return "a raw session is open: a device captures";
    std::string why;
    if (!loadApi(&why)) return "a raw session cannot be tried: " + why;
    winbio::SessionHandle opened = 0;
    const winbio::HResult result =
        api.openSession(winbio::kTypeFingerprint, winbio::kPoolSystem, winbio::kFlagDefault | winbio::kFlagRaw, nullptr,
                        0, reinterpret_cast<GUID*>(winbio::kDbDefault), &opened);
    if (!winbio::failed(result)) api.closeSession(opened);
    releaseApiIfIdle();
    return winbio::failed(result) ? "a raw session is refused: " + openReason(result)
                                  : "a raw session opens: the devices can capture";
}

}   // namespace

PLUGIN_EXPORT_ENTRY_POINTS(SystemReaders)

extern "C" __declspec(dllexport) int32_t qcapPluginDiagnostics(char* buffer, int32_t size) {
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> guard(readerSet.api);
        plugin::appendFrameLine(text, kFrameVariable);
        std::string why;
        std::vector<Unit> units;
        if (!enumerate(&units, &why)) {
            appendLine(text, "0 devices: " + why);
        } else if (units.empty()) {
            appendLine(text,
                       "0 devices: the biometric framework knows no fingerprint unit (none plugged in, or its "
                       "driver is not installed)");
        } else {
            for (const Unit& unit : units)
                appendLine(text, "served: unit " + std::to_string(unit.id) + ": " + unitName(unit));
        }
        if (!units.empty()) appendLine(text, rawSessionLine());
        if (!lastOpenFailure.empty()) appendLine(text, "the last open failed: " + lastOpenFailure);
    }
    return plugin::diagnosticsResult(text, buffer, size);
}
