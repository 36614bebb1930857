// What the DLL entry point (os/win32/dll/dll_main.cpp, linked into each DLL)
// tells the layer.
#ifndef VL_OS_WIN32_DLL_MAIN_H_
#define VL_OS_WIN32_DLL_MAIN_H_

namespace os::detail {

// The process is exiting: Windows has ended every other thread, and the
// unload clean-up (the static destructors, which the runtime runs after
// DllMain's process-detach) must leave threads and their locks alone.
void MarkProcessEnding();

// The DLL is being detached (FreeLibrary or process exit): its clean-up runs
// under the loader lock, where none of its threads can end, so a wait for
// one of them ends at its "finished" event alone (os/win32/thread.cpp).
void MarkUnloading();

}  // namespace os::detail

#endif  // VL_OS_WIN32_DLL_MAIN_H_
