// quorlyn-cap: writing images (PNG through stb_image_write, PGM by hand) and the preview.
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_WINDOWS_UTF8   // the file name is UTF-8, opened through the wide call on Windows
#include "stb_image_write.h"

namespace cli {

std::string imageKind(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
    std::string suffix = path.substr(dot);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".png" || suffix == ".pgm" ? suffix : "";
}

namespace {

std::string failure(const std::string& path, int code) {
    return "cannot write " + path + (code ? ": " + systemReason(code) : std::string());
}

bool writePgm(std::FILE* file, const uint8_t* pixels, int width, int height) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    return std::fprintf(file, "P5\n%d %d\n255\n", width, height) > 0 && std::fwrite(pixels, 1, size, file) == size;
}

}  // namespace

bool writeImage(const std::string& path, const uint8_t* pixels, int width, int height, std::string* error) {
    errno = 0;
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        if (writePgm(stdout, pixels, width, height) && std::fflush(stdout) == 0) return true;
        *error = failure("the image to stdout", errno);
        return false;
    }
    if (imageKind(path) == ".png") {
        if (stbi_write_png(path.c_str(), width, height, 1, pixels, width)) return true;
        *error = failure(path, errno);
        return false;
    }
    FILE* file = openFile(path, "wb");
    bool ok = file && writePgm(file, pixels, width, height);
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok) *error = failure(path, errno);
    return ok;
}

bool encodePng(const uint8_t* pixels, int width, int height, std::string* png) {
    png->clear();
    auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    return width > 0 && height > 0 && stbi_write_png_to_func(append, png, width, height, 1, pixels, width) != 0;
}

bool checkWritable(const std::string& path, std::string* error) {
    if (path == "-") return true;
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
    if (columns > width) columns = width;
    // A character is about twice as high as wide: one cell x cell block per half block, or
    // one cell x 2 cell block per plain character.
    if (rows > 0 && height * columns > 2 * rows * width) columns = std::max(1, 2 * rows * width / height);
    const double cell = static_cast<double>(width) / columns;
    const int lines = static_cast<int>(height / (2 * cell));
    auto mean = [&](int column, double y0, double y1) {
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
                std::fprintf(out, "\x1b[38;5;%dm\x1b[48;5;%dm\xe2\x96\x80", 232 + static_cast<int>(upper * 23 / 255),
                             232 + static_cast<int>(lower * 23 / 255));
            } else {
                std::fputc(kRamp[mean(column, 2 * line * cell, (2 * line + 2) * cell) * 9 / 255], out);
            }
        }
        std::fputs(colour ? "\x1b[0m\n" : "\n", out);
    }
    std::fflush(out);
}

}  // namespace cli
