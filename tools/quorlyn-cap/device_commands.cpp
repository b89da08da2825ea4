// quorlyn-cap: the commands that go through the library: list, info, capture, watch, param.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "drivers/plugin_file.h"
#include "stored_images_sensor.h"
#include "simulated_sensor.h"
#if defined(_WIN32)
#include "winbio_sensor.h"
#else
#include "libfprint_sensor.h"
#endif

namespace cli {

int32_t deviceNumber(Args& args, const std::string& what, const std::string& text) {
    // The first character alone decides how the text is read: "3", "-1" and "7abc" go to
    // args.number, which accepts or refuses them, and are never looked up as keys. Empty text
    // takes the number path too, so it ends in that call's check and not in a search for an empty
    // key.
    const bool numeric =
        !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+');
    if (!numeric && !text.empty()) {
        // The returned count is not needed here. The call is made so that the key is looked up in
        // a fresh count of the devices.
        sensorGetCount();
        const int32_t index = sensorFindDevice(text.c_str());
        if (index < 0)
            throw UsageError{"no device has the key '" + text + "' for " + what + " (quorlyn-cap list shows the keys)"};
        return index;
    }
    // The range ends at SENSOR_MAX_DEVICES - 1, so the cast to 32 bits cannot lose anything.
    return static_cast<int32_t>(args.number(what, text, 0, SENSOR_MAX_DEVICES - 1));
}

namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system's time during a capture or watch neither
// cuts a timeout short nor stretches it.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The key of device index, "" when it has none.
std::string deviceKeyText(int32_t index) {
    // A call that does not return 0 gives "", so listings and records show an empty key for such a
    // device and carry on.
    char key[SENSOR_DEVICE_KEY_SIZE] = {};
    return sensorGetDeviceKey(index, key, sizeof key) == 0 ? std::string(key) : std::string();
}

// Wakes list --watch at each change of the device list.
struct ListChanges {
    // Guards changes, which the callback raises and the loop of runList reads.
    std::mutex mutex;
    std::condition_variable changed;
    // A counter and not a flag: runList compares it with the value it saw last, so a change that
    // comes while the list is being built or printed is still noticed at the next wait.
    uint64_t changes = 0;
};
// The context is the address of runList's local ListChanges, so the callback must be unlinked
// before that function returns. It takes the mutex, so the thread that waits for changes must not
// hold it while calling into the library.
void onListChanged(uintptr_t context) {
    auto* changes = reinterpret_cast<ListChanges*>(context);
    std::lock_guard<std::mutex> guard(changes->mutex);
    ++changes->changes;
    changes->changed.notify_all();
}

// Turns the repeated --set and --set-text items into one list for Session::apply, with the numbers
// ahead of the texts however they were mixed on the command line. It needs no device: a named code
// stays 0 here and is filled in by resolveSettings once a device is open.
std::vector<Setting> parseSettings(Args& args, const std::vector<std::string>& numbers,
                                   const std::vector<std::string>& texts) {
    std::vector<Setting> settings;
    for (int text = 0; text < 2; ++text)
        for (const std::string& item : text ? texts : numbers) {
            const std::string option = text ? "--set-text" : "--set";
            // The first equals sign splits the item, so a text may hold more of them:
            // "folder=/srv/a=b" gives the code "folder" and the text "/srv/a=b".
            const std::size_t equals = item.find('=');
            if (equals == std::string::npos)
                throw UsageError{option + " needs CODE=" + (text ? "TEXT" : "VALUE") + ", not '" + item + "'"};
            Setting s;
            s.given = option + " " + item;
            const std::string code = item.substr(0, equals);
            // A code that is neither a number nor shaped like a parameter name falls through to
            // args.number, which raises the UsageError for it.
            if (int64_t ignored; !parseNumber(code, &ignored) && isParameterName(code))
                s.name = code;   // resolved at the open
            else s.code = static_cast<int32_t>(args.number("the CODE of " + option, code, INT32_MIN, INT32_MAX));
            s.text = text != 0;
            // The text may be empty: "folder=" passes on zero bytes. A number goes through
            // args.number instead and has to fit in 32 bits.
            if (s.text) s.bytes = item.substr(equals + 1);
            else
                s.value = static_cast<int32_t>(
                    args.number("the VALUE of " + option, item.substr(equals + 1), INT32_MIN, INT32_MAX));
            settings.push_back(s);
        }
    return settings;
}

// The options capture and watch share.
struct DeviceOptions {
    std::string device = "0";
    std::vector<std::string> sets, setTexts;
};

// CLI11 writes into the fields of options when the command parses its arguments, so the struct
// must live at least until then, and its initial values are the defaults.
void addDeviceOptions(CLI::App& app, DeviceOptions* options) {
    app.add_option("-d,--device", options->device, "the device's number, 0 to 15, or its key (default 0)")
        ->type_name("N");
    // TakeAll keeps all the repeats, against the rule of setUpApp that the last one wins. Without
    // allow_extra_args(false) a vector option would also swallow the words after its value, so
    // "--set 1=2 X" would take X as a second setting.
    app.add_option("--set", options->sets, "sensorSetParameter(CODE, VALUE) after the open (repeatable)")
        ->type_name("CODE=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--set-text", options->setTexts,
                   "sensorSetParameterEx(CODE, TEXT's bytes) after the open (repeatable)")
        ->type_name("CODE=TEXT")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
}

const char kSettingsHelp[] =
    "--set and --set-text are applied in the order given, numbers first, right after the\n"
    "device is opened; then the tool opens the device again and applies them once more,\n"
    "because a device may fix its image size at an open (the stored-images device takes\n"
    "the size of its folder's first image), and a setting kept per open must hold too.\n"
    "CODE may be the short name that 'quorlyn-cap params -d N' lists, e.g. --set\n"
    "touch-frames=1 (one image per touch, where a touch otherwise repeats its image).\n"
    "Example: --set-text folder=/srv/prints --set touch-frames=1 serves each image of\n"
    "/srv/prints once.\n";

std::string describe(int32_t result) { return describeResult(result); }

}   // namespace

// Undoes what open and apply managed to do, in reverse order: the device first, the library last.
// Either part may be missing: handle_ is null after a failed open or reopen, and initialised_
// stays false when sensorInit failed, so that sensorFree is called only for an initialisation that
// worked.
Session::~Session() {
    if (handle_) {
        sensorPreClose(handle_);
        sensorClose(handle_);
    }
    if (initialised_) sensorFree();
}

