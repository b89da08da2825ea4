// The stored-images plug-in: serves the PNG, PGM and finger image record files of a folder, one image per touch, as a sensor would.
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
#include "records/finger_record.h"
#include "image_queue.h"
#include "parameter_table.h"
#include "touch_cycle.h"
#include "wipe.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_WINDOWS_UTF8   // file names are UTF-8, opened through the wide call on Windows
#include "stb_image.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kMaxFolder = 259;
static_assert(sizeof(StoredImagesSensorInfo) == 280, "the record's documented size");

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

#if defined(_WIN32)
// Paths are UTF-8 here, as the library has them; the system gets their wide form, so that a
// folder outside the ANSI code page is reached.
std::wstring widened(const std::string& text) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
    if (units <= 0) return L"";
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &wide[0], units);
    wide.resize(static_cast<std::size_t>(units) - 1);
    return wide;
}
std::string narrowed(const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], bytes, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes) - 1);
    return text;
}
#endif

#if defined(_WIN32)
// A file by its UTF-8 name, through the wide call.
std::FILE* openFile(const std::string& path, const char* mode) {
    const std::wstring wide = widened(path);
    return wide.empty() ? nullptr : _wfopen(wide.c_str(), widened(mode).c_str());
}
#endif

// The plug-in file's own folder, with a separator at the end; "" when unknown. The loader names
// the file as it was found (".../bin/../lib/..." through a host's run path): the folder is given
// without the "." and ".." steps, with links resolved where the folder exists.
std::string findOwnFolder() {
    std::string path;
#if defined(_WIN32)
    HMODULE module = nullptr;
    wchar_t buffer[MAX_PATH + 1] = {};
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&findOwnFolder), &module)) {
        DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
        if (length > 0 && length < MAX_PATH) path = narrowed(buffer);
    }
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&findOwnFolder), &info) && info.dli_fname) path = info.dli_fname;
#endif
    const std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
    if (folder.empty()) return "";
    std::error_code error;
    std::filesystem::path normal = std::filesystem::weakly_canonical(folder, error);
    if (error) normal = folder.lexically_normal();
    return (normal / "").u8string();
}

// Found once: the file does not move while it is loaded.
const std::string& ownFolder() {
    static const std::string folder = findOwnFolder();
    return folder;
}

// The file's suffix in lower case, from its last dot (".png"), or "".
std::string suffixOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.find_first_of("/\\", dot) != std::string::npos) return "";
    std::string suffix = name.substr(dot);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix;
}

bool isRecordName(const std::string& name) {
    const std::string suffix = suffixOf(name);
    return suffix == ".fir" || suffix == ".ansi";
}

bool isImageName(const std::string& name) {
    const std::string suffix = suffixOf(name);
    return suffix == ".png" || suffix == ".pgm" || isRecordName(name);
}

// The image files of folder as full paths, in byte-wise name order.
std::vector<std::string> imageFiles(const std::string& folder) {
    std::vector<std::string> names;
#if defined(_WIN32)
    WIN32_FIND_DATAW data;
    const std::wstring pattern = widened(folder + "\\*");
    HANDLE find = pattern.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(pattern.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = narrowed(data.cFileName);
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isImageName(name)) names.push_back(name);
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
#else
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir)) {
            struct stat status {};
            if (isImageName(item->d_name) && stat((folder + "/" + item->d_name).c_str(), &status) == 0 &&
                S_ISREG(status.st_mode))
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

// A regular file opened for reading, or null. Never waits at the open: a FIFO or a device
// with an image's name (or one put in a file's place after the folder was read) is refused.
std::FILE* openRegular(const std::string& path) {
#if defined(_WIN32)
    const std::wstring wide = widened(path);
    const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    return openFile(path, "rb");
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
#endif
}

// An open file, closed with its owner.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool fits(int width, int height) {
    return width > 0 && height > 0 && static_cast<int64_t>(width) * height <= SENSOR_IMAGE_BUFFER_SIZE;
}

bool isPgmName(const std::string& path) { return suffixOf(path) == ".pgm"; }

