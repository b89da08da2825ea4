// The real-reader plug-in: libfprint's imaging devices, kept capturing on the GLib thread.
#include "libfprint_sensor.h"

#include <fprint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "image_queue.h"
#include "queued_readers.h"
#include "parameter_table.h"
#include "main_loop.h"

namespace {

static_assert(sizeof(LibfprintSensorInfo) == 152, "the record's documented size");
static_assert(LFP_PARAM_IMAGE_WIDTH == plugin::kParamWidth && LFP_PARAM_IMAGE_HEIGHT == plugin::kParamHeight &&
                  LFP_PARAM_IMAGES == plugin::kParamImages && LFP_PARAM_DROPPED == plugin::kParamDropped,
              "the documented codes of the frame and the queue's counters");

constexpr int kCallMs = 5000;         // a hand-off to the GLib thread
constexpr int kEnumerateMs = 20000;   // a first enumeration probes every USB device
constexpr int kOpenMs = 10000;        // libfprint's open takes about 100 ms
constexpr int kCloseMs = 5000;        // a cancel about 2 ms, the close about 100 ms
constexpr unsigned kPauseMs = 1000;   // after a capture error other than a rejected scan

// ---- Messages -------------------------------------------------------------------------------

using plugin::appendLine;
using plugin::say;

// GLib may set flag bits beside the level, so bits are tested instead of comparing for equality:
// G_LOG_LEVEL_ERROR with G_LOG_FLAG_FATAL still gives "error".
const char* levelName(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return "error";
    if (level & G_LOG_LEVEL_CRITICAL) return "critical";
    if (level & G_LOG_LEVEL_WARNING) return "warning";
    if (level & G_LOG_LEVEL_MESSAGE) return "message";
    if (level & G_LOG_LEVEL_INFO) return "info";
    return "debug";
}

// Starts as GLib's own handler, not null, because a message may arrive after logHandler is
// installed and before the returned handler has been stored here.
GLogFunc previousHandler = g_log_default_handler;

// libfprint's own domains ("libfprint", "libfprint-<component>") and its USB layer's; every
// other domain goes on to the handler that was there before.
void logHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const bool ours = domain && (std::strncmp(domain, "libfprint", 9) == 0 || std::strcmp(domain, "GUsb") == 0);
    if (!ours) {
        previousHandler(domain, level, message, nullptr);
        return;
    }
    if (plugin::debugLevel() >= 3) std::fprintf(stderr, "libfprint [%s] %s: %s\n", domain, levelName(level), message);
}

void installLogHandler() {
    static std::once_flag once;
    // Once only: a second installation would return logHandler itself as the previous handler, and
    // a message of another domain would then recurse without end.
    std::call_once(once, [] { previousHandler = g_log_set_default_handler(logHandler, nullptr); });
}

// ---- State ----------------------------------------------------------------------------------

// A device libfprint found at the last enumeration.
struct Found {
    FpDevice* device = nullptr;   // a reference of ours, released on the GLib thread
    std::string driver, name;
    std::string id;   // libfprint's device id: with the driver, the key
    uint32_t features = 0;
    int32_t scanType = 0;
    bool captures = false;
};

// A device goes Opening, Open, Closing, Closed. A failed open ends in Failed, and an abandoned one
// goes from Opening straight to Closing.
enum class Phase { Opening, Open, Failed, Closing, Closed };

struct Device {
    FpDevice* fp = nullptr;
    GCancellable* cancel = g_cancellable_new();
    int32_t width = 0, height = 0;
    std::string title;
    // Guarded by readerSet.state; changes are announced on stateChanged.
    Phase phase = Phase::Opening;
    bool abandoned = false;   // its open outlived sensorOpen's wait
    bool capturing = false;   // a libfprint capture is pending
    bool removed = false;
    GSource* pause = nullptr;   // the wait before a capture after an error (GLib thread only)
    int32_t retries = 0;
    plugin::ImageQueue queue{LFP_QUEUE_SIZE, LFP_BACKGROUND};   // stopped once the reader is removed
    // The latest image's ppmm in pixels per inch, 500 assumed until one gives it (readerSet.state).
    plugin::Resolution resolution = plugin::kAssumedResolution;

