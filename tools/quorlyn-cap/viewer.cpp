// quorlyn-cap view: a local web server with a page that shows every opened device's live images.
// Boost first: on Windows Asio includes the sockets header ahead of <windows.h>.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "simulated_sensor.h"
#include "stored_images_sensor.h"

#if defined(_WIN32)
#include <bcrypt.h>
#include <shellapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>
#include <sys/wait.h>
// Serves live images from the opened sensors to a browser, over HTTP guarded by a secret token.
// The sensor library hands each image to a callback, which copies it into its device's slot; a
// thread per open device then turns the copy into an immutable frame with statistics and a
// ready-made stream event. Streaming requests sleep until a generation counter moves, then send
// the newest frame of each device they follow. One lock puts opens, closes and plug-in calls in a
// row, each slot has its own lock for image data, and a third guards the counters; they are taken
// in that order. At shutdown the streams are ended and the server stopped before devices are
// closed, and the library is freed last.
extern char** environ;
#endif

// Defined outside this namespace, so the declaration stays at global scope; inside cli it would
// name a different symbol and fail to link.
extern const char* const kViewerPage;   // viewer_page.html, embedded by the build

namespace cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Milliseconds of the system clock, for times that are handed to the page. Durations in this code
// use the steady Clock instead, since the system clock can be set back or forward while the viewer
// runs.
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
    // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on from what it has until all 32 are filled. An interruption is tried again; other
    // failures give the empty string.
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
        // The high half of the byte comes first: 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Compares in time that depends on the lengths only, so that a guess learns nothing from timing.
bool sameSecret(const std::string& given, const std::string& secret) {
    // The length difference is noted up front and the loop still runs over the whole secret,
    // without an early exit at the first wrong character. A shorter guess is padded with zeros for
    // the comparison, yet cannot match, because the flag set here stays in the result.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7f can be.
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
    // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // The test is written as i + 2 < size because size is unsigned: size - 2 would wrap to a huge
    // number for an empty or one-byte input.
    for (; i + 2 < size; i += 3) {
        const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    // One or two bytes are left over here. One byte gives two characters and "==", two bytes give
    // three characters and "=", so the output length stays a multiple of four.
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
    // The cast comes before the multiplication so that the product is formed in size_t and not in
    // int.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) ++histogram[pixels[i]];
    double sum = 0, squares = 0;
    for (int v = 0; v < 256; ++v) {
        // Sum and sum of squares come from the 256 histogram bins rather than from a second pass
        // over the pixels; the result is the same, as a bin's count says how often its grey value
        // occurs.
        sum += static_cast<double>(v) * histogram[v];
        squares += static_cast<double>(v) * v * histogram[v];
    }
    const double mean = count ? sum / count : 0;
    // Rounding can push the variance of a nearly even image just below zero, and the root of that
    // would be NaN; the max keeps it at zero. An image without pixels gives 0 for mean and
    // deviation instead of a division by zero.
    const double deviation = count ? std::sqrt(std::max(0.0, squares / count - mean * mean)) : 0;
    constexpr int kBlock = 16;
    constexpr double kRidgeDeviation = 12.0;
    int blocks = 0, covered = 0;
    // Whole blocks alone are looked at. An image 100 pixels wide has six blocks across, which
    // cover 96 columns, and the last 4 columns do not count towards the coverage.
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
            // A block that is half 100 and half 130 deviates by 15 from its mean and counts as
            // covered; half 100 and half 120 deviates by 10 and does not.
            if (std::sqrt(std::max(0.0, q / (kBlock * kBlock) - m * m)) >= kRidgeDeviation) ++covered;
        }
    // Mean and contrast are cut to one decimal and coverage to three: 7 covered blocks of 30 give
    // 0.233. An image smaller than one block has no blocks and reports coverage 0.
    return Json{{"histogram", histogram},
                {"mean", std::round(mean * 10) / 10},
                {"contrast", std::round(deviation * 10) / 10},
                {"coverage", blocks ? std::round(1000.0 * covered / blocks) / 1000 : 0.0}};
}

// ---- Devices ------------------------------------------------------------------------------

enum class Kind { Other, Simulated, StoredImages };

// Which bundled plug-in serves device index, by its information record; Other for any other.
Kind deviceKind(int32_t index) {
    std::array<uint8_t, 4096> record{};   // any plug-in's record
    if (sensorGetDevInfo(index, record.data()) < 0) return Kind::Other;
    uint32_t magic;
    int32_t size;
    std::memcpy(&magic, record.data(), sizeof magic);
    std::memcpy(&size, record.data() + 4, sizeof size);
    if (magic == SIM_INFO_MAGIC && size == static_cast<int32_t>(sizeof(SimulatedSensorInfo))) return Kind::Simulated;
    if (magic == STORED_IMAGES_INFO_MAGIC && size == static_cast<int32_t>(sizeof(StoredImagesSensorInfo)))
        return Kind::StoredImages;
    return Kind::Other;
}

const char* kindName(Kind kind) {
    return kind == Kind::Simulated ? "simulated sensor" : kind == Kind::StoredImages ? "stored images" : "";
}

// A text field of a plug-in's record: up to its end or its terminator, as valid UTF-8.
std::string fieldText(const char* field, std::size_t size) {
    const std::string text(field, strnlen(field, size));
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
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
    mutable std::string png;                  // made at the first request
    mutable DeviceResolution pngResolution;   // the one png says
};

// The images a slot keeps besides the latest, for saving a series: a client that fetches each
// new image as the stream announces it may fall this far behind.
constexpr std::size_t kKeptImages = 16;

class Viewer;

// How long a request waits for a device whose plug-in is still busy with an earlier call.
constexpr auto kBusyWait = std::chrono::seconds(2);

// One plug-in call at a time on a device, and a bounded wait for the next.
class CallGate {
public:
    bool enter(Clock::duration wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!free_.wait_for(lock, wait, [this] { return !busy_; })) return false;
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

// The gate held for a scope; false when the wait ran out.
class CallLock {
public:
    CallLock(CallGate& gate, Clock::duration wait) : gate_(gate.enter(wait) ? &gate : nullptr) {}
    ~CallLock() {
        if (gate_) gate_->leave();
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

private:
    CallGate* gate_;
};

// A device slot of the viewer. Slots live as long as the viewer, so a callback that comes late
// from the library never meets freed memory. Each slot has its own locks: a plug-in that is slow
// to answer holds up its own device only.
struct Slot {
    int32_t index = 0;
    Viewer* viewer = nullptr;
    CallGate calls;     // the viewer's plug-in calls on this device (open, close, parameters), one at a time
    std::mutex mutex;   // the fields below; never held across a plug-in call
    std::condition_variable wake;   // a pending image, or stop
    void* handle = nullptr;         // changed under both locks
    bool stop = false;
    bool suspended = false;
    bool gone = false;   // its reader was unplugged (CAPTURE_EVENT_DEVICE_GONE)
    std::string key;     // the reader's key at the open
    Kind kind = Kind::Other;
    int width = 0, height = 0;
    DeviceResolution resolution;   // read at the open and again at every image request
    // Filled by the capture callback, taken by the slot's thread.
    std::vector<uint8_t> pending;
    bool pendingFull = false;
    int32_t pendingLength = 0;
    int64_t pendingReadyMs = 0;
    uint64_t delivered = 0, images = 0, dropped = 0;
    std::deque<Clock::time_point> recent;   // arrival of the last images, for the rate
    std::shared_ptr<const Frame> frame;
    std::deque<std::shared_ptr<const Frame>> kept;   // the last kKeptImages, frame the last of them
    std::thread pump;
};

void onCapture(const CaptureEvent* event, uintptr_t context);

// A JSON number as a 32-bit integer: false for any other (a fraction, text, or a value beyond
// the range, unsigned ones included).
bool int32Of(const Json& value, int32_t* out) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return false;
    } else if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(value.get<int64_t>());
    return true;
}

