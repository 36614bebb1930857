// Putting text on the desktop clipboard.
#ifndef VL_UTIL_CLIPBOARD_H_
#define VL_UTIL_CLIPBOARD_H_

namespace util {

// Would put `text` on the clipboard as plain ANSI text. A clipboard on Linux
// belongs to a display server (X11 or Wayland), and this library talks to
// none: it links nothing beyond the C++ runtime and must not run outside
// programs with caller text. So the call always fails: it returns 0 with the
// last error ERROR_NOT_SUPPORTED and never reports a copy that did not happen.
int CopyToClipboard(const char* text);

}  // namespace util

#endif  // VL_UTIL_CLIPBOARD_H_
