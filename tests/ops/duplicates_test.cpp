// A name recorded on two volumes (one of them was away while the other got a share of the same
// name): the load hands out the first, but no operation may drop the second from its file, and
// an operation on that name refuses instead of guessing which record it means.
#include <cstdint>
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

// An edit of `name` on `volume` that sets `field` to `text`, committed.
int edit_text(const char *name, int volume, const char *field, const char *text) {
    isoMountEdit *e = isoMount_edit_open(name, volume);
    if (e == nullptr) return -100;
    int r = isoMount_edit_set_text(e, field, text) == 1 ? isoMount_edit_commit(e) : -101;
    isoMount_edit_free(e);
    return r;
}

// A delete of the record of `name` on `volume`.
int edit_delete(const char *name, int volume, int flags) {
    isoMountEdit *e = isoMount_edit_open(name, volume);
    if (e == nullptr) return -100;
    const int r = isoMount_edit_delete(e, flags);
    isoMount_edit_free(e);
    return r;
}

TEST_F(DuplicatesTest, OperationsOnTheNameRefuseAndNameBothVolumes) {
    const std::string a2 = config("HD_a2");
    const OpCase cases[] = {
        {"modify", [] { auto r = record("dup", ""); return isoMount__modShare(r.get()); }, 0},
        {"public", [] { return isoMount__publicOn("dup"); }, 0},
        {"remote", [] { return isoMount__remote("dup", 0); }, 0},
        {"rename", [] { return isoMount_rename("dup", "new"); }, 0},
        {"delete the record", [] { return isoMount__delShareList("dup"); }, ISOMOUNT_DEL_AMBIGUOUS},
        {"delete", [] { return isoMount__delShare("dup"); }, ISOMOUNT_DEL_AMBIGUOUS},
        {"edit without a volume", [] { return edit_text("dup", 0, "comment", "which?"); }, ISOMOUNT_EDIT_AMBIGUOUS},
        {"edit delete without a volume", [] { return edit_delete("dup", 0, 0); }, ISOMOUNT_EDIT_AMBIGUOUS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(std::string(isoMount_last_error()),
                  "share 'dup' is recorded 2 times (on /mnt/HD/HD_a2 and /mnt/HD/HD_b2): nothing done while the "
                  "records cannot be told apart; name the volume of the one meant (1 or 2)");
        EXPECT_EQ(config("HD_a2"), a2);
        EXPECT_EQ(config("HD_b2"), b2_);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
}

// The real record is restricted and mounted; a planted one of the same name on another volume is
// public. Which record is mounted never decides: the delete refuses until told the volume, and
// then takes exactly that volume's record.
TEST_F(DuplicatesTest, TheDeleteOfADuplicateRefusesUntilItIsToldTheVolume) {
    Share real = share_on("HD_a2", "dup");
    real.read_list = "#alice#";
    seed("HD_a2", {real, share_on("HD_a2", "other")});
    const std::string img = image("/mnt/HD/HD_a2/iso/dup.img", "secret");
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/isoMount/dup && mount -o loop " + img + " /mnt/isoMount/dup"), 0);
    const std::string a2 = config("HD_a2");
    clear_logs();

    for (const OpCase &c : {OpCase{"delete", [] { return isoMount__delShare("dup"); }, ISOMOUNT_DEL_AMBIGUOUS},
                            OpCase{"edit delete", [] { return edit_delete("dup", 0, 0); }, ISOMOUNT_DEL_AMBIGUOUS}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/dup"));
        EXPECT_EQ(config("HD_a2"), a2);
        EXPECT_EQ(config("HD_b2"), b2_);
    }

    // Told the volume of the planted one, the record alone goes and the real share stays served.
    ASSERT_EQ(edit_delete("dup", 2, ISOMOUNT_EDIT_KEEP_MOUNT), 0) << isoMount_last_error();
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(config("HD_a2"), a2);
    EXPECT_EQ(names(load()), (Lines{"dup", "other", "b-only"}));
    EXPECT_EQ(load()[0].read_list, "#alice#");
    const std::string b2 = config("HD_b2");
    EXPECT_EQ(b2.find("<name>dup</name>"), std::string::npos) << b2;

    // A delete with its mount of the one record left by its volume.
    seed("HD_b2", {share_on("HD_b2", "dup"), share_on("HD_b2", "b-only")});
    ASSERT_EQ(edit_delete("dup", 1, 0), 0) << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/dup"));
    const auto left = load();
    ASSERT_EQ(names(left), (Lines{"other", "dup", "b-only"}));
    EXPECT_EQ(left[1].path, "/mnt/HD/HD_b2/iso/dup.img");
}

// Every edit on the second volume's record of the name: that record changes, the first
// volume's file is not rewritten, and the record as stored is what the edit shows afterwards.
TEST_F(DuplicatesTest, AnEditOfOneVolumeChangesOnlyThatRecord) {
    const std::string a2 = config_identity("HD_a2");
    const struct {
        const char *what;
        std::function<int(isoMountEdit *)> set;
        const char *field;  // the text field to look at afterwards
        const char *stored;
    } cases[] = {
        {"comment", [](isoMountEdit *e) { return isoMount_edit_set_text(e, "comment", "on b"); }, "comment", "on b"},
        {"read list", [](isoMountEdit *e) { return isoMount_edit_set_text(e, "read_list", "#alice#"); }, "read_list",
         "#alice#"},
        {"deny list", [](isoMountEdit *e) { return isoMount_edit_set_text(e, "invalid_users", "#bob#"); },
         "invalid_users", "#nobody#,#bob#"},
        {"public", [](isoMountEdit *e) { return isoMount_edit_clear_lists(e); }, "read_list", ""},
        {"available", [](isoMountEdit *e) { return isoMount_edit_set_text(e, "available", "no"); }, "available", "no"},
        {"remote", [](isoMountEdit *e) { return isoMount_edit_set_number(e, "remote_access", 0); }, "name", "dup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        isoMountEdit *e = isoMount_edit_open("dup", 2);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(c.set(e), 1);
        EXPECT_EQ(isoMount_edit_commit(e), 1) << isoMount_last_error();
        ASSERT_NE(isoMount_edit_text(e, c.field), nullptr);
        EXPECT_STREQ(isoMount_edit_text(e, c.field), c.stored);
        EXPECT_STREQ(isoMount_edit_text(e, "path"), "/mnt/HD/HD_b2/iso/dup.img");
        isoMount_edit_free(e);
        EXPECT_EQ(config_identity("HD_a2"), a2);
    }
    std::int32_t remote = -1;
    isoMountEdit *read = isoMount_edit_open("dup", 2);
    ASSERT_EQ(isoMount_edit_read(read), 1);
    ASSERT_EQ(isoMount_edit_number(read, "remote_access", &remote), 1);
    EXPECT_EQ(remote, 0);
    EXPECT_STREQ(isoMount_edit_text(read, "comment"), "on b");
    isoMount_edit_free(read);

    // A rename of the second record makes it a share of its own, served under its new name.
    ASSERT_EQ(edit_text("dup", 2, "name", "dup-b"), 1) << isoMount_last_error();
    EXPECT_EQ(config_identity("HD_a2"), a2);
    EXPECT_EQ(names(load()), (Lines{"dup", "other", "b-only", "dup-b"}));
}

TEST_F(DuplicatesTest, AVolumeWithoutTheRecordFindsNothing) {
    const struct {
        const char *what;
        const char *name;
        int volume;
        const char *why;
    } cases[] = {
        {"not on that volume", "other", 2, "no share named 'other' on volume 2 (/mnt/HD/HD_b2)"},
        {"volume not listed", "dup", 3, "volume 3 is not listed in the volume table: nothing done"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(edit_text(c.name, c.volume, "comment", "x"), 0);
        EXPECT_STREQ(isoMount_last_error(), c.why);
        EXPECT_EQ(edit_delete(c.name, c.volume, ISOMOUNT_EDIT_KEEP_MOUNT), 0);
        EXPECT_STREQ(isoMount_last_error(), c.why);
    }
    EXPECT_EQ(isoMount_edit_open("dup", 5), nullptr);
    EXPECT_EQ(isoMount_edit_open("dup", -1), nullptr);
    EXPECT_EQ(config("HD_b2"), b2_);
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

}  // namespace
}  // namespace ops_test