class Viewer {
public:
    explicit Viewer(std::string token) : token_(std::move(token)) {
        // Each slot learns its number and its viewer once, here. The callback gets nothing but a
        // slot pointer and finds its way back to the viewer through these fields.
        for (int i = 0; i < SENSOR_MAX_DEVICES; ++i) {
            slots_[i].index = i;
            slots_[i].viewer = this;
        }
    }

    const std::string& token() const { return token_; }
    // Set once at shutdown. A wakeStreams call must follow, so that sleeping streams notice it
    // without waiting for their timeout.
    std::atomic<bool> stopping{false};

    // ---- Devices ----
    Json deviceList() {
        const int32_t count = sensorGetCount();
        DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
        const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
        Json list = Json::array();
        for (int32_t i = 0; i < listed; ++i) {
            const int32_t index = entries[i].index;
            const bool valid = index >= 0 && index < SENSOR_MAX_DEVICES;
            const std::string key = valid ? keyOf(index) : "";
            list.push_back({{"index", index},
                            {"value1", entries[i].driverValue1},
                            {"value2", entries[i].driverValue2},
                            {"text", fieldText(entries[i].text, sizeof entries[i].text)},
                            {"plugin", valid ? kindName(deviceKind(index)) : ""},
                            {"key", key},
                            {"open", valid && holds(slots_[index], key)}});
        }
        return Json{{"count", count}, {"devices", list}};
    }

