// quorlyn-cap: the commands that go through the library: list, info, capture, watch, param.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "QuorlynCap.h"
#include "cli.h"
#include "simulated_sensor.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int32_t deviceOption(Args& args, const std::string& option) {
    return static_cast<int32_t>(args.number("device " + option, args.value(option), 0, SENSOR_MAX_DEVICES - 1));
}

std::string describe(int32_t result) {
    const std::string name = resultName(result);
    return std::to_string(result) + (name.empty() ? "" : " (" + name + ")");
}

// The library initialised and one device open; both given back on every way out.
class Session {
public:
    ~Session() {
        if (handle_) {
            sensorPreClose(handle_);
            sensorClose(handle_);
        }
        if (initialised_) sensorFree();
    }
    // 0 when open; otherwise the message is printed and the exit code returned.
    int open(int32_t index) {
        if (sensorInit() != 0) {
            std::fprintf(stderr, "quorlyn-cap: no plug-in could be initialised (see 'quorlyn-cap doctor')\n");
            return kExitFailed;
        }
        initialised_ = true;
        const int32_t count = sensorGetCount();
        handle_ = sensorOpen(index);
        if (!handle_) {
            std::fprintf(stderr, "quorlyn-cap: cannot open device %d (%d device%s present)\n", static_cast<int>(index),
                         static_cast<int>(count), count == 1 ? "" : "s");
            return kExitFailed;
        }
        return 0;
    }
    void* handle() const { return handle_; }

private:
    bool initialised_ = false;
    void* handle_ = nullptr;
};

int32_t readDimension(void* handle, int32_t code) {
    uint8_t buffer[64] = {};
    int32_t length = sizeof buffer;
    if (sensorGetParameterEx(handle, code, buffer, &length) != 0) return -1;
    int32_t value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

// Counts IMAGE events and wakes the waiting main thread; runs on the capture thread.
struct ImageSignal {
    std::mutex mutex;
    std::condition_variable arrived;
    long images = 0;
};

void signalImage(const CaptureEvent* event, uintptr_t context) {
    if (event->type != CAPTURE_EVENT_IMAGE) return;
    auto* signal = reinterpret_cast<ImageSignal*>(context);
    std::lock_guard<std::mutex> guard(signal->mutex);
    ++signal->images;
    signal->arrived.notify_all();
}

// FILE for one image, FILE with "-1", "-2" ... before its suffix for several.
std::string numberedPath(const std::string& path, long number, long count) {
    if (count == 1) return path;
    const std::size_t dot = path.rfind('.');
    return path.substr(0, dot) + "-" + std::to_string(number) + path.substr(dot);
}

}  // namespace

int runList(Args& args) {
    if (args.wantsHelp()) {
        std::puts("usage: quorlyn-cap list\n"
                  "Prints the number of devices over all plug-ins and their list: global index, the\n"
                  "plug-in's two values (for the simulated sensor: width and height) and its text.");
        return kExitOk;
    }
    if (!args.done()) throw UsageError{"unexpected argument '" + args.peek() + "'"};
    const int32_t count = sensorGetCount();
    DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
    const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
    std::printf("%d device%s\n", static_cast<int>(count), count == 1 ? "" : "s");
    if (listed > 0) {
        std::printf("index  value1  value2  text\n");
        for (int32_t i = 0; i < listed; ++i)
            std::printf("%5d  %6d  %6d  %s\n", static_cast<int>(entries[i].index),
                        static_cast<int>(entries[i].driverValue1), static_cast<int>(entries[i].driverValue2),
                        entries[i].text);
    }
    return kExitOk;
}

