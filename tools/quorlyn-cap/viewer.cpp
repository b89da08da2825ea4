// quorlyn-cap view: a local web server with a page that shows every opened device's live images.
#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "simulated_sensor.h"
#include "stored_images_sensor.h"

#if defined(_WIN32)
#include <bcrypt.h>
#include <shellapi.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
extern char** environ;
#endif

extern const char* const kViewerPage;   // viewer_page.html, embedded by the build

namespace cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- Secrets and addresses ----------------------------------------------------------------

// 32 bytes from the system's cryptographic source as 64 hex digits; "" when it fails.
std::string newToken() {
    uint8_t bytes[32];
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return "";
#else
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<std::size_t>(n);
    }
#endif
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (uint8_t b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Compares in time that depends on the lengths only, so that a guess learns nothing from timing.
bool sameSecret(const std::string& given, const std::string& secret) {
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || lower(address) == "localhost";
}

bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// "host:port" as a Host header names it; IPv6 addresses in brackets.
std::string hostPort(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string base64(const uint8_t* data, std::size_t size) {
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    if (i < size) {
        const uint32_t v = data[i] << 16 | (i + 1 < size ? data[i + 1] << 8 : 0);
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += i + 1 < size ? kTable[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string hexBytes(const uint8_t* bytes, std::size_t count) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// ---- Image quality ------------------------------------------------------------------------

// Histogram, mean, contrast (the standard deviation of the grey values) and coverage: the share
// of 16 x 16 blocks whose own standard deviation shows ridges (a bare platen is nearly flat).
Json imageStats(const uint8_t* pixels, int width, int height) {
    std::array<uint32_t, 256> histogram{};
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) ++histogram[pixels[i]];
    double sum = 0, squares = 0;
    for (int v = 0; v < 256; ++v) {
        sum += static_cast<double>(v) * histogram[v];
        squares += static_cast<double>(v) * v * histogram[v];
    }
    const double mean = count ? sum / count : 0;
    const double deviation = count ? std::sqrt(std::max(0.0, squares / count - mean * mean)) : 0;
    constexpr int kBlock = 16;
    constexpr double kRidgeDeviation = 12.0;
    int blocks = 0, covered = 0;
    for (int by = 0; by + kBlock <= height; by += kBlock)
        for (int bx = 0; bx + kBlock <= width; bx += kBlock) {
            double s = 0, q = 0;
            for (int y = by; y < by + kBlock; ++y)
                for (int x = bx; x < bx + kBlock; ++x) {
                    const double v = pixels[static_cast<std::size_t>(y) * width + x];
                    s += v;
                    q += v * v;
                }
            const double m = s / (kBlock * kBlock);
            ++blocks;
            if (std::sqrt(std::max(0.0, q / (kBlock * kBlock) - m * m)) >= kRidgeDeviation) ++covered;
        }
    return Json{{"histogram", histogram},
                {"mean", std::round(mean * 10) / 10},
                {"contrast", std::round(deviation * 10) / 10},
                {"coverage", blocks ? std::round(1000.0 * covered / blocks) / 1000 : 0.0}};
}

// ---- Devices ------------------------------------------------------------------------------

// The parameters the page offers for a device whose plug-in it knows (by its information record).
struct KnownParameter {
    int32_t code;
    const char* name;
    bool readOnly;
    bool text;
};
const KnownParameter kCommonParameters[] = {{1, "image width", true, false}, {2, "image height", true, false}};
const KnownParameter kSimulatedParameters[] = {{SIM_PARAM_FINGER_SEED, "finger seed", false, false},
                                               {SIM_PARAM_TOUCH_FRAMES, "touch frames", false, false},
                                               {SIM_PARAM_PAUSE_FRAMES, "pause frames", false, false},
                                               {SIM_PARAM_TOUCH_COUNT, "touches since the open", true, false}};
const KnownParameter kStoredParameters[] = {{STORED_IMAGES_PARAM_FOLDER, "folder", false, true},
                                            {STORED_IMAGES_PARAM_FILES, "image files", true, false},
                                            {STORED_IMAGES_PARAM_SKIPPED, "files skipped", true, false},
                                            {STORED_IMAGES_PARAM_TOUCH_FRAMES, "touch frames", false, false},
                                            {STORED_IMAGES_PARAM_PAUSE_FRAMES, "pause frames", false, false}};

enum class Kind { Other, Simulated, StoredImages };

Kind deviceKind(int32_t index) {
    static uint8_t record[4096];   // any plug-in's record; called under the viewer's open lock only
    std::memset(record, 0, sizeof record);
    if (sensorGetDevInfo(index, record) < 0) return Kind::Other;
    uint32_t magic;
    int32_t size;
    std::memcpy(&magic, record, sizeof magic);
    std::memcpy(&size, record + 4, sizeof size);
    if (magic == SIM_INFO_MAGIC && size == static_cast<int32_t>(sizeof(SimulatedSensorInfo))) return Kind::Simulated;
    if (magic == STORED_IMAGES_INFO_MAGIC && size == static_cast<int32_t>(sizeof(StoredImagesSensorInfo)))
        return Kind::StoredImages;
    return Kind::Other;
}

const char* kindName(Kind kind) {
    return kind == Kind::Simulated ? "simulated sensor" : kind == Kind::StoredImages ? "stored images" : "";
}

// One image as the viewer hands it on; never changed once published.
struct Frame {
    uint64_t seq = 0;
    int width = 0, height = 0;
    int64_t readyMs = 0;   // the system clock when the library reported the image
    std::vector<uint8_t> pixels;
    Json stats;
    std::string event;   // the stream's "image" event, made once for every client
    mutable std::mutex pngMutex;
    mutable std::string png;   // made at the first request
};

class Viewer;

// A device slot of the viewer. Slots live as long as the viewer, so a callback that comes late
// from the library never meets freed memory.
struct Slot {
    int32_t index = 0;
    Viewer* viewer = nullptr;
    std::mutex mutex;
    std::condition_variable wake;   // a pending image, or stop
    void* handle = nullptr;         // under the viewer's open lock and mutex
    bool stop = false;
    bool suspended = false;
    Kind kind = Kind::Other;
    int width = 0, height = 0;
    // Filled by the capture callback, taken by the slot's thread.
    std::vector<uint8_t> pending;
    bool pendingFull = false;
    int32_t pendingLength = 0;
    int64_t pendingReadyMs = 0;
    uint64_t delivered = 0, images = 0, dropped = 0;
    std::deque<Clock::time_point> recent;   // arrival of the last images, for the rate
    std::shared_ptr<const Frame> frame;
    std::thread pump;
};

void onCapture(const CaptureEvent* event, uintptr_t context);

class Viewer {
public:
    explicit Viewer(std::string token) : token_(std::move(token)) {
        for (int i = 0; i < SENSOR_MAX_DEVICES; ++i) {
            slots_[i].index = i;
            slots_[i].viewer = this;
        }
    }

    const std::string& token() const { return token_; }
    std::atomic<bool> stopping{false};

    // ---- Devices ----
    Json deviceList() {
        std::lock_guard<std::mutex> ops(opsMutex_);
        const int32_t count = sensorGetCount();
        DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
        const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
        Json list = Json::array();
        for (int32_t i = 0; i < listed; ++i) {
            entries[i].text[sizeof entries[i].text - 1] = '\0';
            const int32_t index = entries[i].index;
            const bool valid = index >= 0 && index < SENSOR_MAX_DEVICES;
            list.push_back({{"index", index},
                            {"value1", entries[i].driverValue1},
                            {"value2", entries[i].driverValue2},
                            {"text", safeText(entries[i].text)},
                            {"plugin", valid ? kindName(deviceKind(index)) : ""},
                            {"open", valid && openNoLock(index)}});
        }
        return Json{{"count", count}, {"devices", list}};
    }

    // Opens device index for the viewer; the HTTP status and the body.
    std::pair<int, Json> open(int32_t index) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        Slot& slot = slots_[index];
        if (openNoLock(index)) return {200, stateOf(slot)};
        const int32_t count = sensorGetCount();
        if (index >= count)
            return {404, error("no device " + std::to_string(index) + " (" + std::to_string(count) + " present)")};
        void* handle = sensorOpen(index);
        if (!handle)
            return {409, error("device " + std::to_string(index) +
                               " cannot be opened: another program may hold it, or its plug-in refused the open")};
        const int32_t width = sensorGetParameter(handle, SENSOR_PARAM_IMAGE_WIDTH);
        const int32_t height = sensorGetParameter(handle, SENSOR_PARAM_IMAGE_HEIGHT);
        {
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.handle = handle;
            slot.stop = false;
            slot.suspended = false;
            slot.kind = deviceKind(index);
            slot.width = std::max(0, width);
            slot.height = std::max(0, height);
            slot.pending.assign(SENSOR_IMAGE_BUFFER_SIZE, 0);
            slot.pendingFull = false;
            slot.delivered = slot.images = slot.dropped = 0;
            slot.recent.clear();
            slot.frame.reset();
        }
        slot.pump = std::thread([this, &slot] { pump(slot); });
        CaptureCallback callback{};
        callback.onEvent = onCapture;
        sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&slot));
        changed();
        return {200, stateOf(slot)};
    }

    std::pair<int, Json> close(int32_t index) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        closeNoLock(slots_[index]);
        changed();
        return {200, Json{{"index", index}, {"open", false}}};
    }

    void closeAll() {
        std::lock_guard<std::mutex> ops(opsMutex_);
        for (Slot& slot : slots_)
            if (openNoLock(slot.index)) closeNoLock(slot);
        changed();
    }

    std::pair<int, Json> suspend(int32_t index, bool suspended) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        Slot& slot = slots_[index];
        if (suspended) sensorSuspend(slot.handle);
        else sensorResume(slot.handle);
        {
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.suspended = suspended;
        }
        changed();
        return {200, stateOf(slot)};
    }

    std::pair<int, Json> state(int32_t index) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        return {200, stateOf(slots_[index])};
    }

    // The latest image as PNG; status, body and whether the body is JSON.
    int png(int32_t index, std::string* body) {
        std::shared_ptr<const Frame> frame;
        {
            std::lock_guard<std::mutex> ops(opsMutex_);
            if (!openNoLock(index)) {
                *body = notOpen(index).second.dump();
                return 404;
            }
            std::lock_guard<std::mutex> guard(slots_[index].mutex);
            frame = slots_[index].frame;
        }
        if (!frame) {
            *body = error("device " + std::to_string(index) + " has delivered no image yet").dump();
            return 404;
        }
        std::lock_guard<std::mutex> guard(frame->pngMutex);
        if (frame->png.empty() && !encodePng(frame->pixels.data(), frame->width, frame->height, &frame->png)) {
            *body = error("the image could not be encoded").dump();
            return 500;
        }
        *body = frame->png;
        return 200;
    }

    // ---- Parameters ----
    std::pair<int, Json> parameters(int32_t index) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        Slot& slot = slots_[index];
        std::vector<KnownParameter> known(std::begin(kCommonParameters), std::end(kCommonParameters));
        if (slot.kind == Kind::Simulated) known.insert(known.end(), std::begin(kSimulatedParameters), std::end(kSimulatedParameters));
        if (slot.kind == Kind::StoredImages) known.insert(known.end(), std::begin(kStoredParameters), std::end(kStoredParameters));
        Json list = Json::array();
        for (const KnownParameter& p : known) {
            Json item = readParameter(slot.handle, p.code, p.text);
            item["name"] = p.name;
            item["readOnly"] = p.readOnly;
            item["isText"] = p.text;
            list.push_back(item);
        }
        return {200, Json{{"index", index}, {"parameters", list}}};
    }

    std::pair<int, Json> getParameter(int32_t index, int32_t code, bool ex) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        Json item = readParameter(slots_[index].handle, code, ex);
        if (item["result"].get<int32_t>() < 0) return {400, refusedBy(item, "read")};
        return {200, item};
    }

    std::pair<int, Json> setParameter(int32_t index, int32_t code, const Json& body) {
        std::lock_guard<std::mutex> ops(opsMutex_);
        if (!openNoLock(index)) return notOpen(index);
        void* handle = slots_[index].handle;
        int32_t result;
        if (body.contains("value")) {
            if (!body["value"].is_number_integer() || body["value"].get<int64_t>() < INT32_MIN || body["value"].get<int64_t>() > INT32_MAX)
                return {400, error("\"value\" must be a 32-bit integer")};
            result = sensorSetParameter(handle, code, static_cast<int32_t>(body["value"].get<int64_t>()));
        } else if (body.contains("text") || body.contains("bytes")) {
            std::vector<uint8_t> bytes;
            if (body.contains("text")) {
                if (!body["text"].is_string()) return {400, error("\"text\" must be a string")};
                const std::string text = body["text"].get<std::string>();
                bytes.assign(text.begin(), text.end());
            } else {
                if (!body["bytes"].is_string() || !parseHex(body["bytes"].get<std::string>(), &bytes))
                    return {400, error("\"bytes\" must be a string of hex digit pairs")};
            }
            if (bytes.size() > 4096) return {400, error("at most 4096 bytes")};
            static const uint8_t empty = 0;
            result = sensorSetParameterEx(handle, code, bytes.empty() ? &empty : bytes.data(), static_cast<int32_t>(bytes.size()));
        } else {
            return {400, error("give {\"value\": N}, {\"text\": \"...\"} or {\"bytes\": \"hex\"}")};
        }
        Json item{{"code", code}, {"result", result}};
        if (result < 0) return {400, refusedBy(item, "set")};
        return {200, item};
    }

    // ---- The stream ----
    // Waits until something changed after generation *seen, or for at most timeout; true then.
    bool waitChange(uint64_t* seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(changeMutex_);
        const bool changedNow = changedCv_.wait_for(lock, timeout, [&] { return generation_ != *seen || stopping; });
        *seen = generation_;
        return changedNow;
    }
    uint64_t devicesVersion() {
        std::lock_guard<std::mutex> lock(changeMutex_);
        return devicesVersion_;
    }
    // The open devices' states (the stream's "devices" event).
    Json openStates() {
        std::lock_guard<std::mutex> ops(opsMutex_);
        Json list = Json::array();
        for (Slot& slot : slots_)
            if (openNoLock(slot.index)) list.push_back(stateOf(slot));
        return list;
    }
    std::shared_ptr<const Frame> frameOf(int32_t index) {
        std::lock_guard<std::mutex> guard(slots_[index].mutex);
        return slots_[index].frame;
    }
    void wakeStreams() {
        std::lock_guard<std::mutex> lock(changeMutex_);
        ++generation_;
        changedCv_.notify_all();
    }
    std::atomic<int> streams{0};

    void captured(Slot& slot, const CaptureEvent* event) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        if (slot.stop || event->length <= 0 || static_cast<std::size_t>(event->length) > slot.pending.size()) return;
        ++slot.delivered;
        if (slot.pendingFull) ++slot.dropped;   // the slot's thread had not taken the one before
        std::memcpy(slot.pending.data(), event->data, static_cast<std::size_t>(event->length));
        slot.pendingFull = true;
        slot.pendingLength = event->length;
        slot.pendingReadyMs = wallMs();
        slot.wake.notify_one();
    }

