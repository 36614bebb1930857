// The file mode a named object's file gets from the security attributes its
// creator passed: the Linux form of the access-control list (see
// os/README.md). Linux only; Windows applies the descriptor itself.
#ifndef VL_OS_LINUX_OBJECT_MODE_H_
#define VL_OS_LINUX_OBJECT_MODE_H_

#include "os/security.h"

namespace os::detail {

// The file mode bits (0600 or 0660) that `attributes` stand for in the given
// namespace: 0660 only for a descriptor whose list allows the authenticated
// users read and write in the global namespace; 0600 for everything else,
// a missing, null or damaged list included.
unsigned ObjectModeFor(const SECURITY_ATTRIBUTES* attributes, bool globalNamespace);

}  // namespace os::detail

#endif  // VL_OS_LINUX_OBJECT_MODE_H_