    ~Device() {
        if (fp) g_object_unref(fp);
        g_object_unref(cancel);
    }
};
using Ref = std::shared_ptr<Device>;

// The devices handed out and not yet closed, and whether sensorInit has made the plug-in ready;
// its api mutex keeps the entry points that start or stop the GLib thread to one at a time, its
// state mutex is what libfprint's callbacks (on the GLib thread) and the entry points share.
plugin::ReaderSet<Device> readerSet;
lfp::MainLoopThread loop;
FpContext* context = nullptr;   // GLib thread only
bool probed = false;            // context has made its one probe (GLib thread only)

// Under readerSet.state too.
std::condition_variable stateChanged;
std::vector<Found> found;
int unfinished = 0;         // devices whose open or close has not completed
std::string startFailure;   // why the last start of libfprint failed, "" when it did not

// The library's list notification (sensorSetListNotify), called only with listMutex held, so that
// none comes once a detach has returned.
std::mutex listMutex;
SensorListNotifyFn listNotify = nullptr;
void* listContext = nullptr;

// libfprint's device-added and device-removed, on the GLib thread: the library is told. A reader
// removed while open is marked gone by its capture's error (FP_DEVICE_ERROR_REMOVED).
void onDevicesChanged(FpContext*, FpDevice*, gpointer) {
    std::lock_guard<std::mutex> guard(listMutex);
    if (listNotify) listNotify(listContext);
}

// Puts a Ref on the heap because GLib callbacks carry one plain pointer. Each such copy is freed
// exactly once, by takeRef in a completion callback or by the destroy function of the pause
// source.
Ref* newRef(const Ref& device) { return new Ref(device); }
Ref takeRef(gpointer data) {
    // The unique_ptr frees the heap copy on return, after the result has been copied from it, so
    // the device does not lose its last reference in between.
    std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    return *ref;
}

// Call it on the GLib thread and without stateMutex: dropping a last reference runs the device's
// finalizer. Both callers first swap the list out under the lock.
void releaseFound(std::vector<Found>& list) {
    for (Found& f : list)
        if (f.device) g_object_unref(f.device);
    list.clear();
}

// ---- The GLib thread's life -----------------------------------------------------------------

bool ensureLoop() {
    if (loop.running()) return true;
    installLogHandler();
    std::string why;
    if (!loop.start(&why)) {
        say("libfprint not started: %s", why.c_str());
        std::lock_guard<std::mutex> guard(readerSet.state);
        startFailure = why;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        startFailure.clear();
    }
    loop.run(
        [] {
            if (context) return;
            context = fp_context_new();
            g_signal_connect(context, "device-added", G_CALLBACK(onDevicesChanged), nullptr);
            g_signal_connect(context, "device-removed", G_CALLBACK(onDevicesChanged), nullptr);
        },
        kCallMs);
    return true;
}

// Ends the thread once nothing needs it, so that the host gets its default context back.
void releaseLoopIfIdle() {
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (readerSet.initialised || !readerSet.held.empty() || unfinished > 0) return;
    }
    loop.stop(
        [] {
            std::vector<Found> old;
            {
                std::lock_guard<std::mutex> guard(readerSet.state);
                old.swap(found);
            }
            releaseFound(old);
            g_clear_object(&context);
            probed = false;
        },
        kCallMs);
}

const char kDefaultContextTaken[] =
    "another thread of the process owns GLib's default main context (does the host run a GLib main loop?)";

