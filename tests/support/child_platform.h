// Between the shared part of the child-process helper (child_common.cpp) and
// each platform's part.
#ifndef VL_TESTS_SUPPORT_CHILD_PLATFORM_H_
#define VL_TESTS_SUPPORT_CHILD_PLATFORM_H_

namespace support {

// The first argument of a child: "--vl-child=" + entry point name.
extern const char kChildFlag[];

int CurrentProcessId();

}  // namespace support

#endif  // VL_TESTS_SUPPORT_CHILD_PLATFORM_H_
