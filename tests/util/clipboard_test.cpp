#include "util/clipboard.h"

#include <gtest/gtest.h>

#include "os/handle.h"

namespace {

// Without a display server there is no clipboard: the call must say so
// rather than report a copy.
TEST(Clipboard, ReportsFailureAndNeverPretends) {
    os::SetLastError(os::ERROR_SUCCESS);
    EXPECT_EQ(0, util::CopyToClipboard("text"));
    EXPECT_EQ(os::ERROR_NOT_SUPPORTED, os::GetLastError());
}

}  // namespace