int runInfo(Args& args) {
    if (args.wantsHelp()) {
        std::puts("usage: quorlyn-cap info N\n"
                  "Prints the information record of device N as the plug-in wrote it, in hex (trailing\n"
                  "zero bytes left out), and decoded when it is the simulated sensor's record.");
        return kExitOk;
    }
    if (args.done()) throw UsageError{"info needs a device number"};
    const auto index = static_cast<int32_t>(args.number("device", args.take(), 0, SENSOR_MAX_DEVICES - 1));
    if (!args.done()) throw UsageError{"unexpected argument '" + args.peek() + "'"};
    sensorGetCount();   // device information is found through the stored counts
    // Room for any plug-in's record: its size is the plug-in's own.
    static uint8_t record[4096];
    const int32_t result = sensorGetDevInfo(index, record);
    if (result < 0) {
        std::fprintf(stderr, "quorlyn-cap: no information for device %d: result %s\n", static_cast<int>(index),
                     describe(result).c_str());
        return kExitFailed;
    }
    std::size_t shown = sizeof record;
    while (shown > 0 && record[shown - 1] == 0) --shown;
    shown = (shown + 15) / 16 * 16;
    if (shown == 0) shown = 16;
    std::printf("device %d: result %d, %zu bytes shown\n%s\n", static_cast<int>(index), static_cast<int>(result),
                shown, hexDump(record, shown).c_str());
    SimulatedSensorInfo sim;
    std::memcpy(&sim, record, sizeof sim);
    if (sim.magic == SIM_INFO_MAGIC && sim.size == static_cast<int32_t>(sizeof sim)) {
        sim.model[sizeof sim.model - 1] = '\0';
        std::printf("simulated sensor: model \"%s\", %d x %d pixels, %d dpi\n", sim.model, static_cast<int>(sim.width),
                    static_cast<int>(sim.height), static_cast<int>(sim.dpi));
    }
    return kExitOk;
}

int runCapture(Args& args) {
    if (args.wantsHelp()) {
        std::puts("usage: quorlyn-cap capture [-d N] [-o FILE] [--count K] [--timeout S] [--preview]\n"
                  "Opens device N (default 0), waits for images and writes each one to FILE (default\n"
                  "fingerprint.png; .png or .pgm by the suffix). With K above 1 the files are numbered:\n"
                  "FILE-1.png, FILE-2.png, ... Every image the device delivers counts, also repeats of a\n"
                  "finger held in place. S: seconds to wait for each image (default 30, 0 for ever).\n"
                  "--preview draws each image in the terminal. Exit codes: 0 done, 1 no device or no\n"
                  "image in time, 2 bad arguments, 130 interrupted.");
        return kExitOk;
    }
    int32_t index = 0;
    std::string path = "fingerprint.png";
    long count = 1;
    long timeout = 30;
    bool preview = false;
    while (!args.done()) {
        const std::string option = args.take();
        if (option == "-d" || option == "--device") index = deviceOption(args, option);
        else if (option == "-o" || option == "--output") path = args.value(option);
        else if (option == "--count") count = static_cast<long>(args.number("--count", args.value(option), 1, 100000));
        else if (option == "--timeout") timeout = static_cast<long>(args.number("--timeout", args.value(option), 0, 86400));
        else if (option == "--preview") preview = true;
        else throw UsageError{"unknown option '" + option + "'"};
    }
    if (imageKind(path).empty()) throw UsageError{"cannot tell the image type of '" + path + "' (use .png or .pgm)"};

    watchInterrupt();
    ImageSignal signal;   // outlives the session: the callback may run until the close
    Session session;
    if (int failed = session.open(index)) return failed;
    const int32_t width = readDimension(session.handle(), SENSOR_PARAM_IMAGE_WIDTH);
    const int32_t height = readDimension(session.handle(), SENSOR_PARAM_IMAGE_HEIGHT);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "quorlyn-cap: device %d reports no usable image size (%d x %d)\n", static_cast<int>(index),
                     static_cast<int>(width), static_cast<int>(height));
        return kExitFailed;
    }
    CaptureCallback callback{};
    callback.onEvent = signalImage;
    sensorCallbackLink(session.handle(), &callback, reinterpret_cast<uintptr_t>(&signal));

    const bool progress = isTerminal(2);
    static uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
    for (long written = 0; written < count;) {
        const Clock::time_point start = Clock::now();
        int32_t length = SENSOR_ERR_NO_IMAGE;
        while ((length = sensorCapture(session.handle(), image, sizeof image)) == SENSOR_ERR_NO_IMAGE) {
            if (interrupted()) {
                if (progress) std::fputs("\r\x1b[K", stderr);
                std::fprintf(stderr, "quorlyn-cap: interrupted\n");
                return kExitInterrupted;
            }
            const double waited = secondsSince(start);
            if (timeout > 0 && waited >= timeout) {
                if (progress) std::fputs("\r\x1b[K", stderr);
                std::fprintf(stderr, "quorlyn-cap: no image from device %d within %ld s\n", static_cast<int>(index), timeout);
                return kExitFailed;
            }
            if (progress)
                std::fprintf(stderr, "\r\x1b[Kwaiting for a finger on device %d ... %.0f s  (image %ld of %ld)",
                             static_cast<int>(index), waited, written + 1, count);
            std::unique_lock<std::mutex> lock(signal.mutex);
            const long seen = signal.images;
            signal.arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return signal.images != seen; });
        }
        if (progress) std::fputs("\r\x1b[K", stderr);
        if (length != width * height) {
            std::fprintf(stderr, "quorlyn-cap: capture from device %d gave %s, expected %d bytes\n",
                         static_cast<int>(index), describe(length).c_str(), static_cast<int>(width * height));
            return kExitFailed;
        }
        ++written;
        const std::string file = numberedPath(path, written, count);
        std::string error;
        if (!writeImage(file, image, width, height, &error)) {
            std::fprintf(stderr, "quorlyn-cap: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("wrote %s (%d x %d)\n", file.c_str(), static_cast<int>(width), static_cast<int>(height));
        if (preview) printPreview(image, width, height, 64);
        std::fflush(stdout);
    }
    return kExitOk;
}

