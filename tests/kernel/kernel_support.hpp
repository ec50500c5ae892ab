// What the tests of the real kernel share: the check that the kernel's own disc drivers are there
// (else the test says it skips and why, or fails where it must run), file and tree comparisons,
// and checksums of images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kernel_test {

// True when /proc/filesystems lists the filesystem.
inline bool kernel_has(const std::string &fs) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() > fs.size() && line.compare(line.size() - fs.size(), fs.size(), fs) == 0 &&
            (line[line.size() - fs.size() - 1] == '\t' || line[line.size() - fs.size() - 1] == ' '))
            return true;
    return false;
}

// Inside the kernel suite (tests/vm) these tests must run; elsewhere they skip when the kernel
// lacks what they need.
inline bool must_run() { return std::getenv("ISOMOUNT_KERNEL_SUITE") != nullptr; }

}  // namespace kernel_test

// Skips the test (or fails it inside the kernel suite) unless the kernel has every filesystem named.
#define REQUIRE_KERNEL_FILESYSTEMS(...)                                                                       \
    do {                                                                                                      \
        for (const char *fs_ : {__VA_ARGS__}) {                                                               \
            if (kernel_test::kernel_has(fs_)) continue;                                                       \
            if (kernel_test::must_run()) FAIL() << "the kernel suite's guest lacks the filesystem " << fs_;   \
            GTEST_SKIP() << "this kernel has no " << fs_                                                      \
                         << " driver; the kernel suite (tests/vm/kernel-suite.sh) runs this test on Debian's kernel"; \
        }                                                                                                     \
    } while (0)
