// Synthetic fingerprints: oriented filtering of noise along a core-and-delta orientation field.
#include "synth.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Turns a seed into a ridge pattern once, then renders any number of greyscale touches from that
// pattern. makeFinger places singular points, derives a ridge direction for each pixel from them
// and grows ridges out of sparse noise, leaving values from -1 (valley) to 1 (ridge) in the
// Finger. renderTouch only reads that Finger, sampling it under a small random shift and rotation
// and shading it as dark ridges on a light ground. Randomness comes from a generator built locally
// from the seed, and for a touch also from its number, so equal arguments repeat the same image.
// The order of the draws is part of the result: adding or moving one changes everything drawn
// after it.
constexpr double kPi = 3.14159265358979323846;
// Half a turn in 24 steps is 7.5 degrees a bin, so rounding is off by at most 3.75 degrees.
constexpr int kBins = 24;        // quantised ridge orientations of the filter bank
constexpr int kRadius = 7;       // filter taps: (2 * kRadius + 1) squared
constexpr int kIterations = 7;   // filter passes; fewer leave broken ridges
constexpr int kMargin = 20;      // pattern beyond the outline, for shifts and rotations

// splitmix64: the same numbers on every platform (the standard distributions are not).
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's mantissa exactly, giving 0 up to but not including 1.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Box-Muller, using two draws a call and dropping the sine half. The floor of 1e-12 keeps log
    // away from 0 and bounds the result to about 7.4 either way.
    double normal() {
        double u = std::max(uniform(), 1e-12), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
    }
};

double smoothstep(double lo, double hi, double x) {
    double t = std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

struct Point {
    double x, y;
};

// Ridge orientation after the zero-pole model: each core turns it by half the angle around it,
// each delta by minus half.
double orientation(double x, double y, const std::vector<Point>& cores, const std::vector<Point>& deltas) {
    double angle = 0;
    for (const Point& c : cores) angle += std::atan2(y - c.y, x - c.x);
    for (const Point& d : deltas) angle -= std::atan2(y - d.y, x - d.x);
    return 0.5 * angle;
}

// A smooth random field in about -1 to 1: a few long waves.
struct Waves {
    double kx[3], ky[3], phase[3];
    explicit Waves(Rng& rng) {
        for (int i = 0; i < 3; ++i) {
            double direction = rng.range(0, 2 * kPi), wavelength = rng.range(120, 320);
            kx[i] = std::cos(direction) * 2 * kPi / wavelength;
            ky[i] = std::sin(direction) * 2 * kPi / wavelength;
            phase[i] = rng.range(0, 2 * kPi);
        }
    }
    double at(double x, double y) const {
        double sum = 0;
        for (int i = 0; i < 3; ++i) sum += std::cos(kx[i] * x + ky[i] * y + phase[i]);
        return sum / 3.0;
    }
};

}   // namespace

