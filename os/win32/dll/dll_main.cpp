// The entry point of each DLL. The clean-up that ends live instances is made
// of static destructors, which the runtime runs right after this function's
// process-detach notification, under the loader lock:
//   - FreeLibrary (reserved == null): every thread still runs; the clean-up
//     stops the library's threads, whose "finished" events let it go on
//     without waiting for their exit, which needs the loader lock;
//   - process exit (reserved != null): Windows has already ended the other
//     threads, maybe holding locks; the clean-up is skipped and the end of
//     the process closes the handles and views.
#include "os/win32/win32.h"

#include "os/win32/dll_main.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, ::DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    os::detail::MarkUnloading();
    if (reserved != nullptr) os::detail::MarkProcessEnding();
    return TRUE;
}
