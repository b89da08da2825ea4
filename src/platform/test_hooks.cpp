// Exports of the test variant of the library only (never built into the product): failing the
// nth next request of a resource, the virtual clock, and the test points.
#include "clock.h"
#include "platform.h"

#if defined(_WIN32)
#define QCAP_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define QCAP_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace qc::platform;

// The nth next request of resource (0 memory, 1 event, 2 thread) fails; 0 cancels.
QCAP_TEST_EXPORT void qcapInjectFailure(int resource, int nth) {
    if (resource >= 0 && resource < static_cast<int>(Resource::kCount))
        injectFailure(static_cast<Resource>(resource), nth);
}

// From now on the library's time stands where the system's clock was, until the test moves it.
QCAP_TEST_EXPORT void qcapClockVirtual(void) { clockUseVirtual(); }

// Moves the virtual clock on by ms: every wait whose deadline it reaches ends.
QCAP_TEST_EXPORT void qcapClockAdvance(uint32_t ms) { clockAdvance(ms); }

QCAP_TEST_EXPORT uint64_t qcapClockNow(void) { return monotonicMs(); }

// Waits up to timeoutMs of real time until at least n threads are in waits of the library that
// end later than fromMs and no later than toMs from the virtual clock's now (toMs 0xFFFFFFFF:
// waits without deadline count too). Returns how many there are at the end: n or more, or fewer
// when the time ran out.
QCAP_TEST_EXPORT int32_t qcapClockWaiting(int32_t n, uint32_t fromMs, uint32_t toMs, int32_t timeoutMs) {
    const uint64_t end = systemMonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const int32_t pending = clockPendingWaits(fromMs, toMs);
        if (pending >= n || systemMonotonicMs() >= end) return pending;
        systemSleepMs(1);
    }
}

// Installs hook (null: none), called with the number of each test point a thread passes (see
// TestPoint in platform.h); it may block the thread to force an interleaving.
QCAP_TEST_EXPORT void qcapTestPoints(void (*hook)(int32_t point)) { testPointHook.store(hook); }