// Refreshes the list of found devices (the GLib thread must run); false when it could not probe.
// libfprint probes once per context and waits for that probe on GLib's default context, not the
// thread-default one: the probe alone holds the default context, and fails when a host owns it.
// Later enumerations only read the list (later devices come by hot-plug).
bool enumerate() {
    bool ok = false;
    loop.run(
        [&ok] {
            if (!context) return;
            if (!probed) {
                if (!lfp::MainLoopThread::withDefaultContext([] { fp_context_enumerate(context); })) {
                    say("libfprint not started: %s", kDefaultContextTaken);
                    std::lock_guard<std::mutex> guard(readerSet.state);
                    startFailure = kDefaultContextTaken;
                    return;
                }
                probed = true;
            }
            ok = true;
            {
                std::lock_guard<std::mutex> guard(readerSet.state);
                startFailure.clear();
            }
            GPtrArray* devices = fp_context_get_devices(context);
            std::vector<Found> fresh;
            for (guint i = 0; devices && i < devices->len; ++i) {
                auto* device = FP_DEVICE(g_ptr_array_index(devices, i));
                Found f;
                f.device = FP_DEVICE(g_object_ref(device));
                f.driver = fp_device_get_driver(device) ? fp_device_get_driver(device) : "?";
                f.name = fp_device_get_name(device) ? fp_device_get_name(device) : "?";
                f.id = fp_device_get_device_id(device) ? fp_device_get_device_id(device) : "";
                f.features = static_cast<uint32_t>(fp_device_get_features(device));
                f.scanType = static_cast<int32_t>(fp_device_get_scan_type(device));
                f.captures = fp_device_has_feature(device, FP_DEVICE_FEATURE_CAPTURE);
                fresh.push_back(std::move(f));
            }
            {
                std::lock_guard<std::mutex> guard(readerSet.state);
                found.swap(fresh);
            }
            releaseFound(fresh);
        },
        kEnumerateMs);
    return ok;
}

// The devices served, from an enumeration made now (with a thread of its own before sensorInit).
std::vector<Found> served() {
    std::lock_guard<std::recursive_mutex> api(readerSet.api);
    std::vector<Found> list;
    if (!ensureLoop()) return list;
    if (enumerate()) {
        std::lock_guard<std::mutex> guard(readerSet.state);
        for (const Found& f : found)
            if (f.captures) list.push_back({nullptr, f.driver, f.name, f.id, f.features, f.scanType, true});
    }
    releaseLoopIfIdle();
    return list;
}

// ---- The frame ------------------------------------------------------------------------------

const char kFrameVariable[] = "QUORLYNCAP_LIBFPRINT_FRAME";

bool frameSetting(int32_t* width, int32_t* height, std::string* why) {
    return plugin::frameSetting(kFrameVariable, width, height, why);
}

void listText(const Found& f, int32_t width, int32_t height, char* out, std::size_t size) {
    char frame[24];
    std::snprintf(frame, sizeof frame, " (%dx%d)", static_cast<int>(width), static_cast<int>(height));
    std::string text = f.driver + ": " + f.name;
    // The frame text is measured first and the reader's name gives way to it. With a size of 64
    // and " (640x480)", which is 10 characters, 53 remain for driver and name, and the terminator
    // takes the last byte.
    const std::size_t room = size - 1 - std::strlen(frame);
    if (text.size() > room) text.resize(room);
    std::snprintf(out, size, "%s%s", text.c_str(), frame);
}

// ---- Capturing, on the GLib thread ----------------------------------------------------------

void startCapture(const Ref& d);
void closeNow(const Ref& d);

// The one place where a delivered image enters the queue: only the part the frame shows is kept,
// so that a reader's huge image costs no more than a frame while it waits.
void queueImage(Device& d, FpImage* image) {
    const auto width = static_cast<int32_t>(fp_image_get_width(image));
    const auto height = static_cast<int32_t>(fp_image_get_height(image));
    gsize length = 0;
    const guchar* data = fp_image_get_data(image, &length);
    if (!data || width < 1 || height < 1 || length < static_cast<gsize>(width) * static_cast<gsize>(height)) {
        say("%s: an image of %d x %d came with %zu bytes: skipped", d.title.c_str(), static_cast<int>(width),
            static_cast<int>(height), static_cast<std::size_t>(length));
        return;
    }
    if (width > d.width || height > d.height)
        say("%s: image %d x %d is larger than the frame %d x %d: cropped", d.title.c_str(), static_cast<int>(width),
            static_cast<int>(height), static_cast<int>(d.width), static_cast<int>(d.height));
    // Set before the image enters the queue, so that whoever takes it reads its figure.
    const double ppmm = fp_image_get_ppmm(image);
    const double ppi = ppmm * 25.4 + 0.5;
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        d.resolution = ppi >= 1 && ppi < 65536
                           ? plugin::resolutionOf(static_cast<int32_t>(ppi), static_cast<int32_t>(ppi))
                           : plugin::kAssumedResolution;
    }
    d.queue.push(plugin::visiblePart(data, width, height, d.width, d.height));
}

