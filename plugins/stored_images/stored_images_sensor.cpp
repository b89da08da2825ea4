// The stored-images plug-in: serves the PNG and PGM files of a folder, one per touch, as a sensor would.
#include "stored_images_sensor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "image_queue.h"
#include "parameter_table.h"
#include "touch_cycle.h"
#include "wipe.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include "stb_image.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

constexpr std::size_t kMaxFolder = 259;
static_assert(sizeof(StoredImagesSensorInfo) == 280, "the record's documented size");

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The plug-in file's own folder, with a separator at the end; "" when unknown. The loader names
// the file as it was found (".../bin/../lib/..." through a host's run path): the folder is given
// without the "." and ".." steps, with links resolved where the folder exists.
std::string findOwnFolder() {
    std::string path;
#if defined(_WIN32)
    HMODULE module = nullptr;
    char buffer[MAX_PATH + 1] = {};
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&findOwnFolder), &module)) {
        DWORD length = GetModuleFileNameA(module, buffer, MAX_PATH);
        if (length > 0 && length < MAX_PATH) path.assign(buffer, length);
    }
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&findOwnFolder), &info) && info.dli_fname) path = info.dli_fname;
#endif
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return "";
    std::error_code error;
    std::filesystem::path normal = std::filesystem::weakly_canonical(folder, error);
    if (error) normal = folder.lexically_normal();
    return (normal / "").string();
}

// Found once: the file does not move while it is loaded.
const std::string& ownFolder() {
    static const std::string folder = findOwnFolder();
    return folder;
}

bool isImageName(const std::string& name) {
    if (name.size() < 5) return false;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".png" || suffix == ".pgm";
}

// The image files of folder as full paths, in byte-wise name order.
std::vector<std::string> imageFiles(const std::string& folder) {
    std::vector<std::string> names;
#if defined(_WIN32)
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isImageName(data.cFileName))
                names.push_back(data.cFileName);
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
#else
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir)) {
            struct stat status{};
            if (isImageName(item->d_name) && stat((folder + "/" + item->d_name).c_str(), &status) == 0 &&
                !S_ISDIR(status.st_mode))
                names.push_back(item->d_name);
        }
        closedir(dir);
    }
#endif
    std::sort(names.begin(), names.end());
    const bool ends = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
    for (std::string& name : names) name = folder + (ends ? "" : std::string(1, kSeparator)) + name;
    return names;
}

bool fits(int width, int height) {
    return width > 0 && height > 0 && static_cast<int64_t>(width) * height <= SENSOR_IMAGE_BUFFER_SIZE;
}

bool isPgmName(const std::string& path) {
    if (path.size() < 4) return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".pgm";
}

// A binary PGM ("P5"), read here rather than by stb: 16-bit samples are big-endian, and a file
// shorter than its header says is broken, not an image with a garbage tail.
class Pgm {
public:
    // Reads the header and checks that the file holds all the samples it announces.
    explicit Pgm(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_ || std::fgetc(file_) != 'P' || std::fgetc(file_) != '5') return;
        width_ = field();
        height_ = field();
        maximum_ = field();
        // One white-space character ends the header (field() has read it).
        if (width_ <= 0 || height_ <= 0 || maximum_ <= 0 || maximum_ > 65535 || !fits(width_, height_)) return;
        const long start = std::ftell(file_);
        const long samples = static_cast<long>(width_) * height_ * (maximum_ > 255 ? 2 : 1);
        if (start < 0 || std::fseek(file_, 0, SEEK_END) != 0 || std::ftell(file_) - start < samples ||
            std::fseek(file_, start, SEEK_SET) != 0)
            return;
        valid_ = true;
    }
    ~Pgm() {
        if (file_) std::fclose(file_);
    }
    Pgm(const Pgm&) = delete;
    Pgm& operator=(const Pgm&) = delete;

    bool valid() const { return valid_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The samples as 8 bits, scaled so that the file's maximum is 255; false on a read error.
    bool read(std::vector<uint8_t>* pixels) {
        const std::size_t count = static_cast<std::size_t>(width_) * height_;
        const std::size_t bytes = maximum_ > 255 ? 2 : 1;
        std::vector<uint8_t> raw(count * bytes);
        if (!valid_ || std::fread(raw.data(), 1, raw.size(), file_) != raw.size()) return false;
        pixels->resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const long sample = bytes == 2 ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i];
            (*pixels)[i] = static_cast<uint8_t>((std::min(sample, maximum_) * 255 + maximum_ / 2) / maximum_);
        }
        return true;
    }

