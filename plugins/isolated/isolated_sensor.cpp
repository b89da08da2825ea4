// The isolated plug-ins' proxy: an ordinary plug-in whose devices are those of the plug-in files in
// QuorlynSensors/isolated/, each run by a host process of its own (quorlyn-sensor-host, beside the
// library). Captures never wait for a host: the host publishes each image in shared memory and
// tells the proxy, which notifies the library; sensorCapture takes the latest image from there.
// A host that crashes takes only its own devices with it; the proxy names the file, the call and
// the signal or exception code, and a later open starts the host again (a few times).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "link.h"

// The tool-only export's linkage: the default calling convention, exported by name.
#if defined(_WIN32)
#define QCAP_PLUGIN_EXPORT_DEFAULT __declspec(dllexport)
#else
#define QCAP_PLUGIN_EXPORT_DEFAULT __attribute__((visibility("default")))
#endif

namespace {

using namespace isolation;
namespace fs = std::filesystem;

// Bounds of a host's answers. A close stays well within the library's 2000 ms; a host that misses
// a bound is ended.
constexpr int kStartMs = 5000;   // load, sensorGetName, sensorInit, sensorOpen
constexpr int kQueryMs = 2000;   // counts, lists, information
constexpr int kCallMs = 1500;    // parameter calls and sensorClose
constexpr int kFreeMs = 1000;    // sensorFree, then the host's end
// Unexpected ends of one file's host after which it is left alone until the next sensorInit.
constexpr int kMaxCrashes = 3;

int debugLevel() {
    static const int level = debugVariableLevel();
    return level;
}

// "isolated: ..." on stderr: a host's end and a file left alone at 1, the rest at 3.
void logLine(int level, const char* format, ...) {
    if (debugLevel() < level) return;
    char line[768] = "isolated: ";
    const std::size_t prefix = std::strlen(line);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    std::strcat(line, "\n");
    errorOutput(line, std::strlen(line));
}

const char* callName(int32_t op) {
    switch (op) {
        case kHello: return "sensorGetName";
        case kInit: return "sensorInit";
        case kFree: return "sensorFree";
        case kCount: return "sensorGetCount";
        case kOpen: return "sensorOpen";
        case kClose: return "sensorClose";
        case kGetParameter: return "sensorGetParameter";
        case kSetParameter: return "sensorSetParameter";
        case kGetParameterEx: return "sensorGetParameterEx";
        case kSetParameterEx: return "sensorSetParameterEx";
        case kDescribe: return "sensorGetParameterInfo";
        case kDevInfo: return "sensorGetDevInfo";
        case kDevList: return "sensorGetDevList";
        default: return "a request";
    }
}

struct Host;

// One host process, from its start to its end; devices opened through it keep it (and its shared
// memory) until their close, also after it ended.
struct Run {
    Host* owner;   // while its reader runs
    std::string file;
    Channel channel;
    Mapping mapping;
    Child child;
    std::mutex childMutex;   // child's release, against a kill from another thread
    bool released = false;
    ProxyThread reader;

    std::mutex mutex;   // what follows, to the notifications
    std::condition_variable changed;
    bool alive = false;
    bool stopping = false;   // its end is the proxy's doing
    bool readerDone = false;
    uint32_t nextId = 1;
    uint32_t awaited = 0;
    bool answered = false;
    Header reply{};
    std::vector<uint8_t> replyPayload;

    std::mutex requesting;   // one request at a time

    struct Attached {
        SensorNotifyFn notify = nullptr;
        void* context = nullptr;
    };
    std::mutex notifying;
    Attached attached[kSlots];

    explicit Run(Host* host, std::string name) : owner(host), file(std::move(name)) {}
    ~Run() {
        stop(false);
        mapping.release();
    }

    void kill() {
        std::lock_guard<std::mutex> guard(childMutex);
        if (!released) killHost(child);
    }

    bool isAlive() {
        std::lock_guard<std::mutex> guard(mutex);
        return alive;
    }

