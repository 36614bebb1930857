// Writing a whole text to a file descriptor, for the command-line tools'
// output and messages: a short write or a signal in between does not cut
// the text. The writing itself is the platform's (tools/platform.h).
#ifndef VL_TOOLS_WRITE_ALL_H_
#define VL_TOOLS_WRITE_ALL_H_

#include "tools/common/platform.h"

#endif  // VL_TOOLS_WRITE_ALL_H_