private:
    static Json error(const std::string& message) { return Json{{"error", message}}; }
    static std::string safeText(const char* text) {
        // A device's text as valid UTF-8 (a plug-in may hand any bytes).
        return Json::parse(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
    }
    std::pair<int, Json> notOpen(int32_t index) {
        return {404, error("device " + std::to_string(index) + " is not open in the viewer (POST /api/devices/" +
                           std::to_string(index) + "/open)")};
    }
    static Json refusedBy(const Json& item, const char* what) {
        const int32_t result = item["result"].get<int32_t>();
        const std::string name = resultName(result);
        Json body = item;
        body["error"] = std::string("the plug-in refused to ") + what + " parameter " + std::to_string(item["code"].get<int32_t>()) +
                        ": result " + std::to_string(result) + (name.empty() ? "" : " (" + name + ")");
        return body;
    }
    static bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
        std::string digits;
        for (char c : text)
            if (c != ' ' && c != ':') digits += c;
        if (digits.size() % 2) return false;
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            int64_t value = 0;
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) || !std::isxdigit(static_cast<unsigned char>(digits[i + 1])) ||
                !parseNumber("0x" + digits.substr(i, 2), &value))
                return false;
            bytes->push_back(static_cast<uint8_t>(value));
        }
        return true;
    }
    static Json readParameter(void* handle, int32_t code, bool ex) {
        if (!ex) {
            const int32_t result = sensorGetParameter(handle, code);
            return Json{{"code", code}, {"result", result}, {"value", result}};
        }
        static uint8_t buffer[4096];   // under the viewer's open lock
        int32_t length = sizeof buffer;
        const int32_t result = sensorGetParameterEx(handle, code, buffer, &length);
        Json item{{"code", code}, {"result", result}, {"length", length}};
        if (result < 0) return item;
        const std::size_t shown = length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
        item["bytes"] = hexBytes(buffer, shown);
        if (shown == 4) {
            int32_t value;
            std::memcpy(&value, buffer, sizeof value);
            item["value"] = value;
        }
        // A zero-terminated string of printable characters is also given as text.
        bool text = shown >= 1 && buffer[shown - 1] == 0;
        for (std::size_t i = 0; text && i + 1 < shown; ++i) text = buffer[i] >= 0x20 && buffer[i] != 0x7f;
        if (text) item["text"] = safeText(reinterpret_cast<const char*>(buffer));
        return item;
    }

    bool openNoLock(int32_t index) { return slots_[index].handle != nullptr; }

    Json stateOf(Slot& slot) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        double fps = 0;
        const Clock::time_point now = Clock::now();
        while (!slot.recent.empty() && now - slot.recent.front() > std::chrono::seconds(3)) slot.recent.pop_front();
        if (slot.recent.size() >= 2)
            fps = (slot.recent.size() - 1) / std::chrono::duration<double>(slot.recent.back() - slot.recent.front()).count();
        return Json{{"index", slot.index},
                    {"open", slot.handle != nullptr},
                    {"plugin", kindName(slot.kind)},
                    {"width", slot.width},
                    {"height", slot.height},
                    {"suspended", slot.suspended},
                    {"delivered", slot.delivered},
                    {"images", slot.images},
                    {"dropped", slot.dropped},
                    {"fps", std::round(fps * 10) / 10},
                    {"seq", slot.frame ? slot.frame->seq : 0}};
    }

    void closeNoLock(Slot& slot) {
        CaptureCallback none{};
        sensorCallbackLink(slot.handle, &none, 0);
        {
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.stop = true;
            slot.wake.notify_all();
        }
        slot.pump.join();
        sensorPreClose(slot.handle);
        sensorClose(slot.handle);
        std::lock_guard<std::mutex> guard(slot.mutex);
        slot.handle = nullptr;
        slot.frame.reset();
        slot.pending.clear();
        slot.pending.shrink_to_fit();
    }

    // The slot's thread: turns each image the callback left into a published frame.
    void pump(Slot& slot) {
        std::vector<uint8_t> pixels;
        for (;;) {
            int width, height;
            int64_t readyMs;
            uint64_t seq;
            {
                std::unique_lock<std::mutex> lock(slot.mutex);
                slot.wake.wait(lock, [&] { return slot.stop || slot.pendingFull; });
                if (slot.stop) return;
                width = slot.width;
                height = slot.height;
                if (slot.pendingLength != width * height) {
                    // Not the size the device gave at its open: nothing to draw it by.
                    slot.pendingFull = false;
                    ++slot.dropped;
                    continue;
                }
                pixels.assign(slot.pending.begin(), slot.pending.begin() + static_cast<std::ptrdiff_t>(width) * height);
                slot.pendingFull = false;
                readyMs = slot.pendingReadyMs;
                seq = ++slot.images;
                slot.recent.push_back(Clock::now());
                if (slot.recent.size() > 32) slot.recent.pop_front();
            }
            auto frame = std::make_shared<Frame>();
            frame->seq = seq;
            frame->width = width;
            frame->height = height;
            frame->readyMs = readyMs;
            frame->stats = imageStats(pixels.data(), width, height);
            frame->pixels = pixels;
            Json state = stateOf(slot);
            Json event{{"device", slot.index}, {"seq", seq},           {"width", width},
                       {"height", height},     {"ready", readyMs},     {"stats", frame->stats},
                       {"state", state},       {"pixels", base64(pixels.data(), pixels.size())}};
            frame->event = "event: image\ndata: " + event.dump() + "\n\n";
            {
                std::lock_guard<std::mutex> guard(slot.mutex);
                slot.frame = std::move(frame);
            }
            wakeStreams();
        }
    }

    void changed() {
        std::lock_guard<std::mutex> lock(changeMutex_);
        ++generation_;
        ++devicesVersion_;
        changedCv_.notify_all();
    }

    const std::string token_;
    std::mutex opsMutex_;   // opens, closes and plug-in calls of the viewer, one at a time
    std::array<Slot, SENSOR_MAX_DEVICES> slots_;
    std::mutex changeMutex_;
    std::condition_variable changedCv_;
    uint64_t generation_ = 0, devicesVersion_ = 0;
};