Finger makeFinger(uint32_t seed, int imageWidth, int imageHeight) {
    // The seed is widened before the shift, so none of its bits are lost.
    Rng rng(0x51D0F1A6E5ull ^ (static_cast<uint64_t>(seed) << 20));
    Finger f;
    f.seed = seed;
    // The outline is an ellipse that scales with the image up to a cap: 256x360 gives semi-axes
    // 112.64 and 169.2 and a 265x378 pattern, while 640x480 hits both caps and gives 360x470.
    f.semiAxisX = std::min(0.44 * imageWidth, 160.0);
    f.semiAxisY = std::min(0.47 * imageHeight, 215.0);
    f.width = static_cast<int>(2 * f.semiAxisX) + 2 * kMargin;
    f.height = static_cast<int>(2 * f.semiAxisY) + 2 * kMargin;
    const double cx = f.width / 2.0, cy = f.height / 2.0, a = f.semiAxisX, b = f.semiAxisY;

    // Singular points: a loop to the left or right, or a whorl.
    std::vector<Point> cores, deltas;
    const double kind = rng.uniform();
    const double coreX = cx + a * rng.range(-0.12, 0.12), coreY = cy - b * rng.range(0.0, 0.25);
    // Below 0.35 the delta lies left of the core, up to 0.7 right of it, and the remaining 30% get
    // two of each. Cores and deltas match in number, so far away their turns nearly cancel. Braced
    // lists evaluate left to right, which fixes the order of the draws inside them.
    if (kind < 0.7) {
        const double side = kind < 0.35 ? -1 : 1;
        cores.push_back({coreX, coreY});
        deltas.push_back({coreX + side * a * rng.range(0.5, 0.75), coreY + b * rng.range(0.5, 0.7)});
    } else {
        const double spread = b * rng.range(0.06, 0.14);
        cores.push_back({coreX, coreY - spread});
        cores.push_back({coreX + a * rng.range(-0.05, 0.05), coreY + spread});
        deltas.push_back({coreX - a * rng.range(0.6, 0.8), coreY + b * rng.range(0.45, 0.65)});
        deltas.push_back({coreX + a * rng.range(0.6, 0.8), coreY + b * rng.range(0.45, 0.65)});
    }
    const double period = rng.range(8.5, 9.5);

    // The filter bank: along the ridge a wide Gaussian, across it a cosine of the ridge period.
    const int taps = 2 * kRadius + 1;
    std::vector<float> bank(static_cast<std::size_t>(kBins) * taps * taps);
    for (int k = 0; k < kBins; ++k) {
        const double theta = kPi * k / kBins, c = std::cos(theta), s = std::sin(theta);
        float* kernel = &bank[static_cast<std::size_t>(k) * taps * taps];
        double mean = 0;
        for (int v = -kRadius; v <= kRadius; ++v)
            for (int u = -kRadius; u <= kRadius; ++u) {
                // Rotates the tap offset into ridge axes, with the same x and y sense as
                // orientation(), so bin k matches angle pi * k / kBins.
                const double along = u * c + v * s, across = -u * s + v * c;
                const double g = std::exp(-along * along / (2 * 4.5 * 4.5) - across * across / (2 * 3.2 * 3.2)) *
                                 std::cos(2 * kPi * across / period);
                kernel[(v + kRadius) * taps + (u + kRadius)] = static_cast<float>(g);
                mean += g;
            }
        // No response to flat areas, or the pattern drifts towards one sign.
        mean /= taps * taps;
        for (int i = 0; i < taps * taps; ++i) kernel[i] -= static_cast<float>(mean);
    }

    const int w = f.width, h = f.height, pw = w + 2 * kRadius;
    std::vector<uint8_t> bin(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // fmod keeps the sign, hence the correction to 0..pi. Rounding can then reach 24,
            // which wraps to bin 0: 0.99 pi gives 23.76, rounds to 24 and becomes 0, the same
            // direction as a horizontal ridge.
            double theta = std::fmod(orientation(x, y, cores, deltas), kPi);
            if (theta < 0) theta += kPi;
            bin[static_cast<std::size_t>(y) * w + x] =
                static_cast<uint8_t>(static_cast<int>(theta / kPi * kBins + 0.5) % kBins);
        }

    // Noise, then repeated oriented filtering and clipping: ridges grow along the field, and
    // minutiae form where the noise disagrees.
    std::vector<float> padded(static_cast<std::size_t>(pw) * (h + 2 * kRadius), 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (rng.uniform() < 0.01)
                padded[static_cast<std::size_t>(y + kRadius) * pw + x + kRadius] = rng.uniform() < 0.5 ? -1.0f : 1.0f;
    // Results go to a separate buffer because neighbours still need the previous pass's values.
    std::vector<float> out(static_cast<std::size_t>(w) * h);
    for (int pass = 0; pass < kIterations; ++pass) {
        double energy = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* kernel =
                    &bank[static_cast<std::size_t>(bin[static_cast<std::size_t>(y) * w + x]) * taps * taps];
                float sum = 0;
                for (int v = 0; v < taps; ++v) {
                    // Starts at the window's top left corner; the border offset centres the window
                    // on pixel (x, y).
                    const float* row = &padded[static_cast<std::size_t>(y + v) * pw + x];
                    const float* k = kernel + v * taps;
                    for (int u = 0; u < taps; ++u) sum += row[u] * k[u];
                }
                out[static_cast<std::size_t>(y) * w + x] = sum;
                energy += static_cast<double>(sum) * sum;
            }
        // Scales the pass to a root mean square of 1, with a floor against dividing by zero. The
        // factor 1.5 then clips whatever exceeds two thirds of that, which flattens ridges and
        // valleys towards 1 and -1.
        const float scale = static_cast<float>(1.0 / std::max(std::sqrt(energy / (static_cast<double>(w) * h)), 1e-9));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                padded[static_cast<std::size_t>(y + kRadius) * pw + x + kRadius] =
                    std::clamp(out[static_cast<std::size_t>(y) * w + x] * scale * 1.5f, -1.0f, 1.0f);
    }
    f.ridges.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.ridges[static_cast<std::size_t>(y) * w + x] =
                padded[static_cast<std::size_t>(y + kRadius) * pw + x + kRadius];
    return f;
}

