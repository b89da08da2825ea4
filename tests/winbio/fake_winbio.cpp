// A fake winbio.dll for the tests, written from the framework's documented interface: scripted
// units and capture results, and a record of the calls and of what was not freed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_winbio.h"
#include "sample_builder.h"

using namespace winbio;

namespace {

// A cancel reaches every capture waiting in the session: the flag stays set until the last of them
// has left, which brings waiting to 0 and clears it for the next capture.
struct Session {
    int32_t waiting = 0;      // captures inside now
    bool cancelled = false;   // the waiting captures end with WINBIO_E_CANCELED
};

// Guards all the state below. The exported functions take it and the helpers in this namespace
// expect it held, because it is not recursive.
std::mutex mutex;
// Shared by waiting captures and fakeWait callers of all sessions, so it is signalled with
// notify_all: a single wake could go to a thread whose condition does not hold.
std::condition_variable changed;
std::vector<UnitSchema> units;
std::deque<FakeEvent> events;
std::map<SessionHandle, Session> sessions;
std::set<void*> blocks;   // handed out, not yet freed
// Counts up and is not reset, so a closed handle is not given out again and a capture still inside
// it finds no session instead of a newer one.
SessionHandle nextSession = 100;
std::map<std::string, int32_t> values;   // settings and counters
bool scripted = false;                   // a test or the environment has set the fake up
int32_t autoImagesUnits = 0;             // from the environment: every capture an image of a unit
int64_t lastSampleTicks = 0;             // QueryPerformanceCounter as the last sample was returned

// A key not yet in the map is inserted as 0, so unset settings read as off and counters need no
// setup.
int32_t& value(const char* key) { return values[key]; }

// Sessions and blocks are left alone: handles and memory handed out before a reset can still be
// closed and freed. Setting scripted keeps the environment's script from being applied on top of a
// test's own setup.
void resetLocked() {
    units.clear();
    events.clear();
    values.clear();
    scripted = true;
    autoImagesUnits = 0;
}

// Zeroing the whole unit first terminates its strings; the description takes at most kStringChars
// - 1 characters. Each char is widened on its own, which suits ASCII text only.
void unitNamed(UnitSchema* unit, uint32_t id, const char* text) {
    std::memset(unit, 0, sizeof *unit);
    unit->unitId = id;
    unit->poolType = kPoolSystem;
    unit->biometricFactor = kTypeFingerprint;
    unit->sensorSubType = 2;
    for (std::size_t i = 0; text[i] && i + 1 < kStringChars; ++i) unit->description[i] = static_cast<char16_t>(text[i]);
    std::memcpy(unit->manufacturer, u"Fake", sizeof u"Fake");
}

// The environment's script, for a process no test controls: settings separated by ';'.
void scriptFromEnvironment() {
    // Runs its body once per load, and not at all after a reset. Captures need no call of it,
    // since they need a session and the open has already made one.
    if (scripted) return;
    scripted = true;
    const char* script = std::getenv(FAKE_WINBIO_SCRIPT);
    if (!script) return;
    const std::string all = script;
    for (std::size_t at = 0; at < all.size();) {
        // Without a further ';' find gives npos, which min turns into the text's length. For
        // "units=2;open=80070005" the first setting ends at 7 and the next starts at 8; that one
        // ends at 21, and at = 22 ends the loop.
        const std::size_t end = std::min(all.find(';', at), all.size());
        const std::string text = all.substr(at, end - at);
        at = end + 1;
        if (text.rfind("units=", 0) == 0) {
            autoImagesUnits = std::atoi(text.c_str() + 6);
            for (int32_t i = 0; i < autoImagesUnits; ++i) {
                UnitSchema unit;
                unitNamed(&unit, static_cast<uint32_t>(i + 1), ("Fake reader " + std::to_string(i + 1)).c_str());
                units.push_back(unit);
            }
        } else if (text.rfind("enum=", 0) == 0) {
            // Parsed as unsigned because failure codes have the top bit set, beyond a signed
            // 32-bit long: 80070005 becomes -2147024891 after the cast.
            value("enumResult") = static_cast<int32_t>(std::strtoul(text.c_str() + 5, nullptr, 16));
        } else if (text.rfind("open=", 0) == 0) {
            value("openResult") = static_cast<int32_t>(std::strtoul(text.c_str() + 5, nullptr, 16));
        }
    }
}

// A size of 0 still gets one byte, so that even an empty result has an address of its own to
// record here and give back to WinBioFree.
void* allocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    std::memset(block, 0, size ? size : 1);
    blocks.insert(block);
    return block;
}

}   // namespace

