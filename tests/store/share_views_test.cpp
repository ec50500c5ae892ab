// The read-only look at the shares: the same shares, in the same order and with the same texts
// and numbers as the record list of isoMount__getInfo, handed out as views that stay valid until
// the handle is closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isomount.h"
#include "sandbox.hpp"
#include "share_fixtures.hpp"

using sharefx::config_xml;
using sharefx::ListPtr;
using sharefx::Share;

namespace {

std::string current_file(const std::string &dir) { return "/mnt/HD/" + dir + "/.systemfile/.iso_mount_merge.xml"; }

struct SharesCloser {
    void operator()(isoMountShares *s) const { isoMount_shares_close(s); }
};
using SharesPtr = std::unique_ptr<isoMountShares, SharesCloser>;

Share share_of(const isoMountShareView &v) {
    return {.name = v.name, .path = v.path, .comment = v.comment, .read_list = v.read_list,
            .invalid_users = v.invalid_users, .mount_path = v.mount_path, .media_flag = v.media_flag,
            .remote_access = v.remote_access, .share_access_locked = v.share_access_locked,
            .target_path = v.target_path, .available = v.available};
}

class ShareViewsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        sandbox::use_platform_commands();
        sandbox::set_users({{"alice", 1000}, {"bob", 1001}});
        sandbox::set_groups({{"staff", 100, {"alice", "bob"}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2"});
        for (const char *dir : {"HD_a2", "HD_b2"}) sandbox::make_volume(dir);
    }
};

TEST_F(ShareViewsTest, HandsOutWhatTheListHoldsInItsOrder) {
    // A list entry the check drops (an unknown user), flags the load normalises, a name that the
    // second volume records again (the list keeps the first volume's), and a share of its own there.
    sandbox::write_file(current_file("HD_a2"),
                        config_xml({{.name = "a1", .path = "/mnt/HD/HD_a2/a1.iso", .comment = "first & one",
                                     .read_list = "#alice#,#ghost#,#@staff#", .invalid_users = "#nobody#,#bob#",
                                     .media_flag = -3, .remote_access = 5, .available = "maybe"},
                                    {.name = "dup", .path = "/mnt/HD/HD_a2/dup.iso"}}));
    sandbox::write_file(current_file("HD_b2"), config_xml({{.name = "dup", .path = "/mnt/HD/HD_b2/dup.iso"},
                                                           {.name = "b1", .path = "/mnt/HD/HD_b2/b1.iso"}}));
    ListPtr list(isoMount__getInfo());
    ASSERT_NE(list, nullptr);
    const std::vector<Share> want = sharefx::shares_of(list.get());
    ASSERT_EQ(want.size(), 3u);

    SharesPtr shares(isoMount_shares_open());
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(isoMount_shares_count(shares.get()), want.size());
    // A lookup does not move the walk.
    const isoMountShareView *b1 = isoMount_shares_find(shares.get(), "b1");
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(share_of(*b1), want[2]);
    std::vector<const isoMountShareView *> seen;
    while (const isoMountShareView *v = isoMount_shares_next(shares.get())) seen.push_back(v);
    EXPECT_EQ(isoMount_shares_next(shares.get()), nullptr);  // and stays at the end
    ASSERT_EQ(seen.size(), want.size());
    // Every view handed out is still whole after the walk.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(share_of(*seen[i]), want[i]) << i;
    EXPECT_EQ(isoMount_shares_find(shares.get(), "dup"), seen[1]);
    EXPECT_EQ(std::string(seen[1]->path), "/mnt/HD/HD_a2/dup.iso");
}

TEST_F(ShareViewsTest, NoSharesAndNoHandleGiveNothing) {
    SharesPtr shares(isoMount_shares_open());
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(isoMount_shares_count(shares.get()), 0u);
    EXPECT_EQ(isoMount_shares_next(shares.get()), nullptr);
    EXPECT_STREQ(isoMount_last_error(), "");

    sandbox::write_file(current_file("HD_a2"), config_xml({{.name = "a1", .path = "/mnt/HD/HD_a2/a1.iso"}}));
    shares.reset(isoMount_shares_open());
    ASSERT_NE(shares, nullptr);
    for (const char *name : {static_cast<const char *>(nullptr), "", "A1", "a", "a1 "})
        EXPECT_EQ(isoMount_shares_find(shares.get(), name), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(isoMount_shares_next(nullptr), nullptr);
    EXPECT_EQ(isoMount_shares_find(nullptr, "a1"), nullptr);
    EXPECT_EQ(isoMount_shares_count(nullptr), 0u);
    isoMount_shares_close(nullptr);
}

}  // namespace