    // Sends a request and waits up to timeoutMs for its answer. False when the host is gone, or
    // ended now for not answering in time.
    bool request(int32_t op, int32_t a0, int32_t a1, int32_t a2, const void* payload, uint32_t length, int timeoutMs,
                 Header* answer = nullptr, std::vector<uint8_t>* answerPayload = nullptr);
    void stop(bool freePlugin);
    static void readLoop(void* self);
};

// One file of the isolated folder.
struct Host {
    std::string path;   // UTF-8
    std::string file;   // its name, for the log
    std::string name;   // the plug-in's own name
    std::shared_ptr<Run> run;
    int32_t count = 0;           // the last count it gave, kept while it is down
    std::vector<uint8_t> list;   // and its last list, so that its devices keep their entries
    std::mutex state;            // the three below, which a host's reader writes as it ends
    int crashes = 0;
    bool leftAlone = false;
    std::string reason;   // how it runs, or why it is down

    // A host of its own for the file, up to its count (after its sensorInit, unless only asked
    // for its devices); false when it did not come up.
    bool start(const std::string& program, bool initialise = true);
    void ended(const Run& run, const char* how);
};

std::mutex hostsMutex;   // the list; the library calls the functions that change it one at a time
// The files of the last sensorInit, kept after sensorFree for the tool's doctor (their runs ended).
std::vector<std::unique_ptr<Host>> hosts;
bool initialised = false;
std::string hostProgram;

bool Run::request(int32_t op, int32_t a0, int32_t a1, int32_t a2, const void* payload, uint32_t length, int timeoutMs,
                  Header* answer, std::vector<uint8_t>* answerPayload) {
    std::lock_guard<std::mutex> one(requesting);
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!alive) return false;
        id = nextId++;
        awaited = id;
        answered = false;
    }
    const Header header{kMagic, op, id, {a0, a1, a2}, length};
    if (!channel.send(header, payload)) return false;   // the reader sees the end
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return answered || !alive; })) {
        lock.unlock();
        logLine(1, "%s: did not answer %s within %d ms: its host is ended", file.c_str(), callName(op), timeoutMs);
        kill();
        lock.lock();
        changed.wait(lock, [this] { return !alive; });
        return false;
    }
    if (!answered) return false;
    awaited = 0;
    if (answer) *answer = reply;
    if (answerPayload) answerPayload->swap(replyPayload);
    return true;
}

void Run::readLoop(void* self) {
    Run* run = static_cast<Run*>(self);
    Header header{};
    std::vector<uint8_t> payload;
    while (run->channel.receive(header, payload)) {
        if (header.op == kImage) {
            const int32_t slot = header.a[0];
            if (slot < 0 || slot >= kSlots) break;
            std::lock_guard<std::mutex> guard(run->notifying);
            const Attached& a = run->attached[slot];
            if (a.notify) a.notify(a.context);
        } else if (header.op == kReply) {
            std::lock_guard<std::mutex> guard(run->mutex);
            if (header.id == run->awaited && !run->answered) {
                run->reply = header;
                run->replyPayload.swap(payload);
                run->answered = true;
                run->changed.notify_all();
            }
        } else {
            break;   // not a host speaking
        }
    }
    bool expected;
    {
        std::lock_guard<std::mutex> guard(run->mutex);
        expected = run->stopping;
    }
    // The channel's end: the host has ended, or is ending (killed if it lingers), and is reaped.
    const Ending ending = awaitHost(run->child, expected ? kFreeMs : 1000, true);
    if (!expected) run->owner->ended(*run, describe(ending).c_str());
    {
        std::lock_guard<std::mutex> guard(run->childMutex);
        releaseHost(run->child);
        run->released = true;
    }
    std::lock_guard<std::mutex> guard(run->mutex);
    run->alive = false;
    run->readerDone = true;
    run->changed.notify_all();
}

void Run::stop(bool freePlugin) {
    if (!reader.joinable()) return;
    if (freePlugin) request(kFree, 0, 0, 0, nullptr, 0, kFreeMs);
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    channel.shutdownSend();
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(kFreeMs + 1000), [this] { return readerDone; })) {
            lock.unlock();
            kill();
        }
    }
    reader.join();
    channel.close();
}