    // Opens device index for the viewer; the HTTP status and the body.
    std::pair<int, Json> open(int32_t index) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        const int32_t count = sensorGetCount();
        if (slot.handle) {
            // The slot keeps the reader it opened; a count may have put another at its index.
            const std::string now = index < count ? keyOf(index) : "";
            if (now == slot.key) return {200, stateOf(slot)};
            return {409, error("device " + std::to_string(index) + " is now " +
                               (now.empty() ? "no device" : "the reader '" + now + "'") +
                               ": close the one the viewer holds there ('" + slot.key + "') first")};
        }
        if (index >= count)
            return {404, error("no device " + std::to_string(index) + " (" + std::to_string(count) + " present)")};
        // A reader the viewer holds under the index it had before a count: the library would give
        // the same handle to a second slot, whose callback would take the first one's place.
        const std::string wanted = keyOf(index);
        if (const int32_t holder = holderOf(wanted); holder >= 0)
            return {409, error("device " + std::to_string(index) + " ('" + wanted +
                               "') is open in the viewer as device " + std::to_string(holder))};
        void* handle = sensorOpen(index);
        if (!handle)
            return {409, error("device " + std::to_string(index) +
                               " cannot be opened: another program may hold it, or its plug-in refused the open")};
        // As the library reads them at its open: a plug-in may give them through the Ex call only.
        const int32_t width = readDimension(handle, SENSOR_PARAM_IMAGE_WIDTH);
        const int32_t height = readDimension(handle, SENSOR_PARAM_IMAGE_HEIGHT);
        const DeviceResolution resolution = readResolution(handle);
        const Kind kind = deviceKind(index);
        const std::string key = wanted;
        {
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.handle = handle;
            slot.stop = false;
            slot.suspended = false;
            slot.gone = false;
            slot.key = key;
            slot.kind = kind;
            slot.width = std::max(0, width);
            slot.height = std::max(0, height);
            slot.resolution = resolution;
            slot.pending.assign(SENSOR_IMAGE_BUFFER_SIZE, 0);
            slot.pendingFull = false;
            slot.delivered = slot.images = slot.dropped = 0;
            slot.recent.clear();
            slot.frame.reset();
            slot.kept.clear();
        }
        slot.pump = std::thread([this, &slot] { pump(slot); });
        CaptureCallback callback{};
        callback.onEvent = onCapture;
        sensorCallbackLink(handle, &callback, reinterpret_cast<uintptr_t>(&slot));
        changed();
        return {200, stateOf(slot)};
    }

    std::pair<int, Json> close(int32_t index) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        if (!slot.handle) return notOpen(index);
        closeNoLock(slot);
        changed();
        return {200, Json{{"index", index}, {"open", false}}};
    }

    // Closes every open device, waiting for a busy one until deadline; false when one stayed open.
    bool closeAll(Clock::time_point deadline) {
        bool all = true;
        for (Slot& slot : slots_) {
            CallLock calls(slot.calls, std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
            if (!calls) {
                all = false;
                continue;
            }
            if (slot.handle) closeNoLock(slot);
        }
        changed();
        return all;
    }

    std::pair<int, Json> suspend(int32_t index, bool suspended) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        if (!slot.handle) return notOpen(index);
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
        Slot& slot = slots_[index];
        if (!isOpen(slot)) return notOpen(index);
        return {200, stateOf(slot)};
    }

    // An image as a file: the latest (seq 0) or image seq of those kept, as PNG with the
    // resolution in its pHYs chunk (kind ".png") or as a finger image record (".fir", ".ansi")
    // with finger's position. The status, the body (JSON unless 200) and the file's name.
    int image(int32_t index, const std::string& kind, uint64_t seq, int32_t finger, std::string* body,
              std::string* name) {
        Slot& slot = slots_[index];
        auto fail = [&](const std::pair<int, Json>& answer) {
            *body = answer.second.dump();
            return answer.first;
        };
        std::shared_ptr<const Frame> frame;
        DeviceResolution resolution;
        {
            // The resolution now (a reader may learn its own from its first image); the one known
            // when the plug-in is busy with another call: a save never waits on it.
            CallLock calls(slot.calls, std::chrono::milliseconds(200));
            // (The handle changes under the call lock too: held, it stays while the plug-in is asked.)
            if (calls && slot.handle) {
                const DeviceResolution now = readResolution(slot.handle);
                std::lock_guard<std::mutex> guard(slot.mutex);
                slot.resolution = now;
            }
            std::lock_guard<std::mutex> guard(slot.mutex);
            if (!slot.handle) return fail(notOpen(index));
            resolution = slot.resolution;
            if (!slot.frame)
                return fail({404, error("device " + std::to_string(index) + " has delivered no image yet")});
            const uint64_t latest = slot.frame->seq, oldest = slot.kept.front()->seq;
            if (seq == 0) seq = latest;
            if (seq > latest)
                return fail({404, error("device " + std::to_string(index) + " has not delivered image " +
                                        std::to_string(seq) + " yet (the latest is " + std::to_string(latest) + ")")});
            if (seq < oldest)
                return fail({410, error("image " + std::to_string(seq) + " of device " + std::to_string(index) +
                                        " is no longer kept (the viewer keeps the last " + std::to_string(kKeptImages) +
                                        "; the oldest now is " + std::to_string(oldest) + ")")});
            frame = slot.kept[static_cast<std::size_t>(seq - oldest)];
        }
        *name = "device-" + std::to_string(index) + "-" + std::to_string(frame->seq) + kind;
        if (kind == ".png") {
            std::lock_guard<std::mutex> guard(frame->pngMutex);
            if (frame->png.empty() || frame->pngResolution.x != resolution.x ||
                frame->pngResolution.y != resolution.y) {
                if (!encodePng(frame->pixels.data(), frame->width, frame->height, &frame->png, resolution.x,
                               resolution.y)) {
                    frame->png.clear();
                    return fail({500, error("the image could not be encoded")});
                }
                frame->pngResolution = resolution;
            }
            *body = frame->png;
            return 200;
        }
        SensorRecordInfo info{};
        info.version = SENSOR_RECORD_INFO_VERSION;
        info.format = recordFormat(formatOfKind(kind));
        info.width = frame->width;
        info.height = frame->height;
        info.resolutionX = resolution.x;
        info.resolutionY = resolution.y;
        info.images = 1;
        info.finger = finger;
        const int32_t length = sensorEncodeRecord(&info, frame->pixels.data(), nullptr, 0);
        std::string record(static_cast<std::size_t>(std::max(0, length)), '\0');
        if (length <= 0 ||
            sensorEncodeRecord(&info, frame->pixels.data(), reinterpret_cast<uint8_t*>(&record[0]), length) != length)
            return fail({500, error("the record writer refused the image (" + describeResult(length) + ")")});
        *body = std::move(record);
        return 200;
    }

    // ---- Parameters ----
    // What the device's plug-in describes (sensorGetParameterInfo), each with its value now; a
    // plug-in that describes nothing shows the image size the library knows for every device.
    std::pair<int, Json> parameters(int32_t index) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        if (!slot.handle) return notOpen(index);
        std::vector<SensorParameterInfo> described;
        const bool describes = describeParameters(slot.handle, &described) >= 0;
        if (!describes) {
            const std::pair<int32_t, const char*> sizes[] = {{SENSOR_PARAM_IMAGE_WIDTH, "width"},
                                                             {SENSOR_PARAM_IMAGE_HEIGHT, "height"}};
            for (const auto& [code, name] : sizes) {
                SensorParameterInfo info{};
                info.code = code;
                info.type = SENSOR_PARAM_TYPE_INTEGER;
                info.flags = SENSOR_PARAM_FLAG_READ_ONLY;
                std::snprintf(info.name, sizeof info.name, "%s", name);
                std::snprintf(info.description, sizeof info.description, "image %s", name);
                std::snprintf(info.unit, sizeof info.unit, "pixels");
                info.minimum = 0;
                info.maximum = INT32_MAX;
                described.push_back(info);
            }
        }
        {
            const DeviceResolution resolution = readResolution(slot.handle);
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.resolution = resolution;
        }
        Json list = Json::array();
        for (const SensorParameterInfo& p : described) {
            const bool integer = p.type == SENSOR_PARAM_TYPE_INTEGER;
            Json item;
            if (describes) {
                item = readParameter(slot.handle, p.code, !integer);
            } else {
                const int32_t value = readDimension(slot.handle, p.code);   // as the library reads the size
                item = Json{{"code", p.code}, {"result", std::min(value, 0)}, {"value", value}};
            }
            Json about = describe(p);
            about.update(item);
            list.push_back(about);
        }
        return {200, Json{{"index", index}, {"described", describes}, {"parameters", list}}};
    }

    std::pair<int, Json> getParameter(int32_t index, int32_t code, bool ex) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        if (!slot.handle) return notOpen(index);
        Json item = readParameter(slot.handle, code, ex);
        if (item["result"].get<int32_t>() < 0) return {400, refusedBy(slot.handle, item, "read", nullptr)};
        return {200, item};
    }

    std::pair<int, Json> setParameter(int32_t index, int32_t code, const Json& body) {
        Slot& slot = slots_[index];
        CallLock calls(slot.calls, kBusyWait);
        if (!calls) return busy(index);
        if (!slot.handle) return notOpen(index);
        void* handle = slot.handle;
        int32_t result;
        std::string given;
        if (body.contains("value")) {
            int32_t value;
            if (!int32Of(body["value"], &value)) return {400, error("\"value\" must be a 32-bit integer")};
            result = sensorSetParameter(handle, code, value);
            given = std::to_string(value);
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
            result = sensorSetParameterEx(handle, code, bytes.empty() ? &empty : bytes.data(),
                                          static_cast<int32_t>(bytes.size()));
        } else {
            return {400, error("give {\"value\": N}, {\"text\": \"...\"} or {\"bytes\": \"hex\"}")};
        }
        Json item{{"code", code}, {"result", result}};
        if (result < 0) return {400, refusedBy(handle, item, "set", given.empty() ? nullptr : &given)};
        {
            // A setting may change the reader's key (the stored-images folder is its key): the
            // slot takes the one a fresh count lists for its index.
            sensorGetCount();
            const std::string key = keyOf(index);
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.key = key;
        }
        // A setting may change the size the next open gives (the stored-images folder does):
        // the viewer draws by the open's size until the device is opened again.
        int32_t width = readDimension(handle, SENSOR_PARAM_IMAGE_WIDTH);
        int32_t height = readDimension(handle, SENSOR_PARAM_IMAGE_HEIGHT);
        if (slot.kind != Kind::Other) listedSize(index, &width, &height);
        if (width > 0 && height > 0 && (width != slot.width || height != slot.height)) {
            item["sizeChanged"] = true;
            item["note"] = "the image size is now " + std::to_string(width) + " x " + std::to_string(height) +
                           " (shown: " + std::to_string(slot.width) + " x " + std::to_string(slot.height) +
                           "): close the device and open it again to see its images";
        }
        return {200, item};
    }

    // ---- The stream ----
    uint64_t generation() {
        std::lock_guard<std::mutex> lock(changeMutex_);
        return generation_;
    }
    uint64_t devicesVersion() {
        std::lock_guard<std::mutex> lock(changeMutex_);
        return devicesVersion_;
    }
    // A function called after every change (a new image, a device opened or closed); its number.
    uint64_t listen(std::function<void()> onChange) {
        std::lock_guard<std::mutex> lock(changeMutex_);
        listeners_[++lastListener_] = std::move(onChange);
        return lastListener_;
    }
    void unlisten(uint64_t id) {
        std::lock_guard<std::mutex> lock(changeMutex_);
        listeners_.erase(id);
    }
    // The open devices' states (the stream's "devices" event).
    Json openStates() {
        Json list = Json::array();
        for (Slot& slot : slots_)
            if (isOpen(slot)) list.push_back(stateOf(slot));
        return list;
    }
    std::shared_ptr<const Frame> frameOf(int32_t index) {
        std::lock_guard<std::mutex> guard(slots_[index].mutex);
        return slots_[index].frame;
    }
    void wakeStreams() { notify(false); }
    std::atomic<int> streams{0};

    // The capture thread's word that the slot's reader was unplugged: the tile says so.
    void unplugged(Slot& slot) {
        {
            std::lock_guard<std::mutex> guard(slot.mutex);
            if (slot.stop || slot.gone) return;
            slot.gone = true;
        }
        changed();
    }
    // The library's word (on its own thread, no lock of it held) that the device list changed:
    // the pages read the list again. No plug-in call here.
    void listChanged() { changed(); }

    // Runs in the library's callback, so it copies the image and leaves; statistics and encoding
    // are the pump thread's work. It must not take opsMutex_, which a close holds while it unlinks
    // the callback.
    void captured(Slot& slot, const CaptureEvent* event) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        // Refuses images after a close began and lengths that do not fit the buffer, before
        // anything is counted. After a close the buffer is empty, so a positive length is refused
        // for that reason too.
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
    std::pair<int, Json> notOpen(int32_t index) {
        return {404, error("device " + std::to_string(index) + " is not open in the viewer (POST /api/devices/" +
                           std::to_string(index) + "/open)")};
    }
    std::pair<int, Json> busy(int32_t index) {
        return {503, error("device " + std::to_string(index) +
                           " is busy: its plug-in has not answered an earlier call for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kBusyWait).count()) + " s")};
    }
    static bool isOpen(Slot& slot) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        return slot.handle != nullptr;
    }
    // Whether the slot holds the reader of that key (a count may have put another at its index).
    static bool holds(Slot& slot, const std::string& key) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        return slot.handle != nullptr && slot.key == key;
    }
    // The slot that holds the reader of that key, or -1 (none, or no key).
    int32_t holderOf(const std::string& key) {
        if (key.empty()) return -1;
        for (Slot& slot : slots_)
            if (holds(slot, key)) return slot.index;
        return -1;
    }
    static std::string keyOf(int32_t index) {
        char key[SENSOR_DEVICE_KEY_SIZE] = {};
        return sensorGetDeviceKey(index, key, sizeof key) == 0 ? std::string(key) : std::string();
    }
    // The size the device list gives for index now (the bundled plug-ins list width and height).
    static void listedSize(int32_t index, int32_t* width, int32_t* height) {
        DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
        const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
        for (int32_t i = 0; i < listed; ++i)
            if (entries[i].index == index) {
                *width = entries[i].driverValue1;
                *height = entries[i].driverValue2;
            }
    }
    static Json describe(const SensorParameterInfo& p) {
        const bool integer = p.type == SENSOR_PARAM_TYPE_INTEGER;
        Json item{{"code", p.code},
                  {"name", fieldText(p.name, sizeof p.name)},
                  {"description", fieldText(p.description, sizeof p.description)},
                  {"unit", fieldText(p.unit, sizeof p.unit)},
                  {"type", parameterType(p.type)},
                  {"readOnly", (p.flags & SENSOR_PARAM_FLAG_READ_ONLY) != 0},
                  {"isText", p.type == SENSOR_PARAM_TYPE_TEXT}};
        if (integer) {
            item["minimum"] = p.minimum;
            item["maximum"] = p.maximum;
            item["default"] = p.defaultValue;
        } else {
            item["maxLength"] = p.maximum;
            item["default"] = fieldText(p.defaultText, sizeof p.defaultText);
        }
        return item;
    }
    // "touch-frames (0x0101)", from the plug-in's description of code, and what a set may give it.
    static std::string named(void* handle, int32_t code, std::string* accepted) {
        std::vector<SensorParameterInfo> described;
        if (describeParameters(handle, &described) >= 0)
            for (const SensorParameterInfo& p : described) {
                if (p.code != code) continue;
                const std::string text = acceptedText(p);   // as valid UTF-8, like every text of a plug-in's
                *accepted = fieldText(text.data(), text.size());
                return fieldText(p.name, sizeof p.name) + " (" + codeText(code) + ")";
            }
        return "parameter " + codeText(code);
    }
    static Json refusedBy(void* handle, const Json& item, const char* what, const std::string* value) {
        const int32_t result = item["result"].get<int32_t>();
        std::string accepted;
        const std::string parameter = named(handle, item["code"].get<int32_t>(), &accepted);
        Json body = item;
        // A refused read says only what it was; a refused set also what the description allows.
        const bool set = std::strcmp(what, "set") == 0;
        body["error"] = std::string("the plug-in refused to ") + what + " " + parameter +
                        (value ? " to " + *value : "") + ": result " + describeResult(result) +
                        (set && !accepted.empty() ? "; " + accepted : "");
        return body;
    }
    static bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
        std::string digits;
        for (char c : text)
            if (c != ' ' && c != ':') digits += c;
        if (digits.size() % 2) return false;
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            int64_t value = 0;
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[i + 1])) ||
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
        std::array<uint8_t, 4096> buffer{};
        int32_t length = static_cast<int32_t>(buffer.size());
        const int32_t result = sensorGetParameterEx(handle, code, buffer.data(), &length);
        Json item{{"code", code}, {"result", result}, {"length", length}};
        if (result < 0) return item;
        const std::size_t shown =
            length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size());
        item["bytes"] = hexBytes(buffer.data(), shown);
        if (shown == 4) {
            int32_t value;
            std::memcpy(&value, buffer.data(), sizeof value);
            item["value"] = value;
        }
        // A zero-terminated string of printable characters is also given as text.
        bool text = shown >= 1 && buffer[shown - 1] == 0;
        for (std::size_t i = 0; text && i + 1 < shown; ++i) text = buffer[i] >= 0x20 && buffer[i] != 0x7f;
        if (text) item["text"] = fieldText(reinterpret_cast<const char*>(buffer.data()), shown);
        return item;
    }

    Json stateOf(Slot& slot) {
        std::lock_guard<std::mutex> guard(slot.mutex);
        double fps = 0;
        const Clock::time_point now = Clock::now();
        while (!slot.recent.empty() && now - slot.recent.front() > std::chrono::seconds(3)) slot.recent.pop_front();
        if (slot.recent.size() >= 2)
            fps = (slot.recent.size() - 1) /
                  std::chrono::duration<double>(slot.recent.back() - slot.recent.front()).count();
        return Json{{"index", slot.index},
                    {"open", slot.handle != nullptr},
                    {"plugin", kindName(slot.kind)},
                    {"width", slot.width},
                    {"height", slot.height},
                    {"resolution",
                     Json{{"x", slot.resolution.x}, {"y", slot.resolution.y}, {"assumed", slot.resolution.assumed}}},
                    {"suspended", slot.suspended},
                    {"key", slot.key},
                    {"gone", slot.gone},
                    {"delivered", slot.delivered},
                    {"images", slot.images},
                    {"dropped", slot.dropped},
                    {"fps", std::round(fps * 10) / 10},
                    {"seq", slot.frame ? slot.frame->seq : 0},
                    {"kept", slot.kept.empty() ? 0 : slot.kept.front()->seq}};
    }

    // Under the slot's call lock.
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
        slot.kept.clear();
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
            Json event{{"device", slot.index}, {"seq", seq},
                       {"width", width},       {"height", height},
                       {"ready", readyMs},     {"stats", frame->stats},
                       {"state", state},       {"pixels", base64(pixels.data(), pixels.size())}};
            frame->event = "event: image\ndata: " + event.dump() + "\n\n";
            {
                std::lock_guard<std::mutex> guard(slot.mutex);
                slot.kept.push_back(frame);
                if (slot.kept.size() > kKeptImages) slot.kept.pop_front();
                slot.frame = std::move(frame);
            }
            wakeStreams();
        }
    }

    void changed() { notify(true); }

    void notify(bool devices) {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> lock(changeMutex_);
            ++generation_;
            if (devices) ++devicesVersion_;
            for (const auto& [id, call] : listeners_) calls.push_back(call);
        }
        for (const auto& call : calls) call();
    }

    const std::string token_;
    std::array<Slot, SENSOR_MAX_DEVICES> slots_;
    std::mutex changeMutex_;
    uint64_t generation_ = 0, devicesVersion_ = 0, lastListener_ = 0;
    std::map<uint64_t, std::function<void()>> listeners_;
};

