// lfp_feeder SOCKET WIDTH HEIGHT COUNT GAP_MS: sends COUNT fingerprint frames GAP_MS apart to
// libfprint's virtual_image socket, connecting as soon as it exists; for tests of the tool.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "feeder.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: lfp_feeder SOCKET WIDTH HEIGHT COUNT GAP_MS\n");
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), count = std::atoi(argv[4]);
    const int gap = std::atoi(argv[5]);
    feeder::Feeder feed;
    if (!feed.connect(argv[1], 60000)) {
        std::fprintf(stderr, "lfp_feeder: cannot connect to %s\n", argv[1]);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (!feed.frame(width, height,
                        feeder::fingerprint(width, height, static_cast<uint32_t>(i), static_cast<uint32_t>(i))))
            return 0;                                                  // the reader was closed
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));   // a finger's pace, not synchronisation
    }
    return 0;
}
