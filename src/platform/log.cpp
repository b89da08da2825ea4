// The debug log: the level, the line format, and the platform's output.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "QuorlynSensorPlugin.h"

namespace qc::log {

int level = kOff;

namespace {

// Zero point of the seconds in each line, on the clock of monotonicMs; readLevel sets it.
uint64_t loadedAt = 0;

const char* levelWord(int atLevel) {
    switch (atLevel) {
        case kError: return "error";
        case kWarning: return "warning";
        case kInfo: return "info";
        default: return "call";
    }
}

// "[quorlyncap] <seconds since load> <level>: <text>\n"; a text too long for one line is cut
// and ends in "...".
void emit(int atLevel, const char* format, va_list arguments) {
    char line[1024];
    const uint64_t ms = platform::monotonicMs() - loadedAt;
    int used = std::snprintf(line, sizeof line, "[quorlyncap] %lu.%03u %s: ", static_cast<unsigned long>(ms / 1000),
                             static_cast<unsigned>(ms % 1000), levelWord(atLevel));
    if (used < 0) return;
    // 1023 here: the text may end at index 1021 at the latest, with the newline at 1022 and the
    // terminator at 1023.
    const std::size_t room = sizeof line - 1;   // the newline
    std::size_t length = static_cast<std::size_t>(used);
    const int text = std::vsnprintf(line + length, room - length + 1, format, arguments);
    if (text < 0) return;
    // vsnprintf returns the length the full text would need, which reveals a cut. After a
    // 28-character prefix, 994 characters fit; with 995 the dots take indexes 1019 to 1021.
    if (length + static_cast<std::size_t>(text) > room - 1) {
        length = room - 1;
        std::memcpy(line + length - 3, "...", 3);
    } else {
        length += static_cast<std::size_t>(text);
    }
    line[length++] = '\n';
    line[length] = '\0';
    platform::debugOutput(line, length);
}

}   // namespace

void readLevel() {
    loadedAt = platform::monotonicMs();
    char value[16];
    // A value too long for the 16 bytes counts like an unset variable: the log stays off.
    level = platform::environmentValue(SENSOR_DEBUG_VARIABLE, value, sizeof value) ? sensorDebugLevel(value) : kOff;
}

void write(int atLevel, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    emit(atLevel, format, arguments);
    va_end(arguments);
}

void call(const char* plugin, int32_t result, const char* format, ...) {
    const bool failed = result < 0;
    // Below kCalls only failures pass. kOff is not tested here, so the caller must rule it out
    // first, as logged does.
    if (level < kCalls && !failed) return;
    // The call's text is formatted on its own because write cannot take over a va_list. Beyond 511
    // characters it is cut without dots.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (written < 0) return;
    write(failed ? kError : kCalls, "plug-in \"%s\": %s = %d%s", plugin, text, static_cast<int>(result),
          failed ? " (an error)" : "");
}

}   // namespace qc::log
