// POSIX: regions of memory at addresses drawn at random.
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "../platform.h"
#include "../scatter.h"

namespace qc::platform {

namespace {
uint64_t seed() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 20) ^
           (static_cast<uint64_t>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&value);
}
}   // namespace

void* reserveScatteredRegion(std::size_t size) {
    ScatterHints hints(seed(), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    void* region = MAP_FAILED;
    for (int attempt = 0; attempt < kScatterAttempts; ++attempt) {
        void* hint = hints.next();
        region = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED || region == hint) break;
        // Taken: the system put it elsewhere, perhaps where an earlier load had it. Another draw.
        munmap(region, size);
        region = MAP_FAILED;
    }
    return region == MAP_FAILED ? nullptr : region;
}

void releaseScatteredRegion(void* region, std::size_t size) {
    if (region) munmap(region, size);
}

}   // namespace qc::platform
