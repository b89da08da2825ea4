// quorlyn-cap: writing images (PNG through stb_image_write with the resolution in pHYs, PGM by
// hand, finger image records through the library's writer) and the preview.
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_WINDOWS_UTF8   // the file name is UTF-8, opened through the wide call on Windows
#include "stb_image_write.h"

namespace cli {

// Returns the suffix in lower case if it is one of the four known ones, otherwise an empty string.
// "A.PNG" gives ".png"; "scan.tar" and a name without a dot give "".
std::string imageKind(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    // The search for a separator starts at the last dot, so a dot in a folder name doesn't count:
    // "out.png/finger" has no suffix.
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
    std::string suffix = path.substr(dot);
    // tolower is undefined for negative values, which bytes of a UTF-8 name can be where char is
    // signed, hence the cast.
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".png" || suffix == ".pgm" || suffix == ".fir" || suffix == ".ansi" ? suffix : "";
}

std::string formatOfKind(const std::string& kind) {
    if (kind == ".png") return "png";
    if (kind == ".pgm") return "pgm";
    if (kind == ".fir") return "iso19794-4";
    if (kind == ".ansi") return "ansi381";
    return "";
}

// 0 means that the format is not a record, as for "png" and "pgm".
int32_t recordFormat(const std::string& format) {
    if (format == "iso19794-4") return SENSOR_RECORD_ISO_19794_4;
    if (format == "ansi381") return SENSOR_RECORD_ANSI_381;
    return 0;
}

namespace {

// The CRC of PNG chunks (ISO 3309, as zlib's crc32).
uint32_t crc32(const uint8_t* bytes, std::size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Works bit by bit, lowest bit first, without a table; the only input here is the 13 bytes
        // of one chunk.
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Shifts instead of copying memory, so the bytes come out most significant first on any host, as
// PNG wants.
void putBig32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// A pHYs chunk for ppi pixels per inch (PNG counts per metre: 19685 at 500 ppi) put right after
// the IHDR chunk of png, where the PNG format wants it: before the image data.
void addResolution(std::string* png, int32_t ppiX, int32_t ppiY) {
    const std::size_t afterHeader = 8 + 4 + 4 + 13 + 4;   // signature, then IHDR: length, type, data, CRC
    // Without a usable resolution the PNG stays as it is, still valid. Offset 12 is the chunk
    // type, after the 8-byte signature and the 4-byte length.
    if (ppiX <= 0 || ppiY <= 0 || png->size() < afterHeader || png->compare(12, 4, "IHDR") != 0) return;
    uint8_t chunk[4 + 4 + 9 + 4];
    putBig32(chunk, 9);
    std::memcpy(chunk + 4, "pHYs", 4);
    // Adding 0.5 before the cast rounds to nearest: 500 / 0.0254 is 19685.04, stored as 19685.
    putBig32(chunk + 8, static_cast<uint32_t>(ppiX / 0.0254 + 0.5));
    putBig32(chunk + 12, static_cast<uint32_t>(ppiY / 0.0254 + 0.5));
    chunk[16] = 1;   // the unit: the metre
    // The CRC covers type and data but not the length field, so it starts at offset 4 and must
    // come after the fields above are filled.
    putBig32(chunk + 17, crc32(chunk + 4, 4 + 9));
    png->insert(afterHeader, reinterpret_cast<const char*>(chunk), sizeof chunk);
}

bool writeBytes(const std::string& path, const void* bytes, std::size_t count, std::string* error);

// A code of 0 leaves the reason out, for failures that set no errno.
std::string failure(const std::string& path, int code) {
    return "cannot write " + path + (code ? ": " + systemReason(code) : std::string());
}

bool writePgm(std::FILE* file, const uint8_t* pixels, int width, int height) {
    // Widening before the multiplication keeps the product out of int. The pixels are one byte
    // each, with no padding between rows.
    const std::size_t size = static_cast<std::size_t>(width) * height;
    return std::fprintf(file, "P5\n%d %d\n255\n", width, height) > 0 && std::fwrite(pixels, 1, size, file) == size;
}

}   // namespace

bool writeImage(const std::string& path, const uint8_t* pixels, int width, int height, int32_t ppiX, int32_t ppiY,
                std::string* error) {
    // Cleared so that a failure doesn't report the reason of some earlier call.
    errno = 0;
    if (path == "-") {
#if defined(_WIN32)
        // In text mode Windows would write each 0x0A byte of the pixels as two bytes and spoil the
        // image.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        // The write is buffered, so an error may show only at the flush. Standard output always
        // gets PGM, which carries no resolution.
        if (writePgm(stdout, pixels, width, height) && std::fflush(stdout) == 0) return true;
        *error = failure("the image to stdout", errno);
        return false;
    }
    // Any suffix other than .png falls through to PGM below.
    if (imageKind(path) == ".png") {
        std::string png;
        if (!encodePng(pixels, width, height, &png, ppiX, ppiY)) {
            *error = failure(path, 0);
            return false;
        }
        return writeBytes(path, png.data(), png.size(), error);
    }
    FILE* file = openFile(path, "wb");
    bool ok = file && writePgm(file, pixels, width, height);
    // Closing writes out what is still buffered, so a failure here means an incomplete file.
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok) *error = failure(path, errno);
    return ok;
}

bool encodePng(const uint8_t* pixels, int width, int height, std::string* png, int32_t ppiX, int32_t ppiY) {
    png->clear();
    auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    // One component per pixel, and a stride equal to the width. The encoder hands its output to
    // append, with png as the context.
    if (width <= 0 || height <= 0 || stbi_write_png_to_func(append, png, width, height, 1, pixels, width) == 0)
        return false;
    addResolution(png, ppiX, ppiY);
    return true;
}

namespace {

bool writeBytes(const std::string& path, const void* bytes, std::size_t count, std::string* error) {
    errno = 0;
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        if (std::fwrite(bytes, 1, count, stdout) == count && std::fflush(stdout) == 0) return true;
        *error = failure("the record to stdout", errno);
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file && std::fwrite(bytes, 1, count, file) == count;
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok) *error = failure(path, errno);
    return ok;
}

}   // namespace

