// Windows: the system's monotonic clock and pauses.
#include "../clock.h"

#include <windows.h>

namespace qc::platform {

uint64_t systemMonotonicMs() { return GetTickCount64(); }

void systemSleepMs(uint32_t ms) { Sleep(ms); }

}   // namespace qc::platform