int Session::open(int32_t index) {
    if (sensorInit() != 0) {
        std::fprintf(stderr, "quorlyn-cap: no plug-in could be initialised (see 'quorlyn-cap doctor')\n");
        return kExitFailed;
    }
    // Set before the device is tried, so that the destructor gives the library back even when the
    // open below fails.
    initialised_ = true;
    const int32_t count = sensorGetCount();
    handle_ = sensorOpen(index);
    if (!handle_) {
        // The count tells two failures apart: with 2 devices present, index 5 does not exist,
        // while index 1 exists and its open was refused.
        if (index >= count)
            std::fprintf(stderr, "quorlyn-cap: cannot open device %d (%d device%s present): see 'quorlyn-cap list'\n",
                         static_cast<int>(index), static_cast<int>(count), count == 1 ? "" : "s");
        else
            std::fprintf(
                stderr,
                "quorlyn-cap: cannot open device %d (%d device%s present): its plug-in refused the open, or its\n"
                "image size is above the library's 307200 bytes. 'quorlyn-cap doctor' checks the plug-ins;\n"
                "QUORLYNCAP_DEBUG=3 quorlyn-cap ... shows the plug-in's own reason where it gives one.\n",
                static_cast<int>(index), static_cast<int>(count), count == 1 ? "" : "s");
        return kExitFailed;
    }
    return 0;
}

// Works on a copy, because resolveSettings fills in the codes of named settings. A setting that is
// refused ends the call with the device still open, and the destructor closes it. The handle may
// be a new one afterwards, so callers must ask for handle() after this call and not keep one from
// before.
int Session::apply(int32_t index, const std::vector<Setting>& given) {
    std::vector<Setting> settings = given;
    if (!settings.empty())
        if (int failed = resolveSettings(handle_, index, &settings)) return failed;
    // Round 0 sets the values on the device as open() left it, round 1 closes it, opens it again
    // and sets them once more. With no settings the loop does not run and the device stays open
    // from the first time.
    for (int round = 0; round < 2 && !settings.empty(); ++round) {
        if (round) {
            sensorPreClose(handle_);
            sensorClose(handle_);
            // Assigned before the test, so a failed reopen leaves handle_ null and the destructor
            // does not close the old handle a second time.
            if (!(handle_ = sensorOpen(index))) {
                std::fprintf(stderr, "quorlyn-cap: cannot open device %d again after its settings\n",
                             static_cast<int>(index));
                return kExitFailed;
            }
        }
        for (const Setting& s : settings) {
            const int32_t result =
                s.text ? sensorSetParameterEx(handle_, s.code, reinterpret_cast<const uint8_t*>(s.bytes.data()),
                                              static_cast<int32_t>(s.bytes.size()))
                       : sensorSetParameter(handle_, s.code, s.value);
            // Only a negative result is a refusal; a plug-in may answer a set with 0 or a positive
            // number.
            if (result < 0) {
                const std::string accepted = acceptedText(handle_, s.code);
                std::fprintf(stderr, "quorlyn-cap: %s on device %d: result %s%s%s\n", shortened(s.given).c_str(),
                             static_cast<int>(index), describe(result).c_str(), accepted.empty() ? "" : ": ",
                             accepted.c_str());
                return kExitFailed;
            }
        }
    }
    return 0;
}

// Any result but 0 counts as a refusal here, also a positive one. The bytes are taken as a 32-bit
// integer in the machine's own byte order, and the buffer starts out zeroed, so bytes the plug-in
// leaves alone read as 0.
int32_t readDimension(void* handle, int32_t code) {
    uint8_t buffer[64] = {};
    int32_t length = sizeof buffer;
    if (sensorGetParameterEx(handle, code, buffer, &length) != 0) return -1;
    int32_t value;
    // Copied and not read through a cast pointer, since a byte buffer need not be aligned for an
    // integer.
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

// Both axes must lie in 1 to 65535 or neither is used: 1000 by 0 gives the default 500 by 500,
// marked as assumed. A negative result for a parameter the device lacks fails the same test.
DeviceResolution readResolution(void* handle) {
    DeviceResolution r;
    const int32_t x = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_X);
    const int32_t y = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_Y);
    if (x > 0 && y > 0 && x <= 65535 && y <= 65535) {
        r.x = x;
        r.y = y;
        // A usable figure can still be marked as assumed: it counts as the device's own only when
        // the source parameter says so.
        r.assumed = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_SOURCE) != SENSOR_RESOLUTION_OWN;
    }
    return r;
}

std::string resolutionText(const DeviceResolution& r) {
    std::string text = r.x == r.y ? std::to_string(r.x) : std::to_string(r.x) + " x " + std::to_string(r.y);
    return text + " ppi" + (r.assumed ? " (assumed)" : "");
}

namespace {

// The image hand-off of capture. The main thread never calls sensorCapture: the capture thread
// holds the device's lock for as long as its plug-in's capture takes (a plug-in that waits for a
// finger: seconds), and the call would wait as long, past the timeout and past Ctrl-C. The capture
// thread takes each image at its event instead, where it holds the lock already, and the main
// thread waits for it on a condition with its own deadline.
struct ImageSignal {
    std::mutex mutex;
    std::condition_variable arrived;
    // The open device that signalImage captures from. It must be set before the callback is
    // linked.
    void* handle = nullptr;
    int32_t length = SENSOR_ERR_NO_IMAGE;   // of the image taken and not yet written; or no image
    uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
};

// Runs on the capture thread. It stores whatever sensorCapture returns, so a negative error code
// also wakes the main thread, which then reports it. The mutex is held during the copy so that the
// main thread cannot read a half-written image.
void signalImage(const CaptureEvent* event, uintptr_t context) {
    if (event->type != CAPTURE_EVENT_IMAGE) return;
    auto* signal = reinterpret_cast<ImageSignal*>(context);
    std::lock_guard<std::mutex> guard(signal->mutex);
    // The latest image replaces one that was not written yet, as the library's own ready image.
    signal->length = sensorCapture(signal->handle, signal->image, sizeof signal->image);
    signal->arrived.notify_all();
}

// Why a device that serves a folder (it describes a text parameter "folder") has no image: the
// folder is missing, or holds no readable image; "" for any other device.
std::string folderReason(void* handle) {
    std::vector<SensorParameterInfo> described;
    if (describeParameters(handle, &described) < 0) return "";
    const SensorParameterInfo* folder = findParameter(described, "folder");
    if (!folder || folder->type != SENSOR_PARAM_TYPE_TEXT) return "";
    // One byte more than the length offered to the plug-in, and all zero, so the path ends in a
    // zero even when it fills all 4095 bytes.
    std::vector<uint8_t> path(4096, 0);
    int32_t length = static_cast<int32_t>(path.size() - 1);
    if (sensorGetParameterEx(handle, folder->code, path.data(), &length) < 0) return "";
    const std::string where(reinterpret_cast<const char*>(path.data()));
    if (!pathStatus(where).folder)
        return ": the folder " + where + " does not exist (set another with --set-text folder=FOLDER)";
    const SensorParameterInfo* files = findParameter(described, "files");
    // -1 stands for a device that describes no "files" parameter. Only an exact 0 leads to the
    // message about an empty folder.
    const int32_t count = files ? sensorGetParameter(handle, files->code) : -1;
    if (count == 0) return ": the folder " + where + " holds no *.png, *.pgm, *.fir or *.ansi file";
    return ": no image in the folder " + where + " reads (QUORLYNCAP_DEBUG=3 names each file and why)";
}

// FILE for one image, FILE with "-1", "-2" ... before its suffix for several.
std::string numberedPath(const std::string& path, long number, long count) {
    // A single file keeps its name, and "-" is never numbered because the images follow each other
    // on stdout.
    if (count == 1 || path == "-") return path;
    std::size_t dot = path.rfind('.');
    // The dot must belong to the file's name and not to a folder. "out/print.png" with number 2
    // gives "out/print-2.png"; in "a.b/print" a separator follows the last dot, so the number goes
    // to the end: "a.b/print-2".
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(number) + path.substr(dot);
}

}   // namespace

