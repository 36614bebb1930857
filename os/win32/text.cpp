#include "os/win32/win32.h"

#include <cstring>
#include <vector>

#include "os/text.h"

namespace os {

int ConvertCodePage(UINT from, UINT to, const char* text, char* out, int outSize) {
    if (out == nullptr || outSize < 1) return -1;
    out[0] = '\0';
    if (text == nullptr) return -1;
    const int length = static_cast<int>(std::strlen(text));
    if (length == 0) return 0;
    const int units = ::MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (units <= 0) return -1;
    std::vector<wchar_t> wide(static_cast<std::size_t>(units));
    if (::MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text, length, wide.data(), units) != units) return -1;
    // UTF-8 takes every character; for another code page a character it has
    // not got is a failure, never a silent '?'.
    BOOL lossy = FALSE_;
    const bool toUtf8 = to == CP_UTF8_;
    const int bytes = ::WideCharToMultiByte(to, toUtf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide.data(), units, out,
                                            outSize - 1, nullptr, toUtf8 ? nullptr : &lossy);
    if (bytes <= 0 || lossy) {
        out[0] = '\0';
        return -1;
    }
    out[bytes] = '\0';
    return bytes;
}

}  // namespace os