void onCapture(const CaptureEvent* event, uintptr_t context) {
    if (event->type != CAPTURE_EVENT_IMAGE || !event->data) return;
    Slot* slot = reinterpret_cast<Slot*>(context);
    slot->viewer->captured(*slot, event);
}

// ---- HTTP ---------------------------------------------------------------------------------

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Bytes that are not UTF-8 (from a plug-in or a request) become U+FFFD, never an exception.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// The device number of a route, 0 to 15; false (and a 400) otherwise.
bool routeDevice(const httplib::Request& req, httplib::Response& res, int32_t* index) {
    int64_t value = -1;
    if (!parseNumber(req.matches[1], &value) || value < 0 || value >= SENSOR_MAX_DEVICES) {
        sendJson(res, 400, Json{{"error", "device must be a number 0 to " + std::to_string(SENSOR_MAX_DEVICES - 1) +
                                              ", not '" + std::string(req.matches[1]) + "'"}});
        return false;
    }
    *index = static_cast<int32_t>(value);
    return true;
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::size_t at = 0;
        while (at < header.size()) {
            std::size_t end = header.find(';', at);
            if (end == std::string::npos) end = header.size();
            std::string pair = header.substr(at, end - at);
            const std::size_t first = pair.find_first_not_of(' ');
            pair = first == std::string::npos ? "" : pair.substr(first);
            if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
            at = end + 1;
        }
    }
    return "";
}

