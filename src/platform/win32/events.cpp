// Windows: manual-reset events.
#include "../clock.h"
#include "../platform.h"

#include <windows.h>

#include "internal.h"

namespace qc::platform {

Event* eventCreate() {
    if (shouldFail(Resource::kEvent)) return nullptr;
    return reinterpret_cast<Event*>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

void eventSet(Event* event) {
    if (event) checkWinCall("SetEvent", SetEvent(reinterpret_cast<HANDLE>(event)));
}

void eventReset(Event* event) {
    if (event) checkWinCall("ResetEvent", ResetEvent(reinterpret_cast<HANDLE>(event)));
}

WaitResult eventWait(Event* event, uint32_t timeoutMs) {
    if (!event) return WaitResult::kFailed;
    TimedWait wait(timeoutMs);
    // On the system's clock the first slice is the whole timeout, without a second reading. The
    // reading after a timeout stays: the wait's timer and the tick count may differ by a tick.
    DWORD slice = clockIsVirtual() ? wait.sliceMs() : timeoutMs;
    for (;;) {
        switch (WaitForSingleObject(reinterpret_cast<HANDLE>(event), slice)) {
            case WAIT_OBJECT_0: return WaitResult::kSignalled;
            case WAIT_TIMEOUT:
                if (wait.expired()) return WaitResult::kTimedOut;
                slice = wait.sliceMs();
                break;
            default: systemCallFailed("WaitForSingleObject", GetLastError());
        }
    }
}

void eventClose(Event* event) {
    if (event) checkWinCall("CloseHandle", CloseHandle(reinterpret_cast<HANDLE>(event)));
}

}   // namespace qc::platform
