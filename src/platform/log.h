// The debug log: lines to stderr (and the debugger on Windows) when QUORLYNCAP_DEBUG is set.
// Off, every log call costs one load and one branch that is never taken.
#pragma once

#include <cstdint>

#include "platform.h"

namespace qc::log {

enum Level : int {
    kOff = 0,
    kError = 1,     // a plug-in result that is an error, a close that gave up waiting
    kWarning = 2,   // plug-in files refused, and why
    kInfo = 3,      // the folder scan, device numbering, opens, closes, capture threads
    kCalls = 4,     // every plug-in call outside the capture loop
};

// Set once at load, before the folder scan and before any other thread can call in.
extern int level;

// Reads QUORLYNCAP_DEBUG, as sensorDebugLevel (QuorlynSensorPlugin.h) does.
void readLevel();

#if defined(__GNUC__)
#define QCAP_LOG_FORMAT(f, a) __attribute__((format(printf, f, a), cold))
#define QCAP_LOG_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define QCAP_LOG_FORMAT(f, a)
#define QCAP_LOG_UNLIKELY(x) (x)
#endif

// One line at a level; use QCAP_LOG, which formats nothing while the log is off. Both are marked
// cold, so that the compiler moves the code that calls them out of the paths they sit in.
void write(int atLevel, const char* format, ...) QCAP_LOG_FORMAT(2, 3);
// A plug-in call and its result: at kCalls always, at kError when the result is below 0.
void call(const char* plugin, int32_t result, const char* format, ...) QCAP_LOG_FORMAT(3, 4);

// Passes a plug-in's result through, logging the call when the log is on.
template <typename... Args>
inline int32_t logged(const char* plugin, int32_t result, const char* format, Args... args) {
    if (QCAP_LOG_UNLIKELY(level != kOff)) call(plugin, result, format, args...);
    return result;
}

// Milliseconds for durations in log lines; 0 (and no clock read) while the log is off.
inline uint64_t clock() { return QCAP_LOG_UNLIKELY(level != kOff) ? platform::monotonicMs() : 0; }

}   // namespace qc::log

#define QCAP_LOG(atLevel, ...)                                                                       \
    do {                                                                                             \
        if (QCAP_LOG_UNLIKELY(::qc::log::level != ::qc::log::kOff) && ::qc::log::level >= (atLevel)) \
            ::qc::log::write((atLevel), __VA_ARGS__);                                                \
    } while (0)
