// The isolated fixture's images, which the tests check byte for byte.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int32_t kIsolatedWidth = 40;
constexpr int32_t kIsolatedHeight = 30;
constexpr int32_t kIsolatedSpeedCode = 100;
constexpr int32_t kIsolatedNameCode = 101;

// Image number n of device index: n and the device in its first bytes, then a pattern of both.
inline void isolatedImage(int32_t index, int32_t n, uint8_t* out) {
    for (int32_t i = 0; i < kIsolatedWidth * kIsolatedHeight; ++i)
        out[i] = static_cast<uint8_t>(n * 31 + index * 7 + i);
    std::memcpy(out, &n, sizeof n);
    std::memcpy(out + 4, &index, sizeof index);
}

// The number of an image of device index, or -1 when its bytes are not exactly that image.
inline int32_t isolatedImageNumber(int32_t index, const uint8_t* image) {
    int32_t n;
    std::memcpy(&n, image, sizeof n);
    uint8_t expected[kIsolatedWidth * kIsolatedHeight];
    isolatedImage(index, n, expected);
    return std::memcmp(expected, image, sizeof expected) == 0 ? n : -1;
}
