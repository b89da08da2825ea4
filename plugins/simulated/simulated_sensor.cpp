// The simulated sensor plug-in: synthetic devices in a touch cycle, no hardware needed; two built in,
// or those a file lists, plugged in and out as the file changes.
#include "simulated_sensor.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "parameter_table.h"
#include "synth.h"
#include "thread_end.h"
#include "touch_cycle.h"
#include "wipe.h"

namespace {

struct Geometry {
    int32_t width, height;
};
constexpr Geometry kGeometries[] = {{256, 360}, {640, 480}};
constexpr int32_t kDpi = 500;
constexpr plugin::Resolution kResolution{kDpi, kDpi, SENSOR_RESOLUTION_OWN};
constexpr auto kFilePoll = std::chrono::milliseconds(50);   // well within the 200 ms promised
static_assert(sizeof(SimulatedSensorInfo) == 64, "the record's documented size");

struct Device {
    int32_t index;
    Geometry geometry;
    uint32_t seed;
    uint64_t instance;   // the listing it was opened on (see Roster)
    plugin::TouchCycle cycle{3, 4};
    int32_t touches = 0;
    sim::Finger finger;           // made at the open, and at the first touch after a change of seed
    std::vector<uint8_t> image;   // this touch's image, rendered once at its start
    ~Device() { plugin::wipe(image); }
};

void modelText(const Geometry& geometry, char* out, std::size_t size) {
    std::snprintf(out, size, "Simulated sensor %dx%d", static_cast<int>(geometry.width),
                  static_cast<int>(geometry.height));
}

// One device as a listing shows it. instance names this appearance of the device: a device that
// goes and comes back (or comes back with another size) is a new instance, so a device opened on
// the earlier one stays gone.
struct Listed {
    Geometry geometry;
    std::string key;
    uint64_t instance;
};

// The devices: the two built-in ones, or those of the file QUORLYNCAP_SIMULATED names, read
// again at every count and, while the library listens (sensorSetListNotify), every 50 ms.
class Roster {
public:
    static Roster& get() {
        static Roster roster;
        return roster;
    }

    // sensorGetCount: the file read again, and what it says taken as the counted list.
    int32_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (fromFile_) readFile();
        counted_ = live_;
        return static_cast<int32_t>(counted_.size());
    }
    bool counted(int32_t localIndex, Listed* out) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (localIndex < 0 || localIndex >= static_cast<int32_t>(counted_.size())) return false;
        *out = counted_[static_cast<std::size_t>(localIndex)];
        return true;
    }
    std::vector<Listed> countedList() {
        std::lock_guard<std::mutex> guard(mutex_);
        return counted_;
    }
    // sensorOpen: the file read again first, as a real stack asks whether the unit is still there.
    bool presentNow(uint64_t instance) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (fromFile_) readFile();
        return isLive(instance);
    }
    bool present(uint64_t instance) {
        std::lock_guard<std::mutex> guard(mutex_);
        return isLive(instance);
    }
    void opened(Device* device) {
        std::lock_guard<std::mutex> guard(mutex_);
        open_.insert(device);
    }
    void closed(Device* device) {
        std::lock_guard<std::mutex> guard(mutex_);
        open_.erase(device);
    }

    int32_t listen(SensorListNotifyFn notify, void* context) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!fromFile_) return notify ? SENSOR_ERR_FAILED : 0;   // the built-in devices never change
        notify_ = notify;
        context_ = context;
        if (notify) {
            if (!polling_) polling_ = startPoller(++generation_);
            return 0;
        }
        // Detached: the poller calls notify only with the lock held, so none comes after this.
        if (polling_) {
            ++generation_;
            polling_ = false;
            wake_.notify_all();
#if defined(_WIN32)
            HANDLE ending = poller_;
            poller_ = nullptr;
            lock.unlock();
            plugin::awaitThreadEnd(ending);
#else
            lock.unlock();
            poller_.join();
#endif
        }
        return 0;
    }

    // At the process's end on Windows the poller is gone already, the library having called no
    // plug-in then; elsewhere the library has detached (and joined it) before.
    ~Roster() {
#if !defined(_WIN32)
        if (poller_.joinable()) poller_.detach();
#endif
    }
    Roster(const Roster&) = delete;
    Roster& operator=(const Roster&) = delete;