void Host::ended(const Run& ended, const char* how) {
    const Shared* shared = ended.mapping.shared;
    std::string call;
    if (shared && shared->crashed.load()) call = shared->crashCall;
    if (call.empty() && shared && shared->call[0])
        call = std::string(shared->call, strnlen(shared->call, kCallNameSize));
    if (call.empty() && shared)
        for (const Slot& slot : shared->slots)
            if (slot.capturing.load()) call = "sensorCapture";
    const bool crashed = shared && shared->crashed.load();
    char text[256];
    std::snprintf(text, sizeof text, "%s %s: %s", crashed ? "crashed in" : "ended in",
                  call.empty() ? "no plug-in call" : call.c_str(), how);
    logLine(1, "%s: its host %s; its devices give no images", file.c_str(), text);
    std::lock_guard<std::mutex> guard(state);
    reason = text;
    if (++crashes == kMaxCrashes) {
        leftAlone = true;
        logLine(1, "%s: left alone until the library is initialised again (%d ends of its host)", file.c_str(),
                crashes);
    }
}

bool Host::start(const std::string& program, bool initialise) {
    if (run) run->stop(false);   // a host that died: its reader has ended
    auto next = std::make_shared<Run>(this, file);
    std::string error;
    if (!startHost(program, next->channel, next->mapping, next->child, error)) {
        logLine(1, "%s: its host did not start: %s", file.c_str(), error.c_str());
        std::lock_guard<std::mutex> guard(state);
        reason = "its host did not start: " + error;
        return false;
    }
    next->alive = true;
    if (!next->reader.start(&Run::readLoop, next.get())) {
        killHost(next->child);
        awaitHost(next->child, 1000, true);
        releaseHost(next->child);
        next->released = true;
        next->alive = false;
        return false;
    }
    run = next;
    Header answer{};
    std::vector<uint8_t> text;
    if (!run->request(kHello, 0, 0, 0, path.data(), static_cast<uint32_t>(path.size()), kStartMs, &answer, &text))
        return false;
    if (answer.a[0] != 0) {
        std::lock_guard<std::mutex> guard(state);
        reason = "refused: " + std::string(text.begin(), text.end());
        leftAlone = true;
        logLine(2, "%s: %s", file.c_str(), reason.c_str());
        run->stop(false);
        return false;
    }
    name.assign(text.begin(), text.end());
    if (initialise && !run->request(kInit, 0, 0, 0, nullptr, 0, kStartMs, &answer)) return false;
    if (initialise && answer.a[0] != 0) {
        std::lock_guard<std::mutex> guard(state);
        reason = "sensorInit returned " + std::to_string(answer.a[0]);
        logLine(3, "%s: %s", file.c_str(), reason.c_str());
        run->stop(true);
        return false;
    }
    if (!run->request(kCount, 0, 0, 0, nullptr, 0, kQueryMs, &answer)) return false;
    count = std::max<int32_t>(0, std::min<int32_t>(answer.a[0], SENSOR_MAX_DEVICES));
    // Its list too, for the time its host may be down.
    std::vector<uint8_t> entries;
    if (run->request(kDevList, 0, 0, 0, nullptr, 0, kQueryMs, &answer, &entries)) list.swap(entries);
    {
        std::lock_guard<std::mutex> guard(state);
        reason = "\"" + name + "\", " + std::to_string(count) + (count == 1 ? " device" : " devices") +
                 ", in a host of its own";
    }
    logLine(3, "%s: \"%s\" runs in a host of its own, %d devices", file.c_str(), name.c_str(), static_cast<int>(count));
    return true;
}

// The devices handed out: a host's run and the device's slot in it.
struct Device {
    std::shared_ptr<Run> run;
    int32_t slot;
    uint32_t taken = 0;   // the sequence of the image last handed over
};

// The proxy's own part; the entry points are plugin::Adapters over it.
struct Isolated : plugin::SensorDefaults {
    using Device = ::Device;
    static constexpr char kName[] = "Isolated plug-ins (each in a host process)";
    static constexpr char kVersion[] = "1.0.0";

