// isoMount__getInfo against the recording fake platform: which volumes are asked, in which order,
// and what the list holds afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "share_fixtures.hpp"

using sharefx::config_xml;
using sharefx::ListPtr;
using sharefx::Share;
using sharefx::shares_of;
using sharefx::stored;

namespace {

// The name the load asks the platform for; a location registered under another name would not
// answer that lookup.
constexpr const char *kCurrent = ".iso_mount_merge.xml";

// Every test starts with an empty sandbox and a blank fake platform, and lists its own volumes
// with set_shared_name, since a volume that is not listed there is never asked for.
class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
    }
    // Volume `volume_path` has its current configuration at `file`, holding `content`.
    static void give_volume(const std::string &volume_path, const std::string &file, const std::string &content) {
        // make_volume wants the bare directory name, so the part after the last slash is cut out:
        // "/mnt/HD/HD_b2" gives "HD_b2".
        sandbox::make_volume(volume_path.substr(volume_path.rfind('/') + 1));
        sandbox::write_file(file, content);
        // Writing the file is not enough: the load learns the path from the platform's answer, so
        // the location must be registered too.
        fake_platform::set_location(kCurrent, volume_path, file);
    }
};

// The table is written in the order 2, 1, 4, while the expected calls run 1, 2, 4, so following
// the order of the lines would fail here.
TEST_F(LoadTest, ReadsListedVolumesInNumberOrderWithTheirVolumePaths) {
    // Volume 1 lives on HD_b2, volume 3 is not listed, volume 4 has no configuration yet.
    sandbox::set_shared_name({"Volume_2 = HD_a2", "Volume_1 = HD_b2", "Volume_4 = HD_d2"});
    // The directory exists but no location is set: the volume is still asked, as the third call,
    // and adds no share.
    sandbox::make_volume("HD_d2");
    give_volume("/mnt/HD/HD_b2", "/mnt/HD/HD_b2/.systemfile/b.xml",
                config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/iso/disc.iso"},
                            {.name = "dup", .path = "/mnt/HD/HD_b2/dup.iso", .comment = "volume 1"}}));
    give_volume("/mnt/HD/HD_a2", "/mnt/HD/HD_a2/.systemfile/a.xml",
                config_xml({{.name = "dup", .path = "/mnt/HD/HD_a2/dup.iso", .comment = "volume 2"},
                            {.name = "two", .path = "/mnt/HD/HD_a2/two.iso", .remote_access = 0}}));

    ListPtr list(isoMount__getInfo());
    ASSERT_NE(list, nullptr);

    // The whole call log is compared, so a lookup for HD_c2, a repeated one or any other platform
    // call fails the test.
    EXPECT_EQ(fake_platform::call_lines(), (std::vector<std::string>{
                                               "getDataLocationByVolume(.iso_mount_merge.xml, /mnt/HD/HD_b2)",
                                               "getDataLocationByVolume(.iso_mount_merge.xml, /mnt/HD/HD_a2)",
                                               "getDataLocationByVolume(.iso_mount_merge.xml, /mnt/HD/HD_d2)",
                                           }));
    // The image path takes the volume path of the volume it was read from; of two shares of one
    // name the lower volume number's stays.
    EXPECT_EQ(shares_of(list.get()),
              (std::vector<Share>{
                  stored({.name = "disc", .path = "/mnt/HD/HD_b2/iso/disc.iso"}),
                  stored({.name = "dup", .path = "/mnt/HD/HD_b2/dup.iso", .comment = "volume 1"}),
                  stored({.name = "two", .path = "/mnt/HD/HD_a2/two.iso", .remote_access = 0}),
              }));
    // Four shares were written and one "dup" was dropped, so the count has to follow the records
    // kept, not the files' totals.
    EXPECT_EQ(list->count, 3);
}

