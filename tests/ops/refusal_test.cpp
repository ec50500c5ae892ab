// What the store would not keep, or what would widen access, is refused before anything is
// mounted: names the writer skips, images on no listed volume or inside a share, a read list that
// validation would empty, a mount directory that is a link. Refused means result 0, nothing
// mounted, nothing stored, no service command.
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

class RefusalTest : public OpsTest {
  protected:
    void SetUp() override {
        OpsTest::SetUp();
        // One share mounted for real, holding an image of its own: the "inside a share" cases.
        ::mkdir("/mnt/HD/HD_a2/iso", 0755);
        std::string inner_src = image("/tmp/inner-src/inner.img", "inner");
        first_img_ = "/mnt/HD/HD_a2/iso/first.img";
        std::string content = sandbox::read_file(inner_src);
        sandbox::make_ext4_image(first_img_, {{"inner.img", content}}, 16384);
        auto first = record("first", first_img_);
        ASSERT_EQ(isoMount__addShare(first.get()), 1);
        disc_ = image("/mnt/HD/HD_a2/iso/disc.img", "disc");
        clear_logs();
    }

    // Nothing changed since SetUp: the one share, its one mount and loop device, the stored
    // files, no command run; `planted` names the entries a case put under /mnt/isoMount.
    void expect_nothing_changed(const Lines &planted) {
        EXPECT_EQ(names(load()), Lines{"first"});
        Lines want = {"first"};
        want.insert(want.end(), planted.begin(), planted.end());
        std::sort(want.begin(), want.end());
        Lines got = entries("/mnt/isoMount");
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
        EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/first"), 1);
        EXPECT_EQ(config_identity("HD_a2"), a2_);
        EXPECT_EQ(config_identity("HD_b2"), b2_);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }

    void remember_store() {
        a2_ = config_identity("HD_a2");
        b2_ = config_identity("HD_b2");
    }

    std::string first_img_, disc_, a2_, b2_;
};