void onCapture(const CaptureEvent* event, uintptr_t context) {
    Slot* slot = reinterpret_cast<Slot*>(context);
    if (event->type == CAPTURE_EVENT_DEVICE_GONE) return slot->viewer->unplugged(*slot);
    if (event->type != CAPTURE_EVENT_IMAGE || !event->data) return;
    slot->viewer->captured(*slot, event);
}

void onDeviceList(uintptr_t context) { reinterpret_cast<Viewer*>(context)->listChanged(); }

// ---- HTTP ---------------------------------------------------------------------------------
// Boost.Beast parses and writes HTTP; every connection is served without a thread of its own.
// Bounds: a request's line and headers together kHeadLimit, its body (chunked or not)
// kBodyLimit, the whole request kRequestTime from its first read, every write kWriteTime.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr int kMaxConnections = 128;
constexpr int kMaxStreams = 24;
constexpr int kIoThreads = 2;
constexpr int kWorkers = 8;   // the threads that make the plug-in calls of requests

struct Answer {
    unsigned status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;   // the connection ends after it
};

Answer jsonAnswer(int status, const Json& body) {
    Answer answer;
    answer.status = static_cast<unsigned>(status);
    // Bytes that are not UTF-8 (from a plug-in or a request) become U+FFFD, never an exception.
    answer.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return answer;
}