namespace {

// One listing: the count and the devices with their keys, as a table or one JSON document (on one
// line when watching, so that each change is one line).
std::string listing(bool json, bool oneLine);
void printList(bool json, bool oneLine) {
    std::fputs(listing(json, oneLine).c_str(), stdout);
    // Flushed at once, so that the list comes before the warnings that runList sends to stderr
    // afterwards.
    std::fflush(stdout);
}

template <typename... Values>
void appendf(std::string* out, const char* format, Values... values) {
    // A line longer than 511 characters is cut, not overrun. The arguments go straight to
    // snprintf, so their types must match the format exactly; hence the casts to int at the calls.
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    *out += line;
}

// Builds the text without printing it, so that list --watch can compare a new listing with the one
// it showed last.
std::string listing(bool json, bool oneLine) {
    std::string text;
    const int32_t count = sensorGetCount();
    DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
    // A negative result is no special case: the loops below run zero times, which leaves an empty
    // devices array in JSON and the count line alone in the table.
    const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
    if (json) {
        // The ordered type keeps the fields in the order they are added; the library's plain json
        // type would sort them by name.
        nlohmann::ordered_json out;
        out["count"] = count;
        out["devices"] = nlohmann::ordered_json::array();
        for (int32_t i = 0; i < listed; ++i)
            out["devices"].push_back({{"index", entries[i].index},
                                      {"value1", entries[i].driverValue1},
                                      {"value2", entries[i].driverValue2},
                                      {"text", entries[i].text},
                                      {"key", deviceKeyText(entries[i].index)}});
        return (oneLine ? out.dump() : out.dump(2)) + "\n";
    }
    appendf(&text, "%d device%s\n", static_cast<int>(count), count == 1 ? "" : "s");
    if (listed > 0) {
        text += "index  value1  value2  text  [key]\n";
        for (int32_t i = 0; i < listed; ++i) {
            appendf(&text, "%5d  %6d  %6d  %s  ", static_cast<int>(entries[i].index),
                    static_cast<int>(entries[i].driverValue1), static_cast<int>(entries[i].driverValue2),
                    entries[i].text);
            // Added directly and not through appendf, so the key is never cut by that function's
            // line length.
            text += "[" + deviceKeyText(entries[i].index) + "]\n";
        }
    }
    return text;
}

}   // namespace

namespace {

// A warning on stderr for each plug-in of the library's whose count and list disagree: the
// library numbers the devices by the counts and lists them by the lists, so that an index past
// such a plug-in names another device than the list shows. Only files the library has loaded
// are asked (a file it refused is never loaded here).
void warnListDisagreements() {
    // Finds the plug-ins in the QuorlynSensors folder beside the library file, binds the entry
    // points of each loaded one and compares its own count with its own list. Call it once the
    // library has its plug-ins, as runList does after a listing: files that are not loaded are
    // passed over without a word, and so is a folder that cannot be read.
    const std::string library = libraryPath();
    const std::size_t cut = library.find_last_of("/\\");
    if (cut == std::string::npos) return;
    const std::string folder = library.substr(0, cut) + pathSeparator() + "QuorlynSensors";
    std::vector<std::string> names;
    if (!listFiles(folder, &names)) return;
    for (const std::string& name : names) {
        const Module module(folder + pathSeparator() + name, true);
        if (!module.loaded()) continue;
        qc::pluginfile::EntryPoints points{};
        // A nonzero result means that the entry points could not be bound, and without them there
        // is nothing to ask.
        if (qc::pluginfile::bind(points, [&module](const char* entry) { return module.symbol(entry); }) != 0) continue;
        const int32_t count = points.sensorGetCount();
        DeviceListEntry entries[SENSOR_PLUGIN_LIST_SIZE] = {};
        // Clamped to 0 up to the size of the array. A plug-in that counts 2 devices but answers
        // the list with -1 is reported as listing 0.
        const int32_t listed =
            std::max(0, std::min(points.sensorGetDevList(SENSOR_PLUGIN_LIST_SIZE, entries), SENSOR_PLUGIN_LIST_SIZE));
        if (count == listed) continue;
        std::fprintf(stderr,
                     "quorlyn-cap list: warning: the plug-in %s counts %d device%s but lists %d: the device numbers "
                     "after it do not match the list ('quorlyn-cap check-plugin %s' says more)\n",
                     name.c_str(), static_cast<int>(count), count == 1 ? "" : "s", static_cast<int>(listed),
                     (folder + pathSeparator() + name).c_str());
    }
}

}   // namespace

// Without --watch it prints once and returns. With it, the library's callback raises a counter on
// its side, and this thread waits for the counter, builds a new listing and prints it if it
// differs. Ctrl-C is the normal end of --watch, so it returns kExitOk and not the shell's code for
// the signal.
int runList(Args& args) {
    CLI::App app;
    setUpApp(
        app,
        "Prints the number of devices over all plug-ins and their list: global index, the\n"
        "plug-in's two values (for the bundled plug-ins: width and height), its text and the\n"
        "device's key (give it to -d of capture, watch, params, param and view, or to info, in\n"
        "place of the number). The numbers follow the plug-in files' names: a new file whose name\n"
        "sorts before the others renumbers their devices; a key does not change so.\n"
        "A plug-in whose count and list disagree is named in a warning on stderr.\n"
        "--json prints {\"count\": N, \"devices\": [{\"index\", \"value1\", \"value2\", \"text\", \"key\"}, ...]}.\n"
        "--watch prints the list again at each change (with --json one document a line), until\n"
        "Ctrl-C.\n"
        "Exit codes: 0 done, 1 the library cannot be initialised (--watch), 2 bad arguments.");
    bool json = false, watch = false;
    app.add_flag("--json", json, "one JSON object on stdout, for scripts");
    app.add_flag("--watch", watch, "print the list again at each change, until Ctrl-C");
    if (!args.parse(app)) return kExitOk;
    if (!watch) {
        printList(json, false);
        warnListDisagreements();
        return kExitOk;
    }
    watchInterrupt();
    ListChanges changes;
    // Linked before sensorInit, so that a change made during the initialisation is counted as
    // well.
    sensorLinkDeviceListCallback(onListChanged, reinterpret_cast<uintptr_t>(&changes));
    if (sensorInit() != 0) {
        // The callback holds the address of a local, so it is unlinked on this way out too.
        sensorLinkDeviceListCallback(nullptr, 0);
        std::fprintf(stderr, "quorlyn-cap: the library cannot be initialised (quorlyn-cap doctor says why)\n");
        return kExitFailed;
    }
    // Changes counted before the first listing make the first wait return at once; the comparison
    // of the texts then keeps the same list from being printed twice.
    uint64_t seen = 0;
    std::string shown = listing(json, true);
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
    warnListDisagreements();
    while (!interrupted()) {
        std::unique_lock<std::mutex> lock(changes.mutex);
        // The signal only sets a flag and does not wake the condition, so the wait ends after 100
        // ms at the latest and the loop looks at interrupted() again.
        if (!changes.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return changes.changes != seen; }))
            continue;
        seen = changes.changes;
        // Released before listing calls into the library: onListChanged needs this mutex, and
        // holding it here would keep the library's thread waiting.
        lock.unlock();
        // Several changes may leave the list as it was: it is printed again only when it differs.
        std::string now = listing(json, true);
        if (now == shown) continue;
        shown = std::move(now);
        std::fputs(shown.c_str(), stdout);
        std::fflush(stdout);
    }
    // Unlinked before the library is freed and before changes goes out of scope.
    sensorLinkDeviceListCallback(nullptr, 0);
    sensorFree();
    return kExitOk;
}