gboolean pauseOver(gpointer data) {
    // The reference points into the source's callback data, which GLib frees only after this
    // function returns.
    const Ref& d = *static_cast<Ref*>(data);
    // Gives up our own reference; the context still holds its own during the dispatch. Clearing
    // the pointer keeps beginClose from destroying a source that has already fired.
    g_source_unref(d->pause);
    d->pause = nullptr;
    startCapture(d);
    return G_SOURCE_REMOVE;
}

void captured(GObject* source, GAsyncResult* result, gpointer data) {
    Ref d = takeRef(data);
    GError* error = nullptr;
    FpImage* image = fp_device_capture_finish(FP_DEVICE(source), result, &error);
    if (image) {
        queueImage(*d, image);
        g_object_unref(image);
    }
    enum { Capture, Pause, Close, Stop } next = Capture;
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        d->capturing = false;
        if (d->phase == Phase::Closing) {
            next = Close;
        } else if (image) {
            next = Capture;
        } else if (error && error->domain == FP_DEVICE_RETRY) {
            ++d->retries;
            say("%s: scan rejected (%s): waiting for the next", d->title.c_str(), error->message);
        } else if (g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_REMOVED)) {
            d->removed = true;
            d->queue.stop(SENSOR_ERR_DEVICE_GONE);
            next = Stop;
            say("%s: the reader was removed: it captures no more", d->title.c_str());
        } else {
            next = Pause;
            say("%s: capture failed (%s): again in %u ms", d->title.c_str(), error ? error->message : "no image",
                kPauseMs);
        }
        stateChanged.notify_all();
    }
    g_clear_error(&error);
    switch (next) {
        case Capture: startCapture(d); break;
        case Close: closeNow(d); break;
        case Pause:
            d->pause = g_timeout_source_new(kPauseMs);
            g_source_set_callback(d->pause, pauseOver, newRef(d), [](gpointer p) { delete static_cast<Ref*>(p); });
            g_source_attach(d->pause, g_main_context_get_thread_default());
            break;
        case Stop: break;
    }
}

void startCapture(const Ref& d) {
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (d->phase != Phase::Open || d->removed || d->capturing) return;
        d->capturing = true;
    }
    fp_device_capture(d->fp, TRUE, d->cancel, captured, newRef(d));
}

void closed(GObject* source, GAsyncResult* result, gpointer data) {
    Ref d = takeRef(data);
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error)) {
        say("%s: close failed: %s", d->title.c_str(), error->message);
        g_clear_error(&error);
    }
    d->queue.clear();
    std::lock_guard<std::mutex> guard(readerSet.state);
    d->phase = Phase::Closed;
    --unfinished;
    stateChanged.notify_all();
}

// Passes no cancellable, since the device's own one may already be cancelled by beginClose and
// would stop the close as well.
void closeNow(const Ref& d) { fp_device_close(d->fp, nullptr, closed, newRef(d)); }

// A pending capture is cancelled first: libfprint refuses to close a busy device.
void beginClose(const Ref& d) {
    bool waitForCapture;
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        d->phase = Phase::Closing;
        waitForCapture = d->capturing;
    }
    if (d->pause) {
        g_source_destroy(d->pause);
        g_source_unref(d->pause);
        d->pause = nullptr;
    }
    if (waitForCapture) g_cancellable_cancel(d->cancel);   // its callback closes the device
    else closeNow(d);
}