struct Guard {
    std::vector<std::string> hosts;   // the Host header values this server answers to
    bool anyLocalAddress = false;     // bound to every address: also the one a request came in on
    int port = 0;
    std::string cookie;               // the token cookie's name (one per port)
};

// Host and token checks for every request; a refusal is answered here.
httplib::Server::HandlerResponse guard(const Viewer& viewer, const Guard& g, const httplib::Request& req,
                                       httplib::Response& res) {
    const std::string host = lower(req.get_header_value("Host"));
    bool hostOk = std::find(g.hosts.begin(), g.hosts.end(), host) != g.hosts.end();
    if (!hostOk && g.anyLocalAddress && !req.local_addr.empty()) hostOk = host == lower(hostPort(req.local_addr, g.port));
    if (!hostOk) {
        sendJson(res, 403, Json{{"error", "the Host header '" + host + "' is not this viewer's address (" + g.hosts.front() + ")"}});
        return httplib::Server::HandlerResponse::Handled;
    }
    std::string given = req.get_param_value("token");
    const std::string authorization = req.get_header_value("Authorization");
    if (given.empty() && authorization.rfind("Bearer ", 0) == 0) given = authorization.substr(7);
    if (given.empty()) given = cookieValue(req, g.cookie);
    if (!sameSecret(given, viewer.token())) {
        sendJson(res, 403, Json{{"error", given.empty() ? "no token: open the address quorlyn-cap view printed"
                                                        : "wrong token: open the address quorlyn-cap view printed"}});
        return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
}

constexpr int kMaxStreams = 24;
constexpr int kServerThreads = kMaxStreams + 16;

void setUpRoutes(httplib::Server& server, Viewer& viewer, const Guard& g) {
    server.set_pre_routing_handler(
        [&viewer, &g](const httplib::Request& req, httplib::Response& res) { return guard(viewer, g, req, res); });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char* message = res.status == 404 ? "no such route (see docs/viewer.md)" : res.status == 400 ? "bad request" : "error";
        res.set_content(Json{{"error", message}}.dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendJson(res, 500, Json{{"error", "internal error"}});
    });

    server.Get("/", [&g](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("token")) {
            // The token leaves the address at once: from here on the cookie carries it.
            std::string rest;
            for (const auto& [key, value] : req.params)
                if (int64_t n = 0; key == "device" && parseNumber(value, &n) && n >= 0 && n < SENSOR_MAX_DEVICES)
                    rest += (rest.empty() ? "?" : "&") + key + "=" + std::to_string(n);
            res.set_header("Set-Cookie", g.cookie + "=" + req.get_param_value("token") + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/" + rest, 303);
            return;
        }
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data: blob:; "
                       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        res.set_header("X-Frame-Options", "DENY");
        res.set_content(kViewerPage, "text/html; charset=utf-8");
    });
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    server.Get("/api/devices", [&viewer](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, viewer.deviceList());
    });
    server.Get("/api/status", [&viewer](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, Json{{"streams", viewer.streams.load()}, {"open", viewer.openStates()}});
    });
    server.Get(R"(/api/devices/([^/]+))", [&viewer](const httplib::Request& req, httplib::Response& res) {
        int32_t index;
        if (!routeDevice(req, res, &index)) return;
        auto [status, body] = viewer.state(index);
        sendJson(res, status, body);
    });
    auto action = [&server, &viewer](const char* name, std::function<std::pair<int, Json>(int32_t)> run) {
        server.Post(std::string(R"(/api/devices/([^/]+)/)") + name, [run](const httplib::Request& req, httplib::Response& res) {
            int32_t index;
            if (!routeDevice(req, res, &index)) return;
            auto [status, body] = run(index);
            sendJson(res, status, body);
        });
    };
    action("open", [&viewer](int32_t i) { return viewer.open(i); });
    action("close", [&viewer](int32_t i) { return viewer.close(i); });
    action("suspend", [&viewer](int32_t i) { return viewer.suspend(i, true); });
    action("resume", [&viewer](int32_t i) { return viewer.suspend(i, false); });
    server.Get(R"(/api/devices/([^/]+)/image\.png)", [&viewer](const httplib::Request& req, httplib::Response& res) {
        int32_t index;
        if (!routeDevice(req, res, &index)) return;
        std::string body;
        res.status = viewer.png(index, &body);
        res.set_content(std::move(body), res.status == 200 ? "image/png" : "application/json");
        if (res.status == 200)
            res.set_header("Content-Disposition", "attachment; filename=\"device-" + std::to_string(index) + ".png\"");
    });
    server.Get(R"(/api/devices/([^/]+)/parameters)", [&viewer](const httplib::Request& req, httplib::Response& res) {
        int32_t index;
        if (!routeDevice(req, res, &index)) return;
        auto [status, body] = viewer.parameters(index);
        sendJson(res, status, body);
    });
    auto parameterCode = [](const httplib::Request& req, httplib::Response& res, int32_t* code) {
        int64_t value = 0;
        if (!parseNumber(req.matches[2], &value) || value < INT32_MIN || value > INT32_MAX) {
            sendJson(res, 400, Json{{"error", "parameter code must be a 32-bit number (decimal or 0x hex), not '" +
                                                  std::string(req.matches[2]) + "'"}});
            return false;
        }
        *code = static_cast<int32_t>(value);
        return true;
    };
    server.Get(R"(/api/devices/([^/]+)/parameters/([^/]+))", [&viewer, parameterCode](const httplib::Request& req, httplib::Response& res) {
        int32_t index, code;
        if (!routeDevice(req, res, &index) || !parameterCode(req, res, &code)) return;
        const std::string as = req.get_param_value("as");
        if (!as.empty() && as != "value" && as != "bytes") {
            sendJson(res, 400, Json{{"error", "as must be value or bytes"}});
            return;
        }
        auto [status, body] = viewer.getParameter(index, code, as == "bytes");
        sendJson(res, status, body);
    });
    server.Put(R"(/api/devices/([^/]+)/parameters/([^/]+))", [&viewer, parameterCode](const httplib::Request& req, httplib::Response& res) {
        int32_t index, code;
        if (!routeDevice(req, res, &index) || !parameterCode(req, res, &code)) return;
        const Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            sendJson(res, 400, Json{{"error", "the body must be a JSON object"}});
            return;
        }
        auto [status, answer] = viewer.setParameter(index, code, body);
        sendJson(res, status, answer);
    });

    server.Get("/api/stream", [&viewer](const httplib::Request& req, httplib::Response& res) {
        std::vector<int32_t> wanted;
        for (std::size_t i = 0, n = req.get_param_value_count("device"); i < n; ++i) {
            int64_t value = -1;
            const std::string text = req.get_param_value("device", i);
            if (!parseNumber(text, &value) || value < 0 || value >= SENSOR_MAX_DEVICES) {
                sendJson(res, 400, Json{{"error", "device must be a number 0 to 15, not '" + text + "'"}});
                return;
            }
            wanted.push_back(static_cast<int32_t>(value));
        }
        if (viewer.streams.fetch_add(1) >= kMaxStreams) {
            viewer.streams.fetch_sub(1);
            sendJson(res, 503, Json{{"error", "too many streams (" + std::to_string(kMaxStreams) + ")"}});
            return;
        }
        struct StreamState {
            uint64_t generation = 0, devicesVersion = UINT64_MAX;
            std::array<uint64_t, SENSOR_MAX_DEVICES> seq{};
            Clock::time_point lastWrite = Clock::now();
        };
        auto state = std::make_shared<StreamState>();
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&viewer, wanted, state](size_t, httplib::DataSink& sink) {
                if (viewer.stopping) {
                    sink.done();
                    return true;
                }
                auto write = [&](const std::string& text) {
                    state->lastWrite = Clock::now();
                    return sink.write(text.data(), text.size());
                };
                const uint64_t version = viewer.devicesVersion();
                if (version != state->devicesVersion) {
                    state->devicesVersion = version;
                    if (!write("event: devices\ndata: " + Json{{"open", viewer.openStates()}}.dump() + "\n\n")) return false;
                }
                for (int32_t index = 0; index < SENSOR_MAX_DEVICES; ++index) {
                    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), index) == wanted.end()) continue;
                    std::shared_ptr<const Frame> frame = viewer.frameOf(index);
                    if (!frame || frame->seq == state->seq[index]) continue;
                    state->seq[index] = frame->seq;
                    if (!write(frame->event)) return false;
                }
                // A comment now and then finds a client that went away, and keeps proxies open.
                if (!viewer.waitChange(&state->generation, std::chrono::milliseconds(500)) &&
                    Clock::now() - state->lastWrite >= std::chrono::seconds(1))
                    return write(": keep-alive\n\n");
                return true;
            },
            [&viewer](bool) { viewer.streams.fetch_sub(1); });
    });
}

