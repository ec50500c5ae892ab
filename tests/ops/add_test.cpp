// Adding a share end to end: real loop mounts, the stand-in platform, logged service commands.
#include <climits>
#include <functional>
#include <unistd.h>

#include "acl/acl.hpp"
#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

// Fixture for adds that must either complete fully or leave no trace. expect_nothing_left only
// suits tests that have stored no share beforehand, because it demands that neither volume has a
// configuration file at all.
class AddTest : public OpsTest {
  protected:
    // Nothing of an add is left: no directory, no mount, no loop device, no configuration, no
    // service command.
    void expect_nothing_left() {
        EXPECT_EQ(entries("/mnt/isoMount"), Lines{});
        // Checked apart from the directory, since a loop device can stay attached after its mount
        // point is gone.
        EXPECT_EQ(sandbox::sandbox_loop_devices_left(), Lines{});
        EXPECT_FALSE(sandbox::exists(config_path("HD_a2")));
        EXPECT_FALSE(sandbox::exists(config_path("HD_b2")));
    }
};

// The record starts with values outside the stored form, to show what the add normalises:
// remote_access 5 and target_path -1 are both stored as 1, while media_flag 7 and available "no"
// are kept.
TEST_F(AddTest, MountsRegistersCommitsAndNotifiesInOrder) {
    std::string img = image("/mnt/HD/HD_a2/iso/disc.img", "hello from disc");
    auto rec = record("disc", img);
    put(rec->comment, "my disc");
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#nobody#,#@allaccount#");
    rec->media_flag = 7;
    rec->remote_access = 5;
    rec->share_access_locked = 0;
    rec->target_path = -1;
    put(rec->available, "no");

    ASSERT_EQ(isoMount__addShare(rec.get()), 1);

    // The add writes its results back into the caller's record, here the mount path and below the
    // rebuilt deny list.
    EXPECT_STREQ(rec->mount_path, "/mnt/isoMount/disc");
    // Deny-all rebuilt from the users: root and nobody are service accounts, alice may read.
    EXPECT_STREQ(rec->invalid_users, "#bob#");
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/hello.txt"), "hello from disc");

    const Share want{.name = "disc", .path = img, .comment = "my disc", .read_list = "#alice#",
                     .invalid_users = "#bob#", .mount_path = "/mnt/isoMount/disc", .media_flag = 7,
                     .remote_access = 1, .share_access_locked = 0, .target_path = 1, .available = "no"};
    EXPECT_EQ(load(), std::vector<Share>{want});
    // The share is stored on the volume that holds its image. The other volume's file is written
    // as well, with a count of zero.
    EXPECT_NE(config("HD_a2").find("<name>disc</name>"), std::string::npos) << config("HD_a2");
    EXPECT_NE(config("HD_b2").find("<count>0</count>"), std::string::npos) << config("HD_b2");
    // The whole log is compared, so an extra, missing or reordered command fails the test.
    EXPECT_EQ(sandbox::service_log(), (Lines{"sync", "usagestat --iso-share-num 1", "cifsconf", "atalkconf"}));
}

// An existing directory must not make the add fail, even when it is not empty. The mount hides the
// stale file, and hello.txt then comes from the image.
TEST_F(AddTest, ReusesALeftOverDirectory) {
    ASSERT_EQ(::mkdir("/mnt/isoMount/disc", 0700), 0);
    sandbox::write_file("/mnt/isoMount/disc/stale", "x");
    add_real("disc", "fresh");
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/hello.txt"), "fresh");
    EXPECT_EQ(names(load()), Lines{"disc"});
}