Answer errorAnswer(int status, const std::string& message) { return jsonAnswer(status, Json{{"error", message}}); }

// A request's query: its decoded names and values in order.
struct Query {
    std::vector<std::pair<std::string, std::string>> items;
    bool has(const std::string& name) const {
        return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.first == name; });
    }
    std::string get(const std::string& name) const {
        for (const auto& [key, value] : items)
            if (key == name) return value;
        return "";
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [key, value] : items)
            if (key == name) values.push_back(value);
        return values;
    }
};

// Undoes %XX and '+'; false for a broken escape.
bool percentDecode(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            *out += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            *out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            *out += text[i];
        }
    }
    return true;
}

// Splits a request target into its decoded path and query; false when it does not decode.
bool splitTarget(std::string_view target, std::string* path, Query* query) {
    const std::size_t mark = target.find('?');
    if (!percentDecode(target.substr(0, mark), path)) return false;
    if (mark == std::string_view::npos) return true;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t equals = pair.find('=');
        std::string key, value;
        if (!percentDecode(pair.substr(0, equals), &key) ||
            !percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), &value))
            return false;
        if (!key.empty()) query->items.emplace_back(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return true;
}

// The device number of a route's part, 0 to 15; an error answer otherwise.
std::optional<Answer> routeDevice(const std::string& text, int32_t* index) {
    int64_t value = -1;
    if (!parseNumber(text, &value) || value < 0 || value >= SENSOR_MAX_DEVICES ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return errorAnswer(
            400, "device must be a number 0 to " + std::to_string(SENSOR_MAX_DEVICES - 1) + ", not '" + text + "'");
    *index = static_cast<int32_t>(value);
    return std::nullopt;
}

struct Guard {
    std::vector<std::string> hosts;   // the Host header values this server answers to
    bool anyLocalAddress = false;     // bound to every address: also the one a request came in on
    int port = 0;
};

bool isOwnHost(const Guard& g, const std::string& host, const std::string& localAddress) {
    if (std::find(g.hosts.begin(), g.hosts.end(), host) != g.hosts.end()) return true;
    return g.anyLocalAddress && !localAddress.empty() && host == lower(hostPort(localAddress, g.port));
}

// The checks every request passes; a refusal, or nothing. api: a route that needs the token.
std::optional<Answer> refusal(const Viewer& viewer, const Guard& g, const Request& req, const Query& query,
                              const std::string& localAddress, bool api) {
    // DNS rebinding: a name that points at this machine carries its own name in Host.
    const std::string host = lower(std::string(req[http::field::host]));
    if (req.count(http::field::host) != 1 || !isOwnHost(g, host, localAddress)) {
        Answer a =
            errorAnswer(403, "the Host header '" + host + "' is not this viewer's address (" + g.hosts.front() + ")");
        a.close = true;
        return a;
    }
    // A page of another origin (another port of this machine included) changes nothing: a
    // browser names the origin of every such request.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        const std::string origin = lower(std::string(req[http::field::origin]));
        const std::string site = lower(std::string(req["Sec-Fetch-Site"]));
        const bool ownOrigin = origin.rfind("http://", 0) == 0 && isOwnHost(g, origin.substr(7), localAddress);
        if ((req.count(http::field::origin) > 0 && !ownOrigin) || req.count(http::field::origin) > 1 ||
            (req.count("Sec-Fetch-Site") > 0 && site != "same-origin")) {
            Answer a =
                errorAnswer(403, "a request from another origin (" +
                                     (origin.empty() ? "Sec-Fetch-Site: " + site : origin) + ") changes nothing here");
            a.close = true;
            return a;
        }
    }
    if (!api) return std::nullopt;
    std::string given = query.get("token");
    const std::string authorization(req[http::field::authorization]);
    if (given.empty() && authorization.rfind("Bearer ", 0) == 0) given = authorization.substr(7);
    if (!sameSecret(given, viewer.token())) {
        Answer a = errorAnswer(403, given.empty() ? "no token: open the address quorlyn-cap view printed"
                                                  : "wrong token: open the address quorlyn-cap view printed");
        a.close = true;
        return a;
    }
    return std::nullopt;
}