bool writeRecord(const std::string& path, const SensorRecordInfo& info, const uint8_t* pixels, std::string* error) {
    // The first call has no buffer and only asks for the length; the second fills a buffer of that
    // size and must return the same length.
    const int32_t length = sensorEncodeRecord(&info, pixels, nullptr, 0);
    if (length <= 0) {
        *error = "cannot write " + path + ": the record writer refused the image (" + std::to_string(length) + ")";
        return false;
    }
    std::vector<uint8_t> record(static_cast<std::size_t>(length));
    if (sensorEncodeRecord(&info, pixels, record.data(), length) != length) {
        *error = "cannot write " + path + ": the record writer failed";
        return false;
    }
    return writeBytes(path, record.data(), record.size(), error);
}

bool checkWritable(const std::string& path, std::string* error) {
    if (path == "-") return true;
    if (pathStatus(path).folder) {
        // Avoids a doubled separator in the suggested name: "scans/" becomes
        // "scans/fingerprint.png".
        const bool ends = !path.empty() && (path.back() == '/' || path.back() == '\\');
        *error = "cannot write " + path + ": it is a folder (give a file in it, e.g. " + path +
                 (ends ? "" : std::string(1, pathSeparator())) + "fingerprint.png)";
        return false;
    }
    std::FILE* existing = openFile(path, "rb");
    if (existing) std::fclose(existing);
    // Appending changes nothing in a file that is there; one made here is removed again.
    errno = 0;
    std::FILE* file = openFile(path, "ab");
    if (!file) {
        *error = failure(path, errno);
        return false;
    }
    std::fclose(file);
    if (!existing) removeFile(path);
    return true;
}

void printPreview(std::FILE* out, const uint8_t* pixels, int width, int height, int columns, int rows, bool colour) {
    if (width <= 0 || height <= 0 || columns <= 0) return;
    // The preview never enlarges, so a cell is at least one pixel wide.
    if (columns > width) columns = width;
    // A character is about twice as high as wide: one cell x cell block per half block, or
    // one cell x 2 cell block per plain character.
    if (rows > 0 && height * columns > 2 * rows * width) columns = std::max(1, 2 * rows * width / height);
    const double cell = static_cast<double>(width) / columns;
    // Rounds down, so a strip at the bottom lower than a full character is dropped, and a very
    // flat image may print no lines.
    const int lines = static_cast<int>(height / (2 * cell));
    auto mean = [&](int column, double y0, double y1) {
        // Each block ends where the next begins, so fractional cells leave no gap or overlap: a
        // cell of 2.5 takes pixels 0-1, 2-4, 5-6.
        const int x0 = static_cast<int>(column * cell), x1 = static_cast<int>((column + 1) * cell);
        long sum = 0, n = 0;
        for (int y = static_cast<int>(y0); y < static_cast<int>(y1) && y < height; ++y)
            for (int x = x0; x < x1 && x < width; ++x, ++n) sum += pixels[static_cast<std::size_t>(y) * width + x];
        return n ? sum / n : 0L;
    };
    static const char kRamp[] = "@%#*+=-:. ";   // dark to light
    for (int line = 0; line < lines; ++line) {
        for (int column = 0; column < columns; ++column) {
            if (colour) {
                // The 24 greys of the 256-colour set, upper and lower half of the character.
                const long upper = mean(column, 2 * line * cell, (2 * line + 1) * cell);
                const long lower = mean(column, (2 * line + 1) * cell, (2 * line + 2) * cell);
                // The foreground paints the upper half block and the background the lower half. A
                // mean of 0 gives colour 232, 128 gives 243 and 255 gives 255.
                std::fprintf(out, "\x1b[38;5;%dm\x1b[48;5;%dm\xe2\x96\x80", 232 + static_cast<int>(upper * 23 / 255),
                             232 + static_cast<int>(lower * 23 / 255));
            } else {
                // The scaling gives an index from 0 to 9, matching the ten characters of the ramp:
                // a mean of 128 gives 4, a '+'.
                std::fputc(kRamp[mean(column, 2 * line * cell, (2 * line + 2) * cell) * 9 / 255], out);
            }
        }
        // Colours are reset before the line break so that the background doesn't run on into the
        // next line.
        std::fputs(colour ? "\x1b[0m\n" : "\n", out);
    }
    std::fflush(out);
}

}   // namespace cli