TEST_F(AddTest, BadInputIsRefusedBeforeAnythingHappens) {
    log_real("mount");
    std::string img = image("/mnt/HD/HD_a2/iso/disc.img", "x");
    // A file named "-o" in the working directory: as a relative image path it would reach mount
    // as an option.
    ASSERT_EQ(sandbox::run("cp '" + img + "' /mnt/HD/HD_a2/iso/-o"), 0);
    char cwd[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir("/mnt/HD/HD_a2/iso"), 0);

    struct Case {
        const char *what;
        std::function<void(isoMountNode &)> spoil;
    };
    // Each case spoils one field of an otherwise valid record, so a refusal can be traced to that
    // field. The memset cases fill a field to its last byte, leaving no terminator for a string
    // function to stop at.
    const Case cases[] = {
        {"empty name", [](isoMountNode &n) { put(n.name, ""); }},
        {"dot", [](isoMountNode &n) { put(n.name, "."); }},
        {"dot dot", [](isoMountNode &n) { put(n.name, ".."); }},
        {"slash in name", [](isoMountNode &n) { put(n.name, "a/b"); }},
        {"name of 511 bytes (longer than a directory name may be)",
         [](isoMountNode &n) { put(n.name, std::string(511, 'n')); }},
        {"empty image path", [](isoMountNode &n) { put(n.path, ""); }},
        {"missing image", [](isoMountNode &n) { put(n.path, "/mnt/HD/HD_a2/iso/nosuch.img"); }},
        {"image path through a file", [&](isoMountNode &n) { put(n.path, img + "/x"); }},
        {"relative image path", [](isoMountNode &n) { put(n.path, "-o"); }},
        {"unterminated name", [](isoMountNode &n) { std::memset(n.name, 'n', sizeof n.name); }},
        {"unterminated path", [](isoMountNode &n) { std::memset(n.path, '/', sizeof n.path); }},
        {"unterminated comment", [](isoMountNode &n) { std::memset(n.comment, 'c', sizeof n.comment); }},
        {"unterminated read_list", [](isoMountNode &n) { std::memset(n.read_list, '#', sizeof n.read_list); }},
        {"unterminated invalid_users",
         [](isoMountNode &n) { std::memset(n.invalid_users, '#', sizeof n.invalid_users); }},
        {"unterminated available", [](isoMountNode &n) { std::memset(n.available, 'y', sizeof n.available); }},
        // Texts the configuration file cannot hold: the share would be mounted and reported as
        // added, but left out of its volume's configuration.
        {"escape byte in name", [](isoMountNode &n) { put(n.name, "disc\x1b[1m"); }},
        {"invalid UTF-8 in comment", [](isoMountNode &n) { put(n.comment, "caf\xe9"); }},
        {"control byte in read_list", [](isoMountNode &n) { put(n.read_list, "#al\x01ice#"); }},
    };
    EXPECT_EQ(isoMount__addShare(nullptr), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for every case, so that no damage carries over from the one before.
        auto rec = record("disc", img);
        c.spoil(*rec);
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        expect_nothing_left();
    }
    // Counted over all the cases together: not one of them got as far as the mount tool.
    EXPECT_EQ(tools_->calls("mount").size(), 0u);
    EXPECT_EQ(sandbox::service_log(), Lines{});
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(AddTest, InputErrorIsReportedOnlyInDebugMode) {
    auto rec = record("disc", "");
    {
        // The block ends the first capture before the second one starts on the same stdout.
        sandbox::StdoutCapture out;
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        EXPECT_EQ(out.finish(), "");
    }
    isoMount_dbg_flag = 1;
    sandbox::StdoutCapture out;
    EXPECT_EQ(isoMount__addShare(rec.get()), 0);
    // The empty brackets show which of the two inputs was at fault.
    EXPECT_EQ(out.finish(), "input data error! path [] name [disc] \n");
}

TEST_F(AddTest, FailedMountRemovesTheDirectoryAndWritesNothing) {
    log_real("mount");
    sandbox::run("mkdir -p /mnt/HD/HD_a2/iso");
    // No filesystem this kernel knows: zeros, and an ISO 9660 volume descriptor (no iso9660 here).
    sandbox::write_file("/mnt/HD/HD_a2/iso/zeros.img", std::string(1 << 20, '\0'));
    std::string iso(64 * 1024, '\0');
    // Offset 0x8000 is sector 16 of 2048 bytes, where ISO 9660 volume descriptors begin: a type
    // byte of 1, then CD001. The literal is split because C is a hex digit and would otherwise be
    // read as part of the \x01 escape.
    iso.replace(0x8000, 6, "\x01" "CD001");
    sandbox::write_file("/mnt/HD/HD_a2/iso/disc.iso", iso);
    // A directory is no image file: refused before the mount tool is asked.
    const std::pair<const char *, std::size_t> cases[] = {
        {"/mnt/HD/HD_a2/iso/zeros.img", 1}, {"/mnt/HD/HD_a2/iso/disc.iso", 1}, {"/mnt/HD/HD_a2/iso", 0}};
    for (const auto &[path, mounts] : cases) {
        SCOPED_TRACE(path);
        // Cleared for each path, so the count below belongs to this case alone.
        tools_->clear_log();
        auto rec = record("disc", path);
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        EXPECT_EQ(tools_->calls("mount").size(), mounts);
        // Where mount was tried and failed, this also shows that the directory made for it was
        // removed again.
        expect_nothing_left();
    }
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

TEST_F(AddTest, ExistingShareOfTheSameNameStaysAsItWas) {
    log_real("mount");
    add_real("disc", "first");
    const auto before = load();
    const std::string stored = config_identity("HD_a2");
    // The first add has logged its own mount and service commands. They are dropped here so that
    // the empty logs checked below speak for the second add only.
    clear_logs();

    auto second = record("disc", image("/mnt/HD/HD_a2/iso/second.img", "second"));
    EXPECT_EQ(isoMount__addShare(second.get()), 0);

    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/hello.txt"), "first");
    // Mounts can be stacked on one directory, so a second one would show as a count of 2 and hide
    // the first image.
    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/disc"), 1);
    EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
    EXPECT_EQ(load(), before);
    EXPECT_EQ(config_identity("HD_a2"), stored);
    EXPECT_EQ(tools_->calls("mount").size(), 0u);
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

// The share exists only in the configuration, with no directory and no mount. A check of the mount
// directory alone would therefore let the new share through; the name has to be looked up among
// the stored records.
TEST_F(AddTest, NameOfARegisteredUnmountedShareIsRefusedBeforeAnythingIsMounted) {
    seed("HD_a2", {share_on("HD_a2", "disc")});
    const auto before = load();
    const std::string stored = config_identity("HD_a2");
    clear_logs();

    auto rec = record("disc", image("/mnt/HD/HD_a2/iso/new.img", "new"));
    EXPECT_EQ(isoMount__addShare(rec.get()), 0);
    EXPECT_NE(std::string(isoMount_last_error()).find("a share named 'disc' exists already"), std::string::npos)
        << isoMount_last_error();

    // Nothing mounted on the share's directory and nothing taken down from it.
    EXPECT_EQ(tools_->calls("mount").size(), 0u);
    EXPECT_EQ(entries("/mnt/isoMount"), Lines{});
    EXPECT_EQ(sandbox::sandbox_loop_devices_left(), Lines{});
    EXPECT_EQ(load(), before);
    EXPECT_EQ(config_identity("HD_a2"), stored);
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

TEST_F(AddTest, DirectoryStillMountedForARenamedShareIsNotMountedOver) {
    add_real("a", "content of a");
    // The rename changes the stored name but leaves the image mounted on the old directory. Name
    // "a" is then free in the configuration while its directory is still in use, so the add has to
    // look at the mounts as well.
    ASSERT_EQ(isoMount_rename("a", "b"), 1);
    clear_logs();

    auto rec = record("a", image("/mnt/HD/HD_a2/iso/other.img", "other"));
    EXPECT_EQ(isoMount__addShare(rec.get()), 0);

    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/a"), 1);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/a/hello.txt"), "content of a");
    // The refused add leaves the renamed share as the only record.
    EXPECT_EQ(names(load()), Lines{"b"});
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

// Each rebuilt entry takes 12 bytes, nine letters, two hash signs and a comma, so 400 of them need
// 4800. A list cut to fit would leave the users past the cut off the deny list, which is why the
// whole add is refused.
TEST_F(AddTest, DenyListThatDoesNotFitRefusesTheShare) {
    // 400 users of 9 letters: the rebuilt deny list needs about 4800 bytes of a 4096-byte field.
    std::vector<sandbox::User> users{{"root", 0, 0}, {"alice", 1000}};
    for (unsigned i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "user_%04u", i);
        users.push_back({name, 2000 + i});
    }
    sandbox::set_users(users);
    auto rec = record("disc", image("/mnt/HD/HD_a2/iso/disc.img", "x"));
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#nobody#,#@allaccount#");

    EXPECT_EQ(isoMount__addShare(rec.get()), 0);

    // The caller's list is still the one passed in, not a partly rebuilt one.
    EXPECT_STREQ(rec->invalid_users, "#nobody#,#@allaccount#");
    expect_nothing_left();
    // Refusals of bad input log no service command at all; this one leaves exactly one entry.
    EXPECT_EQ(sandbox::service_log(), Lines{"mediactl -c"});
}

TEST_F(AddTest, DenyListWithoutMemoryForItsRebuildRefusesTheShare) {
    auto rec = record("disc", image("/mnt/HD/HD_a2/iso/disc.img", "x"));
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#nobody#,#@allaccount#");
    isomount::acl::set_allocator_for_tests([](std::size_t, std::size_t) -> void * { return nullptr; });
    // The result is kept and checked later, so that the failing allocator is taken out again
    // before any check runs.
    const int added = isoMount__addShare(rec.get());
    isomount::acl::set_allocator_for_tests(nullptr);

    EXPECT_EQ(added, 0);
    EXPECT_STREQ(rec->invalid_users, "#nobody#,#@allaccount#");
    expect_nothing_left();
}

}  // namespace
}  // namespace ops_test