// ---- Running ------------------------------------------------------------------------------

#if defined(_WIN32)
std::atomic<bool> gConsoleStop{false};
std::atomic<bool> gCleanedUp{false};
BOOL WINAPI onConsole(DWORD type) {
    gConsoleStop = true;
    // The system ends the process when this returns from a close, log-off or shut-down: wait
    // (within the system's few seconds) until the devices are closed.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        for (int i = 0; i < 40 && !gCleanedUp; ++i) Sleep(100);
    return TRUE;
}
#endif

bool stopAsked() {
#if defined(_WIN32)
    return interrupted() || gConsoleStop;
#else
    return interrupted();
#endif
}

void openBrowser(const std::string& url) {
#if defined(_WIN32)
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // The URL as one argument, no shell: nothing in it is read as a command.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::fprintf(stderr, "quorlyn-cap view: cannot start xdg-open; open the address above yourself\n");
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();   // no zombie left behind
#endif
}

}  // namespace

int runView(Args& args) {
    CLI::App app;
    setUpApp(app,
        "Serves a page that shows the devices' live images, on this machine only unless --bind\n"
        "says otherwise, and prints its address with a secret token on one line:\n"
        "  Viewer: http://127.0.0.1:PORT/?token=TOKEN\n"
        "Every request needs the token (the page keeps it in a cookie); docs/viewer.md describes\n"
        "the page's JSON and image API for scripts. Ctrl-C closes every device the viewer opened\n"
        "and ends it.\n"
        "Exit codes: 0 done (also at Ctrl-C), 1 the port cannot be had, no plug-in, or a --device\n"
        "cannot be opened, 2 bad arguments.");
    std::string portText = "0", bind = "127.0.0.1";
    std::vector<std::string> devices;
    bool openIt = false;
    app.add_option("--port", portText, "the port, 0 to 65535 (default 0: a free one)")->type_name("N");
    app.add_option("--bind", bind, "the address to serve on (default 127.0.0.1; others warn)")->type_name("ADDR");
    app.add_option("-d,--device", devices, "open device N at the start (repeatable)")
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_flag("--open", openIt, "start the desktop's browser on the address");
    if (!args.parse(app)) return kExitOk;
    const int port = static_cast<int>(args.number("--port", portText, 0, 65535));
    std::vector<int32_t> indexes;
    for (const std::string& d : devices) indexes.push_back(static_cast<int32_t>(args.number("device", d, 0, SENSOR_MAX_DEVICES - 1)));
    if (bind.empty()) throw UsageError{"--bind needs an address"};

    const std::string token = newToken();
    if (token.empty()) {
        std::fprintf(stderr, "quorlyn-cap view: the system's random source failed: no token\n");
        return kExitFailed;
    }
    if (sensorInit() != 0) {
        std::fprintf(stderr, "quorlyn-cap: no plug-in could be initialised (see 'quorlyn-cap doctor')\n");
        return kExitFailed;
    }
    watchInterrupt();
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsole, TRUE);
#else
    std::signal(SIGPIPE, SIG_IGN);   // a client gone mid-write is a failed write, not the end
