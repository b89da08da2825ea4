// The library's clock. Every reading of time and every timed wait of the library goes through it:
// the product runs on the system's monotonic clock; the test build can switch to a virtual clock
// that only tests and the library's own pauses move, so that timed behaviour is checked step by
// step instead of by waiting.
#include "clock.h"

#include <atomic>

namespace qc::platform {

namespace {

constexpr uint64_t kNoDeadline = UINT64_MAX;
// How long a wait on the virtual clock blocks in real time before it looks at the clock again.
constexpr uint32_t kVirtualSliceMs = 1;
constexpr int kMaxWaits = 128;

std::atomic<bool> virtualMode{false};
std::atomic<uint64_t> virtualNow{0};
// The deadlines of the waits now running on the virtual clock; 0 marks a free entry.
std::atomic<uint64_t> waitDeadlines[kMaxWaits];

int takeWaitSlot(uint64_t deadline) {
    for (int i = 0; i < kMaxWaits; ++i) {
        uint64_t free = 0;
        if (waitDeadlines[i].compare_exchange_strong(free, deadline)) return i;
    }
    return -1;   // not counted; the wait itself still works
}

}   // namespace

bool clockIsVirtual() { return virtualMode.load(std::memory_order_acquire); }

uint64_t monotonicMs() { return clockIsVirtual() ? virtualNow.load() : systemMonotonicMs(); }

void sleepMs(uint32_t ms) {
    if (!clockIsVirtual()) {
        systemSleepMs(ms);
        return;
    }
    // A pause is the pausing thread's own time: it moves the virtual clock on by its length.
    virtualNow.fetch_add(ms);
    systemSleepMs(0);
}

bool pollUntil(uint64_t deadlineMs, uint32_t sliceMs) {
    const uint64_t now = monotonicMs();
    if (now >= deadlineMs) return false;
    const uint64_t left = deadlineMs - now;
    const TimedWait wait(left < kInfinite ? static_cast<uint32_t>(left) : kInfinite - 1);
    systemSleepMs(clockIsVirtual() || sliceMs < left ? sliceMs : static_cast<uint32_t>(left));
    return !wait.expired();
}

TimedWait::TimedWait(uint32_t timeoutMs)
    : deadline_(timeoutMs == kInfinite ? kNoDeadline : monotonicMs() + timeoutMs), slot_(-1) {
    if (clockIsVirtual()) slot_ = takeWaitSlot(deadline_);
}

TimedWait::~TimedWait() {
    if (slot_ >= 0) waitDeadlines[slot_].store(0);
}

bool TimedWait::expired() const { return deadline_ != kNoDeadline && monotonicMs() >= deadline_; }

uint32_t TimedWait::sliceMs() const {
    if (deadline_ == kNoDeadline) return kInfinite;
    if (clockIsVirtual()) return kVirtualSliceMs;
    const uint64_t now = systemMonotonicMs();
    return now >= deadline_ ? 0 : static_cast<uint32_t>(deadline_ - now);
}

void clockUseVirtual() {
    if (virtualMode.load()) return;
    virtualNow.store(systemMonotonicMs());
    virtualMode.store(true, std::memory_order_release);
}

void clockAdvance(uint32_t ms) { virtualNow.fetch_add(ms); }

int32_t clockPendingWaits(uint32_t fromMs, uint32_t toMs) {
    const uint64_t now = virtualNow.load();
    const uint64_t from = now + fromMs;
    const uint64_t to = toMs == kInfinite ? kNoDeadline : now + toMs;
    int32_t count = 0;
    for (const auto& deadline : waitDeadlines) {
        const uint64_t d = deadline.load();
        if (d != 0 && d > from && d <= to) ++count;
    }
    return count;
}

}   // namespace qc::platform
