// The main of every test binary: runs a registered child entry point when
// asked to (see child.h), the tests otherwise.
#include <gtest/gtest.h>

#include "tests/support/child.h"

int main(int argc, char** argv) {
    int rc = support::RunChildIfAsked(argc, argv);
    if (rc >= 0) return rc;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
