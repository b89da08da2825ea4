// Platform pieces that are the same everywhere: the allocation seam and its fault injection, and
// the test points.
#include "platform.h"

#include <atomic>
#include <cstdlib>

namespace qc::platform {
namespace {
std::atomic<int> failCountdown[static_cast<int>(Resource::kCount)];
}

void injectFailure(Resource resource, int nth) { failCountdown[static_cast<int>(resource)].store(nth < 0 ? 0 : nth); }

bool shouldFail(Resource resource) {
    std::atomic<int>& countdown = failCountdown[static_cast<int>(resource)];
    int value = countdown.load(std::memory_order_relaxed);
    while (value > 0) {
        if (countdown.compare_exchange_weak(value, value - 1)) return value == 1;
    }
    return false;
}

void* allocate(std::size_t size) {
    if (shouldFail(Resource::kMemory)) return nullptr;
    return std::malloc(size);
}

void release(void* block) { std::free(block); }

std::atomic<TestPointHook> testPointHook{nullptr};

}   // namespace qc::platform