namespace {

struct WatchState {
    Clock::time_point start = Clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    long images = 0;
};

void printEvent(const CaptureEvent* event, uintptr_t context) {
    auto* state = reinterpret_cast<WatchState*>(context);
    const char* type = event->type == CAPTURE_EVENT_BEGIN ? "BEGIN"
                       : event->type == CAPTURE_EVENT_IMAGE ? "IMAGE"
                       : event->type == CAPTURE_EVENT_END ? "END" : "?";
    std::printf("%10.3f  %-5s  type %d  length %d\n", secondsSince(state->start), type, static_cast<int>(event->type),
                static_cast<int>(event->length));
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(state->mutex);
    if (event->type == CAPTURE_EVENT_IMAGE) ++state->images;
    state->changed.notify_all();
}

}  // namespace

int runWatch(Args& args) {
    if (args.wantsHelp()) {
        std::puts("usage: quorlyn-cap watch [-d N] [--count K] [--timeout S]\n"
                  "Prints every capture event of device N (default 0) as it happens: seconds since the\n"
                  "start, type and length. Ends at Ctrl-C, after K images, or after S seconds (exit 1\n"
                  "when K images were asked for and fewer came).");
        return kExitOk;
    }
    int32_t index = 0;
    long count = 0, timeout = 0;
    while (!args.done()) {
        const std::string option = args.take();
        if (option == "-d" || option == "--device") index = deviceOption(args, option);
        else if (option == "--count") count = static_cast<long>(args.number("--count", args.value(option), 1, 100000));
        else if (option == "--timeout") timeout = static_cast<long>(args.number("--timeout", args.value(option), 1, 86400));
        else throw UsageError{"unknown option '" + option + "'"};
    }
    watchInterrupt();
    WatchState state;
    Session session;
    if (int failed = session.open(index)) return failed;
    CaptureCallback callback{};
    callback.onEvent = printEvent;
    sensorCallbackLink(session.handle(), &callback, reinterpret_cast<uintptr_t>(&state));
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (interrupted()) return kExitOk;
        if (count > 0 && state.images >= count) return kExitOk;
        if (timeout > 0 && secondsSince(state.start) >= timeout) return count > 0 ? kExitFailed : kExitOk;
        state.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

namespace {

// "0a 1B ff", "0a1bff" or "text:STRING" (the string's bytes, no terminator).
std::vector<uint8_t> parseBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    if (text.rfind("text:", 0) == 0) return std::vector<uint8_t>(text.begin() + 5, text.end());
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != ',') digits += c;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
    if (digits.empty() || digits.size() % 2) throw UsageError{"'" + text + "' is not an even number of hex digits"};
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int64_t value = 0;
        if (!parseNumber("0x" + digits.substr(i, 2), &value)) throw UsageError{"'" + text + "' is not hex bytes"};
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

}  // namespace

