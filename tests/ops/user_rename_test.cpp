// The user rename hands both names to the platform for every volume; linked with the recording
// fake platform, so every call and its arguments are seen, also for volumes that do not exist.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

using Lines = std::vector<std::string>;

// Calls isoMount_user_rename and compares the platform calls and service commands it causes with
// exact lists, so an extra, missing or reordered call fails. The fixture resets the sandbox and
// the fake platform before each test, and the table test starts each row from fresh logs too.
class UserRenameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
        sandbox::use_platform_commands();
    }
};

TEST_F(UserRenameTest, HandsTheNamesSecondFirstToEveryVolumeInTableOrder) {
    const struct {
        int ads;
        int notify;
        Lines commands;
    } cases[] = {
        {0, 0, {}},
        {1, 1, {"cifsconf", "atalkconf"}},
        {1, -3, {"cifsconf", "atalkconf"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.notify);
        fake_platform::reset();
        ::unlink("/tmp/isoplatform-commands.log");
        fake_platform::set_int("/system_mgr/samba/ads_enable", c.ads);

        EXPECT_EQ(isoMount_user_rename("first", "second", c.notify), 1);

        const std::string ads = std::to_string(c.ads);
        Lines expected{"xml_get_int(/system_mgr/samba/ads_enable)",
                       "checkDataToHiddenByVolume(second, first, /mnt/HD/HD_a2, " + ads + ")",
                       "checkDataToHiddenByVolume(second, first, /mnt/HD/HD_b2, " + ads + ")",
                       "checkDataToHiddenByVolume(second, first, /mnt/HD/HD_c2, " + ads + ")",
                       "checkDataToHiddenByVolume(second, first, /mnt/HD/HD_d2, " + ads + ")"};
        // Each service command reads its time limit as it starts.
        expected.insert(expected.end(), c.commands.size(), "xml_get_int(/system_mgr/isomount/command_time_limit)");
        EXPECT_EQ(fake_platform::call_lines(), expected);
        EXPECT_EQ(sandbox::service_log(), c.commands);
    }
}

TEST_F(UserRenameTest, MissingNameHandsNothingOn) {
    // The result is 1 here as for a complete rename, so only the empty logs show that nothing was
    // done, although notify is 1.
    EXPECT_EQ(isoMount_user_rename(nullptr, "second", 1), 1);
    EXPECT_EQ(isoMount_user_rename("first", nullptr, 1), 1);
    EXPECT_EQ(fake_platform::call_lines(), Lines{});
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

}  // namespace
