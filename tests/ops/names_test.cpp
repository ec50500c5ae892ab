// Share names that the shell would split, expand or take apart: every tool must get the mount
// directory as exactly one argument, and the directory must carry exactly that name. The
// standard tools log their arguments and then run for real.
#include "common/share_name.hpp"
#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Args = std::vector<std::vector<std::string>>;

class NamesTest : public OpsTest {};

TEST_F(NamesTest, AddAndDeleteHandEveryToolTheDirectoryAsOneArgument) {
    for (const char *tool : {"mount", "umount", "fuser", "rm"}) log_real(tool);
    const std::string img = image("/mnt/HD/HD_a2/iso/disc.img", "payload");
    const char *const kNames[] = {
        "two words", "it's \"quoted\"", "$HOME and $(id)", "a;b|c&d", "-rf", "`uname`", "star*?",
    };
    for (const std::string name : kNames) {
        SCOPED_TRACE(name);
        const std::string dir = "/mnt/isoMount/" + name;
        tools_->clear_log();

        auto rec = record(name, img);
        ASSERT_EQ(isoMount__addShare(rec.get()), 1);
        EXPECT_EQ(entries("/mnt/isoMount"), std::vector<std::string>{name});
        EXPECT_TRUE(sandbox::is_mounted(dir));
        EXPECT_EQ(sandbox::read_file(dir + "/hello.txt"), "payload");
        EXPECT_EQ(names(load()), std::vector<std::string>{name});
        // The image is mounted in a root-only staging directory first and moved onto its
        // directory once verified: the staging directory is the tool's target.
        const Args mounts = tools_->calls("mount");
        ASSERT_EQ(mounts.size(), 1u);
        ASSERT_EQ(mounts[0].size(), 4u);
        EXPECT_EQ((Args{{mounts[0][0], mounts[0][1], mounts[0][2]}}), (Args{{"-o", "loop,ro", img}}));
        EXPECT_EQ(mounts[0][3].rfind("/run/isomount/staging/mount.", 0), 0u) << mounts[0][3];

        tools_->clear_log();
        ASSERT_EQ(isoMount__delShare(name.c_str()), 0);
        EXPECT_FALSE(sandbox::is_mounted(dir));
        EXPECT_EQ(entries("/mnt/isoMount"), std::vector<std::string>{});
        EXPECT_EQ(load(), std::vector<Share>{});
        EXPECT_EQ(tools_->calls("fuser"), (Args{{"-vmk", dir}}));
        EXPECT_EQ(tools_->calls("umount"), (Args{{"-f", dir}}));
        ASSERT_FALSE(tools_->calls("rm").empty());
        EXPECT_EQ(tools_->calls("rm")[0], (std::vector<std::string>{"-rf", dir}));
    }
}

// The add compares the new name's key with every share's name without building each key: the
// answer must be the one the two keys give, also where one key is the start of the other.
TEST(NameKey, ComparingANameWithAKeyAnswersAsComparingTheKeys) {
    const char *const kNames[] = {
        "disc", "DISC", "Disc 2", "disc  2", "disc\t2", "disc", "dis", "discs", "disc ", " disc",
        "\xc3\x84rger", "\xc3\xa4RGER", "\xc3\xa4rge", "\xc3\xa4rgers",
        "bad\xff", "BAD\xff", "bad\xfe", "bad\xc3", "BAD\xc3", "", " ", "\t\t",
    };
    for (const char *a : kNames) {
        for (const char *b : kNames) {
            const std::string key = isomount::smb_name_key(b);
            EXPECT_EQ(isomount::smb_name_has_key(a, key), isomount::smb_name_key(a) == key)
                << "[" << a << "] against the key of [" << b << "]";
        }
    }
}

}  // namespace
}  // namespace ops_test
