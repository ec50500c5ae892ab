// Shared set-up of the mount engine tests: a clean sandbox with "/mnt/isoMount/", directories of
// any bytes, tmpfs mounts that stand in for a share's filesystem, and the retry wait replaced.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount/mount.hpp"
#include "sandbox.hpp"

namespace mount_test {

// Whole seconds asked for (the lazy unmount's waits) and all waits, without waiting.
inline int g_sleeps = 0;
inline int g_pauses = 0;
inline void count_sleep(unsigned milliseconds) {
    g_sleeps += static_cast<int>(milliseconds / 1000);
    ++g_pauses;
}

// mkdir -p without a shell, so any byte but '/' may be in a component.
inline void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) FAIL() << "mkdir " << part;
    }
}

inline void mount_tmpfs(const std::string &dir) {
    make_dirs(dir);
    ASSERT_EQ(::mount("share-fs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << dir << ": " << std::strerror(errno);
}

// A share name of every byte 0x01 to 0xFF but the slash.
inline std::string every_byte_name() {
    std::string s;
    for (int c = 1; c <= 255; ++c)
        if (c != '/') s.push_back(static_cast<char>(c));
    return s;
}

// "/mnt/isoMount/" followed by components of at most 201 bytes, `len` bytes in all.
inline std::string long_dir(size_t len) {
    std::string p = "/mnt/isoMount";
    while (p.size() < len) {
        size_t take = std::min<size_t>(200, len - p.size() - 1);
        if (take == 0) {  // a lone slash would not lengthen the path: widen the last component
            p.push_back('d');
            continue;
        }
        p += "/" + std::string(take, 'd');
    }
    return p;
}

// Lets the process open exactly one more descriptor: a pipe (two) cannot be made, so popen fails.
class DescriptorLimit {
  public:
    DescriptorLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = dup(0);
        close(lowest);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

class MountEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        make_dirs("/mnt/isoMount");
        g_sleeps = 0;
        g_pauses = 0;
        isomount::mount::set_sleep_for_tests(count_sleep);
    }
    void TearDown() override {
        isomount::mount::set_sleep_for_tests(nullptr);
        sandbox::cleanup_mounts();
    }
};

// With fake tools on PATH, made after the sandbox reset (which restores PATH).
class FakeToolsTest : public MountEngineTest {
  protected:
    void SetUp() override {
        MountEngineTest::SetUp();
        tools_ = std::make_unique<sandbox::FakeTools>();
    }
    void TearDown() override {
        tools_.reset();
        MountEngineTest::TearDown();
    }
    sandbox::FakeTools &tools() { return *tools_; }

  private:
    std::unique_ptr<sandbox::FakeTools> tools_;
};

}  // namespace mount_test
