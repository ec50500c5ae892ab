// A name recorded on two volumes (one of them was away while the other got a share of the same
// name): the load hands out the first, but no operation may drop the second from its file, and
// an operation on that name refuses instead of guessing which record it means.
#include <functional>

#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

// One share operation and the result it must give.
struct OpCase {
    const char *what;
    std::function<int()> run;
    int result;
};

class DuplicatesTest : public OpsTest {
  protected:
    void SetUp() override {
        OpsTest::SetUp();
        seed("HD_a2", {share_on("HD_a2", "dup"), share_on("HD_a2", "other")});
        seed("HD_b2", {share_on("HD_b2", "dup"), share_on("HD_b2", "b-only")});
        b2_ = config("HD_b2");
        clear_logs();
    }
    std::string b2_;
};

TEST_F(DuplicatesTest, ChangesOfOtherSharesWriteTheHiddenRecordBack) {
    ASSERT_EQ(names(load()), (Lines{"dup", "other", "b-only"}));
    const OpCase cases[] = {
        {"modify", [] { auto r = record("other", ""); return isoMount__modShare(r.get()); }, 1},
        {"public", [] { return isoMount__publicOn("other"); }, 1},
        {"remote", [] { return isoMount__remote("other", 0); }, 1},
        {"rename", [] { return isoMount_rename("other", "renamed"); }, 1},
        {"delete the record of another share", [] { return isoMount__delShareList("renamed"); }, 0},
        {"change on the same volume", [] { return isoMount__remote("b-only", 0); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        const std::string b2 = config("HD_b2");
        EXPECT_NE(b2.find("<count>2</count>"), std::string::npos) << b2;
        EXPECT_NE(b2.find("<name>dup</name>"), std::string::npos) << b2;
        EXPECT_NE(b2.find("<path>/mnt/HD/HD_b2/iso/dup.img</path>"), std::string::npos) << b2;
    }
    EXPECT_EQ(config("HD_b2"), [&] {
        std::string b = b2_;
        return b.replace(b.find("<remote_access>1</remote_access>", b.find("b-only")), 32,
                         "<remote_access>0</remote_access>");
    }());
}

TEST_F(DuplicatesTest, OperationsOnTheNameRefuseAndNameBothVolumes) {
    const std::string a2 = config("HD_a2");
    const OpCase cases[] = {
        {"modify", [] { auto r = record("dup", ""); return isoMount__modShare(r.get()); }, 0},
        {"public", [] { return isoMount__publicOn("dup"); }, 0},
        {"remote", [] { return isoMount__remote("dup", 0); }, 0},
        {"rename", [] { return isoMount_rename("dup", "new"); }, 0},
        {"delete the record", [] { return isoMount__delShareList("dup"); }, ISOMOUNT_DEL_AMBIGUOUS},
        // Neither image is mounted: the delete cannot tell which share it would take down.
        {"delete", [] { return isoMount__delShare("dup"); }, ISOMOUNT_DEL_AMBIGUOUS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(std::string(isoMount_last_error()),
                  "share 'dup' is recorded 2 times (on /mnt/HD/HD_a2 and /mnt/HD/HD_b2): nothing done while the "
                  "records cannot be told apart");
        EXPECT_EQ(config("HD_a2"), a2);
        EXPECT_EQ(config("HD_b2"), b2_);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
}

TEST_F(DuplicatesTest, TheDeleteTakesTheRecordWhoseImageItUnmounted) {
    // The second volume's record is the mounted one: the first volume's stays as it was.
    const std::string img = image("/mnt/HD/HD_b2/iso/dup.img", "from b");
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/isoMount/dup && mount -o loop " + img + " /mnt/isoMount/dup"), 0);
    const std::string a2 = config("HD_a2");
    ASSERT_EQ(isoMount__delShare("dup"), 0) << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(config("HD_a2"), a2);
    const std::string b2 = config("HD_b2");
    EXPECT_EQ(b2.find("<name>dup</name>"), std::string::npos) << b2;
    EXPECT_NE(b2.find("<count>1</count>"), std::string::npos) << b2;
    const auto left = load();
    ASSERT_EQ(names(left), (Lines{"dup", "other", "b-only"}));
    EXPECT_EQ(left[0].path, "/mnt/HD/HD_a2/iso/dup.img");
}

}  // namespace
}  // namespace ops_test
