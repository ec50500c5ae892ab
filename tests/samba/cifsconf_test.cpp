// cifsconf without a running smbd: it writes the include file where its settings say (or at its
// default place) and succeeds; a file it cannot write whole, or a run that cannot read the records
// or the mounts, removes the old file (it may grant more than the current records) and fails; whatever stands at the include file's path
// is replaced, never read or followed; runs take turns under the publishing lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "registry/registry.hpp"
#include "cifsconf/render.hpp"
#include "isomount.h"
#include "samba_server.hpp"
#include "sandbox.hpp"
#include "share_fixtures.hpp"
#include "lock/lock.hpp"
#include "lock/lock_file.hpp"
#include "store/store.hpp"

namespace {

using sharefx::put;

class CifsconfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        sandbox::set_users({{"root", 0, 0}, {"alice", 1001}});
        sandbox::set_groups({{"root", 0, {}}, {"users", 100, {}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2"});
        sandbox::make_volume("HD_a2");
        samba_test::use_real_cifsconf();
        ::unlink("/etc/isomount/config.xml");  // the defaults, unless a test sets them
    }
    void TearDown() override {
        ::umount2("/tmp/small", MNT_DETACH);
        sandbox::reset();
    }

    // Stores exactly these shares (names the library's add would refuse included), each with
    // its own mount directory "/mnt/isoMount/<dir>" ("" for the name itself).
    static void store_shares(const std::vector<std::pair<std::string, std::string>> &shares) {
        auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        for (const auto &[name, dir] : shares) {
            isoMountNode n{};
            put(n.name, name);
            put(n.path, "/mnt/HD/HD_a2/iso/" + (dir.empty() ? name : dir) + ".img");
            put(n.mount_path, "/mnt/isoMount/" + (dir.empty() ? name : dir));
            put(n.read_list, "#alice#");
            put(n.invalid_users, "#bob#");
            put(n.available, "yes");
            Insert_isoMountNode(list, &n);
        }
        isomount::isoMount_commit(list);
        Free_isoMountList(list);
    }
    static void store_share(const std::string &name) { store_shares({{name, ""}}); }
    static int cifsconf(std::string *err) {
        int rc = sandbox::run("cifsconf 2>/tmp/cifsconf.err");
        *err = sandbox::read_file("/tmp/cifsconf.err");
        return rc;
    }
};

TEST_F(CifsconfTest, WithoutSmbdWritesTheDefaultIncludeFileAndSucceeds) {
    store_share("disc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_EQ(err, "");
    const std::string text = sandbox::read_file("/etc/isomount/smb-isoshares.conf");
    EXPECT_NE(text.find("\n[disc]\n\tpath = /mnt/isoMount/disc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tread only = yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tvalid users = alice\n"), std::string::npos) << text;
    // The run is logged like every other service command.
    EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{"cifsconf"});
    std::string leftovers;
    sandbox::run("ls -A /etc/isomount", &leftovers);
    EXPECT_EQ(leftovers, "smb-isoshares.conf\n");

    // An smb.conf that no smbd runs on: smbcontrol finds no server, and that is no failure.
    sandbox::write_file("/etc/isomount/smb.conf", "[global]\n\tpid directory = /tmp/no-smbd/pid\n"
                                                  "\tlock directory = /tmp/no-smbd/lock\n"
                                                  "\tinclude = /etc/isomount/smb-isoshares.conf\n");
    store_share("other");
    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(sandbox::read_file("/etc/isomount/smb-isoshares.conf").find("\n[other]\n"), std::string::npos);
}

TEST_F(CifsconfTest, AFileThatCannotBeWrittenWholeIsRemovedAndTheRunFails) {
    // The include file on a file system too small for the new text.
    ASSERT_EQ(sandbox::run("mkdir -p /tmp/small && mount -t tmpfs -o size=8k small /tmp/small"), 0);
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><samba><iso_shares_conf>/tmp/small/shares.conf"
                        "</iso_shares_conf><smb_conf>/tmp/none.conf</smb_conf></samba></system_mgr>\n");
    store_share("disc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    ASSERT_NE(sandbox::read_file("/tmp/small/shares.conf").find("[disc]"), std::string::npos);

    store_share("a_share_with_a_long_name_" + std::string(400, 'x'));
    ASSERT_EQ(sandbox::run("dd if=/dev/zero of=/tmp/small/fill bs=1k count=64 2>/dev/null; true"), 0);
    EXPECT_EQ(cifsconf(&err), 1);
    EXPECT_NE(err.find("cannot write /tmp/small/shares.conf"), std::string::npos) << err;
    EXPECT_NE(err.find("removed /tmp/small/shares.conf so that no share is served wider than its record"),
              std::string::npos) << err;
    // Neither the old sections nor a temporary file are left.
    std::string leftovers;
    sandbox::run("ls -A /tmp/small", &leftovers);
    EXPECT_EQ(leftovers, "fill\n");

    // Once there is room again, the next run publishes every share.
    ::unlink("/tmp/small/fill");
    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(sandbox::read_file("/tmp/small/shares.conf").find("[a_share_with_a_long_name_"), std::string::npos);
}

// A run that cannot see what the shares' directories serve (here: no mount table, as on a /proc
// that is not mounted) cannot render the records either: the old file may grant more than they
// do, so it goes rather than stays.
TEST_F(CifsconfTest, ARunThatCannotCheckTheMountsRemovesTheOldFileAndFails) {
    const char *kInclude = "/etc/isomount/smb-isoshares.conf";
    store_share("disc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    ASSERT_NE(sandbox::read_file(kInclude).find("[disc]"), std::string::npos);

    const int rc = sandbox::run("unshare --mount --propagation private sh -c "
                                "'mount -t tmpfs no-proc /proc && exec cifsconf' 2>/tmp/cifsconf.err");
    err = sandbox::read_file("/tmp/cifsconf.err");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("cifsconf: cannot check what the shares' directories serve\n"), std::string::npos) << err;
    EXPECT_NE(err.find("removed " + std::string(kInclude) + " so that no share is served wider than its record"),
              std::string::npos) << err;
    EXPECT_NE(::access(kInclude, F_OK), 0);

    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(sandbox::read_file(kInclude).find("[disc]"), std::string::npos);
}

// Whatever stands at the include file's path is replaced by the file: never read (a FIFO would
// block the run, and every share operation behind it), never followed (a link would have root
// write where it points).
TEST_F(CifsconfTest, WhatStandsAtTheIncludePathIsReplacedNotReadOrFollowed) {
    const char *kInclude = "/etc/isomount/smb-isoshares.conf";
    const struct {
        const char *what;
        std::string setup;
        const char *says;
    } cases[] = {
        {"a FIFO", std::string("mkfifo ") + kInclude, "is a FIFO, not a file"},
        {"a link to a file", std::string("echo target > /tmp/target && ln -s /tmp/target ") + kInclude,
         "is a symbolic link, not a file"},
        {"a dangling link", std::string("ln -s /tmp/nothing-here ") + kInclude, "is a symbolic link, not a file"},
    };
    store_share("disc");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::run(std::string("rm -f /tmp/target /tmp/nothing-here ") + kInclude);
        ASSERT_EQ(sandbox::run("mkdir -p /etc/isomount && " + c.setup), 0);
        // A bound on the run, so that a blocking open fails the test instead of hanging it.
        const int rc = sandbox::run("timeout 20 cifsconf 2>/tmp/cifsconf.err");
        const std::string err = sandbox::read_file("/tmp/cifsconf.err");
        EXPECT_EQ(rc, 0) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        struct stat st {};
        ASSERT_EQ(::lstat(kInclude, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(sandbox::read_file(kInclude).find("\n[disc]\n"), std::string::npos);
        EXPECT_FALSE(sandbox::exists("/tmp/nothing-here"));
        if (sandbox::exists("/tmp/target")) {
            EXPECT_EQ(sandbox::read_file("/tmp/target"), "target\n");  // the link's target untouched
        }
    }
}

// A run that cannot take the publishing lock writes nothing, says why and fails.
TEST_F(CifsconfTest, ARunWithoutThePublishingLockChangesNothingAndFails) {
    store_share("disc");
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><samba><lock_wait_ms>200</lock_wait_ms>"
                        "</samba></system_mgr>\n");
    std::string err;
    {
        // Another run holds the lock for longer than this one waits.
        const isomount::lockfile::Attempt other = isomount::lockfile::take("/run/isomount", "smb-publish.lock", 1000);
        ASSERT_GE(other.fd, 0) << other.why;
        EXPECT_EQ(cifsconf(&err), 1);
        ::close(other.fd);
    }
    EXPECT_NE(err.find("cifsconf: another cifsconf run still holds the publishing lock after a wait of 200 ms"),
              std::string::npos) << err;
    EXPECT_FALSE(sandbox::exists("/etc/isomount/smb-isoshares.conf"));

    // A lock directory that someone other than root could have prepared.
    sandbox::run("rm -rf /run/isomount && mkdir -m 700 /tmp/elsewhere && ln -s /tmp/elsewhere /run/isomount");
    EXPECT_EQ(cifsconf(&err), 1);
    EXPECT_NE(err.find("cifsconf: cannot take the publishing lock: the lock directory /run/isomount is a symbolic link"),
              std::string::npos) << err;
    EXPECT_FALSE(sandbox::exists("/etc/isomount/smb-isoshares.conf"));
    EXPECT_FALSE(sandbox::exists("/tmp/elsewhere/smb-publish.lock"));
    sandbox::run("rm -f /run/isomount");

    // Released, the next run publishes.
    EXPECT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(sandbox::read_file("/etc/isomount/smb-isoshares.conf").find("[disc]"), std::string::npos);
}

// A program that holds the operation lock around several share operations gets their
// publications done: cifsconf takes only its own lock, never the operation lock that its caller
// may still hold.
TEST_F(CifsconfTest, PublishingUnderAHeldOperationLockDoesNotWaitForIt) {
    store_share("disc");
    {
        isomount::OperationLock outer;
        ASSERT_TRUE(outer.acquired());
        ASSERT_EQ(isoMount__publicOn("disc"), 1);
        EXPECT_STREQ(isoMount_last_error(), "");
    }
    const std::string text = sandbox::read_file("/etc/isomount/smb-isoshares.conf");
    EXPECT_NE(text.find("\n[disc]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("valid users"), std::string::npos) << text;
}

// Samba reads each published name back as a section name of its own configuration: every
// section that testparm reads from the include file is a share exactly as recorded, and a name
// that Samba would fold into another share's or into one of its own sections is not published
// at all. The admin's [global] keeps its own settings.
TEST_F(CifsconfTest, TestparmReadsEveryPublishedNameAsWrittenAndNoneAsAnotherSection) {
    sandbox::write_file("/etc/isomount/smb.conf", "[global]\n\tinvalid users = carol\n"
                                                  "\tinclude = /etc/isomount/smb-isoshares.conf\n");
    const struct {
        const char *name;
        bool published;
    } cases[] = {
        {"plain", true},
        {"two words", true},
        {"x y z", true},
        {"\xc3\x84rger", true},  // "Ärger", alone
        {"ho mes", false},        // Samba keeps it apart; refused with the reserved names all the same
        {"global", false},
        {"globals", false},
        {"glo bal", false},
        {"g l o b a l", false},
        {"GLOBALS", false},
        {"homes", false},
        {"Printers", false},
        {"print$", false},
        {"IPC$", false},
        {"a  b", false},  // read back as "a b"
        {"ipxe", false},
        {"IPXE", false},  // the two fold alike: neither is published
        {"k\xc3\xa4se", false},
        {"K\xc3\x84SE", false},  // "käse", "KÄSE"
        {"tab\there", false},
    };
    std::vector<std::pair<std::string, std::string>> shares;
    int n = 0;
    for (const auto &c : cases) shares.push_back({c.name, "d" + std::to_string(n++)});
    store_shares(shares);
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;

    std::string out;
    ASSERT_EQ(sandbox::run("testparm -s /etc/isomount/smb.conf 2>/dev/null", &out), 0) << out;
    std::vector<std::string> sections;
    std::string global;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.push_back(line.substr(1, line.size() - 2));
        } else if (sections.size() == 1) {
            global += line + "\n";
        }
    }
    std::vector<std::string> want = {"global"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = err.find("cifsconf: share '" + cifsconf::shown(c.name) + "' not published: ") !=
                             std::string::npos;
        EXPECT_EQ(refused, !c.published) << err;
        if (c.published) want.push_back(c.name);
    }
    EXPECT_EQ(sections, want) << out;
    EXPECT_NE(global.find("\tinvalid users = carol\n"), std::string::npos) << global;
    EXPECT_EQ(global.find("bob"), std::string::npos) << global;
    EXPECT_EQ(global.find("path ="), std::string::npos) << global;
}

}  // namespace
