// The Windows side of tests/support/paths.h.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "tests/support/paths.h"

namespace support {

std::string ExePath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return "";
    return std::string(path, n);
}

std::filesystem::path TempFolder() {
    char path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof path, path);
    if (n == 0 || n >= sizeof path) return "C:\\";
    std::string text(path, n);
    // GetTempPathA ends the folder with a separator; a test that appends
    // "\\name" must not get two.
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

}  // namespace support
