// Internal side of os/test_seam.h, with the errno helpers the Linux calls use
// beside it.
#ifndef VL_OS_LINUX_SEAM_H_
#define VL_OS_LINUX_SEAM_H_

#include "os/linux/error.h"
#include "os/seam.h"

#endif  // VL_OS_LINUX_SEAM_H_