    static inline std::mutex devicesMutex;
    static inline std::set<Device*> devices;

    // Beside the library: the proxy's folder is QuorlynSensors, beside the library's file.
    static std::string hostProgramPath() {
        return (fs::u8path(ownFolder()).parent_path() / hostProgramName()).u8string();
    }

    // Before sensorInit (or after sensorFree) the library may still ask for counts, lists and
    // information, as a plug-in in process answers them: each file then answers in a host started
    // for the call (its sensorGetName and the call, no sensorInit), in the files' order.
    template <class Answer>
    static void askUninitialised(Answer&& answer) {
        const std::string program = hostProgramPath();
        int32_t offset = 0;
        for (const std::string& path : files()) {
            Host host;
            host.path = path;
            host.file = fs::u8path(path).filename().u8string();
            if (host.start(program, false) && !answer(host, offset)) {
                host.run->stop(false);
                break;
            }
            if (host.run) host.run->stop(false);
            offset += host.count;
        }
    }

    // One file's list entries from filled on, numbered from offset.
    static void listOf(Host& host, int32_t offset, int32_t maxCount, DeviceListEntry* entries, int32_t& filled) {
        Header answer{};
        std::vector<uint8_t> fresh;
        if (host.run && host.run->request(kDevList, 0, 0, 0, nullptr, 0, kQueryMs, &answer, &fresh))
            host.list.swap(fresh);
        const std::vector<uint8_t>& bytes = host.list;
        const std::size_t n = bytes.size() / sizeof(DeviceListEntry);
        for (std::size_t i = 0; i < n && filled < maxCount; ++i) {
            DeviceListEntry entry;
            std::memcpy(&entry, bytes.data() + i * sizeof entry, sizeof entry);
            if (entry.index < 0 || entry.index >= host.count) continue;
            entry.index += offset;
            entry.text[sizeof entry.text - 1] = '\0';
            entries[filled++] = entry;
        }
    }

    static int32_t infoOf(Host& host, int32_t local, void* record) {
        Header answer{};
        std::vector<uint8_t> bytes;
        if (!host.run || !host.run->request(kDevInfo, local, 0, 0, nullptr, 0, kQueryMs, &answer, &bytes))
            return SENSOR_ERR_FAILED;
        if (!bytes.empty()) std::memcpy(record, bytes.data(), bytes.size());
        return answer.a[0];
    }

    static std::vector<std::string> files() {
        std::vector<std::string> found;
        std::error_code error;
        const fs::path folder = fs::u8path(ownFolder()) / "isolated";
#if defined(_WIN32)
        const char* suffix = ".dll";
#else
        const char* suffix = ".so";
#endif
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (!it->is_regular_file(ignored)) continue;
            const std::string name = it->path().filename().u8string();
            if (name.size() <= 3 || name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) != 0)
                continue;
            found.push_back(it->path().u8string());
        }
#if !defined(_WIN32)
        std::sort(found.begin(), found.end());   // byte-wise, as the library orders its folder
