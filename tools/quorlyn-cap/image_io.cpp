// quorlyn-cap: writing images (PNG through stb_image_write, PGM by hand) and the terminal preview.
#include "cli.h"

#include <cctype>
#include <cstdio>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

namespace cli {

std::string imageKind(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
    std::string suffix = path.substr(dot);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".png" || suffix == ".pgm" ? suffix : "";
}

bool writeImage(const std::string& path, const uint8_t* pixels, int width, int height, std::string* error) {
    if (imageKind(path) == ".png") {
        if (stbi_write_png(path.c_str(), width, height, 1, pixels, width)) return true;
        *error = "cannot write " + path;
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file && std::fprintf(file, "P5\n%d %d\n255\n", width, height) > 0 &&
              std::fwrite(pixels, 1, static_cast<std::size_t>(width) * height, file) ==
                  static_cast<std::size_t>(width) * height;
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

void printPreview(const uint8_t* pixels, int width, int height, int columns) {
    if (width <= 0 || height <= 0) return;
    if (columns > width) columns = width;
    const double cell = static_cast<double>(width) / columns;   // square pixels: cell x cell each
    const int rows = static_cast<int>(height / (2 * cell));
    // The mean grey of the block of pixels under one half of a character.
    auto grey = [&](int column, int half) {
        const int x0 = static_cast<int>(column * cell), x1 = static_cast<int>((column + 1) * cell);
        const int y0 = static_cast<int>(half * cell), y1 = static_cast<int>((half + 1) * cell);
        long sum = 0, n = 0;
        for (int y = y0; y < y1 && y < height; ++y)
            for (int x = x0; x < x1 && x < width; ++x, ++n) sum += pixels[static_cast<std::size_t>(y) * width + x];
        const long mean = n ? sum / n : 0;
        return 232 + static_cast<int>(mean * 23 / 255);   // the 24 greys of the 256-colour set
    };
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column)
            std::printf("\x1b[38;5;%dm\x1b[48;5;%dm\xe2\x96\x80", grey(column, 2 * row), grey(column, 2 * row + 1));
        std::printf("\x1b[0m\n");
    }
    std::fflush(stdout);
}

}  // namespace cli