// The answer to every route but the stream; on a worker thread (it may call plug-ins).
Answer route(Viewer& viewer, const Request& req, const std::string& path, const Query& query) {
    if (path == "/" && req.method() == http::verb::get) {
        Answer a;
        a.type = "text/html; charset=utf-8";
        a.body = kViewerPage;
        a.headers = {
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data: blob:; "
             "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
            {"X-Frame-Options", "DENY"}};
        return a;
    }
    if (path == "/favicon.ico" && req.method() == http::verb::get) {
        Answer a;
        a.status = 204;
        a.type.clear();
        return a;
    }
    std::vector<std::string> parts;
    for (std::size_t at = 1; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post,
               put = req.method() == http::verb::put;
    const std::size_t n = parts.size();
    if (n == 2 && parts[0] == "api" && parts[1] == "devices" && get) return jsonAnswer(200, viewer.deviceList());
    if (n == 2 && parts[0] == "api" && parts[1] == "status" && get)
        return jsonAnswer(200, Json{{"streams", viewer.streams.load()}, {"open", viewer.openStates()}});
    if (n < 3 || parts[0] != "api" || parts[1] != "devices" || parts[2].empty())
        return errorAnswer(404, "no such route (see docs/viewer.md)");
    const std::string action = n >= 4 ? parts[3] : "";
    const bool known =
        (n == 3 && get) ||
        (n == 4 && post && (action == "open" || action == "close" || action == "suspend" || action == "resume")) ||
        (n == 4 && get &&
         (action == "image.png" || action == "image.fir" || action == "image.ansi" || action == "parameters")) ||
        (n == 5 && action == "parameters" && !parts[4].empty() && (get || put));
    if (!known) return errorAnswer(404, "no such route (see docs/viewer.md)");
    int32_t index;
    if (auto bad = routeDevice(parts[2], &index)) return *bad;
    auto answer = [](std::pair<int, Json> result) { return jsonAnswer(result.first, result.second); };
    if (n == 3) return answer(viewer.state(index));
    if (action == "open") return answer(viewer.open(index));
    if (action == "close") return answer(viewer.close(index));
    if (action == "suspend") return answer(viewer.suspend(index, true));
    if (action == "resume") return answer(viewer.suspend(index, false));
    if (action.rfind("image.", 0) == 0) {
        // ?seq=N: one of the images kept (a series); ?finger=N: a record's finger position.
        int64_t seq = 0, finger = 0;
        const std::string seqText = query.get("seq"), fingerText = query.get("finger");
        if (query.has("seq") && (seqText.empty() || seqText.find_first_not_of("0123456789") != std::string::npos ||
                                 seqText.size() > 18 || !parseNumber(seqText, &seq) || seq < 1))
            return errorAnswer(400, "seq must be an image's number, 1 or more, not '" + seqText + "'");
        if (query.has("finger") &&
            (fingerText.empty() || fingerText.find_first_not_of("0123456789") != std::string::npos ||
             fingerText.size() > 2 || !parseNumber(fingerText, &finger) || finger > 10))
            return errorAnswer(400, "finger must be a finger position 0 to 10, not '" + fingerText + "'");
        if (query.has("finger") && action == "image.png") return errorAnswer(400, "finger is for a record, not a PNG");
        Answer a;
        std::string name;
        a.status = static_cast<unsigned>(viewer.image(index, action.substr(5), static_cast<uint64_t>(seq),
                                                      static_cast<int32_t>(finger), &a.body, &name));
        if (a.status == 200) {
            a.type = action == "image.png" ? "image/png" : "application/octet-stream";
            a.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
        }
        return a;
    }
    if (n == 4) return answer(viewer.parameters(index));
    int64_t value = 0;
    if (!parseNumber(parts[4], &value) || value < INT32_MIN || value > INT32_MAX)
        return errorAnswer(400, "parameter code must be a 32-bit number (decimal or 0x hex), not '" + parts[4] + "'");
    const int32_t code = static_cast<int32_t>(value);
    if (get) {
        const std::string as = query.get("as");
        if (!as.empty() && as != "value" && as != "bytes") return errorAnswer(400, "as must be value or bytes");
        return answer(viewer.getParameter(index, code, as == "bytes"));
    }
    const Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return errorAnswer(400, "the body must be a JSON object");
    return answer(viewer.setParameter(index, code, body));
}

class Server;

// One client connection: requests one after another, or an event stream.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server);
    ~Session();
    void start() { read(); }

private:
    void read();
    void onRead(beast::error_code ec);
    void send(Answer answer);
    void startStream(std::vector<int32_t> wanted);
    void streamNext();
    void streamWrite(std::string text);
    void finish(bool drain);
    void drainMore();
    void watchPeer();

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kHeadLimit * 2};
    std::optional<http::request_parser<http::string_body>> parser_;
    Server& server_;
    std::string localAddress_;
    bool keepAlive_ = true;
    bool finished_ = false;
    // The stream.
    bool streaming_ = false;
    uint64_t listener_ = 0;
    asio::steady_timer timer_;
    std::vector<int32_t> wanted_;
    std::array<uint64_t, SENSOR_MAX_DEVICES> seq_{};
    uint64_t devicesVersion_ = UINT64_MAX;
    Clock::time_point lastWrite_ = Clock::now();
    std::string out_;
    std::array<char, 4096> drain_{};
    std::size_t drained_ = 0;
};

// What the connections share. It outlives the io_context: the connections that the io_context
// still holds when it is destroyed use it in their destructors.
class Server {
public:
    explicit Server(Viewer& viewer) : viewer(viewer) {}
    void accept() {
        acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (ec) {
                // Out of descriptors or the like: try again a little later, not in a tight loop.
                auto retry = std::make_shared<asio::steady_timer>(*ioc, std::chrono::milliseconds(100));
                retry->async_wait([this, retry](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            if (connections.load() < kMaxConnections) std::make_shared<Session>(std::move(socket), *this)->start();
            accept();
        });
    }
    Viewer& viewer;
    Guard guard;
    asio::io_context* ioc = nullptr;
    asio::thread_pool* workers = nullptr;
    tcp::acceptor* acceptor = nullptr;
    std::atomic<int> connections{0};
};

Session::Session(tcp::socket socket, Server& server)
    : stream_(std::move(socket)), server_(server), timer_(stream_.get_executor()) {
    ++server_.connections;
    beast::error_code ec;
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) {
        asio::ip::address address = local.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        localAddress_ = address.to_string();
    }
}

Session::~Session() {
    if (listener_) server_.viewer.unlisten(listener_);
    if (streaming_) server_.viewer.streams.fetch_sub(1);
    --server_.connections;
}

