// Inside the Windows platform files only: what one of them lends another.
#pragma once

#include <windows.h>

namespace qc::platform {

extern HMODULE ownModuleHandle;   // dynlib.cpp; set by DllMain (module.cpp)

// Looks up what a thread's end jumps to (SetEvent, ExitThread); called at attach (threads.cpp).
void resolveThreadExit();

}  // namespace qc::platform
