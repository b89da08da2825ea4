// Windows: regions of memory at addresses drawn at random.
#include <windows.h>

#include "../platform.h"
#include "../scatter.h"

namespace qc::platform {

namespace {
uint64_t seed() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    uint64_t local = 0;
    return static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
           (static_cast<uint64_t>(GetTickCount()) << 16) ^ reinterpret_cast<uintptr_t>(&local);
}
}   // namespace

void* reserveScatteredRegion(std::size_t size) {
    // Regions start on the allocation granularity (64 KiB).
    ScatterHints hints(seed(), 64 * 1024);
    for (int attempt = 0; attempt < kScatterAttempts; ++attempt) {
        if (void* region = VirtualAlloc(hints.next(), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) return region;
    }
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseScatteredRegion(void* region, std::size_t) {
    if (region) VirtualFree(region, 0, MEM_RELEASE);
}

}   // namespace qc::platform
