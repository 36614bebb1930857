// The warning box: Windows' own MessageBoxA, or, when a test diverted it, the
// one line "caption: text" on standard error that Linux writes, each text
// converted from GBK to UTF-8 where it is valid GBK (as there).
#include "os/win32/win32.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/test_seam.h"
#include "os/text.h"

namespace os {

namespace {

std::atomic<bool> g_diverted{false};

void AppendText(std::string& line, const char* text) {
    std::string utf8(std::strlen(text) * 3 / 2 + 4, '\0');  // GBK's two bytes become at most three
    const int n = ConvertCodePage(CP_GBK, CP_UTF8_, text, utf8.data(), static_cast<int>(utf8.size()));
    if (n >= 0) line.append(utf8.data(), static_cast<std::size_t>(n));
    else line += text;
}

}  // namespace

int MessageBoxA(HANDLE owner, LPCSTR text, LPCSTR caption, UINT type) {
    if (!g_diverted.load(std::memory_order_relaxed)) {
        return ::MessageBoxA(static_cast<::HWND>(owner), text, caption, type);
    }
    std::string line;
    AppendText(line, caption ? caption : "Error");  // Windows' title of a box without one
    line += ": ";
    AppendText(line, text ? text : "");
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