namespace {
// The plug-in's device record as R when it carries R's magic and size.
template <class R>
bool recordAs(const uint8_t* record, uint32_t magic, R* out) {
    // Copies first and checks afterwards, so out holds meaningless bytes when the result is false.
    // The record buffer must be at least as large as R. The size is compared as well as the magic,
    // so a record with the right magic but another size is not read with the wrong field layout.
    std::memcpy(out, record, sizeof *out);
    return out->magic == magic && out->size == static_cast<int32_t>(sizeof *out);
}
}   // namespace

// Opens no device: it reads the record by index alone and tries the known layouts one after the
// other. The first that matches fills the JSON object and returns through report; a record that
// matches none is shown as bytes.
int runInfo(Args& args) {
    CLI::App app;
    setUpApp(
        app,
        "Prints the information record of device N: its fields when it is the record of a bundled\n"
        "plug-in (the simulated sensor, the stored images, the system's readers), otherwise the\n"
        "bytes the plug-in wrote, in hex (trailing zero bytes left out). A stored-images folder\n"
        "that does not exist is marked (missing).\n"
        "--json prints {\"device\": N, \"kind\": \"simulated\", \"stored-images\", \"system-reader\" or \"unknown\", then\n"
        "the record's fields (simulated: model, width, height, dpi; stored-images: folder,\n"
        "folderExists, files, width, height; system-reader: name, driver, scan (libfprint) or\n"
        "description, manufacturer, model, serialNumber, unitId (Windows), and width, height;\n"
        "unknown: result, bytes as hex), and key (the device's key)}; the text ends with the key.\n"
        "Exit codes: 0 done, 1 no record for N, 2 bad arguments.");
    std::string device;
    bool json = false;
    app.add_option("N", device, "the device's number, 0 to 15, or its key")->type_name("")->required();
    app.add_flag("--json", json, "one JSON object on stdout, for scripts");
    if (!args.parse(app)) return kExitOk;
    const auto index = deviceNumber(args, "device", device);
    sensorGetCount();   // device information is found through the stored counts
    // Room for any plug-in's record: its size is the plug-in's own.
    static uint8_t record[4096];
    // The static buffer starts out all zero, which the dump of an unknown record relies on when it
    // takes trailing zeros for bytes the plug-in did not write.
    const int32_t result = sensorGetDevInfo(index, record);
    if (result < 0) {
        std::fprintf(stderr, "quorlyn-cap: no information for device %d: result %s\n", static_cast<int>(index),
                     describe(result).c_str());
        return kExitFailed;
    }
    nlohmann::ordered_json out;
    out["device"] = index;
    const std::string key = deviceKeyText(index);
    // A known record fills out and prints either it (--json) or its text.
    auto report = [&](auto printText) {
        // out is complete apart from its key when report is called, so the key comes last in both
        // forms. printText runs only for the text form.
        if (json) {
            out["key"] = key;
            std::printf("%s\n", out.dump(2).c_str());
        } else {
            printText();
            std::printf("key     %s\n", key.c_str());
        }
        return kExitOk;
    };
    SimulatedSensorInfo sim;
    if (recordAs(record, SIM_INFO_MAGIC, &sim)) {
        // The terminator is forced into the copy, because the plug-in filled this field and may
        // have used it up to the last byte. The other known records get the same treatment before
        // their strings are read.
        sim.model[sizeof sim.model - 1] = '\0';
        out["kind"] = "simulated";
        out["model"] = sim.model;
        out["width"] = sim.width;
        out["height"] = sim.height;
        out["dpi"] = sim.dpi;
        return report([&] {
            std::printf("device %d: simulated sensor\nmodel   %s\nsize    %d x %d pixels\ndpi     %d\n",
                        static_cast<int>(index), sim.model, static_cast<int>(sim.width), static_cast<int>(sim.height),
                        static_cast<int>(sim.dpi));
        });
    }
    StoredImagesSensorInfo stored;
    if (recordAs(record, STORED_IMAGES_INFO_MAGIC, &stored)) {
        stored.folder[sizeof stored.folder - 1] = '\0';
        // Asked of the file system now, and not taken from the record.
        const bool exists = pathStatus(stored.folder).folder;
        out["kind"] = "stored-images";
        out["folder"] = stored.folder;
        out["folderExists"] = exists;
        out["files"] = stored.files;
        out["width"] = stored.width;
        out["height"] = stored.height;
        return report([&] {
            std::printf(
                "device %d: stored images\nfolder  %s%s\nfiles   %d (*.png, *.pgm, *.fir and *.ansi)\nsize    %d x %d pixels%s\n",
                static_cast<int>(index), stored.folder, exists ? "" : " (missing)", static_cast<int>(stored.files),
                static_cast<int>(stored.width), static_cast<int>(stored.height),
                stored.width ? " (of the first readable image)" : " (no readable image)");
        });
    }
#if defined(_WIN32)
    WinbioSensorInfo reader;
    if (recordAs(record, WBP_INFO_MAGIC, &reader)) {
        reader.description[sizeof reader.description - 1] = reader.manufacturer[sizeof reader.manufacturer - 1] = '\0';
        reader.model[sizeof reader.model - 1] = reader.serialNumber[sizeof reader.serialNumber - 1] = '\0';
        out["kind"] = "system-reader";
        out["description"] = reader.description;
        out["manufacturer"] = reader.manufacturer;
        out["model"] = reader.model;
        out["serialNumber"] = reader.serialNumber;
        out["unitId"] = reader.unitId;
        out["width"] = reader.width;
        out["height"] = reader.height;
        return report([&] {
            std::printf(
                "device %d: fingerprint reader (Windows Biometric Framework)\ndescription   %s\nmanufacturer  %s\n"
                "model         %s\nserial        %s\nunit          %u\nframe         %d x %d pixels\n",
                static_cast<int>(index), reader.description, reader.manufacturer, reader.model, reader.serialNumber,
                static_cast<unsigned>(reader.unitId), static_cast<int>(reader.width), static_cast<int>(reader.height));
        });
    }
#else
    LibfprintSensorInfo reader;
    if (recordAs(record, LFP_INFO_MAGIC, &reader)) {
        reader.driver[sizeof reader.driver - 1] = reader.name[sizeof reader.name - 1] = '\0';
        const char* scan = reader.scanType == 0 ? "swipe" : reader.scanType == 1 ? "press" : "unknown";
        out["kind"] = "system-reader";
        out["name"] = reader.name;
        out["driver"] = reader.driver;
        out["scan"] = scan;
        out["features"] = reader.features;
        out["width"] = reader.width;
        out["height"] = reader.height;
        return report([&] {
            std::printf(
                "device %d: fingerprint reader (libfprint)\nname    %s\ndriver  %s\nscan    %s\nframe   %d x %d pixels\n",
                static_cast<int>(index), reader.name, reader.driver, scan, static_cast<int>(reader.width),
                static_cast<int>(reader.height));
        });
    }
#endif
    std::size_t shown = sizeof record;
    while (shown > 0 && record[shown - 1] == 0) --shown;
    // Rounded up to whole lines of 16, the width of the hex dump: 5 bytes show as 16 and 17 as 32.
    // The buffer's 4096 is a multiple of 16, so the rounding cannot pass its end.
    shown = (shown + 15) / 16 * 16;
    // A record of nothing but zeros still shows one line.
    if (shown == 0) shown = 16;
    if (json) {
        std::string hex;
        char cell[4];
        for (std::size_t i = 0; i < shown; ++i) {
            std::snprintf(cell, sizeof cell, "%02x", record[i]);
            hex += cell;
        }
        out["kind"] = "unknown";
        out["result"] = result;
        out["bytes"] = hex;
        out["key"] = key;
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    std::printf("device %d: result %d, %zu bytes shown\n%s\nkey     %s\n", static_cast<int>(index),
                static_cast<int>(result), shown, hexDump(record, shown).c_str(), key.c_str());
    return kExitOk;
}

// Works in three stages: it settles the arguments and checks the output path, opens the device
// with its settings and links signalImage, then loops once per image, waiting, checking the size,
// writing and reporting. Wrong arguments and an unwritable file are thus found before a device is
// touched. Each return after the open closes the device through the session's destructor.
int runCapture(Args& args) {
    CLI::App app;
    setUpApp(app, std::string("Opens device N, waits for images and writes each one to FILE, in the format that\n"
                              "--format names or else FILE's suffix: .png (with the resolution in its pHYs chunk),\n"
                              ".pgm, .fir (iso19794-4: an ISO/IEC 19794-4:2005 finger image record) or .ansi\n"
                              "(ansi381: an ANSI/INCITS 381-2004 finger image record); both records hold the\n"
                              "uncompressed 8-bit image, its resolution, --finger and the view number. - writes\n"
                              "to stdout (PGM unless --format says otherwise), one image after the other, and the\n"
                              "messages to stderr. With K above 1 the files are numbered: FILE-1.png, FILE-2.png,\n"
                              "...; with --one-record the K images go into one record as views 1 to K of the\n"
                              "finger. The resolution is the device's (SENSOR_PARAM_RESOLUTION_X and _Y), or 500\n"
                              "ppi assumed when it gives none. Every image the device delivers counts, also\n"
                              "repeats of a finger held in place. FILE is checked before the device is opened.\n"
                              "The progress line (on a terminal only) and the preview fit the terminal; the\n"
                              "preview is plain characters when it goes to a file or pipe.\n") +
                      kSettingsHelp +
                      "Exit codes: 0 done, 1 no device, FILE not writable, a setting refused or no image in\n"
                      "time, 2 bad arguments, 130 interrupted.");
    DeviceOptions options;
    // The numbers are read as text so that args.number can take hex as well as decimal and name
    // the option in its message.
    std::string path = "fingerprint.png", countText = "1", timeoutText = "30", format, fingerText = "0";
    bool preview = false, oneRecord = false;
    addDeviceOptions(app, &options);
    app.add_option("-o,--output", path, "where to write (default fingerprint.png; - for stdout)")->type_name("FILE");
    app.add_option("--format", format, "png, pgm, iso19794-4 or ansi381 (default: by FILE's suffix)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "pgm", "iso19794-4", "ansi381"}));
    app.add_option("--finger", fingerText,
                   "a record's finger position, 0 to 10 (default 0: unknown; 1-5 right, 6-10 left, thumb to little)")
        ->type_name("N");
    app.add_flag("--one-record", oneRecord, "the K images as views of one finger in one record");
    app.add_option("-n,--count", countText, "images to write, 1 to 100000 (default 1; 255 with --one-record)")
        ->type_name("K");
    app.add_option("-t,--timeout", timeoutText, "seconds to wait for each image (default 30, 0 for ever)")
        ->type_name("S");
    app.add_flag("-p,--preview", preview, "draw each image in the terminal");
    if (!args.parse(app)) return kExitOk;
    const int32_t index = deviceNumber(args, "device -d", options.device);
    const long count = static_cast<long>(args.number("--count", countText, 1, 100000));
    const long timeout = static_cast<long>(args.number("--timeout", timeoutText, 0, 86400));
    const std::vector<Setting> settings = parseSettings(args, options.sets, options.setTexts);
    const int32_t finger = static_cast<int32_t>(args.number("--finger", fingerText, 0, 10));
    const bool toStdout = path == "-";
    if (toStdout && isTerminal(1))
        throw UsageError{
            "-o - would write binary data to the terminal: redirect it ('> print.pgm', '| program') or give a file"};
    // Before the type: a folder has none, and the type is not what is wrong with it.
    if (std::string unwritable; !toStdout && pathStatus(path).folder && !checkWritable(path, &unwritable)) {
        std::fprintf(stderr, "quorlyn-cap: %s\n", unwritable.c_str());
        return kExitFailed;
    }
    // An explicit --format wins over the suffix, so "-o scan.dat --format pgm" works; "scan.fir"
    // without it gives "iso19794-4".
    if (format.empty()) format = toStdout ? "pgm" : formatOfKind(imageKind(path));
    if (format.empty())
        throw UsageError{"cannot tell the image type of '" + path + "' (use .png, .pgm, .fir or .ansi, or --format)"};
    if (toStdout && format == "png") throw UsageError{"-o - writes PGM or a record, not PNG"};
    // 0 for an image format, so record also serves below as the switch between writeRecord and
    // writeImage.
    const int32_t record = recordFormat(format);
    if (oneRecord && !record)
        throw UsageError{"--one-record needs a record format (iso19794-4 or ansi381), not " + format};
    if (oneRecord && count > 255) throw UsageError{"--one-record holds 1 to 255 views, not " + std::to_string(count)};
    if (!record && finger != 0) throw UsageError{"--finger goes into a record (iso19794-4 or ansi381), not " + format};
    // With --one-record there is one file however many views it holds, so numberedPath leaves its
    // name as given.
    const long files = oneRecord ? 1 : count;
    // When the images go to stdout, the messages must not mix with their bytes.
    std::FILE* messages = toStdout ? stderr : stdout;
    std::string unwritable;
    // Checks the first name alone; a failure with a later file shows up when that file is written.
    if (!checkWritable(numberedPath(path, 1, files), &unwritable)) {
        std::fprintf(stderr, "quorlyn-cap: %s\n", unwritable.c_str());
        return kExitFailed;
    }

    watchInterrupt();
    // Never destroyed: a capture thread whose close gave up on it (its plug-in holds it) may still
    // call the callback once the plug-in lets it go, until the process ends.
    static ImageSignal& signal = *new ImageSignal;
    Session session;
    if (int failed = session.open(index)) return failed;
    if (int failed = session.apply(index, settings)) return failed;
    // Read after apply, because a setting such as the folder may change the size at the reopen.
    const int32_t width = readDimension(session.handle(), SENSOR_PARAM_IMAGE_WIDTH);
    const int32_t height = readDimension(session.handle(), SENSOR_PARAM_IMAGE_HEIGHT);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "quorlyn-cap: device %d reports no usable image size (%d x %d)%s\n",
                     static_cast<int>(index), static_cast<int>(width), static_cast<int>(height),
                     folderReason(session.handle()).c_str());
        return kExitFailed;
    }
    {
        // The lock makes the handle visible to the capture thread, and this block must come before
        // the link below, after which the callback can run at any time.
        std::lock_guard<std::mutex> guard(signal.mutex);
        signal.handle = session.handle();
    }
    CaptureCallback callback{};
    callback.onEvent = signalImage;
    sensorCallbackLink(session.handle(), &callback, reinterpret_cast<uintptr_t>(&signal));
    SensorRecordInfo recordInfo{};
    recordInfo.version = SENSOR_RECORD_INFO_VERSION;
    recordInfo.format = record;
    recordInfo.width = width;
    recordInfo.height = height;
    recordInfo.finger = finger;
    // Right for one record per image; --one-record replaces it with the full number of views
    // before writing.
    recordInfo.images = 1;
    std::vector<uint8_t> views;   // --one-record: the images so far, back to back

    int columns = 0, rows = 0;
    const bool progress = terminalSize(2, &columns, &rows);
    // Redrawn in place with a carriage return and spaces only: a console that takes no escape
    // sequences (Windows' own, without its terminal mode) shows them as text. Cut to the
    // terminal's width, since a line that wraps cannot be redrawn.
    const std::size_t lineWidth = static_cast<std::size_t>(std::max(columns - 1, 1));
    std::size_t shown = 0;
    auto showProgress = [&](const std::string& line) {
        const std::string cut = line.substr(0, lineWidth);
        // Spaces cover what is left of a longer line before it: after 50 characters, a new line of
        // 48 is followed by 2 spaces.
        std::fprintf(stderr, "\r%s%s", cut.c_str(),
                     std::string(shown > cut.size() ? shown - cut.size() : 0, ' ').c_str());
        shown = cut.size();
    };
    auto clearProgress = [&] {
        if (!progress || shown == 0) return;
        std::fprintf(stderr, "\r%s\r", std::string(shown, ' ').c_str());
        shown = 0;
    };
    static uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
    auto take = [&] {
        // Hands over an image at most once: the length is set back to SENSOR_ERR_NO_IMAGE under
        // the same lock as the copy, so the next call waits for a new event. An error code is
        // returned the same way, with nothing copied.
        std::lock_guard<std::mutex> guard(signal.mutex);
        const int32_t taken = signal.length;
        if (taken > 0) std::memcpy(image, signal.image, static_cast<std::size_t>(taken));
        signal.length = SENSOR_ERR_NO_IMAGE;
        return taken;
    };
    for (long written = 0; written < count;) {
        // Taken anew for each image, so the timeout applies to each wait and not to the whole run.
        const Clock::time_point start = Clock::now();
        int32_t length = SENSOR_ERR_NO_IMAGE;
        while ((length = take()) == SENSOR_ERR_NO_IMAGE) {
            if (interrupted()) {
                clearProgress();
                std::fprintf(stderr, "quorlyn-cap: interrupted\n");
                return interruptedExit();
            }
            const double waited = secondsSince(start);
            if (timeout > 0 && waited >= timeout) {
                clearProgress();
                std::fprintf(stderr, "quorlyn-cap: no image from device %d within %ld s\n", static_cast<int>(index),
                             timeout);
                return kExitFailed;
            }
            if (progress) {
                char line[128];
                std::snprintf(line, sizeof line, "waiting for a finger on device %d ... %.0f s  (image %ld of %ld)",
                              static_cast<int>(index), waited, written + 1, count);
                showProgress(line);
            }
            // Slices of 100 ms at most, ending at the timeout: Ctrl-C and the deadline are seen in time.
            auto slice = std::chrono::milliseconds(100);
            if (timeout > 0) {
                // The cast drops fractions, so 1 ms is added: with a timeout of 30 s and 29.9995 s
                // waited, the rest would round to 0 and the loop would spin without sleeping. With
                // 29.95 s waited the slice is about 51 ms.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::duration<double>(static_cast<double>(timeout) - waited)) +
                                  std::chrono::milliseconds(1);
                slice = std::min(slice, left);
            }
            std::unique_lock<std::mutex> lock(signal.mutex);
            // The predicate is tested before sleeping, so an image that arrived between take() and
            // this lock is seen at once although its notification has already passed.
            signal.arrived.wait_for(lock, slice, [&] { return signal.length != SENSOR_ERR_NO_IMAGE; });
        }
        clearProgress();
        // Catches two cases in one test: an error code, which is negative, and an image of another
        // size than the one read at the start, which every writer below relies on.
        if (length != width * height) {
            std::fprintf(stderr, "quorlyn-cap: capture from device %d gave %s, expected %d bytes\n",
                         static_cast<int>(index), describe(length).c_str(), static_cast<int>(width * height));
            return kExitFailed;
        }
        // Counted before the file is named, so the numbers start at 1.
        ++written;
        // Read with each image: a reader's figure may come with its images.
        const DeviceResolution resolution = readResolution(session.handle());
        recordInfo.resolutionX = resolution.x;
        recordInfo.resolutionY = resolution.y;
        const std::string file = numberedPath(path, oneRecord ? 1 : written, files);
        std::string error;
        bool ok = true;
        if (oneRecord) {
            views.insert(views.end(), image, image + static_cast<std::size_t>(width) * height);
            // The record is written once, after its last view. A timeout or an interrupt before
            // that leaves no record, even if some views were taken.
            if (written == count) {
                recordInfo.images = static_cast<int32_t>(count);
                ok = writeRecord(file, recordInfo, views.data(), &error);
            }
        } else if (record) {
            ok = writeRecord(file, recordInfo, image, &error);
        } else {
            // An X resolution of 0 means none; only a PNG has a place for it here.
            ok = writeImage(file, image, width, height, format == "png" ? resolution.x : 0, resolution.y, &error);
        }
        if (!ok) {
            std::fprintf(stderr, "quorlyn-cap: %s\n", error.c_str());
            return kExitFailed;
        }
        const std::string where = toStdout ? std::string(record ? "a record" : "an image") + " to stdout" : file;
        if (oneRecord && written < count) std::fprintf(messages, "took view %ld of %ld\n", written, count);
        else
            std::fprintf(messages, "wrote %s (%d x %d) at %s%s\n", where.c_str(), static_cast<int>(width),
                         static_cast<int>(height), resolutionText(resolution).c_str(),
                         oneRecord ? (", " + std::to_string(count) + " views of one finger").c_str() : "");
        if (preview) {
            // Drawn where the messages go; fitted to that terminal, plain and 64 wide elsewhere.
            const int fd = toStdout ? 2 : 1;
            int previewColumns = 64, previewRows = 0;
            const bool terminal = terminalSize(fd, &previewColumns, &previewRows);
            // One row fewer than the terminal has, so that the top of the picture does not scroll
            // away; 0 rows means no limit, for output that is no terminal.
            printPreview(messages, image, width, height, previewColumns, terminal ? previewRows - 1 : 0, terminal);
        }
        std::fflush(messages);
    }
    return kExitOk;
}