TEST_F(RefusalTest, AddRefusesWhatTheStoreWouldDropOrWhatWouldOpenTheShare) {
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/outside /mnt/HD/HD_c2 /tmp/target && cp " + disc_ +
                           " /mnt/outside/x.img && cp " + disc_ + " /mnt/HD/HD_c2/x.img"),
              0);
    // A link on a volume whose target lies inside the mounted share; a link to an image on the
    // same volume, and a folder on the way that is a link; files that are no regular file.
    ASSERT_EQ(::symlink("/mnt/isoMount/first/inner.img", "/mnt/HD/HD_a2/iso/through.img"), 0);
    ASSERT_EQ(::symlink(disc_.c_str(), "/mnt/HD/HD_a2/iso/same-volume.img"), 0);
    ASSERT_EQ(::symlink("/mnt/HD/HD_a2/iso", "/mnt/HD/HD_a2/linked-folder"), 0);
    ASSERT_EQ(::mkfifo("/mnt/HD/HD_a2/iso/fifo.img", 0644), 0);
    ASSERT_EQ(::mknod("/mnt/HD/HD_a2/iso/device.img", S_IFBLK | 0600, makedev(7, 0)), 0);
    struct Case {
        const char *what;
        std::string name, image, read_list;
        int reason;
        std::function<void()> plant;  // puts something at the mount directory first
        Lines planted;
    };
    const Case cases[] = {
        {"writer skips USBDisk names", "myUSBDisk", disc_, "", ISOMOUNT_REFUSE_NAME_NOT_STORED, nullptr, {}},
        {"writer skips P2P", "P2P", disc_, "", ISOMOUNT_REFUSE_NAME_NOT_STORED, nullptr, {}},
        {"name is ..", "..", disc_, "", ISOMOUNT_REFUSE_NAME_COMPONENT, nullptr, {}},
        {"name with a control byte", "di\x01sc", disc_, "", ISOMOUNT_REFUSE_NAME_TEXT, nullptr, {}},
        {"name that is not UTF-8", "disc\xff", disc_, "", ISOMOUNT_REFUSE_NAME_TEXT, nullptr, {}},
        {"relative image", "disc", "iso/disc.img", "", ISOMOUNT_REFUSE_IMAGE_RELATIVE, nullptr, {}},
        {"image outside every volume", "disc", "/mnt/outside/x.img", "", ISOMOUNT_REFUSE_IMAGE_NO_VOLUME, nullptr, {}},
        {"image on a volume the table does not list", "disc", "/mnt/HD/HD_c2/x.img", "",
         ISOMOUNT_REFUSE_IMAGE_NO_VOLUME, nullptr, {}},
        {"image through .. off the volume", "disc", "/mnt/HD/HD_a2/../../outside/x.img", "",
         ISOMOUNT_REFUSE_IMAGE_NO_VOLUME, nullptr, {}},
        {"image inside a mounted share", "disc", "/mnt/isoMount/first/inner.img", "",
         ISOMOUNT_REFUSE_IMAGE_IN_SHARE, nullptr, {}},
        {"image linked into a mounted share", "disc", "/mnt/HD/HD_a2/iso/through.img", "",
         ISOMOUNT_REFUSE_IMAGE_LINK, nullptr, {}},
        {"image linked to an image of the same volume", "disc", "/mnt/HD/HD_a2/iso/same-volume.img", "",
         ISOMOUNT_REFUSE_IMAGE_LINK, nullptr, {}},
        {"image behind a linked folder", "disc", "/mnt/HD/HD_a2/linked-folder/disc.img", "",
         ISOMOUNT_REFUSE_IMAGE_LINK, nullptr, {}},
        {"image is a FIFO", "disc", "/mnt/HD/HD_a2/iso/fifo.img", "", ISOMOUNT_REFUSE_IMAGE_NOT_FILE, nullptr, {}},
        {"image is a block device", "disc", "/mnt/HD/HD_a2/iso/device.img", "", ISOMOUNT_REFUSE_IMAGE_NOT_FILE,
         nullptr, {}},
        {"image is a directory", "disc", "/mnt/HD/HD_a2/iso", "", ISOMOUNT_REFUSE_IMAGE_NOT_FILE, nullptr, {}},
        {"image path ends in a slash", "disc", disc_ + "/", "", ISOMOUNT_REFUSE_IMAGE_NOT_FILE, nullptr, {}},
        {"read list of an unknown group only", "disc", disc_, "#@nosuchgroup#", ISOMOUNT_REFUSE_READ_LIST_EMPTIED,
         nullptr, {}},
        {"read list of unknown groups only", "disc", disc_, "@ghosts,,#@phantoms#", ISOMOUNT_REFUSE_READ_LIST_EMPTIED,
         nullptr, {}},
        {"mount directory is a link elsewhere", "evil", disc_, "", ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY,
         [] { ASSERT_EQ(::symlink("/tmp/target", "/mnt/isoMount/evil"), 0); }, {"evil"}},
        {"mount directory is a link to a volume", "vol", disc_, "", ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY,
         [] { ASSERT_EQ(::symlink("/mnt/HD/HD_b2", "/mnt/isoMount/vol"), 0); }, {"vol"}},
        {"mount directory is a dangling link", "dangling", disc_, "", ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY,
         [] { ASSERT_EQ(::symlink("/tmp/nowhere", "/mnt/isoMount/dangling"), 0); }, {"dangling"}},
        {"mount directory is a file", "plain", disc_, "", ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY,
         [] { sandbox::write_file("/mnt/isoMount/plain", "x"); }, {"plain"}},
    };
    remember_store();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plant) c.plant();
        auto rec = record(c.name, c.image);
        put(rec->read_list, c.read_list);
        EXPECT_EQ(isoMount_add_refusal(rec.get()), c.reason);
        // The add itself gives the same reason as the check.
        const std::string why = isoMount_last_error();
        EXPECT_NE(why, "");
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        EXPECT_EQ(isoMount_last_error(), why);
        expect_nothing_changed(c.planted);
        EXPECT_FALSE(sandbox::is_mounted("/tmp/target"));
        EXPECT_FALSE(sandbox::is_mounted("/mnt/HD/HD_b2"));
        EXPECT_EQ(entries("/tmp/target"), Lines{});
        for (const std::string &p : c.planted) ::unlink(("/mnt/isoMount/" + p).c_str());
    }
    EXPECT_EQ(isoMount_add_refusal(nullptr), -1);
}