private:
    // A decimal field of the header after white space and comments; -1 when there is none.
    int field() {
        int c = std::fgetc(file_);
        while (c == '#' || std::isspace(c)) {
            if (c == '#')
                while (c != '\n' && c != EOF) c = std::fgetc(file_);
            c = std::fgetc(file_);
        }
        long value = -1;
        for (; c >= '0' && c <= '9'; c = std::fgetc(file_)) {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            if (value > 1000000) return -1;
        }
        return c == EOF || !std::isspace(c) ? -1 : static_cast<int>(value);
    }

    std::FILE* file_;
    int width_ = 0, height_ = 0;
    long maximum_ = 0;
    bool valid_ = false;
};

// The size of a file that reads; false when it does not, or is larger than the library takes.
bool imageSize(const std::string& file, int* width, int* height) {
    if (isPgmName(file)) {
        Pgm pgm(file);
        *width = pgm.width();
        *height = pgm.height();
        return pgm.valid();
    }
    int channels = 0;
    return stbi_info(file.c_str(), width, height, &channels) && fits(*width, *height);
}

// The pixels of a file of width x height, as 8-bit grey; false when it does not read.
bool loadImage(const std::string& file, int width, int height, std::vector<uint8_t>* pixels) {
    if (isPgmName(file)) {
        Pgm pgm(file);
        return pgm.valid() && pgm.width() == width && pgm.height() == height && pgm.read(pixels);
    }
    int w = 0, h = 0, channels = 0;
    stbi_uc* decoded = stbi_load(file.c_str(), &w, &h, &channels, 1);
    const bool ok = decoded && w == width && h == height;
    if (ok) pixels->assign(decoded, decoded + static_cast<std::size_t>(w) * h);
    stbi_image_free(decoded);
    return ok;
}

// QUORLYNCAP_DEBUG at 3 or more: the plug-in names each file it skips, and why, on stderr.
bool debugging() { return plugin::debugLevel() >= 3; }

// Why file does not read, or "" when it does (for the skipped-file lines only).
std::string whyUnreadable(const std::string& file) {
    int w = 0, h = 0, channels = 0;
    if (isPgmName(file)) {
        Pgm pgm(file);
        if (pgm.valid()) return "";
        if (pgm.width() > 0 && pgm.height() > 0 && !fits(pgm.width(), pgm.height()))
            return std::to_string(pgm.width()) + " x " + std::to_string(pgm.height()) + " exceeds the library's 307200 pixels";
        return "not a binary PGM (P5) with all its samples";
    }
    if (!stbi_info(file.c_str(), &w, &h, &channels)) return std::string("not a readable PNG (") + stbi_failure_reason() + ")";
    if (!fits(w, h)) return std::to_string(w) + " x " + std::to_string(h) + " exceeds the library's 307200 pixels";
    return "";
}

void logSkipped(const std::string& file, const std::string& why) {
    if (debugging()) std::fprintf(stderr, "stored-images: skipped %s: %s\n", file.c_str(), why.c_str());
}

// The size of the first file that reads and fits; 0 x 0 when there is none.
void firstSize(const std::vector<std::string>& files, int32_t* width, int32_t* height) {
    *width = *height = 0;
    for (const std::string& file : files) {
        int w = 0, h = 0;
        if (!imageSize(file, &w, &h)) {
            logSkipped(file, whyUnreadable(file));
            continue;
        }
        *width = w;
        *height = h;
        return;
    }
}

struct Device {
    int32_t width = 0, height = 0;   // fixed at the open: the library reads them then
    std::string folder;
    std::vector<std::string> files;
    std::vector<bool> skippedFile;
    std::size_t next = 0;
    int32_t skipped = 0;
    plugin::TouchCycle cycle{2, 3};
    std::vector<uint8_t> image;
    bool haveImage = false;
    ~Device() { plugin::wipe(image); }
};