int runParam(Args& args) {
    if (args.wantsHelp() || args.done()) {
        std::puts("usage: quorlyn-cap param get   -d N CODE\n"
                  "       quorlyn-cap param set   -d N CODE VALUE\n"
                  "       quorlyn-cap param getex -d N CODE\n"
                  "       quorlyn-cap param setex -d N CODE HEXBYTES|text:STRING\n"
                  "Passes a parameter call to device N's plug-in (default device 0). CODE and VALUE in\n"
                  "decimal or 0x hex; HEXBYTES e.g. 10270000 or \"10 27 00 00\". getex prints the bytes\n"
                  "written (and the 32-bit value when there are 4). Exit 1 when the plug-in's result is\n"
                  "below 0.");
        return args.done() ? kExitUsage : kExitOk;
    }
    const std::string action = args.take();
    if (action != "get" && action != "set" && action != "getex" && action != "setex")
        throw UsageError{"unknown param action '" + action + "' (get, set, getex or setex)"};
    int32_t index = 0;
    std::vector<std::string> positional;
    while (!args.done()) {
        const std::string item = args.take();
        if (item == "-d" || item == "--device") index = deviceOption(args, item);
        else if (item.size() > 1 && item[0] == '-' && !std::isdigit(static_cast<unsigned char>(item[1])))
            throw UsageError{"unknown option '" + item + "'"};
        else positional.push_back(item);
    }
    const std::size_t wanted = action == "get" || action == "getex" ? 1 : 2;
    if (positional.size() != wanted)
        throw UsageError{"param " + action + " needs " + (wanted == 1 ? "CODE" : "CODE and a value")};
    const auto code = static_cast<int32_t>(args.number("CODE", positional[0], INT32_MIN, INT32_MAX));
    int32_t value = 0;
    std::vector<uint8_t> bytes;
    if (action == "set") value = static_cast<int32_t>(args.number("VALUE", positional[1], INT32_MIN, INT32_MAX));
    if (action == "setex") bytes = parseBytes(positional[1]);

    Session session;
    if (int failed = session.open(index)) return failed;
    int32_t result;
    if (action == "get") {
        result = sensorGetParameter(session.handle(), code);
        if (result >= 0) std::printf("%d\n", static_cast<int>(result));
    } else if (action == "set") {
        result = sensorSetParameter(session.handle(), code, value);
        if (result >= 0) std::printf("ok\n");
    } else if (action == "getex") {
        static uint8_t buffer[4096];
        int32_t length = sizeof buffer;
        result = sensorGetParameterEx(session.handle(), code, buffer, &length);
        if (result >= 0) {
            const std::size_t shown = length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
            std::printf("%d bytes\n", static_cast<int>(length));
            if (shown) std::printf("%s\n", hexDump(buffer, shown).c_str());
            if (length == 4) {
                int32_t v;
                std::memcpy(&v, buffer, sizeof v);
                std::printf("value %d\n", static_cast<int>(v));
            }
        }
    } else {
        static const uint8_t empty = 0;
        result = sensorSetParameterEx(session.handle(), code, bytes.empty() ? &empty : bytes.data(),
                                      static_cast<int32_t>(bytes.size()));
        if (result >= 0) std::printf("ok\n");
    }
    if (result < 0) {
        std::fprintf(stderr, "quorlyn-cap: param %s %d on device %d: result %s\n", action.c_str(), static_cast<int>(code),
                     static_cast<int>(index), describe(result).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace cli
