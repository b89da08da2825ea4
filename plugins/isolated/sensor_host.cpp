// quorlyn-sensor-host: runs one isolated plug-in for the isolated plug-ins' proxy, which starts it.
// It serves the proxy's requests one at a time on its main thread, runs a capture thread per open
// device that publishes each image into the shared memory and tells the proxy, and ends when the
// proxy closes the channel or its process is gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/plugin_file.h"
#include "link.h"

namespace {

using namespace isolation;
using qc::pluginfile::EntryPoints;

constexpr auto kCapturePeriod = std::chrono::milliseconds(200);
// How long a close waits for its device's capture thread, and a parameter call for a capture
// still running, before it goes on without them (the proxy's own bounds are longer).
constexpr auto kCloseWait = std::chrono::milliseconds(1000);
constexpr auto kParameterWait = std::chrono::milliseconds(500);

// Never destroyed: a plug-in that calls exit() must not close the channel under the watch of
// the proxy (which would read it as the proxy's end) before the process ends with its status.
Channel& channel = *new Channel;
Mapping mapping;
EntryPoints plugin{};

// A plug-in call on this thread, named for the crash record and the proxy's report.
struct InCall {
    explicit InCall(const char* name, bool request = false) : request_(request) {
        setThreadCall(name);
        if (request_) std::snprintf(mapping.shared->call, kCallNameSize, "%s", name);
    }
    ~InCall() {
        setThreadCall(nullptr);
        if (request_) mapping.shared->call[0] = '\0';
    }
    bool request_;
};

// The plug-in's capture and parameter calls of one device, one at a time; a parameter call waits
// for a running capture only so long. (A mutex and a condition rather than a timed mutex, whose
// timed lock the thread sanitizer does not follow.)
class CallGate {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    bool enter(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!free_.wait_for(lock, bound, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
};

struct Device {
    int32_t slot;
    void* handle;
    int32_t imageBytes;
    bool attached = false;
    CallGate calls;
    std::mutex state;
    std::condition_variable wake;
    bool notified = false;
    bool stopping = false;
    bool ended = false;
    bool detached = false;   // its close went on without it: it closes the device itself
    std::thread thread;
};

std::mutex devicesMutex;
Device* devices[kSlots] = {};

void send(int32_t op, uint32_t id, int32_t a0, int32_t a1 = 0, const void* payload = nullptr, uint32_t length = 0) {
    Header header{kMagic, op, id, {a0, a1, 0}, length};
    if (!channel.send(header, payload)) leave(0);
}

void publish(Device& d, const uint8_t* image) {
    Slot& slot = mapping.shared->slots[d.slot];
    // Odd while written: the increment's acquire keeps the copy after it, the final release
    // keeps it before the even count.
    const uint32_t sequence = slot.sequence.fetch_add(1, std::memory_order_acq_rel);
    std::memcpy(slot.image, image, static_cast<std::size_t>(d.imageBytes));
    slot.length.store(d.imageBytes, std::memory_order_relaxed);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    send(kImage, 0, d.slot);
}

void QCAP_CALL onNotify(void* context) {
    auto* d = static_cast<Device*>(context);
    std::lock_guard<std::mutex> guard(d->state);
    d->notified = true;
    d->wake.notify_one();
}

void closeInPlugin(Device& d) {
    InCall call("sensorClose");
    if (d.attached && plugin.sensorSetNotify) plugin.sensorSetNotify(d.handle, nullptr, nullptr);
    plugin.sensorClose(d.handle);
}

// The device's capture thread: the library's rhythm (every 200 ms, and at once after a notify).
void captureLoop(Device* d) {
    std::vector<uint8_t> buffer(SENSOR_IMAGE_BUFFER_SIZE);
    Slot& slot = mapping.shared->slots[d->slot];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(d->state);
            d->wake.wait_for(lock, kCapturePeriod, [d] { return d->notified || d->stopping; });
            if (d->stopping) break;
            d->notified = false;
        }
        int32_t result;
        bool stopping;
        {
            d->calls.enter();
            InCall call("sensorCapture");
            slot.capturing.store(1);
            result = plugin.sensorCapture(d->handle, buffer.data(), SENSOR_IMAGE_BUFFER_SIZE);
            slot.capturing.store(0);
            d->calls.leave();
        }
        {
            // A close that went on without this thread may have given the slot to another device.
            std::lock_guard<std::mutex> lock(d->state);
            stopping = d->stopping;
        }
        if (result > 0 && d->imageBytes > 0 && !stopping) publish(*d, buffer.data());
    }
    bool closeHere;
    {
        std::lock_guard<std::mutex> lock(d->state);
        d->ended = true;
        closeHere = d->detached;
        d->wake.notify_all();
    }
    if (closeHere) {
        closeInPlugin(*d);
        delete d;
    }
}

int32_t integerParameter(void* handle, int32_t code) {
    uint8_t bytes[64] = {};
    int32_t length = sizeof bytes;
    if (plugin.sensorGetParameterEx(handle, code, bytes, &length) != 0) return -1;
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

Device* deviceAt(int32_t slot) {
    std::lock_guard<std::mutex> guard(devicesMutex);
    return slot >= 0 && slot < kSlots ? devices[slot] : nullptr;
}

void open(uint32_t id, int32_t localIndex) {
    int32_t slot = -1;
    {
        std::lock_guard<std::mutex> guard(devicesMutex);
        for (int32_t i = 0; i < kSlots && slot < 0; ++i)
            if (!devices[i]) slot = i;
    }
    if (slot < 0) return send(kReply, id, SENSOR_ERR_FAILED);
    void* handle;
    int32_t width, height;
    {
        InCall call("sensorOpen", true);
        handle = plugin.sensorOpen(localIndex);
    }
    if (!handle) return send(kReply, id, SENSOR_ERR_FAILED);
    {
        InCall call("sensorGetParameterEx", true);
        width = integerParameter(handle, SENSOR_PARAM_IMAGE_WIDTH);
        height = integerParameter(handle, SENSOR_PARAM_IMAGE_HEIGHT);
    }
    auto* d = new Device{};
    d->slot = slot;
    d->handle = handle;
    d->imageBytes = width >= 0 && height >= 0 && height <= SENSOR_IMAGE_BUFFER_SIZE &&
                            (height == 0 || width <= SENSOR_IMAGE_BUFFER_SIZE / height)
                        ? width * height
                        : 0;
    if (plugin.sensorSetNotify) {
        InCall call("sensorSetNotify", true);
        d->attached = plugin.sensorSetNotify(handle, onNotify, d) == 0;
    }
    Slot& s = mapping.shared->slots[slot];
    s.length.store(0);
    s.sequence.store(0);
    {
        std::lock_guard<std::mutex> guard(devicesMutex);
        devices[slot] = d;
    }
    d->thread = std::thread(captureLoop, d);
    send(kReply, id, slot);
}

void close(uint32_t id, int32_t slot) {
    Device* d;
    {
        std::lock_guard<std::mutex> guard(devicesMutex);
        d = slot >= 0 && slot < kSlots ? devices[slot] : nullptr;
        if (d) devices[slot] = nullptr;
    }
    if (!d) return send(kReply, id, SENSOR_ERR_INVALID_PARAM);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(d->state);
        d->stopping = true;
        d->wake.notify_all();
        ended = d->wake.wait_for(lock, kCloseWait, [d] { return d->ended; });
        if (!ended) d->detached = true;
    }
    if (!ended) {
        // Its capture goes on in the plug-in: the thread closes the device once it returns.
        d->thread.detach();
        return send(kReply, id, 0);
    }
    d->thread.join();
    {
        InCall call("sensorClose", true);
        if (d->attached && plugin.sensorSetNotify) plugin.sensorSetNotify(d->handle, nullptr, nullptr);
        plugin.sensorClose(d->handle);
    }
    delete d;
    send(kReply, id, 0);
}

void serve(const Header& request, const std::vector<uint8_t>& payload) {
    const uint32_t id = request.id;
    const int32_t* a = request.a;
    switch (request.op) {
        case kInit: {
            InCall call("sensorInit", true);
            const int32_t result = plugin.sensorInit();
            return send(kReply, id, result);
        }
        case kFree: {
            InCall call("sensorFree", true);
            const int32_t result = plugin.sensorFree();
            return send(kReply, id, result);
        }
        case kCount: {
            InCall call("sensorGetCount", true);
            const int32_t result = plugin.sensorGetCount();
            return send(kReply, id, result);
        }
        case kOpen: return open(id, a[0]);
        case kClose: return close(id, a[0]);
        case kDevList: {
            DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
            int32_t result;
            {
                InCall call("sensorGetDevList", true);
                result = plugin.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries);
            }
            const int32_t n = result < 0 ? 0 : (result > SENSOR_PLUGIN_LIST_SIZE ? SENSOR_PLUGIN_LIST_SIZE : result);
            return send(kReply, id, result, 0, entries, static_cast<uint32_t>(n * sizeof(DeviceListEntry)));
        }
        case kDevInfo: {
            // The record's size is the plug-in's own: what it wrote is what differs from both
            // of two fillings.
            std::vector<uint8_t> first(kDevInfoBytes, 0x00), second(kDevInfoBytes, 0xFF);
            int32_t result;
            {
                InCall call("sensorGetDevInfo", true);
                result = plugin.sensorGetDevInfo(a[0], first.data());
                plugin.sensorGetDevInfo(a[0], second.data());
            }
            uint32_t written = 0;
            for (uint32_t i = kDevInfoBytes; i > 0; --i)
                if (first[i - 1] != 0x00 || second[i - 1] != 0xFF) {
                    written = i;
                    break;
                }
            return send(kReply, id, result, 0, first.data(), written);
        }
        default: break;
    }
    // The device's calls: one at a time with its capture, waiting a little for one that runs.
    Device* d = deviceAt(a[0]);
    if (!d) return send(kReply, id, SENSOR_ERR_INVALID_PARAM);
    if (!d->calls.enter(kParameterWait)) return send(kReply, id, SENSOR_ERR_FAILED);
    struct Leaving {
        CallGate& gate;
        ~Leaving() { gate.leave(); }
    } leaving{d->calls};
    switch (request.op) {
        case kGetParameter: {
            InCall call("sensorGetParameter", true);
            const int32_t result = plugin.sensorGetParameter(d->handle, a[1]);
            return send(kReply, id, result);
        }
        case kSetParameter: {
            if (!plugin.sensorSetParameter) return send(kReply, id, SENSOR_ERR_FAILED);
            InCall call("sensorSetParameter", true);
            const int32_t result = plugin.sensorSetParameter(d->handle, a[1], a[2]);
            return send(kReply, id, result);
        }
        case kGetParameterEx: {
            const int32_t capacity = a[2] < 0 ? 0 : (a[2] > static_cast<int32_t>(kMaxPayload) ? kMaxPayload : a[2]);
            std::vector<uint8_t> bytes(static_cast<std::size_t>(capacity) + 1);
            int32_t length = capacity;
            int32_t result;
            {
                InCall call("sensorGetParameterEx", true);
                result = plugin.sensorGetParameterEx(d->handle, a[1], bytes.data(), &length);
            }
            const uint32_t sent =
                result == 0 && length > 0 ? static_cast<uint32_t>(length < capacity ? length : capacity) : 0;
            return send(kReply, id, result, length, bytes.data(), sent);
        }
        case kSetParameterEx: {
            InCall call("sensorSetParameterEx", true);
            const int32_t result = plugin.sensorSetParameterEx(
                d->handle, a[1], payload.empty() ? nullptr : payload.data(), static_cast<int32_t>(payload.size()));
            return send(kReply, id, result);
        }
        case kDescribe: {
            if (!plugin.sensorGetParameterInfo) return send(kReply, id, SENSOR_ERR_FAILED);
            SensorParameterInfo info{};
            info.version = SENSOR_PARAM_INFO_VERSION;
            int32_t result;
            {
                InCall call("sensorGetParameterInfo", true);
                result = plugin.sensorGetParameterInfo(d->handle, a[1], &info);
            }
            return send(kReply, id, result, 0, &info, sizeof info);
        }
        default: return send(kReply, id, SENSOR_ERR_FAILED);
    }
}

