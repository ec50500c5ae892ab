// Entry point of every test program: enter the private sandbox before anything else runs (and
// before any thread exists), then run the tests. Listing the tests (ctest asks for the list before
// it runs each case on its own) touches nothing, so it needs neither root nor the sandbox.
#include <gtest/gtest.h>

#include <cstring>

#include "sandbox.hpp"

namespace {
bool only_lists_tests(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    return false;
}
}  // namespace

int main(int argc, char **argv) {
    if (only_lists_tests(argc, argv)) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    sandbox::enter();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    sandbox::cleanup_mounts();
    return rc;
}