// out must hold width * height bytes, and f must come from makeFinger, whose ridges are indexed
// here by f.width.
void renderTouch(const Finger& f, uint32_t touch, uint8_t* out, int width, int height) {
    // The product wraps in 64 bits; the multiplier is odd, so different touch numbers give one
    // finger different starting states.
    Rng rng((static_cast<uint64_t>(f.seed) << 32) ^ (0xA5A5ull + touch * 0x2545F4914F6CDD1Dull));
    const double dx = rng.range(-12, 12), dy = rng.range(-12, 12);
    const double turn = rng.range(-7, 7) * kPi / 180, c = std::cos(turn), s = std::sin(turn);
    const double pressure = rng.range(0.55, 1.0);
    const double contact = 0.88 + 0.12 * pressure;   // a lighter touch meets less of the finger
    const double a = f.semiAxisX * contact, b = f.semiAxisY * contact;
    const Waves dryness(rng), contrastField(rng), lighting(rng);
    const double icx = width / 2.0 + dx, icy = height / 2.0 + dy, mcx = f.width / 2.0, mcy = f.height / 2.0;

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Image point to the finger's own frame, centred on the finger.
            const double rx = x - icx, ry = y - icy;
            const double u = c * rx + s * ry, v = -s * rx + c * ry;
            // e is 1 on the contact outline, below 1 inside and above it outside.
            const double e = (u / a) * (u / a) + (v / b) * (v / b);
            double value = 226 + 8 * lighting.at(x, y);
            // The finger's edge beyond the contact area shows as a faint shadow.
            value -= 14 * (1 - smoothstep(1.0, 1.18, e));
            if (e < 1) {
                const double mx = u + mcx, my = v + mcy;
                const int x0 = static_cast<int>(std::floor(mx)), y0 = static_cast<int>(std::floor(my));
                // Stays at valley level if the four neighbours are not all inside the pattern.
                // bias is at most 0.3, so -1 then yields no ink.
                double r = -1;
                if (x0 >= 0 && y0 >= 0 && x0 + 1 < f.width && y0 + 1 < f.height) {
                    const double fx = mx - x0, fy = my - y0;
                    const float* p = &f.ridges[static_cast<std::size_t>(y0) * f.width + x0];
                    r = (1 - fy) * ((1 - fx) * p[0] + fx * p[1]) + fy * ((1 - fx) * p[f.width] + fx * p[f.width + 1]);
                }
                const double bias = (pressure - 0.75) * 0.6 + 0.25 * dryness.at(x, y) - 0.1;
                const double ink = smoothstep(-0.45, 0.35, r + bias);
                const double contrast = 0.72 + 0.24 * contrastField.at(x, y);
                // Fades the ridges in from the outline, reaching full strength at e = 5/6.
                const double edge = smoothstep(0.0, 1.0, (1 - e) * 6);
                // Moves value towards 35 by the product of the three factors: from 212 with ink 1,
                // contrast 0.72 and edge 1 it falls by 127.44 to about 84.6.
                value -= (value - 35) * ink * contrast * edge;
            }
            // Drawn for every pixel, inside the contact area or not, so the noise pattern does not
            // depend on the finger's shape.
            value += 5 * rng.normal();
            // Adding 0.5 makes the truncating cast round. The clamp must come first, as converting
            // an out-of-range double to uint8_t is undefined.
            out[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
        }
}

}   // namespace sim