extern "C" {

// ---- The framework's functions --------------------------------------------------------------

__declspec(dllexport) HResult WINAPI WinBioEnumBiometricUnits(uint32_t factor, UnitSchema** array, SIZE_T* count) {
    std::lock_guard<std::mutex> guard(mutex);
    scriptFromEnvironment();
    ++value("enums");
    if (!array || !count) return kPointer;
    *array = nullptr;
    *count = 0;
    // A scripted result comes before the factor check, and after the outputs are cleared, so a
    // failing call leaves null and 0.
    if (value("enumResult")) return value("enumResult");
    if (factor != kTypeFingerprint) return kUnsupportedFactor;
    auto* out = static_cast<UnitSchema*>(allocate(sizeof(UnitSchema) * units.size()));
    if (!units.empty()) std::memcpy(out, units.data(), sizeof(UnitSchema) * units.size());
    *array = out;
    *count = units.size();
    return kOk;
}

__declspec(dllexport) HResult WINAPI
    WinBioOpenSession(uint32_t factor, uint32_t pool, uint32_t flags, UnitId* unitArray, SIZE_T unitCount,
                      GUID* database, SessionHandle* handle) {
    std::lock_guard<std::mutex> guard(mutex);
    scriptFromEnvironment();
    // Recorded before any check, so a test can also see the arguments of an open that was refused.
    value("lastFactor") = static_cast<int32_t>(factor);
    value("lastPool") = static_cast<int32_t>(pool);
    value("lastFlags") = static_cast<int32_t>(flags);
    value("lastUnitArray") = unitArray ? 1 : 0;
    value("lastUnitCount") = static_cast<int32_t>(unitCount);
    value("lastDatabase") = static_cast<int32_t>(reinterpret_cast<uintptr_t>(database));
    if (!handle) return kPointer;
    if (value("openResult")) return value("openResult");
    // The system pool takes no list of units, so either a pointer or a count alone is enough to
    // refuse the open.
    if (pool == kPoolSystem && (unitArray || unitCount)) return kInvalidArgument;
    *handle = nextSession++;
    // The lookup itself inserts the new session, with nothing waiting and no cancel.
    sessions[*handle];
    ++value("sessionsOpened");
    return kOk;
}

__declspec(dllexport) HResult WINAPI WinBioCloseSession(SessionHandle handle) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = sessions.find(handle);
    if (it == sessions.end()) return kInvalidHandle;
    if (it->second.waiting) ++value("closedWhileWaiting");
    // Captures inside hold no reference to the entry: once woken they look the handle up again,
    // miss it and return kInvalidHandle.
    sessions.erase(it);
    changed.notify_all();
    return kOk;
}

__declspec(dllexport) HResult WINAPI WinBioCancel(SessionHandle handle) {
    std::lock_guard<std::mutex> guard(mutex);
    ++value("cancels");
    auto it = sessions.find(handle);
    if (it == sessions.end()) return kInvalidHandle;
    // As the framework: a cancel ends only the captures already inside it.
    if (it->second.waiting && value("cancelsIgnored") > 0) {
        // Used up only by cancels that would have ended a capture. With cancelsIgnored at 2, two
        // such cancels report success without effect and the third works.
        --value("cancelsIgnored");
        return kOk;
    }
    // With no capture inside, nothing is remembered, so the next capture waits as usual.
    if (it->second.waiting) it->second.cancelled = true;
    changed.notify_all();
    return kOk;
}

__declspec(dllexport) HResult WINAPI
    WinBioCaptureSample(SessionHandle handle, uint8_t purpose, uint8_t flags, UnitId* unitId, Bir** sample,
                        SIZE_T* sampleSize, uint32_t* rejectDetail) {
    // A unique_lock, since the wait must release the mutex for a push, cancel or close to get in.
    std::unique_lock<std::mutex> lock(mutex);
    ++value("captures");
    value("lastPurpose") = purpose;
    value("lastDataFlags") = flags;
    if (!unitId || !sample || !sampleSize || !rejectDetail) return kPointer;
    *unitId = 0;
    *sample = nullptr;
    *sampleSize = 0;
    *rejectDetail = 0;
    if (!sessions.count(handle)) return kInvalidHandle;
    ++sessions[handle].waiting;
    ++value("waiting");
    // Wakes a fakeWait on "waiting" or "captures", by which a test knows that the capture is
    // inside.
    changed.notify_all();
    // Looks the session up each time because it may be closed meanwhile. The event queue is common
    // to all sessions, so any capture may take the next event.
    const auto ready = [&] {
        auto it = sessions.find(handle);
        return it == sessions.end() || it->second.cancelled || !events.empty();
    };
    if (autoImagesUnits > 0) {
        // False only when 100 ms passed with no event, cancel or close, so a made-up image does
        // not displace any of these.
        if (!changed.wait_for(lock, std::chrono::milliseconds(100), ready)) {
            // Takes the units in turn: with 2 units, n = 0, 1, 2 gives units 1, 2, 1, and n is
            // also the image's stamp.
            const uint32_t n = static_cast<uint32_t>(value("autoImages")++);
            events.push_back({FAKE_IMAGE, n % static_cast<uint32_t>(autoImagesUnits) + 1, 320, 240, n, 0, 0, 0});
        }
    } else {
        changed.wait(lock, ready);
    }
    --value("waiting");
    auto it = sessions.find(handle);
    if (it == sessions.end()) return kInvalidHandle;
    // The count must drop on every path, so it is decremented before the flag is tested. Of two
    // cancelled captures the first leaves 1 and returns below with the flag still set; the second
    // reaches 0 and clears it. A cancel wins over a queued event, which stays for a later capture.
    if (--it->second.waiting == 0 && it->second.cancelled) {
        it->second.cancelled = false;
        return kCanceled;
    }
    if (it->second.cancelled) return kCanceled;
    // A copy, because the event may be popped before its fields are used.
    const FakeEvent e = events.front();
    // "repeat": the framework gives the same answer again and again, each time at once.
    if (!value("repeat")) events.pop_front();
    *unitId = e.unit;
    if (e.kind == FAKE_REJECT) {
        *rejectDetail = e.detail;
        return kBadCapture;
    }
    if (e.kind == FAKE_ERROR) return e.result;
    const std::vector<uint8_t> bytes = fake::sampleOf(e, value("ppi"));
    void* block = allocate(bytes.size());
    // A sample of size 0 still hands out a block, which the caller has to free like any other.
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *sample = static_cast<Bir*>(block);
    *sampleSize = bytes.size();
    ++value("samples");
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    lastSampleTicks = now.QuadPart;
    return kOk;
}