// A binary PGM ("P5"), read here rather than by stb: 16-bit samples are big-endian, and a file
// shorter than its header says is broken, not an image with a garbage tail.
class Pgm {
public:
    // Reads the header and checks that the file holds all the samples it announces.
    explicit Pgm(const std::string& path) : file_(openRegular(path)) {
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

// The whole of a small file; false when it cannot be read or is larger than max bytes.
bool readWhole(const std::string& path, std::size_t max, std::vector<uint8_t>* bytes) {
    std::FILE* file = openRegular(path);
    if (!file) return false;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && static_cast<unsigned long>(size) <= max && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        bytes->resize(static_cast<std::size_t>(size));
        ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    }
    std::fclose(file);
    return ok;
}

// A record file of at most 64 MiB: 255 views of the largest image the library takes, and more.
constexpr std::size_t kMaxRecordFile = 64u << 20;

// One image of a finger image record file: its fields, and its pixels when pixels is given.
// SENSOR_OK or the reader's result, with *why.
int32_t readRecord(const std::string& file, int32_t view, SensorRecordInfo* info, std::vector<uint8_t>* pixels,
                   std::string* why) {
    std::vector<uint8_t> bytes;
    if (!readWhole(file, kMaxRecordFile, &bytes)) {
        *why = "not a readable file of at most 64 MiB";
        return SENSOR_ERR_BAD_RECORD;
    }
    *info = SensorRecordInfo{};
    info->version = SENSOR_RECORD_INFO_VERSION;
    if (pixels) pixels->resize(SENSOR_IMAGE_BUFFER_SIZE);
    const int32_t result = records::decode(bytes.data(), static_cast<int32_t>(bytes.size()), view, info,
                                           pixels ? pixels->data() : nullptr, pixels ? SENSOR_IMAGE_BUFFER_SIZE : 0);
    plugin::wipe(bytes);
    *why = info->reason;
    if (result == SENSOR_ERR_BUFFER_TOO_SMALL)
        *why =
            std::to_string(info->width) + " x " + std::to_string(info->height) + " exceeds the library's 307200 pixels";
    if (result < 0) return result;
    if (pixels) pixels->resize(static_cast<std::size_t>(result));
    return SENSOR_OK;
}

// The resolution a PNG file's pHYs chunk gives in pixels per inch (it counts per metre), or 0 x 0
// when it has none before its image data, or one of no unit.
plugin::Resolution pngResolution(const std::string& file) {
    plugin::Resolution none;
    std::FILE* f = openRegular(file);
    if (!f) return none;
    uint8_t head[8];
    bool ok = std::fread(head, 1, 8, f) == 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
    while (ok) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, 8, f) != 8) break;
        const uint32_t length = static_cast<uint32_t>(chunk[0]) << 24 | chunk[1] << 16 | chunk[2] << 8 | chunk[3];
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0) break;
        if (std::memcmp(chunk + 4, "pHYs", 4) == 0 && length == 9) {
            uint8_t body[9];
            if (std::fread(body, 1, 9, f) != 9 || body[8] != 1) break;
            auto perInch = [](const uint8_t* at) {
                const double perMetre =
                    static_cast<double>(static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3]);
                const double ppi = perMetre * 0.0254 + 0.5;
                return ppi >= 1 && ppi < 65536 ? static_cast<int32_t>(ppi) : 0;
            };
            std::fclose(f);
            return {perInch(body), perInch(body + 4), SENSOR_RESOLUTION_OWN};
        }
        if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;   // the body and its CRC
    }
    std::fclose(f);
    return none;
}

// One image the device can serve: a PNG or PGM file, or one image of a record file.
struct Entry {
    std::string file;
    int32_t view = 0;   // the image's position in a record file; 0 for the others
};

// The images of the folder's files: one per PNG and PGM file, one per image of a record file (a
// record that does not read stays one entry, skipped when it comes).
std::vector<Entry> entriesOf(const std::vector<std::string>& files) {
    std::vector<Entry> entries;
    for (const std::string& file : files) {
        int32_t images = 1;
        SensorRecordInfo info;
        std::string why;
        if (isRecordName(file) && readRecord(file, 0, &info, nullptr, &why) == SENSOR_OK) images = info.images;
        for (int32_t view = 0; view < images; ++view) entries.push_back({file, view});
    }
    return entries;
}

// The size and resolution of an image that reads; false when it does not, or is larger than the
// library takes. PGM files, and PNG files without pHYs, give the assumed 500 ppi.
bool imageSize(const Entry& entry, int* width, int* height, plugin::Resolution* resolution) {
    *resolution = plugin::kAssumedResolution;
    if (isRecordName(entry.file)) {
        SensorRecordInfo info;
        std::string why;
        if (readRecord(entry.file, entry.view, &info, nullptr, &why) != SENSOR_OK) return false;
        *width = info.width;
        *height = info.height;
        *resolution = plugin::resolutionOf(info.resolutionX, info.resolutionY);
        return fits(*width, *height);
    }
    if (isPgmName(entry.file)) {
        Pgm pgm(entry.file);
        *width = pgm.width();
        *height = pgm.height();
        return pgm.valid();
    }
    int channels = 0;
    const File f(openRegular(entry.file));
    if (!f || !stbi_info_from_file(f.get(), width, height, &channels) || !fits(*width, *height)) return false;
    const plugin::Resolution own = pngResolution(entry.file);
    *resolution = plugin::resolutionOf(own.x, own.y);
    return true;
}