TEST_F(RefusalTest, EveryRefusalOfTheOperationsSaysWhy) {
    const std::string missing = "/mnt/HD/HD_a2/iso/nosuch.img";
    const std::string emptied =
        "no entry of the read list '#@nosuchgroup#' would stay: its groups do not exist (an empty read list opens "
        "the share to everybody)";
    const std::string not_found = "no share named 'nosuch'";
    const std::string never_stored =
        "the share name 'P2P' is never stored (names holding 'USBDisk' and the name 'P2P' belong to the device's "
        "own shares)";
    const auto add = [](const std::string &name, const std::string &image, const std::string &read_list) {
        return [=] {
            auto rec = record(name, image);
            put(rec->read_list, read_list);
            return isoMount__addShare(rec.get());
        };
    };
    const auto modify = [](const std::string &name, const std::string &read_list) {
        return [=] {
            auto rec = record(name, "");
            put(rec->read_list, read_list);
            return isoMount__modShare(rec.get());
        };
    };
    const struct {
        const char *what;
        std::function<int()> run;
        int result;
        std::string why;
    } cases[] = {
        {"add of a name never stored", add("P2P", disc_, ""), 0, never_stored},
        {"add of a missing image", add("disc", missing, ""), 0,
         "cannot read the image '" + missing + "': No such file or directory"},
        {"add of a taken name", add("first", disc_, ""), 0, "a share named 'first' exists already (on /mnt/HD/HD_a2)"},
        {"add whose read list would be emptied", add("disc", disc_, "#@nosuchgroup#"), 0, emptied},
        {"modify of no share", modify("nosuch", ""), 0, not_found},
        {"modify without a name", modify("", ""), 0, "the share name is empty: nothing changed"},
        {"modify whose read list would be emptied", modify("first", "#@nosuchgroup#"), 0, emptied},
        {"public of no share", [] { return isoMount__publicOn("nosuch"); }, 0, not_found},
        {"remote of no share", [] { return isoMount__remote("nosuch", 1); }, 0, not_found},
        {"rename of no share", [] { return isoMount_rename("nosuch", "x"); }, 0, not_found},
        {"rename to a name never stored", [] { return isoMount_rename("first", "P2P"); }, 0, never_stored},
        {"rename without a new name", [] { return isoMount_rename("first", nullptr); }, 0,
         "no new name given for share 'first': nothing renamed"},
        {"add without a record", [] { return isoMount__addShare(nullptr); }, 0, "no share record given: nothing done"},
        {"modify without a record", [] { return isoMount__modShare(nullptr); }, 0,
         "no share record given: nothing done"},
        {"public without a name", [] { return isoMount__publicOn(""); }, 0, "no share name given: nothing done"},
        {"remote without a name", [] { return isoMount__remote(nullptr, 1); }, 0, "no share name given: nothing done"},
        {"rename without a name", [] { return isoMount_rename(nullptr, "x"); }, 0,
         "no share name given: nothing done"},
        {"delete without a name", [] { return isoMount__delShare(""); }, 0, "no share name given: nothing done"},
        // Nothing to delete gives the result of a delete that worked, and says so.
        {"delete of no share", [] { return isoMount__delShare("nosuch"); }, 0, not_found},
        {"delete of the record of no share", [] { return isoMount__delShareList("nosuch"); }, 0, not_found},
    };
    remember_store();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(isoMount_last_error(), c.why);
        expect_nothing_changed({});
    }

    // Without the operation lock nothing is done, and every operation says why.
    ASSERT_EQ(sandbox::run("mkdir -p -m 700 /run/isomount && chmod 777 /run/isomount"), 0);
    const struct {
        const char *what;
        std::function<int()> run;
        int result;
    } locked[] = {
        {"add", add("disc", disc_, ""), 0},
        {"modify", modify("first", ""), 0},
        {"public", [] { return isoMount__publicOn("first"); }, 0},
        {"remote", [] { return isoMount__remote("first", 1); }, 0},
        {"rename", [] { return isoMount_rename("first", "x"); }, 0},
        {"user rename", [] { return isoMount_user_rename("a", "b", 1); }, 0},
        {"delete", [] { return isoMount__delShare("first"); }, ISOMOUNT_DEL_LOCKED},
        {"delete of the record", [] { return isoMount__delShareList("first"); }, ISOMOUNT_DEL_LOCKED},
    };
    for (const auto &c : locked) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(std::string(isoMount_last_error()),
                  "the lock directory /run/isomount may be written by others than root (mode 0777): nothing done");
        expect_nothing_changed({});
    }
    ASSERT_EQ(::chmod("/run/isomount", 0700), 0);
}

