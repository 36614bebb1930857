// The warning box. There is no window system: the box is one line
// "caption: text" on standard error, with GBK text converted to UTF-8 for the
// terminal, and it returns IDOK at once. The caller goes on exactly as after
// a dismissed box.
#ifndef VL_OS_UI_H_
#define VL_OS_UI_H_

#include "os/types.h"

namespace os {

int MessageBoxA(HANDLE owner, LPCSTR text, LPCSTR caption, UINT type);

}  // namespace os

#endif  // VL_OS_UI_H_