std::mutex folderMutex;
std::string folderSetting;    // empty: the default folder; guarded by folderMutex
std::string countedFolder;    // the folder as the last sensorGetCount found it; guarded by folderMutex

std::string currentFolder() {
    std::lock_guard<std::mutex> guard(folderMutex);
    return folderSetting.empty() ? ownFolder() + "replay" : folderSetting;
}

void point(Device& d, const std::string& folder) {
    d.folder = folder;
    d.files = imageFiles(folder);
    d.skippedFile.assign(d.files.size(), false);
    d.next = 0;
    d.skipped = 0;
    d.cycle.restart();
    d.cycle.setQuiet(d.files.empty());
    d.haveImage = false;
}

// Decodes the next file that reads and has the device's size; false when none does.
bool loadNext(Device& d) {
    for (std::size_t tries = 0; tries < d.files.size(); ++tries) {
        const std::size_t i = d.next;
        d.next = (d.next + 1) % d.files.size();
        if (d.skippedFile[i]) continue;
        if (!loadImage(d.files[i], d.width, d.height, &d.image)) {
            d.skippedFile[i] = true;
            ++d.skipped;
            std::string why = whyUnreadable(d.files[i]);
            if (why.empty()) why = "its size differs from the device's " + std::to_string(d.width) + " x " + std::to_string(d.height);
            logSkipped(d.files[i], why);
            continue;
        }
        return true;
    }
    return false;
}

// One capture's frame: the touch's image, or 0 while the finger is lifted or nothing reads.
int32_t serveFrame(Device& d, uint8_t* buffer) {
    const plugin::TouchCycle::Frame frame = d.cycle.next();
    if (!frame.placed) return 0;
    if (frame.newTouch) {
        d.haveImage = loadNext(d);   // one file read per touch
        if (!d.haveImage) d.cycle.setQuiet(true);   // every file skipped: nothing to notify
    }
    if (!d.haveImage) return 0;
    const int32_t length = d.width * d.height;
    std::memcpy(buffer, d.image.data(), static_cast<std::size_t>(length));
    return length;
}

void listText(const std::string& folder, char* out, std::size_t size) {
    // The end of a long path says more than its start.
    std::string shown = folder.size() > 50 ? "..." + folder.substr(folder.size() - 47) : folder;
    std::snprintf(out, size, "Replay of %s", shown.c_str());
}

// The plug-in's own part; the entry points are plugin::Adapters over it.
struct StoredImages : plugin::OwnedDevices<Device> {
    static constexpr char kName[] = "Replay of stored images";
    static constexpr char kVersion[] = "1.0.0";

    // The key is the folder the device serves, as the last count found it.
    static int32_t count() {
        const std::string folder = currentFolder();
        std::lock_guard<std::mutex> guard(folderMutex);
        countedFolder = folder;
        return 1;
    }

