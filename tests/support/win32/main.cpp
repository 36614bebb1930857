// The main of every Windows test binary: as tests/support/main.cpp, and the
// warning boxes of the code under test go to standard error instead of a
// window that nobody would close.
#include <gtest/gtest.h>

#include "os/test_seam.h"
#include "tests/support/child.h"

int main(int argc, char** argv) {
    os::test::DivertMessageBoxes(true);
    int rc = support::RunChildIfAsked(argc, argv);
    if (rc >= 0) return rc;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
