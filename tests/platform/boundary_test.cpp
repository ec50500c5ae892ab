// The library's own calls into the platform, against the recording fake platform and fake
// service commands: what each hands on, what a failure leaves for the caller, and the exact
// command line and status of every service command.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "fake_platform.hpp"
#include "platform/platform.hpp"
#include "sandbox.hpp"

namespace {

using Lines = std::vector<std::string>;
namespace platform = isomount::platform;

class PlatformBoundaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
    }
};

// A location or directory list the library allocates comes back owned (the leak checker of the
// sanitizer build sees any copy that is dropped); none comes back empty, never as a dangling or
// made-up text. The arguments reach the library in its own order.
TEST_F(PlatformBoundaryTest, LocationsAndDirectoriesComeBackOwnedOrEmpty) {
    const struct {
        const char *name;
        std::optional<std::string> scripted;
        std::function<isomount::CPtr<char>()> ask;
        Lines calls;
    } cases[] = {
        {"location known", "/mnt/HD/HD_a2/.systemfile/a.xml",
         [] { return platform::data_location("a.xml", "/mnt/HD/HD_a2"); },
         {"getDataLocationByVolume(a.xml, /mnt/HD/HD_a2)"}},
        {"location unknown", std::nullopt, [] { return platform::data_location("a.xml", "/mnt/HD/HD_a2"); },
         {"getDataLocationByVolume(a.xml, /mnt/HD/HD_a2)"}},
        {"directories known", "/mnt/HD/HD_a2/.systemfile,/mnt/HD_a4/.systemfile",
         [] { return platform::hidden_dirs("/mnt/HD/HD_a2"); }, {"getHiddenPathByVolume(/mnt/HD/HD_a2)"}},
        {"no directories", std::nullopt, [] { return platform::hidden_dirs("/mnt/HD/HD_a2"); },
         {"getHiddenPathByVolume(/mnt/HD/HD_a2)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_platform::reset();
        if (c.scripted) {
            fake_platform::set_location("a.xml", "/mnt/HD/HD_a2", *c.scripted);
            fake_platform::set_hidden_paths("/mnt/HD/HD_a2", *c.scripted);
        }
        const isomount::CPtr<char> got = c.ask();
        if (c.scripted) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got.get()), *c.scripted);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        EXPECT_EQ(fake_platform::call_lines(), c.calls);
    }
}

// A refused store leaves in errno only what the library itself set: a value left from an earlier
// call must not be reported as the reason.
TEST_F(PlatformBoundaryTest, RefusedStoreLeavesOnlyTheLibrarysReason) {
    const struct {
        const char *name;
        int result;
        int library_errno;  // 0: the library sets none
        bool stored;
        int errno_after;
    } cases[] = {
        {"stored", 0, 0, true, 0},
        {"refused without a reason", -1, 0, false, 0},
        {"refused with a reason", -1, ENOSPC, false, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_platform::reset();
        fake_platform::on_save([&c](const std::string &, const std::string &) {
            if (c.library_errno != 0) errno = c.library_errno;
            return c.result;
        });
        errno = EBADF;  // left by something earlier
        // No file: the fake then reads nothing, so errno is the hook's alone.
        EXPECT_EQ(platform::save_to_hidden(nullptr, "/mnt/HD/HD_b2"), c.stored);
        if (!c.stored) {
            EXPECT_EQ(errno, c.errno_after);
        }
        EXPECT_EQ(fake_platform::call_lines(), Lines{"saveDataToHiddenByVolume(<null>, /mnt/HD/HD_b2)"});
    }
}

// The ADS setting is handed on as stored: the platform's rename call receives the very value.
TEST_F(PlatformBoundaryTest, AdsSettingIsReadAsStored) {
    const struct {
        std::optional<int> stored;
        int read;
    } cases[] = {{std::nullopt, 0}, {0, 0}, {1, 1}, {2, 2}, {-1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read);
        fake_platform::reset();
        if (c.stored) fake_platform::set_int("/system_mgr/samba/ads_enable", *c.stored);
        EXPECT_EQ(platform::ads_enable(), c.read);
        EXPECT_EQ(fake_platform::call_lines(), Lines{"xml_get_int(/system_mgr/samba/ads_enable)"});
    }
}

// Every service command runs its program with exactly its arguments, once, and its exit status
// reaches the caller unchanged (the exported functions return it).
TEST_F(PlatformBoundaryTest, ServiceCommandsRunTheirLineAndReturnItsStatus) {
    const struct {
        std::function<int()> run;
        Lines argv;
    } cases[] = {
        {platform::notify_smb, {"cifsconf"}},
        {platform::notify_afp, {"atalkconf"}},
        {platform::restore_mounts, {"iso_mount", "-o"}},
        {platform::media_rescan, {"mediactl", "-c"}},
        {platform::flush_disks, {"sync"}},
        {[] { return platform::report_share_count(0); }, {"usagestat", "--iso-share-num", "0"}},
        {[] { return platform::report_share_count(-7); }, {"usagestat", "--iso-share-num", "-7"}},
        {[] { return platform::report_share_count(INT_MAX); }, {"usagestat", "--iso-share-num", "2147483647"}},
        {[] { return platform::report_share_count(INT_MIN, platform::Launch::shell); },
         {"usagestat", "--iso-share-num", "-2147483648"}},
        {[] { return platform::report_share_count(12, platform::Launch::shell); },
         {"usagestat", "--iso-share-num", "12"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        sandbox::FakeTools tools;
        tools.clear_log();
        tools.add(c.argv.front(), "", 5);
        const int status = c.run();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 5);
        EXPECT_EQ(tools.calls(), std::vector<Lines>{c.argv});
    }
}

}  // namespace