TEST_F(RefusalTest, RenameGetsTheAddsNameChecks) {
    const char *refused[] = {"myUSBDisk", "P2P", "../../etc/x", "a/b", ".", "..", "", "x\x1by"};
    remember_store();
    for (const char *name : refused) {
        SCOPED_TRACE(name);
        EXPECT_NE(isoMount_name_refusal(name), ISOMOUNT_REFUSE_NONE);
        EXPECT_EQ(isoMount_rename("first", name), 0);
        expect_nothing_changed({});
    }
    EXPECT_FALSE(sandbox::exists("/etc/x"));
    // An ordinary new name still goes through, and is stored.
    EXPECT_EQ(isoMount_name_refusal("second disc"), ISOMOUNT_REFUSE_NONE);
    EXPECT_EQ(isoMount_rename("first", "second disc"), 1);
    EXPECT_EQ(names(load()), Lines{"second disc"});
}

// Samba reads a share name as a section name: case folded (every letter), a run of blanks as one
// blank, and "global" with its blanks left out as its own section. Add and rename refuse every
// name it would not keep apart, before anything is mounted or stored.
TEST_F(RefusalTest, NamesSmbCannotTellApartAreRefusedByAddAndRename) {
    seed("HD_b2", {Share{.name = "a  b", .path = "/mnt/HD/HD_b2/iso/ab.img"},
                   Share{.name = "\xc3\x84rger", .path = "/mnt/HD/HD_b2/iso/ae.img"}});  // "Ärger"
    const Lines before = names(load());
    ASSERT_EQ(before, (Lines{"first", "a  b", "\xc3\x84rger"}));
    remember_store();
    const struct {
        const char *name;
        int reason;
        const char *holder;  // the share the reason names, for a clash
    } cases[] = {
        {"line\nbreak", ISOMOUNT_REFUSE_NAME_TEXT, nullptr},
        {"tab\there", ISOMOUNT_REFUSE_NAME_TEXT, nullptr},
        {"cr\rhere", ISOMOUNT_REFUSE_NAME_TEXT, nullptr},
        {"del\x7f", ISOMOUNT_REFUSE_NAME_TEXT, nullptr},
        {"global", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"globals", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"glo bal", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"g l o b a l", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {" GLOBAL ", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"Homes", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"PRINTERS", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"print$", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"IPC$", ISOMOUNT_REFUSE_NAME_RESERVED, nullptr},
        {"a  b", ISOMOUNT_REFUSE_NAME_SMB, nullptr},  // published, it would be read as "a b"
        {" lead", ISOMOUNT_REFUSE_NAME_SMB, nullptr},
        {"50%Uoff", ISOMOUNT_REFUSE_NAME_SMB, nullptr},
        {"\xc3\x84rger", ISOMOUNT_REFUSE_NAME_TAKEN, "\xc3\x84rger"},
        {"a b", ISOMOUNT_REFUSE_NAME_CLASH, "a  b"},
        {"\xc3\xa4RGER", ISOMOUNT_REFUSE_NAME_CLASH, "\xc3\x84rger"},  // "äRGER"
    };
    auto expect_unchanged = [&] {
        EXPECT_EQ(names(load()), before);
        EXPECT_EQ(entries("/mnt/isoMount"), Lines{"first"});
        EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
        EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/first"), 1);
        EXPECT_EQ(config_identity("HD_a2"), a2_);
        EXPECT_EQ(config_identity("HD_b2"), b2_);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool on_its_own = c.holder == nullptr;
        EXPECT_EQ(isoMount_name_refusal(c.name), on_its_own ? c.reason : ISOMOUNT_REFUSE_NONE);
        auto rec = record(c.name, disc_);
        EXPECT_EQ(isoMount_add_refusal(rec.get()), c.reason);
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        // The reason: the share the name cannot be told from, or what is wrong with the name.
        EXPECT_NE(std::string(isoMount_last_error()).find(on_its_own ? "the share name " : "'" + std::string(c.holder) + "'"),
                  std::string::npos)
            << isoMount_last_error();
        expect_unchanged();
        EXPECT_EQ(isoMount_rename("first", c.name), 0);
        EXPECT_STRNE(isoMount_last_error(), "");
        expect_unchanged();
    }
    // What Samba keeps apart goes through, and a share may take its own name in another case.
    auto rec = record("a b c", disc_);
    EXPECT_EQ(isoMount_add_refusal(rec.get()), ISOMOUNT_REFUSE_NONE);
    EXPECT_EQ(isoMount_rename("first", "FIRST"), 1);
    EXPECT_EQ(names(load()), (Lines{"FIRST", "a  b", "\xc3\x84rger"}));
}

TEST_F(RefusalTest, ModifyRefusesAReadListThatValidationWouldEmpty) {
    remember_store();
    for (const char *list : {"#@nosuchgroup#", "#@ghosts#,#@phantoms#"}) {
        SCOPED_TRACE(list);
        auto rec = record("first", "");
        put(rec->read_list, list);
        EXPECT_EQ(isoMount__modShare(rec.get()), 0);
        expect_nothing_changed({});
    }
    // Narrowed, not emptied: the known entry stays, the unknown group goes at the next load.
    auto rec = record("first", "");
    put(rec->read_list, "#alice#,#@nosuchgroup#");
    EXPECT_EQ(isoMount__modShare(rec.get()), 1);
    ASSERT_EQ(load().size(), 1u);
    EXPECT_EQ(load()[0].read_list, "#alice#");
}

// A list entry that Samba would split, expand or read as another kind of name: cifsconf would
// leave the whole share out, so add and modify refuse it before anything is mounted or stored.
TEST_F(RefusalTest, ListEntriesSmbCannotHoldAreRefusedByAddAndModify) {
    const struct {
        const char *read_list, *deny_list;
        const char *why;  // isoMount_last_error
    } cases[] = {
        {"#al ice#", "", "the read list entry 'al ice' cannot be given to the SMB service (it holds a blank)"},
        {"#alice#,#a;b#", "", "the read list entry 'a;b' cannot be given to the SMB service (it holds ';')"},
        {"#+x#", "", "the read list entry '+x' cannot be given to the SMB service (it begins with '+' or '&', "
                     "which Samba reads as a group)"},
        {"#alice#", "#&x#", "the deny list entry '&x' cannot be given to the SMB service (it begins with '+' or "
                            "'&', which Samba reads as a group)"},
        {"", "#dom\\bob#", "the deny list entry 'dom\\bob' cannot be given to the SMB service (it holds '\\', "
                           "which Samba reads as a domain separator)"},
        {"", "#100%#", "the deny list entry '100%' cannot be given to the SMB service (it holds '%', which Samba "
                       "expands)"},
        {"", "#\"q\"#", "the deny list entry '\"q\"' cannot be given to the SMB service (it holds '\"')"},
        {"#alice#,#@#", "", "the read list entry '@' cannot be given to the SMB service (it names nobody)"},
        // A group that does not exist yet is kept by the record, and would be written once it does.
        {"#alice#,#@no such#", "", "the read list entry '@no such' cannot be given to the SMB service (it holds a "
                                   "blank)"},
    };
    remember_store();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.read_list) + " / " + c.deny_list);
        auto add = record("disc", disc_);
        put(add->read_list, c.read_list);
        put(add->invalid_users, c.deny_list);
        EXPECT_EQ(isoMount_add_refusal(add.get()), ISOMOUNT_REFUSE_LIST_SMB);
        EXPECT_STREQ(isoMount_last_error(), c.why);
        EXPECT_EQ(isoMount__addShare(add.get()), 0);
        EXPECT_STREQ(isoMount_last_error(), c.why);
        expect_nothing_changed({});

        auto mod = record("first", "");
        put(mod->read_list, c.read_list);
        put(mod->invalid_users, c.deny_list);
        EXPECT_EQ(isoMount__modShare(mod.get()), 0);
        EXPECT_STREQ(isoMount_last_error(), c.why);
        expect_nothing_changed({});
    }
    // What Samba reads back as written goes through: users, groups, UTF-8 names, the deny-all marker.
    auto add = record("disc", disc_);
    put(add->read_list, "#alice#,#@staff#,#j\xc3\xbcrgen#");
    put(add->invalid_users, "#nobody#,#@allaccount#");
    EXPECT_EQ(isoMount_add_refusal(add.get()), ISOMOUNT_REFUSE_NONE);
    auto mod = record("first", "");
    put(mod->read_list, "#alice#,#b.o-b_2#");
    put(mod->invalid_users, "#carol#");
    EXPECT_EQ(isoMount__modShare(mod.get()), 1);
    ASSERT_EQ(load().size(), 1u);
    EXPECT_EQ(load()[0].read_list, "#alice#,#b.o-b_2#");
}