void opened(GObject* source, GAsyncResult* result, gpointer data) {
    Ref d = takeRef(data);
    GError* error = nullptr;
    const bool ok = fp_device_open_finish(FP_DEVICE(source), result, &error);
    bool closeAgain = false;
    {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (!ok) {
            say("%s: libfprint cannot open it: %s", d->title.c_str(), error->message);
            d->phase = Phase::Failed;
            --unfinished;
        } else if (d->abandoned) {
            d->phase = Phase::Closing;
            closeAgain = true;
        } else {
            d->phase = Phase::Open;
        }
        stateChanged.notify_all();
    }
    g_clear_error(&error);
    if (closeAgain) closeNow(d);
}

// The plug-in's own part; the entry points are plugin::Adapters over it. Nothing is settable.
struct SystemReaders : plugin::SystemReaders<SystemReaders, Device> {
    static constexpr char kName[] = "Fingerprint readers through libfprint (imaging devices)";
    static constexpr char kVersion[] = "1.0.0";
    static constexpr const char* kFrame = kFrameVariable;

    static plugin::ReaderSet<Device>& readers() { return readerSet; }

    // The GLib thread, and libfprint's one probe for readers.
    static bool start() {
        if (!ensureLoop()) return false;
        if (!enumerate()) {
            releaseLoopIfIdle();
            return false;
        }
        return true;
    }

    // Devices still open keep the GLib thread until their close.
    static void releaseIfIdle() { releaseLoopIfIdle(); }

    static std::size_t readersNow() { return served().size(); }

    // The key: the driver and libfprint's device id ("virtual_image:0"). libfprint gives no USB
    // path, so two readers of one driver with one id cannot be told apart.
    static int32_t key(int32_t localIndex, char* buffer, int32_t size) {
        std::string key;
        {
            std::lock_guard<std::mutex> guard(readerSet.state);
            int32_t n = 0;
            for (const Found& f : found)
                if (f.captures && n++ == localIndex) key = f.driver + ":" + f.id;
        }
        if (key.empty()) return SENSOR_ERR_INVALID_PARAM;
        if (static_cast<std::size_t>(size) <= key.size()) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, key.c_str(), key.size() + 1);
        return 0;
    }

    static int32_t listNotify(SensorListNotifyFn notify, void* context) {
        std::lock_guard<std::mutex> guard(listMutex);
        ::listNotify = notify;
        listContext = context;
        return 0;
    }

    static void openFailed(const std::string&) {}

    // libfprint's open of the reader at localIndex, waited for on the GLib thread.
    static bool openReader(int32_t localIndex, const Ref& d) {
        {
            std::lock_guard<std::mutex> guard(readerSet.state);
            if (!loop.running()) return false;
            int32_t n = 0;
            for (const Found& f : found) {
                if (!f.captures || n++ != localIndex) continue;
                d->fp = FP_DEVICE(g_object_ref(f.device));
                d->title = f.driver + " (" + f.name + ")";
            }
            if (!d->fp) return false;
            for (const auto& entry : readerSet.held)
                if (entry.second->fp == d->fp) {
                    say("%s: already open", d->title.c_str());
                    return false;
                }
            ++unfinished;
        }
        const Ref ref = d;
        loop.run([ref] { fp_device_open(ref->fp, nullptr, opened, newRef(ref)); }, kCallMs);
        std::unique_lock<std::mutex> lock(readerSet.state);
        stateChanged.wait_for(lock, std::chrono::milliseconds(kOpenMs), [&] { return d->phase != Phase::Opening; });
        if (d->phase == Phase::Opening) {
            say("%s: the open did not complete within %d ms", d->title.c_str(), kOpenMs);
            d->abandoned = true;   // closed again when it completes
            return false;
        }
        return d->phase == Phase::Open;
    }

    static void startReader(const Ref& d) {
        const Ref ref = d;
        loop.run([ref] { startCapture(ref); }, kCallMs);
    }

    static void closeReader(const Ref& d, bool) {
        loop.run([d] { beginClose(d); }, kCallMs);
        std::unique_lock<std::mutex> lock(readerSet.state);
        if (!stateChanged.wait_for(lock, std::chrono::milliseconds(kCloseMs),
                                   [&] { return d->phase == Phase::Closed; }))
            say("%s: the close did not complete within %d ms", d->title.c_str(), kCloseMs);
    }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        std::lock_guard<std::mutex> guard(readerSet.state);
        if (readQueued(d, code, value)) return 0;
        switch (code) {
            case LFP_PARAM_RETRIES: *value = d.retries; return 0;
            case LFP_PARAM_REMOVED: *value = d.removed ? 1 : 0; return 0;
            default: return plugin::readResolution(d.resolution, code, value) ? 0 : SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        int32_t w, h;
        plugin::Resolution resolution;
        {
            std::lock_guard<std::mutex> guard(readerSet.state);
            w = d.width;
            h = d.height;
            resolution = d.resolution;
        }
        plugin::Parameter table[] = {
            {},
            {},
            {},
            {},
            {LFP_PARAM_RETRIES, "retries", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "scans", "",
             "scans libfprint rejected (no image)"},
            {LFP_PARAM_REMOVED, "removed", SENSOR_PARAM_TYPE_INTEGER, true, 0, 1, 0, "", "",
             "1 once the reader was removed, else 0"},
            {},
            {},
            {},
        };
        plugin::QueueRowTexts texts;
        plugin::queueRows(w, h, kFrameVariable, "images libfprint delivered since the open", texts, table);
        plugin::resolutionRows(resolution, "the latest image's, from libfprint's ppmm; 500 assumed where it gives none",
                               table + 6);
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        const std::vector<Found> list = served();
        if (localIndex >= static_cast<int32_t>(list.size())) return SENSOR_ERR_INVALID_PARAM;
        const Found& f = list[static_cast<std::size_t>(localIndex)];
        LibfprintSensorInfo record{};
        record.magic = LFP_INFO_MAGIC;
        record.size = sizeof record;
        std::string ignored;
        // An unusable frame setting makes an open fail but not this query: the reader is still
        // described, with a frame of 0 x 0.
        if (!frameSetting(&record.width, &record.height, &ignored)) record.width = record.height = 0;
        record.scanType = f.scanType;
        record.features = f.features;
        std::snprintf(record.driver, sizeof record.driver, "%s", f.driver.c_str());
        // snprintf cuts and terminates: of a name with 120 characters, 95 are kept in the 96
        // bytes.
        std::snprintf(record.name, sizeof record.name, "%s", f.name.c_str());
        // The record is filled locally and copied whole, so the caller's buffer needs 152 bytes
        // but no particular alignment. Bytes after the texts are zero from the initialisation.
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t maxCount, DeviceListEntry* entries) {
        const std::vector<Found> list = served();
        int32_t width = 0, height = 0;
        std::string ignored;
        if (!frameSetting(&width, &height, &ignored)) width = height = 0;
        return plugin::listReaders(maxCount, entries, list, width, height, listText);
    }
};

}   // namespace

