/* The native side of the .NET event-path benchmark: calls a capture callback with IMAGE events as
 * the library's capture thread does, and times a plain copy of the same image for comparison. */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "QuorlynCapTypes.h"

static int64_t nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Calls onEvent once with an IMAGE event of length bytes at data; the nanoseconds it took. */
__attribute__((visibility("default"))) int64_t benchInvoke(CaptureEventFn onEvent, int32_t length, void* data,
                                                           uintptr_t context) {
    CaptureEvent event = {CAPTURE_EVENT_IMAGE, length, data};
    int64_t start = nowNs();
    onEvent(&event, context);
    return nowNs() - start;
}

/* Copies length bytes from source to target once; the nanoseconds it took. */
__attribute__((visibility("default"))) int64_t benchCopy(void* target, const void* source, int32_t length) {
    int64_t start = nowNs();
    memcpy(target, source, (size_t)length);
    __asm__ volatile("" : : "r"(target) : "memory");
    return nowNs() - start;
}