private:
    Roster() {
        const char* file = std::getenv("QUORLYNCAP_SIMULATED");
        if (file && *file) {
            fromFile_ = true;
            path_ = file;
            readFile();
            unannounced_ = false;   // the first reading is no change
        } else {
            for (std::size_t i = 0; i < std::size(kGeometries); ++i) {
                const Geometry& g = kGeometries[i];
                live_.push_back(
                    {g, "sim-" + std::to_string(g.width) + "x" + std::to_string(g.height), nextInstance_++});
            }
        }
        counted_ = live_;
    }

    bool isLive(uint64_t instance) const {
        for (const Listed& listed : live_)
            if (listed.instance == instance) return true;
        return false;
    }

    // One line a device, "WIDTHxHEIGHT KEY"; blank lines and those starting with '#' say nothing,
    // and a line that is none of these (a size of no pixels or beyond 307,200 bytes, no key) is
    // passed over. At most 16 devices. A missing file lists none. True when the list changed.
    bool readFile() {
        std::string content;
        bool exists = false;
        errno = 0;
        if (std::FILE* file = std::fopen(path_.c_str(), "rb")) {
            exists = true;
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && content.size() < (1u << 20))
                content.append(chunk, n);
            std::fclose(file);
        } else if (errno != ENOENT) {
            // There but not readable now (on Windows: being replaced): the list stays as it was.
            return false;
        }
        if (exists == fileExisted_ && content == fileContent_ && read_) return false;
        read_ = true;
        fileExisted_ = exists;
        fileContent_ = content;
        std::vector<Listed> next;
        std::size_t start = 0;
        while (start < content.size() && next.size() < SENSOR_PLUGIN_LIST_SIZE) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            std::string line = content.substr(start, end - start);
            start = end + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
            int width = 0, height = 0, used = 0;
            if (line.empty() || line[0] == '#') continue;
            if (std::sscanf(line.c_str(), "%dx%d %n", &width, &height, &used) != 2 || used == 0) continue;
            const std::string key = line.substr(static_cast<std::size_t>(used));
            if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > SENSOR_IMAGE_BUFFER_SIZE ||
                key.empty() || key.size() >= SENSOR_DEVICE_KEY_SIZE || key.find_first_of(" \t") != std::string::npos)
                continue;
            bool duplicate = false;
            for (const Listed& listed : next) duplicate |= listed.key == key;
            if (duplicate) continue;
            Listed entry{{width, height}, key, 0};
            for (const Listed& before : live_)
                if (before.key == key && before.geometry.width == width && before.geometry.height == height)
                    entry.instance = before.instance;
            if (!entry.instance) entry.instance = nextInstance_++;
            next.push_back(std::move(entry));
        }
        bool changed = next.size() != live_.size();
        for (std::size_t i = 0; !changed && i < next.size(); ++i) changed = next[i].instance != live_[i].instance;
        live_ = std::move(next);
        if (changed) {
            unannounced_ = true;   // whoever read it, the poller tells the library
            // An open device whose listing went is told at once (through its image notification,
            // if attached): its next capture says it is gone.
            for (Device* device : open_)
                if (!isLive(device->instance)) device->cycle.restart();
        }
        return changed;
    }

    // The poller of one attach (generation), until a detach or a new attach.
    void poll(uint64_t generation) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto stopped = [&] { return generation_ != generation; };
        while (!stopped()) {
            wake_.wait_for(lock, kFilePoll, stopped);
            if (stopped()) break;
            readFile();
            if (unannounced_ && notify_) notify_(context_);   // the library's notify never blocks
            unannounced_ = false;
        }
    }

#if defined(_WIN32)
    // On Windows the detach may come inside the library's unload, under the loader lock, where no
    // thread can end and so none can be joined: the poller holds a reference to this file and
    // gives it back as it ends (FreeLibraryAndExitThread), so the file stays mapped until then.
    // Elsewhere the detach waits a moment for it to be gone (thread_end.h).
    struct PollerStart {
        Roster* roster;
        uint64_t generation;
        HMODULE self;
    };
    static DWORD WINAPI pollerEntry(void* argument) {
        const PollerStart start = *static_cast<PollerStart*>(argument);
        delete static_cast<PollerStart*>(argument);
        start.roster->poll(start.generation);
        FreeLibraryAndExitThread(start.self, 0);
    }
    bool startPoller(uint64_t generation) {
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&pollerEntry), &self))
            return false;
        auto* start = new (std::nothrow) PollerStart{this, generation, self};
        HANDLE thread = start ? CreateThread(nullptr, 0, pollerEntry, start, 0, nullptr) : nullptr;
        if (!thread) {
            delete start;
            FreeLibrary(self);
            return false;
        }
        if (poller_) CloseHandle(poller_);   // an earlier attach's, ended already
        poller_ = thread;
        return true;
    }
