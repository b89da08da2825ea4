// Windows: the library's own module: pins that keep it loaded, and its load and unload entry.
#include "internal.h"

#include <windows.h>

#include "../platform.h"

namespace qc::platform {

std::atomic<DWORD> unloadingThread{0};

ModulePin pinOwnModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&pinOwnModule), &module))
        return nullptr;
    return module;
}

void pinExitThread(ModulePin pin) {
    if (pin) FreeLibraryAndExitThread(static_cast<HMODULE>(pin), 0);
    ExitThread(0);
}

void unpinModule(ModulePin pin) {
    if (pin) FreeLibrary(static_cast<HMODULE>(pin));
}

}   // namespace qc::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using namespace qc::platform;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            ownModuleHandle = instance;
            resolveThreadExit();
            onProcessAttach();
            break;
        case DLL_PROCESS_DETACH:
            // A non-null reserved value means the process is ending: its other threads are gone,
            // and the plug-ins, loaded after this library, have had their own notification first
            // (their static objects are destroyed). Calling into them now could crash the exit,
            // so the library leaves everything to the system. An unload by FreeLibrary releases.
            if (!reserved) {
                unloadingThread.store(GetCurrentThreadId());
                onProcessDetach();
                unloadingThread.store(0);
            }
            break;
        default: break;
    }
    return TRUE;
}