TEST_F(LoadTest, ABrokenConfigurationCostsOnlyItsOwnVolume) {
    const std::string good = config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}});
    // A complete file with a share named "lost": if half of it were taken over in the truncated
    // case, that name would show up in the result.
    const std::string whole = config_xml({{.name = "lost", .path = "/mnt/HD/HD_b2/lost.iso"}});
    struct Case {
        const char *what;
        // A std::string because the binary case starts with a NUL byte; its length of 10 is given
        // explicitly, as a plain C string would end at once and repeat the empty case.
        std::string content;  // of volume 2's file
        bool directory;
    } cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2), false},
        {"empty", "", false},
        {"not XML", "Volume_1 = HD_a2\n\x01\x02 garbage", false},
        {"binary", std::string("\0\xff\xfe<config", 10), false},
        {"a directory", "", true},
    };
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, not per case, so the files are cleared here; otherwise mkdir
        // -p would fail in the last case on the b.xml left as a regular file.
        sandbox::run("rm -rf /mnt/HD/HD_a2/.systemfile /mnt/HD/HD_b2/.systemfile");
        give_volume("/mnt/HD/HD_a2", "/mnt/HD/HD_a2/.systemfile/a.xml", good);
        if (c.directory) {
            sandbox::run("mkdir -p /mnt/HD/HD_b2/.systemfile/b.xml");
            // give_volume would write a regular file, so the directory's location is registered by
            // hand.
            fake_platform::set_location(kCurrent, "/mnt/HD/HD_b2", "/mnt/HD/HD_b2/.systemfile/b.xml");
        } else {
            give_volume("/mnt/HD/HD_b2", "/mnt/HD/HD_b2/.systemfile/b.xml", c.content);
        }
        // Volume 3's location names a file that is not there.
        fake_platform::set_location(kCurrent, "/mnt/HD/HD_c2", "/mnt/HD/HD_c2/.systemfile/missing.xml");

        ListPtr list(isoMount__getInfo());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(shares_of(list.get()), (std::vector<Share>{stored({.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"})}));
    }
}

TEST_F(LoadTest, WithoutSharedNameEveryLookupSaysSoAndTheListIsEmpty) {
    sandbox::StdoutCapture out;
    ListPtr list(isoMount__getInfo());
    std::string text = out.finish();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->head, nullptr);
    std::string line = "Can not read /etc/shared_name \n";
    // One line per lookup, four in all: the load goes on after the first failure instead of giving
    // up.
    EXPECT_EQ(text, line + line + line + line);
    EXPECT_TRUE(fake_platform::calls().empty());
}

TEST_F(LoadTest, AccessListsAreValidatedBeforeTheListIsHandedOut) {
    // The accounts must exist before the load, which checks the names against them: alice and
    // staff are known, ghost is not.
    sandbox::set_users({{"alice", 1000}});
    sandbox::set_groups({{"staff", 100, {}}});
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    give_volume("/mnt/HD/HD_a2", "/mnt/HD/HD_a2/.systemfile/a.xml",
                config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso", .read_list = "#@ghost#,#alice#,#@staff#"}}));

    ListPtr list(isoMount__getInfo());
    ASSERT_NE(list, nullptr);
    // Fatal on purpose, because the next check dereferences head.
    ASSERT_EQ(list->count, 1);
    // The group that the database does not know is gone.
    EXPECT_STREQ(list->head->read_list, "#alice#,#@staff#");
}

TEST_F(LoadTest, DebugFlagPrintsTheLoadedList) {
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    give_volume("/mnt/HD/HD_a2", "/mnt/HD/HD_a2/.systemfile/a.xml", config_xml({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}}));

    sandbox::StdoutCapture quiet;
    ListPtr first(isoMount__getInfo());
    EXPECT_EQ(quiet.finish(), "");

    isoMount_dbg_flag = 1;
    sandbox::StdoutCapture loud;
    ListPtr second(isoMount__getInfo());
    std::string text = loud.finish();
    auto banner = text.find("*********** isoMount__getInfo *************\n");
    ASSERT_NE(banner, std::string::npos) << text;
    // The search starts at the banner, so only a name printed after it counts.
    EXPECT_NE(text.find("name                : [disc]\n", banner), std::string::npos) << text;
}

}  // namespace
