// Converting text between code pages: the library's own texts are GBK
// (Windows code page 936), terminals and tools read UTF-8.
#ifndef VL_OS_TEXT_H_
#define VL_OS_TEXT_H_

#include "os/types.h"

namespace os {

inline constexpr UINT CP_GBK = 936;     // Windows' GBK, with the euro sign at 0x80
inline constexpr UINT CP_UTF8_ = 65001;  // CP_UTF8 is a macro in too many headers

// Converts the NUL-terminated `text` from code page `from` to `to` into
// `out` (outSize bytes with the terminator). Returns the bytes written
// without the terminator, or -1 (out is then "") when text is null, is not
// valid in `from`, has a character `to` cannot show, or does not fit. Not
// Win32 itself: MultiByteToWideChar and WideCharToMultiByte on Windows,
// iconv on Linux.
int ConvertCodePage(UINT from, UINT to, const char* text, char* out, int outSize);

}  // namespace os

#endif  // VL_OS_TEXT_H_
