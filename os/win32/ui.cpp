// The warning box: Windows' own MessageBoxA, or, when a test diverted it, the
// one line "caption: text" on standard error that Linux writes (the bytes as
// they are: a Windows console shows the GBK text in its own code page).
#include "os/win32/win32.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "os/test_seam.h"

namespace os {

namespace {
std::atomic<bool> g_diverted{false};
}

int MessageBoxA(HANDLE owner, LPCSTR text, LPCSTR caption, UINT type) {
    if (!g_diverted.load(std::memory_order_relaxed)) {
        return ::MessageBoxA(static_cast<::HWND>(owner), text, caption, type);
    }
    std::string line = caption ? caption : "Error";  // Windows' title of a box without one
    line += ": ";
    line += text ? text : "";
    line += "\n";
    std::fflush(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}

}  // namespace os

namespace os::test {

void DivertMessageBoxes(bool divert) { g_diverted.store(divert, std::memory_order_relaxed); }

}  // namespace os::test