#endif
        return found;
    }

    static int32_t init() {
        std::lock_guard<std::mutex> guard(hostsMutex);
        for (auto& host : hosts)
            if (host->run) host->run->stop(true);
        hosts.clear();
        initialised = true;
        hostProgram = hostProgramPath();
        for (const std::string& path : files()) {
            auto host = std::make_unique<Host>();
            host->path = path;
            host->file = fs::u8path(path).filename().u8string();
            host->start(hostProgram);
            hosts.push_back(std::move(host));
        }
        // Ready, with the devices of the files whose hosts came up (none without an isolated
        // folder): a file that fails is the proxy's to report, not a fault of the proxy.
        return 0;
    }

    static int32_t release() {
        std::lock_guard<std::mutex> guard(hostsMutex);
        for (auto& host : hosts)
            if (host->run) host->run->stop(true);
        initialised = false;
        return 0;
    }

    static int32_t count() {
        std::lock_guard<std::mutex> guard(hostsMutex);
        int32_t total = 0;
        if (!initialised) {
            askUninitialised([&](Host& host, int32_t) {
                total += host.count;
                return true;
            });
            return std::min<int32_t>(total, SENSOR_MAX_DEVICES);
        }
        for (auto& host : hosts) {
            Header answer{};
            if (host->run && host->run->request(kCount, 0, 0, 0, nullptr, 0, kQueryMs, &answer))
                host->count = std::max<int32_t>(0, std::min<int32_t>(answer.a[0], SENSOR_MAX_DEVICES));
            total += host->count;
        }
        return std::min<int32_t>(total, SENSOR_MAX_DEVICES);
    }

    // The file serving the proxy's device index, and the index in that file.
    static Host* hostOf(int32_t index, int32_t* local) {
        if (!initialised) return nullptr;
        for (auto& host : hosts) {
            if (index < host->count) {
                *local = index;
                return host.get();
            }
            index -= host->count;
        }
        return nullptr;
    }

    static void* open(int32_t index) {
        std::lock_guard<std::mutex> guard(hostsMutex);
        int32_t local = 0;
        Host* host = hostOf(index, &local);
        if (!host) return nullptr;
        if (!host->run || !host->run->isAlive()) {
            {
                std::lock_guard<std::mutex> state(host->state);
                if (host->leftAlone) {
                    logLine(2, "%s: not started again: %s", host->file.c_str(), host->reason.c_str());
                    return nullptr;
                }
            }
            logLine(3, "%s: its host is started again", host->file.c_str());
            if (!host->start(hostProgram)) return nullptr;
        }
        Header answer{};
        if (!host->run->request(kOpen, local, 0, 0, nullptr, 0, kStartMs, &answer) || answer.a[0] < 0 ||
            answer.a[0] >= kSlots)
            return nullptr;
        auto* d = new (std::nothrow) Device{host->run, answer.a[0]};
        if (!d) {
            host->run->request(kClose, answer.a[0], 0, 0, nullptr, 0, kCallMs);
            return nullptr;
        }
        std::lock_guard<std::mutex> held(devicesMutex);
        devices.insert(d);
        return d;
    }

    static Device* live(void* device) {
        std::lock_guard<std::mutex> guard(devicesMutex);
        auto* d = static_cast<Device*>(device);
        return devices.count(d) ? d : nullptr;
    }

    static int32_t close(void* device) {
        auto* d = static_cast<Device*>(device);
        {
            std::lock_guard<std::mutex> guard(devicesMutex);
            if (!devices.erase(d)) return SENSOR_ERR_INVALID_PARAM;
        }
        {
            std::lock_guard<std::mutex> guard(d->run->notifying);
            d->run->attached[d->slot] = {};
        }
        d->run->request(kClose, d->slot, 0, 0, nullptr, 0, kCallMs);
        delete d;
        return 0;
    }

    // The latest image the host published, once; no image while it writes one or is gone.
    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        Slot& slot = d.run->mapping.shared->slots[d.slot];
        const uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence == d.taken || (sequence & 1u)) return 0;
        const int32_t length = slot.length.load(std::memory_order_relaxed);
        if (length <= 0 || length > size || length > SENSOR_IMAGE_BUFFER_SIZE) return 0;
        std::memcpy(buffer, slot.image, static_cast<std::size_t>(length));
        // Read again with a release, which keeps the copy before it: a count that moved means
        // the host rewrote the image meanwhile.
        if (slot.sequence.fetch_add(0, std::memory_order_acq_rel) != sequence) return 0;
        d.taken = sequence;
        return length;
    }

    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) {
        std::lock_guard<std::mutex> guard(d.run->notifying);
        d.run->attached[d.slot] = {notify, notify ? context : nullptr};
        return 0;
    }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        Header answer{};
        if (!d.run->request(kGetParameter, d.slot, code, 0, nullptr, 0, kCallMs, &answer)) return SENSOR_ERR_FAILED;
        *value = answer.a[0];
        return 0;
    }
    static int32_t write(Device& d, int32_t code, int32_t value) {
        Header answer{};
        if (!d.run->request(kSetParameter, d.slot, code, value, nullptr, 0, kCallMs, &answer)) return SENSOR_ERR_FAILED;
        return answer.a[0];
    }
    // Every code goes to the isolated plug-in as the application gave it.
    static bool bytesCode(int32_t) { return true; }
    static int32_t readBytes(Device& d, int32_t code, uint8_t* buffer, int32_t* length) {
        Header answer{};
        std::vector<uint8_t> bytes;
        if (!d.run->request(kGetParameterEx, d.slot, code, *length, nullptr, 0, kCallMs, &answer, &bytes))
            return SENSOR_ERR_FAILED;
        const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(*length, 0)));
        if (n) std::memcpy(buffer, bytes.data(), n);
        *length = answer.a[1];
        return answer.a[0];
    }
    static int32_t writeBytes(Device& d, int32_t code, const uint8_t* buffer, int32_t length) {
        if (static_cast<uint32_t>(length) > kMaxPayload) return SENSOR_ERR_INVALID_PARAM;
        Header answer{};
        if (!d.run->request(kSetParameterEx, d.slot, code, 0, buffer, static_cast<uint32_t>(length), kCallMs, &answer))
            return SENSOR_ERR_FAILED;
        return answer.a[0];
    }
    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        Header answer{};
        std::vector<uint8_t> bytes;
        if (!d.run->request(kDescribe, d.slot, position, 0, nullptr, 0, kCallMs, &answer, &bytes))
            return SENSOR_ERR_FAILED;
        if (answer.a[0] >= 0 && bytes.size() == sizeof *info) {
            SensorParameterInfo filled;
            std::memcpy(&filled, bytes.data(), sizeof filled);
            if (filled.version > info->version) filled.version = info->version;
            *info = filled;
        }
        return answer.a[0];
    }

    static int32_t info(int32_t index, void* record) {
        std::lock_guard<std::mutex> guard(hostsMutex);
        if (!initialised) {
            int32_t result = SENSOR_ERR_FAILED;
            askUninitialised([&](Host& host, int32_t offset) {
                if (index < offset || index >= offset + host.count) return true;
                result = infoOf(host, index - offset, record);
                return false;
            });
            return result;
        }
        int32_t local = 0;
        Host* host = hostOf(index, &local);
        return host ? infoOf(*host, local, record) : SENSOR_ERR_FAILED;
    }

    static int32_t list(int32_t maxCount, DeviceListEntry* entries) {
        std::lock_guard<std::mutex> guard(hostsMutex);
        int32_t filled = 0, offset = 0;
        if (!initialised) {
            askUninitialised([&](Host& host, int32_t at) {
                listOf(host, at, maxCount, entries, filled);
                return filled < maxCount;
            });
            return filled;
        }
        for (auto& host : hosts) {
            listOf(*host, offset, maxCount, entries, filled);
            offset += host->count;
        }
        return filled;
    }
};

}   // namespace

PLUGIN_EXPORT_ENTRY_POINTS(Isolated)

// Notes for the tool's doctor (it calls this after its sensorInit and sensorFree): each isolated
// file, and how its host fared at that init: running, refused, or ended in which call.
extern "C" QCAP_PLUGIN_EXPORT_DEFAULT int32_t qcapPluginDiagnostics(char* buffer, int32_t size) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(hostsMutex);
        for (auto& host : hosts) {
            std::lock_guard<std::mutex> state(host->state);
            text += "isolated/" + host->file + ": " + (host->reason.empty() ? "not started" : host->reason);
            if (host->leftAlone) text += "; left alone until the library is initialised again";
            text += "\n";
        }
    }
    if (text.empty()) {
        const auto files = Isolated::files();
        if (files.empty()) text = "no plug-in files in " + (fs::u8path(ownFolder()) / "isolated").u8string() + "\n";
        for (const std::string& path : files)
            text += "isolated/" + fs::u8path(path).filename().u8string() + ": not started\n";
    }
    if (!buffer || size <= 0) return static_cast<int32_t>(text.size());
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(text.size());
}