// The first request: the plug-in file to load. Its name, or why it cannot be used.
bool hello(const Header& request, const std::vector<uint8_t>& payload) {
    const std::string file(payload.begin(), payload.end());
    std::string error;
    void* module = loadPlugin(file, error);
    if (!module) {
        send(kReply, request.id, SENSOR_ERR_FAILED, 0, error.data(), static_cast<uint32_t>(error.size()));
        return false;
    }
    const char* missing[qc::pluginfile::kEntryPointCount];
    const int absent = qc::pluginfile::bind(
        plugin, [module](const char* name) { return pluginSymbol(module, name); }, missing);
    if (absent > 0) {
        const auto reason = qc::pluginfile::missingEntryPoints(
            missing, absent, [module](const char* name) { return pluginSymbol(module, name) != nullptr; });
        send(kReply, request.id, SENSOR_ERR_FAILED, 0, reason.text, static_cast<uint32_t>(std::strlen(reason.text)));
        return false;
    }
    char name[SENSOR_PLUGIN_NAME_SIZE] = {};
    {
        InCall call("sensorGetName", true);
        plugin.sensorGetName(name);
    }
    name[SENSOR_PLUGIN_NAME_SIZE - 1] = '\0';
    send(kReply, request.id, 0, 0, name, static_cast<uint32_t>(std::strlen(name)));
    return true;
}

}   // namespace

int main() {
    if (!attachToProxy(channel, mapping)) {
        std::fprintf(stderr, "quorlyn-sensor-host: started by the isolated plug-ins' proxy of QuorlynCap only\n");
        return 2;
    }
    installCrashRecord(mapping.shared);
    watchProxy(channel);
    Header request{};
    std::vector<uint8_t> payload;
    if (!channel.receive(request, payload) || request.op != kHello) leave(0);
    if (hello(request, payload)) {
        while (channel.receive(request, payload)) serve(request, payload);
    } else {
        while (channel.receive(request, payload)) {   // refused: until the proxy lets go
        }
    }
    // The proxy is gone or done: end without waiting for captures still inside the plug-in.
    leave(0);
}