PLUGIN_EXPORT_ENTRY_POINTS(SystemReaders)

extern "C" __attribute__((visibility("default"))) int32_t qcapPluginDiagnostics(char* buffer, int32_t size) {
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> api(readerSet.api);
        std::vector<Found> all;
        std::string failure;
        if (ensureLoop() && enumerate()) {
            std::lock_guard<std::mutex> guard(readerSet.state);
            for (const Found& f : found)
                all.push_back({nullptr, f.driver, f.name, f.id, f.features, f.scanType, f.captures});
        }
        {
            std::lock_guard<std::mutex> guard(readerSet.state);
            failure = startFailure;
        }
        releaseLoopIfIdle();
        plugin::appendFrameLine(text, kFrameVariable);
        if (!failure.empty()) {
            appendLine(text, "libfprint could not start: " + failure);
        } else if (all.empty()) {
            appendLine(text, "libfprint found no reader (none plugged in, or this user may not open it)");
        } else {
            for (const Found& f : all) {
                if (f.captures) appendLine(text, "served: " + f.driver + ": " + f.name);
                else
                    appendLine(text, "not served: " + f.driver + ": " + f.name +
                                         ": it matches prints on its own chip and gives no image (no capture feature)");
            }
        }
    }
    return plugin::diagnosticsResult(text, buffer, size);
}
