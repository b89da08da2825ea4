// Inside the Windows platform files only: what one of them lends another.
#pragma once

#include <windows.h>

#include <atomic>

#include "../system_check.h"

namespace qc::platform {

extern HMODULE ownModuleHandle;   // dynlib.cpp; set by DllMain (module.cpp)

// Looks up what a thread's end jumps to (SetEvent, ExitThread); called at attach (threads.cpp).
void resolveThreadExit();

// The thread that runs the library's unload inside the loader's notification, 0 at other times
// (module.cpp): there no other thread can finish its exit, so none is waited for (threads.cpp).
extern std::atomic<DWORD> unloadingThread;

// For the calls that return FALSE on failure, with the reason in GetLastError().
inline void checkWinCall(const char* call, BOOL succeeded) {
    if (!succeeded) systemCallFailed(call, GetLastError());
}

}   // namespace qc::platform