void Session::read() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void Session::onRead(beast::error_code ec) {
    if (server_.viewer.stopping) return finish(false);
    if (ec) {
        // A request the parser refused gets its answer; a client gone or too slow gets none.
        if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
            ec == http::error::end_of_stream)
            return finish(false);
        const bool head = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        Answer a = head ? errorAnswer(431, "a request's line and headers are limited to " + std::to_string(kHeadLimit) +
                                               " bytes")
                   : ec == http::error::body_limit
                       ? errorAnswer(413, "a request's body is limited to " + std::to_string(kBodyLimit) + " bytes")
                       : errorAnswer(400, "bad request: " + ec.message());
        a.close = true;
        return send(std::move(a));
    }
    Request req = parser_->release();
    keepAlive_ = req.keep_alive();
    std::string path;
    Query query;
    if (!splitTarget(std::string_view(req.target().data(), req.target().size()), &path, &query)) {
        Answer a = errorAnswer(400, "the address does not decode");
        a.close = true;
        return send(std::move(a));
    }
    const bool api = path.rfind("/api/", 0) == 0;
    if (auto refused = refusal(server_.viewer, server_.guard, req, query, localAddress_, api))
        return send(std::move(*refused));
    if (path == "/api/stream" && req.method() == http::verb::get) {
        std::vector<int32_t> wanted;
        for (const std::string& text : query.all("device")) {
            int32_t index;
            if (routeDevice(text, &index))
                return send(errorAnswer(400, "device must be a number 0 to 15, not '" + text + "'"));
            wanted.push_back(index);
        }
        return startStream(std::move(wanted));
    }
    // Plug-in calls may take their time: on a worker, the answer back on this connection's strand.
    asio::post(*server_.workers, [self = shared_from_this(), req = std::move(req), path = std::move(path),
                                  query = std::move(query)]() {
        Answer a;
        try {
            a = route(self->server_.viewer, req, path, query);
        } catch (const std::exception&) {
            a = errorAnswer(500, "internal error");
        }
        asio::post(self->stream_.get_executor(), [self, a = std::move(a)]() mutable { self->send(std::move(a)); });
    });
}

void Session::send(Answer a) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
    if (!a.type.empty()) res->set(http::field::content_type, a.type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : a.headers) res->set(name, value);
    res->body() = std::move(a.body);
    res->keep_alive(keepAlive_ && !a.close && !server_.viewer.stopping);
    res->prepare_payload();
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) return self->finish(false);
        if (!res->keep_alive()) return self->finish(true);
        self->read();
    });
}

// Ends the connection; drain: first reads (and drops) what the client still sends, for a short
// while, so that the answer is not lost to a reset.
void Session::finish(bool drain) {
    if (finished_) return;
    finished_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!drain || ec) return stream_.close();
    stream_.expires_after(std::chrono::seconds(1));
    drainMore();
}

void Session::drainMore() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code e, std::size_t n) {
        self->drained_ += n;
        if (e || self->drained_ > 4 * kBodyLimit) return self->stream_.close();
        self->drainMore();
    });
}

void Session::startStream(std::vector<int32_t> wanted) {
    Viewer& viewer = server_.viewer;
    if (viewer.streams.fetch_add(1) >= kMaxStreams) {
        viewer.streams.fetch_sub(1);
        return send(errorAnswer(503, "too many streams (" + std::to_string(kMaxStreams) + ")"));
    }
    streaming_ = true;
    wanted_ = std::move(wanted);
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = stream_.get_executor();
    listener_ = viewer.listen([weak, executor] {
        asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->timer_.cancel();
        });
    });
    auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    head->set(http::field::content_type, "text/event-stream");
    head->set(http::field::cache_control, "no-store");
    head->set("X-Content-Type-Options", "nosniff");
    head->set("X-Accel-Buffering", "no");
    head->keep_alive(false);
    head->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    stream_.expires_after(kWriteTime);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
                                 if (ec) return self->finish(false);
                                 self->lastWrite_ = Clock::now();
                                 self->watchPeer();
                                 self->streamNext();
                             });
}

// A stream's client sends nothing more: a read that ends is the client gone (some systems
// report that to a read only, not to the writes).
void Session::watchPeer() {
    stream_.socket().async_read_some(asio::buffer(drain_),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                         self->drained_ += n;
                                         if (ec || self->drained_ > kBodyLimit) {
                                             beast::error_code ignored;
                                             self->stream_.socket().close(ignored);
                                             return;
                                         }
                                         self->watchPeer();
                                     });
}

// Sends what is new since the last write (the devices, each wanted device's latest image), or
// waits for a change; a comment after a second without events finds a client that went away.
void Session::streamNext() {
    Viewer& viewer = server_.viewer;
    if (viewer.stopping) {
        stream_.expires_after(std::chrono::seconds(1));
        asio::async_write(stream_, http::make_chunk_last(),
                          [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(false); });
        return;
    }
    const uint64_t generation = viewer.generation();
    std::string out;
    const uint64_t version = viewer.devicesVersion();
    if (version != devicesVersion_) {
        devicesVersion_ = version;
        out += "event: devices\ndata: " +
               Json{{"open", viewer.openStates()}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    }
    for (int32_t index = 0; index < SENSOR_MAX_DEVICES; ++index) {
        if (!wanted_.empty() && std::find(wanted_.begin(), wanted_.end(), index) == wanted_.end()) continue;
        std::shared_ptr<const Frame> frame = viewer.frameOf(index);
        if (!frame || frame->seq == seq_[index]) continue;
        seq_[index] = frame->seq;
        out += frame->event;
    }
    if (out.empty() && Clock::now() - lastWrite_ >= std::chrono::seconds(1)) out = ": keep-alive\n\n";
    if (!out.empty()) return streamWrite(std::move(out));
    if (viewer.generation() != generation) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->streamNext(); });
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->streamNext(); });
}

// One write at a time: a client that reads slowly gets the latest image when it is ready again.
void Session::streamWrite(std::string text) {
    out_ = std::move(text);
    stream_.expires_after(kWriteTime);
    asio::async_write(stream_, http::make_chunk(asio::buffer(out_)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->finish(false);
                          self->lastWrite_ = Clock::now();
                          self->streamNext();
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
    // Windows calls the handler registered last first, and its TRUE keeps the earlier ones from
    // being called, so the flag set by onConsole has to be looked at as well.
    return interrupted() || gConsoleStop;
#else
    return interrupted();
#endif
}

// A page in a new file that only this user can read, which sends the browser on to url: the
// browser's command line names the file, never the token (every user can read command lines).
// Its path, or "" when it cannot be made.
std::string forwardingPage(const std::string& url, const std::string& name) {
    const std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        url +
        "\"><title>QuorlynCap viewer</title></head>"
        "<body><a href=\"" +
        url + "\">QuorlynCap viewer</a></body></html>\n";
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return "";
    const std::string path = (folder / ("quorlyn-cap-view-" + name + ".html")).string();
#if defined(_WIN32)
    // The user's own temporary folder; a new file, never one already there.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    DWORD written = 0;
    const bool ok =
        WriteFile(file, html.data(), static_cast<DWORD>(html.size()), &written, nullptr) && written == html.size();
    CloseHandle(file);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    const bool ok = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
    ::close(fd);
#endif
    if (!ok) {
        std::filesystem::remove(path, error);
        return "";
    }
    return path;
}

// Why the port cannot be had, in the same words on every system (some give only a number).
std::string serveReason(const beast::error_code& ec) {
    if (ec == asio::error::address_in_use) return "the address is already in use (another program listens there)";
    if (ec == asio::error::access_denied) return "permission denied (a port below 1024 may need privileges)";
    return ec.message();
}

// The line for a desktop without a browser to start: the address to open by hand.
void noBrowser(const std::string& url) {
    std::fprintf(stderr, "quorlyn-cap view: no browser was found: open %s yourself\n", url.c_str());
}

void openBrowser(const std::string& page, const std::string& url) {
#if defined(_WIN32)
    // Above 32: started; else the system found nothing to open the page with (or no page).
    const auto started =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32) noBrowser(url);
#else
    // The path as one argument, no shell: nothing in it is read as a command.
    const char* argv[] = {"xdg-open", page.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        noBrowser(url);
        return;
    }
    // xdg-open ends with 3 when it finds no program for the page, 4 when the one it starts fails;
    // waited for on a thread of its own (no zombie left behind), the viewer serves meanwhile.
    std::thread([pid, url] {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4))
            noBrowser(url);
    }).detach();
