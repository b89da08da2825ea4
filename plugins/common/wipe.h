// Zeroing image memory before it is given back: the images are people's fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plugin {

// Overwrites bytes with zeros in a way the compiler keeps although they are freed next.
inline void wipe(std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    volatile uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}   // namespace plugin