// The issue's outage: a share restricted to a group, the group database failing (or the group
// briefly gone), and a change of another share. The restricted share must not come back public.
TEST_F(RefusalTest, AGroupOutageNeverMakesAShareOfAnotherChangePublic) {
    seed("HD_b2", {Share{.name = "restricted", .path = "/mnt/HD/HD_b2/iso/r.img", .read_list = "#@staff#",
                         .invalid_users = "#nobody#,#@banned#", .mount_path = "/mnt/isoMount/restricted"}});
    for (bool as_directory : {false, true}) {
        SCOPED_TRACE(as_directory ? "group file is a directory" : "group file is a link loop");
        sandbox::break_group_database(as_directory);
        ASSERT_EQ(isoMount__remote("first", 0), 1);
        const std::string stored = config("HD_b2");
        EXPECT_NE(stored.find("<read_list>#@staff#</read_list>"), std::string::npos) << stored;
        EXPECT_NE(stored.find("<invalid_users>#nobody#,#@banned#</invalid_users>"), std::string::npos) << stored;
    }
    // The group really gone: a deny-list group may go, but the read list stays as stored.
    sandbox::set_groups({{"allaccount", 100, {"alice", "bob"}}});
    ASSERT_EQ(isoMount__remote("first", 1), 1);
    const std::string stored = config("HD_b2");
    EXPECT_NE(stored.find("<read_list>#@staff#</read_list>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<invalid_users>#nobody#</invalid_users>"), std::string::npos) << stored;
}