// The pixels of an image of width x height, as 8-bit grey; false when it does not read.
bool loadImage(const Entry& entry, int width, int height, std::vector<uint8_t>* pixels) {
    if (isRecordName(entry.file)) {
        SensorRecordInfo info;
        std::string why;
        return readRecord(entry.file, entry.view, &info, pixels, &why) == SENSOR_OK && info.width == width &&
               info.height == height;
    }
    if (isPgmName(entry.file)) {
        Pgm pgm(entry.file);
        return pgm.valid() && pgm.width() == width && pgm.height() == height && pgm.read(pixels);
    }
    int w = 0, h = 0, channels = 0;
    const File f(openRegular(entry.file));
    stbi_uc* decoded = f ? stbi_load_from_file(f.get(), &w, &h, &channels, 1) : nullptr;
    const bool ok = decoded && w == width && h == height;
    if (ok) pixels->assign(decoded, decoded + static_cast<std::size_t>(w) * h);
    stbi_image_free(decoded);
    return ok;
}

// QUORLYNCAP_DEBUG at 3 or more: the plug-in names each file it skips, and why, on stderr.
bool debugging() { return plugin::debugLevel() >= 3; }

// Why an image does not read, or "" when it does (for the skipped-file lines only).
std::string whyUnreadable(const Entry& entry) {
    const std::string& file = entry.file;
    int w = 0, h = 0, channels = 0;
    if (isRecordName(file)) {
        SensorRecordInfo info;
        std::string why;
        if (readRecord(file, entry.view, &info, nullptr, &why) != SENSOR_OK) return why;
        if (!fits(info.width, info.height))
            return std::to_string(info.width) + " x " + std::to_string(info.height) +
                   " exceeds the library's 307200 pixels";
        return "";
    }
    if (isPgmName(file)) {
        Pgm pgm(file);
        if (pgm.valid()) return "";
        if (pgm.width() > 0 && pgm.height() > 0 && !fits(pgm.width(), pgm.height()))
            return std::to_string(pgm.width()) + " x " + std::to_string(pgm.height()) +
                   " exceeds the library's 307200 pixels";
        return "not a binary PGM (P5) with all its samples";
    }
    const File f(openRegular(file));
    if (!f) return "not a regular file that opens";
    if (!stbi_info_from_file(f.get(), &w, &h, &channels))
        return std::string("not a readable PNG (") + stbi_failure_reason() + ")";
    if (!fits(w, h)) return std::to_string(w) + " x " + std::to_string(h) + " exceeds the library's 307200 pixels";
    return "";
}

void logSkipped(const Entry& entry, const std::string& why) {
    if (!debugging()) return;
    const std::string image = isRecordName(entry.file) ? " (image " + std::to_string(entry.view + 1) + ")" : "";
    std::fprintf(stderr, "stored-images: skipped %s%s: %s\n", entry.file.c_str(), image.c_str(), why.c_str());
}

// The size and resolution of the first image that reads and fits; 0 x 0, of unknown resolution,
// when there is none.
void firstSize(const std::vector<Entry>& entries, int32_t* width, int32_t* height,
               plugin::Resolution* resolution = nullptr) {
    *width = *height = 0;
    if (resolution) *resolution = plugin::Resolution{};
    for (const Entry& entry : entries) {
        int w = 0, h = 0;
        plugin::Resolution r;
        if (!imageSize(entry, &w, &h, &r)) {
            logSkipped(entry, whyUnreadable(entry));
            continue;
        }
        *width = w;
        *height = h;
        if (resolution) *resolution = r;
        return;
    }
}

struct Device {
    int32_t width = 0, height = 0;   // fixed at the open: the library reads them then
    plugin::Resolution resolution;   // the first readable image's, fixed with the size
    std::string folder;
    std::vector<std::string> files;
    std::vector<Entry> entries;   // the images of the files
    std::vector<bool> skippedFile;
    std::size_t next = 0;
    int32_t skipped = 0;
    plugin::TouchCycle cycle{2, 3};
    std::vector<uint8_t> image;
    bool haveImage = false;
    ~Device() { plugin::wipe(image); }
};

