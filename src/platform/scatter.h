// Inside the platform layer only: the addresses that reserveScatteredRegion tries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qc::platform {

constexpr int kScatterAttempts = 16;

// Addresses between 256 MiB and 1.75 GiB, on a boundary of granularity bytes. That range is
// free in most processes and the same on both targets: the user space of a 32-bit Windows
// process, and on Linux below where programs and libraries are mapped, where the sanitizers'
// own mappings (which take most of the 64-bit space) leave room too.
class ScatterHints {
public:
    ScatterHints(uint64_t seed, std::size_t granularity) : state_(seed), granularity_(granularity) {}
    void* next() {
        constexpr uint64_t kLow = 0x10000000u, kHigh = 0x70000000u;
        const uint64_t slots = (kHigh - kLow) / granularity_;
        return reinterpret_cast<void*>(static_cast<uintptr_t>(kLow + (mix() % slots) * granularity_));
    }

private:
    // splitmix64: every draw of a seed differs.
    uint64_t mix() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
    std::size_t granularity_;
};

}   // namespace qc::platform