TEST_F(RefusalTest, AnImageBelongsToTheVolumeItsPathStartsWith) {
    // The path holds HD_a2's mount point, but lies on HD_b2.
    const std::string nested = image("/mnt/HD/HD_b2/mnt/HD/HD_a2/x.img", "nested");
    auto rec = record("nested", nested);
    ASSERT_EQ(isoMount__addShare(rec.get()), 1);
    const auto shares = load();
    ASSERT_EQ(names(shares), (Lines{"first", "nested"}));
    EXPECT_EQ(shares[1].path, nested);
    EXPECT_EQ(config("HD_a2").find("<name>nested</name>"), std::string::npos) << config("HD_a2");
    EXPECT_NE(config("HD_b2").find("<name>nested</name>"), std::string::npos) << config("HD_b2");
    EXPECT_NE(config("HD_b2").find("<count>1</count>"), std::string::npos) << config("HD_b2");
}

TEST_F(RefusalTest, AShareOfAnOlderFileWhosePathStartsWithNoMountPointIsKept) {
    // Read for HD_a2, the stored "/mnt/HD/HD_b22/..." becomes "/mnt/HD/HD_a22/...": on no mount
    // point by prefix, yet it loads. A commit must not drop it.
    std::vector<Share> stored = load();
    stored.push_back(Share{.name = "mixed", .path = "/mnt/HD/HD_b22/iso/m.img"});
    seed("HD_a2", stored);
    ASSERT_EQ(names(load()), (Lines{"first", "mixed"}));
    ASSERT_EQ(isoMount__remote("first", 0), 1);
    const auto shares = load();
    ASSERT_EQ(names(shares), (Lines{"first", "mixed"}));
    EXPECT_EQ(shares[1].path, "/mnt/HD/HD_a22/iso/m.img");
}

}  // namespace
}  // namespace ops_test
