// Windows: the end of a thread of a bundled plug-in that holds a reference to the plug-in's own
// file and gives it back as it ends (FreeLibraryAndExitThread).
//
// Whoever asked such a thread to end gives it a moment to be gone before returning: under Wine a
// process whose end meets a thread in the middle of its own end can crash, and an application's
// exit often follows right after the close or sensorFree that ended the thread. The wait is
// bounded: a stop inside the library's unload (in the loader's notification) cannot see the
// thread go, since the thread waits for the loader lock to end, and goes on after the bound.
#pragma once

#if defined(_WIN32)
#include <windows.h>

namespace plugin {

// Long enough for a thread that has left its loop to end on a busy machine.
constexpr DWORD kThreadEndWaitMs = 100;

// Waits for the thread of handle to end, within the bound, and closes the handle (null: nothing).
inline void awaitThreadEnd(HANDLE thread) {
    if (!thread) return;
    WaitForSingleObject(thread, kThreadEndWaitMs);
    CloseHandle(thread);
}

}   // namespace plugin
#endif
