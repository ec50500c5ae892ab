// Share names that the shell would split, expand or take apart: every tool must get the mount
// directory as exactly one argument, and the directory must carry exactly that name. The
// standard tools log their arguments and then run for real.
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
        EXPECT_EQ(tools_->calls("mount"), (Args{{"-o", "loop,ro", img, dir}}));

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

}  // namespace
}  // namespace ops_test