#endif
    int code = kExitOk;
    {
        Viewer viewer(token);
        httplib::Server server;
        server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        server.set_keep_alive_timeout(2);
        server.set_payload_max_length(64 * 1024);
        server.set_read_timeout(10, 0);
        server.set_write_timeout(5, 0);
        Guard g;
        const std::string shownHost = isWildcard(bind) ? "127.0.0.1" : bind;
        const int bound = port == 0 ? server.bind_to_any_port(bind) : (server.bind_to_port(bind, port) ? port : -1);
        if (bound <= 0) {
            std::fprintf(stderr, "quorlyn-cap view: cannot serve on %s port %d\n", bind.c_str(), port);
            code = kExitFailed;
        } else {
            g.port = bound;
            g.cookie = "qcap_viewer_" + std::to_string(bound);
            g.hosts.push_back(lower(hostPort(shownHost, bound)));
            if (isLoopback(bind) || isWildcard(bind))
                for (const char* name : {"127.0.0.1", "localhost", "::1"}) g.hosts.push_back(hostPort(name, bound));
            g.anyLocalAddress = isWildcard(bind);
            setUpRoutes(server, viewer, g);
            for (int32_t index : indexes) {
                auto [status, body] = viewer.open(index);
                if (status != 200) {
                    std::fprintf(stderr, "quorlyn-cap view: %s\n", body["error"].get<std::string>().c_str());
                    code = kExitFailed;
                    break;
                }
            }
        }
        if (code == kExitOk) {
            if (!isLoopback(bind))
                std::fprintf(stderr, "quorlyn-cap view: warning: serving on %s, not on this machine alone: whoever can reach it "
                                     "and learns the token sees and changes the devices\n", bind.c_str());
            const std::string url = "http://" + hostPort(shownHost, bound) + "/?token=" + token;
            std::printf("Viewer: %s\n", url.c_str());
            std::fflush(stdout);
            std::thread listener([&server] { server.listen_after_bind(); });
            if (openIt) openBrowser(url);
            while (!stopAsked()) sleepMs(100);
            viewer.stopping = true;
            viewer.wakeStreams();
            server.stop();
            listener.join();
        }
        viewer.closeAll();
    }
    sensorFree();
#if defined(_WIN32)
    gCleanedUp = true;
#endif
    return code;
}

}  // namespace cli