std::mutex folderMutex;
std::string folderSetting;   // empty: the default folder; guarded by folderMutex
std::string countedFolder;   // the folder as the last sensorGetCount found it; guarded by folderMutex

std::string currentFolder() {
    std::lock_guard<std::mutex> guard(folderMutex);
    return folderSetting.empty() ? ownFolder() + "replay" : folderSetting;
}

void point(Device& d, const std::string& folder) {
    d.folder = folder;
    d.files = imageFiles(folder);
    d.entries = entriesOf(d.files);
    d.skippedFile.assign(d.entries.size(), false);
    d.next = 0;
    d.skipped = 0;
    d.cycle.restart();
    d.cycle.setQuiet(d.entries.empty());
    d.haveImage = false;
}

// Decodes the next file that reads and has the device's size; false when none does.
bool loadNext(Device& d) {
    for (std::size_t tries = 0; tries < d.entries.size(); ++tries) {
        const std::size_t i = d.next;
        d.next = (d.next + 1) % d.entries.size();
        if (d.skippedFile[i]) continue;
        if (!loadImage(d.entries[i], d.width, d.height, &d.image)) {
            d.skippedFile[i] = true;
            ++d.skipped;
            std::string why = whyUnreadable(d.entries[i]);
            if (why.empty())
                why =
                    "its size differs from the device's " + std::to_string(d.width) + " x " + std::to_string(d.height);
            logSkipped(d.entries[i], why);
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
        d.haveImage = loadNext(d);                  // one file read per touch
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
            firstSize(d->entries, &d->width, &d->height, &d->resolution);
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
            default: return plugin::readResolution(d.resolution, code, value) ? 0 : SENSOR_ERR_INVALID_PARAM;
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
        plugin::Parameter table[] = {
            {STORED_IMAGES_PARAM_IMAGE_WIDTH, "width", SENSOR_PARAM_TYPE_INTEGER, true, w, w, w, "pixels", "",
             "image width: the first readable image's at the open, 0 when there is none"},
            {STORED_IMAGES_PARAM_IMAGE_HEIGHT, "height", SENSOR_PARAM_TYPE_INTEGER, true, h, h, h, "pixels", "",
             "image height: the first readable image's at the open, 0 when there is none"},
            {STORED_IMAGES_PARAM_FOLDER, "folder", SENSOR_PARAM_TYPE_TEXT, false, 0, static_cast<int32_t>(kMaxFolder),
             0, "", "replay (in the plug-in folder)",
             "the folder whose *.png, *.pgm, *.fir and *.ansi files are served; empty: the default; open again for its size"},
            {STORED_IMAGES_PARAM_SKIPPED, "skipped", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "images", "",
             "images skipped since the folder was read: unreadable, or of another size"},
            {STORED_IMAGES_PARAM_FILES, "files", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "files", "",
             "*.png, *.pgm, *.fir and *.ansi files in the folder"},
            {STORED_IMAGES_PARAM_TOUCH_FRAMES, "touch-frames", SENSOR_PARAM_TYPE_INTEGER, false, 1, 1000, 2, "captures",
             "", "captures an image stays placed, each delivering it again (1: one image per touch)"},
            {STORED_IMAGES_PARAM_PAUSE_FRAMES, "pause-frames", SENSOR_PARAM_TYPE_INTEGER, false, 0, 1000, 3, "captures",
             "", "captures with no image between two touches"},
            {},
            {},
            {},
        };
        plugin::resolutionRows(d.resolution,
                               "the first readable image's at the open: a record's or a PNG's pHYs, else 500 assumed",
                               table + 7);
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        if (localIndex != 0) return SENSOR_ERR_INVALID_PARAM;
        StoredImagesSensorInfo record{};
        record.magic = STORED_IMAGES_INFO_MAGIC;
        record.size = sizeof record;
        const std::string folder = currentFolder();
        const std::vector<std::string> files = imageFiles(folder);
        firstSize(entriesOf(files), &record.width, &record.height);
        record.files = static_cast<int32_t>(files.size());
        std::snprintf(record.folder, sizeof record.folder, "%s", folder.c_str());
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t, DeviceListEntry* entries) {
        const std::string folder = currentFolder();
        std::memset(entries, 0, sizeof *entries);
        firstSize(entriesOf(imageFiles(folder)), &entries[0].driverValue1, &entries[0].driverValue2);
        listText(folder, entries[0].text, sizeof entries[0].text);
        return 1;
    }
};

}   // namespace

PLUGIN_EXPORT_ENTRY_POINTS(StoredImages)