#endif
}

}   // namespace

int runView(Args& args) {
    CLI::App app;
    setUpApp(app,
             "Serves a page that shows the devices' live images, on this machine only unless --bind\n"
             "says otherwise, and prints its address with a secret token on one line:\n"
             "  Viewer: http://127.0.0.1:PORT/#token=TOKEN\n"
             "The token is in the address's fragment, which the browser sends to no server; the page\n"
             "keeps it in its memory. Scripts give it as ?token=TOKEN or Authorization: Bearer TOKEN;\n"
             "docs/viewer.md describes the page's JSON and image API. Ctrl-C closes every device the\n"
             "viewer opened and ends it.\n"
             "Exit codes: 0 done (also at Ctrl-C), 1 the port cannot be had, no plug-in, or a --device\n"
             "cannot be opened, 2 bad arguments.");
    std::string portText = "0", bind = "127.0.0.1";
    std::vector<std::string> devices;
    bool openIt = false;
    app.add_option("--port", portText, "the port, 0 to 65535 in decimal (default 0: a free one)")->type_name("N");
    app.add_option("--bind", bind, "the address to serve on (default 127.0.0.1; others warn)")->type_name("ADDR");
    app.add_option("-d,--device", devices, "open device N (a number or a key) at the start (repeatable)")
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_flag("--open", openIt, "start the desktop's browser on the address (through a file only you can read)");
    if (!args.parse(app)) return kExitOk;
    // A port is decimal: "0x50" is no way to write 80.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError{"--port must be a decimal number 0 to 65535, not '" + portText + "'"};
    const int port = static_cast<int>(args.number("--port", portText, 0, 65535));
    std::vector<int32_t> indexes;
    for (const std::string& d : devices) indexes.push_back(deviceNumber(args, "device", d));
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
    bool allClosed = true;
    Clock::time_point stopAt = Clock::now();
    std::string page;
    {
        // Destroyed in reverse: the connections (in the io_context) before the viewer they use.
        Viewer viewer(token);
        // The list on the pages follows the readers plugged in and out.
        sensorLinkDeviceListCallback(onDeviceList, reinterpret_cast<uintptr_t>(&viewer));
        Server server(viewer);
        asio::io_context ioc(kIoThreads);
        tcp::acceptor acceptor(ioc);
        asio::thread_pool workers(kWorkers);
        int bound = -1;
        std::string serveFailure;
        {
            beast::error_code ec;
            tcp::endpoint endpoint;
            const asio::ip::address address = asio::ip::make_address(bind, ec);
            if (!ec) {
                endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
            } else {
                tcp::resolver resolver(ioc);
                auto found = resolver.resolve(bind, std::to_string(port), ec);
                if (!ec && !found.empty()) endpoint = found.begin()->endpoint();
            }
            if (!ec) acceptor.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
            // (On Windows this option would let another program take the port as well.)
            if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
            if (!ec) acceptor.bind(endpoint, ec);
            if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) {
                const tcp::endpoint local = acceptor.local_endpoint(ec);
                if (!ec) bound = local.port();
            }
            if (ec) serveFailure = serveReason(ec);
        }
        const std::string shownHost = isWildcard(bind) ? "127.0.0.1" : bind;
        Guard g;
        if (bound <= 0) {
            std::fprintf(stderr, "quorlyn-cap view: cannot serve on %s port %d: %s\n", bind.c_str(), port,
                         serveFailure.empty() ? "no address to listen on" : serveFailure.c_str());
            code = kExitFailed;
        } else {
            g.port = bound;
            g.hosts.push_back(lower(hostPort(shownHost, bound)));
            if (isLoopback(bind) || isWildcard(bind))
                for (const char* name : {"127.0.0.1", "localhost", "::1"}) g.hosts.push_back(hostPort(name, bound));
            g.anyLocalAddress = isWildcard(bind);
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
                std::fprintf(
                    stderr,
                    "quorlyn-cap view: warning: serving on %s, not on this machine alone: whoever can reach it "
                    "and learns the token sees and changes the devices\n",
                    bind.c_str());
            const std::string url = "http://" + hostPort(shownHost, bound) + "/#token=" + token;
            std::printf("Viewer: %s\n", url.c_str());
            std::fflush(stdout);
            server.guard = g;
            server.ioc = &ioc;
            server.workers = &workers;
            server.acceptor = &acceptor;
            server.accept();
            std::vector<std::thread> threads;
            for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
            if (openIt) {
                page = forwardingPage(url, token.substr(0, 16));
                if (page.empty())
                    std::fprintf(
                        stderr,
                        "quorlyn-cap view: cannot write the page for the browser; open the address above yourself\n");
                else openBrowser(page, url);
            }
            while (!stopAsked()) sleepMs(50);
            // The streams send their last chunk, the rest is cut: the end never waits on a client.
            stopAt = Clock::now();
            viewer.stopping = true;
            viewer.wakeStreams();
            asio::post(ioc, [&acceptor] {
                beast::error_code ignored;
                acceptor.close(ignored);
            });
            sleepMs(100);
            ioc.stop();
            for (std::thread& t : threads) t.join();
            // A request's plug-in call ends, or gives up on a busy device after kBusyWait; one
            // that never returns is not waited for.
            workers.stop();
            std::promise<void> joined;
            std::future<void> done = joined.get_future();
            std::thread joiner([&workers, &joined] {
                workers.join();
                joined.set_value();
            });
            if (done.wait_until(stopAt + std::chrono::milliseconds(1000)) != std::future_status::ready) {
                std::fprintf(stderr,
                             "quorlyn-cap view: a device's plug-in did not answer; ending without closing it\n");
                std::fflush(stderr);
                std::_Exit(code);
            }
            joiner.join();
        }
        sensorLinkDeviceListCallback(nullptr, 0);   // (waits for a call under way: the viewer outlives it)
        allClosed = viewer.closeAll(stopAt + std::chrono::milliseconds(1800));
    }
    if (!page.empty()) {
        std::error_code ignored;
        std::filesystem::remove(page, ignored);
    }
    if (!allClosed) {
        // A plug-in call that never returns: the library cannot be ended under it.
        std::fprintf(stderr, "quorlyn-cap view: a device's plug-in did not answer; ending without closing it\n");
        std::fflush(stderr);
        std::_Exit(code);
    }
    sensorFree();
#if defined(_WIN32)
    gCleanedUp = true;
#endif
    return code;
}

}   // namespace cli
