// Entry point of every test program: enter the private sandbox before anything else runs (and
// before any thread exists), then run the tests.
#include <gtest/gtest.h>

#include "sandbox.hpp"

int main(int argc, char **argv) {
    sandbox::enter();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    sandbox::cleanup_mounts();
    return rc;
}