namespace {

struct WatchState {
    // Set again by runWatch just before it links the callback, so the times count from there and
    // not from the opening of the device. Nothing changes it afterwards, which is why printEvent
    // may read it without the lock.
    Clock::time_point start = Clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    long images = 0;
};

// Prints and flushes before it takes the mutex, so the main thread sees the new count, and may end
// the program, only after the line for that image is out. Only IMAGE events are counted, but every
// event wakes the main thread.
void printEvent(const CaptureEvent* event, uintptr_t context) {
    auto* state = reinterpret_cast<WatchState*>(context);
    const char* type = event->type == CAPTURE_EVENT_BEGIN         ? "BEGIN"
                       : event->type == CAPTURE_EVENT_IMAGE       ? "IMAGE"
                       : event->type == CAPTURE_EVENT_END         ? "END"
                       : event->type == CAPTURE_EVENT_DEVICE_GONE ? "GONE"
                                                                  : "?";
    std::printf("%10.3f  %-5s  type %d  length %d\n", secondsSince(state->start), type, static_cast<int>(event->type),
                static_cast<int>(event->length));
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(state->mutex);
    if (event->type == CAPTURE_EVENT_IMAGE) ++state->images;
    state->changed.notify_all();
}

}   // namespace

// The printing is done by printEvent on the library's side; this thread only waits and decides
// when to end. It leaves on a signal, on the K-th image or at the deadline, whichever it sees
// first in that order.
int runWatch(Args& args) {
    CLI::App app;
    setUpApp(app, std::string("Opens device N and prints every capture event of it as it happens: seconds since\n"
                              "the start, type (BEGIN, IMAGE, END) and length. Ends at Ctrl-C, after K images,\n"
                              "or after S seconds.\n") +
                      kSettingsHelp +
                      "Exit codes: 0 done, 1 no device, a setting refused, no image within S seconds or fewer\n"
                      "than K (each said on stderr), 2 bad arguments, 130 Ctrl-C (143 SIGTERM).");
    DeviceOptions options;
    std::string countText, timeoutText;
    addDeviceOptions(app, &options);
    app.add_option("-n,--count", countText, "end after K images, 1 to 100000 (default: no end)")->type_name("K");
    app.add_option("-t,--timeout", timeoutText, "end after S seconds, 0 to 86400 (default 0: no end, as for capture)")
        ->type_name("S");
    if (!args.parse(app)) return kExitOk;
    const int32_t index = deviceNumber(args, "device -d", options.device);
    // 0 stands for no limit inside this function. It comes from leaving the option out; a --count
    // of 0 is refused, while a --timeout of 0 is allowed and means the same as none.
    const long count = countText.empty() ? 0 : static_cast<long>(args.number("--count", countText, 1, 100000));
    const long timeout = timeoutText.empty() ? 0 : static_cast<long>(args.number("--timeout", timeoutText, 0, 86400));
    const std::vector<Setting> settings = parseSettings(args, options.sets, options.setTexts);
    watchInterrupt();
    WatchState state;
    Session session;
    if (int failed = session.open(index)) return failed;
    if (int failed = session.apply(index, settings)) return failed;
    state.start = Clock::now();
    CaptureCallback callback{};
    callback.onEvent = printEvent;
    sensorCallbackLink(session.handle(), &callback, reinterpret_cast<uintptr_t>(&state));
    // Declared after session, so on every return it is released before the session closes the
    // device; an event that is waiting for the mutex can then finish instead of holding up the
    // close.
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (interrupted()) return interruptedExit();
        // Tested before the deadline, so a last image that arrives just in time still counts as
        // success.
        if (count > 0 && state.images >= count) return kExitOk;
        // Without --count, one image is enough for exit code 0 at the deadline. With --count 5 and
        // 3 images by then, it says "3 of 5 images" and fails.
        if (timeout > 0 && secondsSince(state.start) >= timeout) {
            // As capture does: what came, and that it is not what was asked for.
            if (state.images == 0) {
                std::fprintf(stderr, "quorlyn-cap: no image from device %d within %ld s\n", static_cast<int>(index),
                             timeout);
                return kExitFailed;
            }
            if (count > 0) {
                std::fprintf(stderr, "quorlyn-cap: %ld of %ld images from device %d within %ld s\n", state.images,
                             count, static_cast<int>(index), timeout);
                return kExitFailed;
            }
            return kExitOk;
        }
        // Gives up the mutex while it waits, so that printEvent can count. It needs no predicate:
        // the loop tests everything again after any wake-up, and the 100 ms limit lets it see the
        // signal flag and the deadline when no event comes.
        state.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

namespace {

// "0a 1B ff", "0a1bff" or "text:STRING" (the string's bytes, no terminator).
std::vector<uint8_t> parseBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Everything after the prefix is taken as it stands, spaces and commas included; "text:" alone
    // gives no bytes.
    if (text.rfind("text:", 0) == 0) return std::vector<uint8_t>(text.begin() + 5, text.end());
    std::string digits;
    // Separators are dropped before the digits are paired, so they need not stand between whole
    // bytes: "1 02 7" reads as 10 27.
    for (char c : text)
        if (c != ' ' && c != ':' && c != ',') digits += c;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
    // No digits at all is refused here too, so the hex form cannot give an empty value; "text:"
    // can.
    if (digits.empty() || digits.size() % 2) throw UsageError{"'" + text + "' is not an even number of hex digits"};
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int64_t value = 0;
        if (!parseNumber("0x" + digits.substr(i, 2), &value)) throw UsageError{"'" + text + "' is not hex bytes"};
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// A zero-terminated string of printable characters (any bytes from 0x80 on pass: UTF-8).
bool isText(const uint8_t* bytes, std::size_t count) {
    // Needs at least one character before the zero, so an empty string is shown as a byte and not
    // as a blank line. A zero in the middle fails the test below, as do tabs and line breaks,
    // since all are below 0x20.
    if (count < 2 || bytes[count - 1] != 0) return false;
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
    return true;
}

}   // namespace

// The arguments are checked in full before the device is opened. Then a name is turned into its
// code from the device's own description, one library call is made for the action, and a negative
// result becomes a message and exit code 1.
int runParam(Args& args) {
    CLI::App app;
    setUpApp(app,
             "       quorlyn-cap param get   [-d N] CODE\n"
             "       quorlyn-cap param set   [-d N] CODE VALUE\n"
             "       quorlyn-cap param getex [-d N] CODE\n"
             "       quorlyn-cap param setex [-d N] CODE HEXBYTES|text:STRING\n"
             "Opens device N (default 0), makes one parameter call on it, and closes it. CODE and\n"
             "VALUE in decimal or 0x hex; HEXBYTES e.g. 10270000 or \"10 27 00 00\". get prints the\n"
             "result; getex prints a text (a zero-terminated string, such as the stored-images\n"
             "folder) as text, other bytes in hex, and the 32-bit value when there are 4.\n"
             "Every call of the tool opens the device afresh: a value set here holds only until this\n"
             "call's close, unless the plug-in keeps it (the stored-images folder stays for the\n"
             "process, which ends here too). To capture with a setting, give it to capture or watch:\n"
             "'quorlyn-cap capture --set CODE=VALUE' or '--set-text CODE=TEXT'.\n"
             "Exit codes: 0 done, 1 no device or the plug-in's result below 0, 2 bad arguments.");
    std::string action;
    std::string device = "0";
    std::vector<std::string> positional;
    app.add_option("ACTION", action, "get, set, getex or setex")->type_name("")->required();
    app.add_option("-d,--device", device, "the device's number, 0 to 15, or its key (default 0)")->type_name("N");
    app.add_option("CODE VALUE", positional, "the parameter's code, and for set and setex its value")->type_name("");
    if (!args.parse(app)) return kExitOk;
    if (action != "get" && action != "set" && action != "getex" && action != "setex")
        throw UsageError{"unknown param action '" + action + "' (get, set, getex or setex)"};
    const int32_t index = deviceNumber(args, "device -d", device);
    const std::size_t wanted = action == "get" || action == "getex" ? 1 : 2;
    // Tested apart from too few, so that the message can quote the first word too many, which
    // stands at the index wanted.
    if (positional.size() > wanted)
        throw UsageError{"param " + action + " takes " + (wanted == 1 ? "CODE" : "CODE and a value") + " only, not '" +
                         shortened(positional[wanted]) + "'"};
    if (positional.size() != wanted)
        throw UsageError{"param " + action + " needs " + (wanted == 1 ? "CODE" : "CODE and a value")};
    int64_t numeric = 0;
    const bool named = !parseNumber(positional[0], &numeric) && isParameterName(positional[0]);
    // 0 is a placeholder for a name until the device's description gives the real code.
    auto code = named ? 0 : static_cast<int32_t>(args.number("CODE", positional[0], INT32_MIN, INT32_MAX));
    int32_t value = 0;
    std::vector<uint8_t> bytes;
    if (action == "set") value = static_cast<int32_t>(args.number("VALUE", positional[1], INT32_MIN, INT32_MAX));
    if (action == "setex") bytes = parseBytes(positional[1]);

    Session session;
    if (int failed = session.open(index)) return failed;
    // A plain number with get, set or getex skips this and goes to the plug-in as given, so
    // parameters that the device does not describe can still be reached.
    if (named || action == "setex") {
        // A name stands for its code; a text longer than the device takes is refused here, with the limit.
        std::vector<Setting> one(1);
        one[0].given = action + " " + positional[0];
        one[0].name = named ? positional[0] : "";
        one[0].code = code;
        // Marks which kind of call follows, so that resolveSettings checks the parameter's type
        // against it: get and set work on integers, setex on bytes.
        one[0].text = action == "getex" || action == "setex";
        one[0].bytes.assign(bytes.begin(), bytes.end());
        if (action == "get" || action == "getex") one[0].bytes.clear();
        // Only names get this far for getex. It looks up the code itself and leaves the type
        // alone, so a parameter of any described type can be read this way. A code still at 0
        // afterwards is taken as a name the device does not have.
        if (action == "getex") {
            std::vector<SensorParameterInfo> described;
            if (describeParameters(session.handle(), &described) >= 0)
                if (const SensorParameterInfo* p = findParameter(described, one[0].name)) code = p->code;
            if (named && code == 0) {
                std::fprintf(stderr, "quorlyn-cap: device %d has no parameter '%s' (see 'quorlyn-cap params -d %d')\n",
                             static_cast<int>(index), positional[0].c_str(), static_cast<int>(index));
                return kExitUsage;
            }
        } else {
            if (int failed = resolveSettings(session.handle(), index, &one)) return failed;
            code = one[0].code;
        }
    }
    int32_t result;
    if (action == "get") {
        result = sensorGetParameter(session.handle(), code);
        if (result >= 0) std::printf("%d\n", static_cast<int>(result));
    } else if (action == "set") {
        result = sensorSetParameter(session.handle(), code, value);
        if (result >= 0) std::printf("ok\n");
    } else if (action == "getex") {
        static uint8_t buffer[4096];
        // Goes in as the room in the buffer and comes back as the length the plug-in reports.
        int32_t length = sizeof buffer;
        result = sensorGetParameterEx(session.handle(), code, buffer, &length);
        if (result >= 0) {
            // The reported length is not relied on: a negative one shows nothing, and one above
            // 4096 is cut to the buffer.
            const std::size_t shown =
                length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
            // Four bytes are always shown as bytes and number, because a short text and a 32-bit
            // value look alike: 61 62 63 00 could be "abc" or, on a little-endian machine,
            // 6513249.
            if (isText(buffer, shown) && shown != 4) {
                std::printf("%s\n", reinterpret_cast<const char*>(buffer));
            } else {
                std::printf("%d bytes\n", static_cast<int>(length));
                if (shown) std::printf("%s\n", hexDump(buffer, shown).c_str());
            }
            if (length == 4) {
                int32_t v;
                std::memcpy(&v, buffer, sizeof v);
                std::printf("value %d\n", static_cast<int>(v));
            }
        }
    } else {
        // data() of an empty vector may be null, so an empty value, as from "text:", is passed as
        // a valid pointer with length 0.
        static const uint8_t empty = 0;
        result = sensorSetParameterEx(session.handle(), code, bytes.empty() ? &empty : bytes.data(),
                                      static_cast<int32_t>(bytes.size()));
        if (result >= 0) std::printf("ok\n");
    }
    if (result < 0) {
        // A refused set says what the device's description allows.
        const std::string accepted = action == "set" || action == "setex" ? acceptedText(session.handle(), code) : "";
        std::fprintf(stderr, "quorlyn-cap: param %s %s on device %d: result %s%s%s\n", action.c_str(),
                     codeText(code).c_str(), static_cast<int>(index), describe(result).c_str(),
                     accepted.empty() ? "" : ": ", accepted.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}   // namespace cli
