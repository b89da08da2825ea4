// Synthetic fingerprints: a finger's ridge pattern from a seed, and one touch of it as an image.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// A finger's ridge pattern at 500 dpi, values from -1 (valley) to 1 (ridge centre), larger than
// the finger so that it can be shifted and rotated.
struct Finger {
    uint32_t seed = 0;
    int width = 0, height = 0;
    double semiAxisX = 0, semiAxisY = 0;   // the finger's elliptical outline, centred
    std::vector<float> ridges;
};

// The finger of seed, sized for images of imageWidth x imageHeight.
Finger makeFinger(uint32_t seed, int imageWidth, int imageHeight);

// One touch (number touch) of finger as width x height grey bytes: small shift and rotation,
// pressure, uneven contrast and noise, on a light background.
void renderTouch(const Finger& finger, uint32_t touch, uint8_t* out, int width, int height);

}   // namespace sim