__declspec(dllexport) HResult WINAPI WinBioFree(void* address) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!address) return kOk;
    // An address not in the set, such as one freed before, is counted and kept away from
    // std::free.
    if (!blocks.erase(address)) {
        ++value("badFrees");
        return kInvalidArgument;
    }
    std::free(address);
    return kOk;
}

// ---- Control --------------------------------------------------------------------------------

__declspec(dllexport) void fakeReset() {
    std::lock_guard<std::mutex> guard(mutex);
    resetLocked();
    changed.notify_all();
}

__declspec(dllexport) void fakeAddUnit(const UnitSchema* unit) {
    std::lock_guard<std::mutex> guard(mutex);
    units.push_back(*unit);
}

__declspec(dllexport) void fakeRemoveUnit(uint32_t unitId) {
    std::lock_guard<std::mutex> guard(mutex);
    // Erasing yields the next element, so the iterator advances only when nothing was removed.
    // Arrays already handed out are copies and keep the unit.
    for (auto it = units.begin(); it != units.end();) it = it->unitId == unitId ? units.erase(it) : it + 1;
}

__declspec(dllexport) void fakeSet(const char* key, int32_t v) {
    std::lock_guard<std::mutex> guard(mutex);
    // Read by the next call that uses the setting. After repeat goes back to 0, the next capture
    // to take an event returns the repeated one once more and then drops it.
    value(key) = v;
}

// Settings: enumResult, openResult, cancelsIgnored, repeat (1: every capture returns the first
// pushed event again, at once, until it is set to 0).
// Counters: enums, captures, waiting (captures inside now), cancels, samples (handed out),
// sessionsOpened, sessions (open now), blocks (handed out, not freed), badFrees,
// closedWhileWaiting; the last open's lastFactor, lastPool, lastFlags, lastUnitArray,
// lastUnitCount, lastDatabase; the last capture's lastPurpose, lastDataFlags.
__declspec(dllexport) int32_t fakeGet(const char* key) {
    std::lock_guard<std::mutex> guard(mutex);
    // These three come from the containers themselves, so a reset does not zero sessions and
    // blocks as it does the counters.
    if (std::strcmp(key, "sessions") == 0) return static_cast<int32_t>(sessions.size());
    if (std::strcmp(key, "blocks") == 0) return static_cast<int32_t>(blocks.size());
    if (std::strcmp(key, "events") == 0) return static_cast<int32_t>(events.size());
    return value(key);
}

__declspec(dllexport) void fakePush(const FakeEvent* event) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(*event);
    changed.notify_all();
}

__declspec(dllexport) int64_t fakeLastSampleTicks() {
    std::lock_guard<std::mutex> guard(mutex);
    return lastSampleTicks;
}

// Waits until the value of key is at least atLeast; its value then.
__declspec(dllexport) int32_t fakeWait(const char* key, int32_t atLeast, int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto current = [&] {
        // Negated so that "at least" can express draining: three queued events read as -3, and
        // atLeast 0 is met once none is left.
        if (std::strcmp(key, "events") == 0) return -static_cast<int32_t>(events.size());   // events drained: 0
        return value(key);
    };
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return current() >= atLeast; });
    // Also reached on a timeout, so the caller tells the two apart by comparing the result with
    // atLeast.
    return current();
}

}   // extern "C"

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        wchar_t before[4096] = L"";
        // An unset variable leaves the buffer empty; otherwise the paths of copies loaded earlier
        // are kept and this one goes after them.
        GetEnvironmentVariableW(L"" FAKE_WINBIO_LOADED, before, 4096);
        std::wstring loaded = before;
        loaded.append(path, length);
        loaded += L";";
        SetEnvironmentVariableW(L"" FAKE_WINBIO_LOADED, loaded.c_str());
    }
    return TRUE;
}