    static int32_t key(int32_t localIndex, char* buffer, int32_t size) {
        if (localIndex != 0) return SENSOR_ERR_INVALID_PARAM;
        std::string folder;
        {
            std::lock_guard<std::mutex> guard(folderMutex);
            folder = countedFolder;
        }
        if (folder.empty()) folder = currentFolder();
        if (static_cast<std::size_t>(size) <= folder.size()) return SENSOR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, folder.c_str(), folder.size() + 1);
        return 0;
    }

    static void* open(int32_t localIndex) {
        if (localIndex != 0) return nullptr;
        std::unique_ptr<Device> d(new (std::nothrow) Device{});
        if (d) {
            point(*d, currentFolder());
            firstSize(d->files, &d->width, &d->height);
        }
        return hold(std::move(d));
    }

    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        if (!buffer || size < d.width * d.height) return SENSOR_ERR_BUFFER_TOO_SMALL;
        const int32_t result = serveFrame(d, buffer);
        d.cycle.captured();
        return result;
    }

    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) { return d.cycle.attach(notify, context); }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        switch (code) {
            case STORED_IMAGES_PARAM_IMAGE_WIDTH: *value = d.width; return 0;
            case STORED_IMAGES_PARAM_IMAGE_HEIGHT: *value = d.height; return 0;
            case STORED_IMAGES_PARAM_SKIPPED: *value = d.skipped; return 0;
            case STORED_IMAGES_PARAM_FILES: *value = static_cast<int32_t>(d.files.size()); return 0;
            case STORED_IMAGES_PARAM_TOUCH_FRAMES: *value = d.cycle.touchFrames(); return 0;
            case STORED_IMAGES_PARAM_PAUSE_FRAMES: *value = d.cycle.pauseFrames(); return 0;
            default: return SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t write(Device& d, int32_t code, int32_t value) {
        switch (code) {
            case STORED_IMAGES_PARAM_TOUCH_FRAMES: return d.cycle.setTouchFrames(value);
            case STORED_IMAGES_PARAM_PAUSE_FRAMES: return d.cycle.setPauseFrames(value);
            default: return SENSOR_ERR_INVALID_PARAM;
        }
    }

    // The folder: its path as bytes.
    static bool bytesCode(int32_t code) { return code == STORED_IMAGES_PARAM_FOLDER; }

    static int32_t readBytes(Device& d, int32_t, uint8_t* buffer, int32_t* length) {
        return plugin::putValue(d.folder.c_str(), static_cast<int32_t>(d.folder.size() + 1), buffer, length);
    }

    static int32_t writeBytes(Device& d, int32_t, const uint8_t* buffer, int32_t length) {
        const char* text = reinterpret_cast<const char*>(buffer);
        const std::size_t size = length ? strnlen(text, static_cast<std::size_t>(length)) : 0;
        if (size > kMaxFolder) return SENSOR_ERR_INVALID_PARAM;
        const std::string folder(length ? text : "", size);
        {
            std::lock_guard<std::mutex> guard(folderMutex);
            folderSetting = folder;
        }
        point(d, currentFolder());
        return 0;
    }

    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        const int32_t w = d.width, h = d.height;
        const plugin::Parameter table[] = {
            {STORED_IMAGES_PARAM_IMAGE_WIDTH, "width", SENSOR_PARAM_TYPE_INTEGER, true, w, w, w, "pixels", "",
             "image width: the first readable image's at the open, 0 when there is none"},
            {STORED_IMAGES_PARAM_IMAGE_HEIGHT, "height", SENSOR_PARAM_TYPE_INTEGER, true, h, h, h, "pixels", "",
             "image height: the first readable image's at the open, 0 when there is none"},
            {STORED_IMAGES_PARAM_FOLDER, "folder", SENSOR_PARAM_TYPE_TEXT, false, 0, static_cast<int32_t>(kMaxFolder), 0,
             "", "replay (in the plug-in folder)",
             "the folder whose *.png and *.pgm files are served; empty: the default; open again for its size"},
            {STORED_IMAGES_PARAM_SKIPPED, "skipped", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "files", "",
             "files skipped since the folder was read: unreadable, or of another size"},
            {STORED_IMAGES_PARAM_FILES, "files", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "files", "",
             "*.png and *.pgm files in the folder"},
            {STORED_IMAGES_PARAM_TOUCH_FRAMES, "touch-frames", SENSOR_PARAM_TYPE_INTEGER, false, 1, 1000, 2, "captures", "",
             "captures an image stays placed, each delivering it again (1: one image per touch)"},
            {STORED_IMAGES_PARAM_PAUSE_FRAMES, "pause-frames", SENSOR_PARAM_TYPE_INTEGER, false, 0, 1000, 3, "captures", "",
             "captures with no image between two touches"},
        };
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        if (localIndex != 0) return SENSOR_ERR_INVALID_PARAM;
        StoredImagesSensorInfo record{};
        record.magic = STORED_IMAGES_INFO_MAGIC;
        record.size = sizeof record;
        const std::string folder = currentFolder();
        const std::vector<std::string> files = imageFiles(folder);
        firstSize(files, &record.width, &record.height);
        record.files = static_cast<int32_t>(files.size());
        std::snprintf(record.folder, sizeof record.folder, "%s", folder.c_str());
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t, DeviceListEntry* entries) {
        const std::string folder = currentFolder();
        std::memset(entries, 0, sizeof *entries);
        firstSize(imageFiles(folder), &entries[0].driverValue1, &entries[0].driverValue2);
        listText(folder, entries[0].text, sizeof entries[0].text);
        return 1;
    }
};

}  // namespace

PLUGIN_EXPORT_ENTRY_POINTS(StoredImages)