#else
    bool startPoller(uint64_t generation) {
        try {
            poller_ = std::thread([this, generation] { poll(generation); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
#endif

    std::mutex mutex_;
    std::condition_variable wake_;
    bool fromFile_ = false;
    std::string path_;
    bool read_ = false, fileExisted_ = false;
    std::string fileContent_;
    std::vector<Listed> live_;      // as the file says now
    std::vector<Listed> counted_;   // as the last count took it: what local indexes mean
    uint64_t nextInstance_ = 1;
    std::set<Device*> open_;
    SensorListNotifyFn notify_ = nullptr;
    void* context_ = nullptr;
#if defined(_WIN32)
    HANDLE poller_ = nullptr;   // the poller of the attach, until its detach waits for it to end
#else
    std::thread poller_;
#endif
    bool polling_ = false;
    uint64_t generation_ = 0;    // of the attach the poller serves
    bool unannounced_ = false;   // a change that the poller has not told the library of yet
};

// The plug-in's own part; the entry points are plugin::Adapters over it.
struct Simulated : plugin::OwnedDevices<Device> {
    static constexpr char kName[] = "Simulated sensors (synthetic fingerprints)";
    static constexpr char kVersion[] = "1.0.0";

    static int32_t count() { return Roster::get().count(); }

    // The device the last count listed at localIndex, unless it has gone since.
    static void* open(int32_t localIndex) {
        Listed listed;
        if (!Roster::get().counted(localIndex, &listed) || !Roster::get().presentNow(listed.instance)) return nullptr;
        std::unique_ptr<Device> d(new (std::nothrow) Device{});
        if (d) {
            d->index = localIndex;
            d->geometry = listed.geometry;
            d->seed = static_cast<uint32_t>(localIndex) + 1;
            // The finger now, not at the first touch: making it takes several times as long as
            // rendering a touch, and a capture holds the device's lock (a new seed's finger is
            // still made at its first touch).
            try {
                d->finger = sim::makeFinger(d->seed, d->geometry.width, d->geometry.height);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            d->instance = listed.instance;
        }
        Device* device = hold(std::move(d));
        if (device) Roster::get().opened(device);
        return device;
    }

    static int32_t close(void* device) {
        Roster::get().closed(static_cast<Device*>(device));
        return OwnedDevices<Device>::close(device);
    }

    static int32_t key(int32_t localIndex, char* buffer, int32_t size) {
        Listed listed;
        if (!Roster::get().counted(localIndex, &listed)) return SENSOR_ERR_INVALID_PARAM;
        if (static_cast<std::size_t>(size) <= listed.key.size()) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, listed.key.c_str(), listed.key.size() + 1);
        return 0;
    }

    static int32_t listNotify(SensorListNotifyFn notify, void* context) {
        return Roster::get().listen(notify, context);
    }

    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        if (!Roster::get().present(d.instance)) return SENSOR_ERR_DEVICE_GONE;
        const int32_t result = nextFrame(d, buffer, size);
        d.cycle.captured();
        return result;
    }

    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) { return d.cycle.attach(notify, context); }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        switch (code) {
            case SIM_PARAM_IMAGE_WIDTH: *value = d.geometry.width; return 0;
            case SIM_PARAM_IMAGE_HEIGHT: *value = d.geometry.height; return 0;
            case SIM_PARAM_FINGER_SEED: *value = static_cast<int32_t>(d.seed); return 0;
            case SIM_PARAM_TOUCH_FRAMES: *value = d.cycle.touchFrames(); return 0;
            case SIM_PARAM_PAUSE_FRAMES: *value = d.cycle.pauseFrames(); return 0;
            case SIM_PARAM_TOUCH_COUNT: *value = d.touches; return 0;
            default: return plugin::readResolution(kResolution, code, value) ? 0 : SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t write(Device& d, int32_t code, int32_t value) {
        switch (code) {
            case SIM_PARAM_FINGER_SEED:
                // Refusing negatives keeps the stored seed within int32_t, so read returns exactly
                // what was written.
                if (value < 0) return SENSOR_ERR_INVALID_PARAM;
                d.seed = static_cast<uint32_t>(value);
                d.cycle.restart();   // the new finger is placed at the next capture
                return 0;
            case SIM_PARAM_TOUCH_FRAMES: return d.cycle.setTouchFrames(value);
            case SIM_PARAM_PAUSE_FRAMES: return d.cycle.setPauseFrames(value);
            default: return SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        const int32_t w = d.geometry.width, h = d.geometry.height;
        plugin::Parameter table[] = {
            {SIM_PARAM_IMAGE_WIDTH, "width", SENSOR_PARAM_TYPE_INTEGER, true, w, w, w, "pixels", "", "image width"},
            {SIM_PARAM_IMAGE_HEIGHT, "height", SENSOR_PARAM_TYPE_INTEGER, true, h, h, h, "pixels", "", "image height"},
            {SIM_PARAM_FINGER_SEED, "finger-seed", SENSOR_PARAM_TYPE_INTEGER, false, 0, INT32_MAX, d.index + 1, "", "",
             "which synthetic finger the device shows; a change begins a new touch at once"},
            {SIM_PARAM_TOUCH_FRAMES, "touch-frames", SENSOR_PARAM_TYPE_INTEGER, false, 1, 1000, 3, "captures", "",
             "captures a finger stays placed, each delivering the same touch (1: one image per touch)"},
            {SIM_PARAM_PAUSE_FRAMES, "pause-frames", SENSOR_PARAM_TYPE_INTEGER, false, 0, 1000, 4, "captures", "",
             "captures with no finger between two touches"},
            {SIM_PARAM_TOUCH_COUNT, "touch-count", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "touches", "",
             "touches begun since the open"},
            {},
            {},
            {},
        };
        plugin::resolutionRows(kResolution, "pixels per inch: the simulated sensor's own 500", table + 6);
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        Listed listed;
        if (!Roster::get().counted(localIndex, &listed)) return SENSOR_ERR_INVALID_PARAM;
        SimulatedSensorInfo record{};
        record.magic = SIM_INFO_MAGIC;
        record.size = sizeof record;
        record.width = listed.geometry.width;
        record.height = listed.geometry.height;
        record.dpi = kDpi;
        modelText(listed.geometry, record.model, sizeof record.model);
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t maxCount, DeviceListEntry* entries) {
        const std::vector<Listed> counted = Roster::get().countedList();
        const int32_t n = std::min(maxCount, static_cast<int32_t>(counted.size()));
        for (int32_t i = 0; i < n; ++i) {
            const Geometry& g = counted[static_cast<std::size_t>(i)].geometry;
            std::memset(&entries[i], 0, sizeof entries[i]);
            entries[i].index = i;
            entries[i].driverValue1 = g.width;
            entries[i].driverValue2 = g.height;
            modelText(g, entries[i].text, sizeof entries[i].text);
        }
        return n;
    }

private:
    // One capture: this touch's image while the finger is placed, 0 while it is lifted.
    static int32_t nextFrame(Device& d, uint8_t* buffer, int32_t size) {
        const int32_t length = d.geometry.width * d.geometry.height;
        // Checked before next(), so a buffer that is too small does not use up a frame of the
        // cycle. Device 0 needs 256 * 360 = 92160 bytes.
        if (!buffer || size < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
        const plugin::TouchCycle::Frame frame = d.cycle.next();
        if (!frame.placed) return 0;   // lifted
        if (frame.newTouch) {
            // The pattern is costly, so it is kept until the seed changes. The empty test covers a
            // seed of 0 before the first touch, which would match the seed of an unmade Finger.
            if (d.finger.ridges.empty() || d.finger.seed != d.seed)
                d.finger = sim::makeFinger(d.seed, d.geometry.width, d.geometry.height);
            d.image.resize(static_cast<std::size_t>(length));
            // The count before the increment numbers the touch, so the first is 0. A change of
            // seed does not reset it: after three touches, the new finger starts with number 3.
            sim::renderTouch(d.finger, static_cast<uint32_t>(d.touches), d.image.data(), d.geometry.width,
                             d.geometry.height);
            ++d.touches;
        }
        std::memcpy(buffer, d.image.data(), static_cast<std::size_t>(length));
        return length;
    }
};

}   // namespace

PLUGIN_EXPORT_ENTRY_POINTS(Simulated)
