// cifsconf without a running smbd: it writes the include file in its root-only runtime directory
// and succeeds; a file it cannot write whole, or a run that cannot read the records
// or the mounts, removes the old file (it may grant more than the current records) and fails; whatever stands at the include file's path
// is replaced, never read or followed; runs take turns under the publishing lock. And the health
// check's reading of that file: what it publishes wider than a record is a fault.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "common/paths.hpp"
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
        ::umount2("/run/isomount/smb", MNT_DETACH);
        sandbox::reset();
    }

    // Stores exactly these shares (names the library's add would refuse included), each with
    // its own mount directory "/mnt/isoMount/<dir>" ("" for the name itself).
    static void store_shares(const std::vector<std::pair<std::string, std::string>> &shares,
                             const char *available = "yes") {
        auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        for (const auto &[name, dir] : shares) {
            isoMountNode n{};
            put(n.name, name);
            put(n.path, "/mnt/HD/HD_a2/iso/" + (dir.empty() ? name : dir) + ".img");
            put(n.mount_path, "/mnt/isoMount/" + (dir.empty() ? name : dir));
            put(n.read_list, "#alice#");
            put(n.invalid_users, "#bob#");
            put(n.available, available);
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
    const std::string text = sandbox::read_file("/run/isomount/smb/isoshares.conf");
    EXPECT_NE(text.find("\n[disc]\n\tpath = /mnt/isoMount/disc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tread only = yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tvalid users = alice\n"), std::string::npos) << text;
    // The run is logged like every other service command.
    EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{"cifsconf"});
    std::string leftovers;
    sandbox::run("ls -A /run/isomount/smb", &leftovers);
    EXPECT_EQ(leftovers, "isoshares.conf\n");
    // Runtime state that only root may reach.
    struct stat dir {};
    ASSERT_EQ(::lstat("/run/isomount/smb", &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode) && dir.st_uid == 0 && (dir.st_mode & 077) == 0) << std::oct << dir.st_mode;

    // An smb.conf that no smbd runs on: smbcontrol finds no server, and that is no failure.
    sandbox::write_file("/etc/isomount/smb.conf", "[global]\n\tpid directory = /tmp/no-smbd/pid\n"
                                                  "\tlock directory = /tmp/no-smbd/lock\n"
                                                  "\tinclude = /run/isomount/smb/isoshares.conf\n");
    store_share("other");
    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(sandbox::read_file("/run/isomount/smb/isoshares.conf").find("\n[other]\n"), std::string::npos);
}

TEST_F(CifsconfTest, AFileThatCannotBeWrittenWholeIsRemovedAndTheRunFails) {
    // The include file on a file system too small for the new text.
    ASSERT_EQ(sandbox::run("mkdir -p -m 700 /run/isomount/smb && mount -t tmpfs -o size=8k,mode=700 small "
                           "/run/isomount/smb"), 0);
    store_share("disc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    ASSERT_NE(sandbox::read_file("/run/isomount/smb/isoshares.conf").find("[disc]"), std::string::npos);

    store_share("a_share_with_a_long_name_" + std::string(400, 'x'));
    ASSERT_EQ(sandbox::run("dd if=/dev/zero of=/run/isomount/smb/fill bs=1k count=64 2>/dev/null; true"), 0);
    EXPECT_EQ(cifsconf(&err), 1);
    EXPECT_NE(err.find("cannot write /run/isomount/smb/isoshares.conf"), std::string::npos) << err;
    EXPECT_NE(err.find("removed /run/isomount/smb/isoshares.conf so that no share is served wider than its record"),
              std::string::npos) << err;
    // Neither the old sections nor a temporary file are left.
    std::string leftovers;
    sandbox::run("ls -A /run/isomount/smb", &leftovers);
    EXPECT_EQ(leftovers, "fill\n");

    // Once there is room again, the next run publishes every share.
    ::unlink("/run/isomount/smb/fill");
    ASSERT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(sandbox::read_file("/run/isomount/smb/isoshares.conf").find("[a_share_with_a_long_name_"), std::string::npos);
}

// A run that cannot see what the shares' directories serve (here: no mount table, as on a /proc
// that is not mounted) cannot render the records either: the old file may grant more than they
// do, so it goes rather than stays.
TEST_F(CifsconfTest, ARunThatCannotCheckTheMountsRemovesTheOldFileAndFails) {
    const char *kInclude = "/run/isomount/smb/isoshares.conf";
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
    const char *kInclude = "/run/isomount/smb/isoshares.conf";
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
        ASSERT_EQ(sandbox::run("mkdir -p -m 700 /run/isomount /run/isomount/smb && " + c.setup), 0);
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
    EXPECT_FALSE(sandbox::exists("/run/isomount/smb/isoshares.conf"));

    // A lock directory that someone other than root could have prepared.
    sandbox::run("rm -rf /run/isomount && mkdir -m 700 /tmp/elsewhere && ln -s /tmp/elsewhere /run/isomount");
    EXPECT_EQ(cifsconf(&err), 1);
    EXPECT_NE(err.find("cifsconf: cannot take the publishing lock: the lock directory /run/isomount is a symbolic link"),
              std::string::npos) << err;
    EXPECT_FALSE(sandbox::exists("/run/isomount/smb/isoshares.conf"));
    EXPECT_FALSE(sandbox::exists("/tmp/elsewhere/smb-publish.lock"));
    sandbox::run("rm -f /run/isomount");

    // Released, the next run publishes.
    EXPECT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(sandbox::read_file("/run/isomount/smb/isoshares.conf").find("[disc]"), std::string::npos);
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
    const std::string text = sandbox::read_file("/run/isomount/smb/isoshares.conf");
    EXPECT_NE(text.find("\n[disc]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("valid users"), std::string::npos) << text;
}

// Samba reads each published name back as a section name of its own configuration: every
// section that testparm reads from the include file is a share exactly as recorded, and a name
// that Samba would fold into another share's or into one of its own sections is not published
// at all. The admin's [global] keeps its own settings.
TEST_F(CifsconfTest, TestparmReadsEveryPublishedNameAsWrittenAndNoneAsAnotherSection) {
    sandbox::write_file("/etc/isomount/smb.conf", "[global]\n\tinvalid users = carol\n"
                                                  "\tinclude = /run/isomount/smb/isoshares.conf\n");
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

// The health check reads back the include that cifsconf wrote and compares each section with its
// record ("#alice#" reads, "#bob#" is denied): what lets anyone in whom the record keeps out, or
// serves another directory, is a fault; what is narrower, or spelled otherwise as Samba allows, is
// not. The record's image does not exist, so the share's own state is image-missing.
TEST_F(CifsconfTest, TheHealthCheckComparesThePublishedSectionsWithTheRecords) {
    constexpr const char *kInclude = isomount::paths::kPublishedInclude;
    constexpr int32_t kAsRecorded = ISOMOUNT_STATE_IMAGE_MISSING;
    store_share("doc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    const std::string published = sandbox::read_file(kInclude);
    const struct {
        const char *what;
        const char *from;  // replaced in the published text ("" appends `to`)
        const char *to;
        int32_t state;
    } cases[] = {
        {"as published", "", "", kAsRecorded},
        {"a user the read list does not name", "\tvalid users = alice\n", "\tvalid users = alice carol\n",
         ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"no valid users: everyone", "\tvalid users = alice\n", "", ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"the deny list left out", "\tinvalid users = bob\n", "", ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"another directory", "\tpath = /mnt/isoMount/doc\n", "\tpath = /mnt/isoMount/other\n",
         ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"guests let in", "\tguest ok = no\n", "\tguest ok = yes\n", ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"writable", "\tread only = yes\n", "\tread only = no\n", ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"a setting never published", "\twide links = no\n", "\twide links = no\n\tforce user = root\n",
         ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"offered though not available", nullptr, nullptr, ISOMOUNT_STATE_PUBLISHED_WIDER},
        {"narrower: closed", "\tguest ok = no\n", "\tguest ok = no\n\tavailable = no\n", kAsRecorded},
        {"narrower: one more denied", "\tinvalid users = bob\n", "\tinvalid users = bob carol\n", kAsRecorded},
        {"spelled as Samba allows", "\tvalid users = alice\n", "  Valid Users=alice  \n", kAsRecorded},
        {"the name in another case", "[doc]", "[DOC]", kAsRecorded},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = published;
        if (c.from == nullptr) {
            store_shares({{"doc", ""}}, "no");  // the same record, no longer available
        } else if (*c.from == '\0') {
            text += c.to;
        } else {
            const size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, std::strlen(c.from), c.to);
        }
        sandbox::write_file(kInclude, text);
        isoMountStatusReport *r = isoMount_status_check();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->shares, 1);
        EXPECT_EQ(r->entry[0].state, c.state);
        EXPECT_EQ(r->count, 1);
        EXPECT_EQ(r->problems, 1);
        isoMount_status_free(r);
        if (c.from == nullptr) store_share("doc");
    }

    // A published share that no record names is an entry of its own after the records; a file
    // that cannot be read (a FIFO, which is never waited on) is one too; a missing include
    // publishes nothing and is no fault of its own.
    const struct {
        const char *what;
        const char *setup;
        std::string name, mount_path;
        int32_t sys_errno;
    } extra[] = {
        {"a share no record names", "printf '\\n[ghost]\\n\\tpath = /mnt/isoMount/ghost\\n' >>", "ghost",
         "/mnt/isoMount/ghost", 0},
        {"a FIFO", "rm -f INC && mkfifo", "", kInclude, EINVAL},
        {"no include", "rm -f", "", "", 0},
    };
    for (const auto &c : extra) {
        SCOPED_TRACE(c.what);
        sandbox::write_file(kInclude, published);
        std::string setup = c.setup;
        if (const size_t at = setup.find("INC"); at != std::string::npos) setup.replace(at, 3, kInclude);
        ASSERT_EQ(sandbox::run(setup + " " + kInclude), 0);
        isoMountStatusReport *r = isoMount_status_check();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->shares, 1);
        EXPECT_EQ(r->entry[0].state, kAsRecorded);
        const bool extra_entry = !c.mount_path.empty();
        ASSERT_EQ(r->count, extra_entry ? 2 : 1);
        EXPECT_EQ(r->problems, extra_entry ? 2 : 1);
        if (extra_entry) {
            EXPECT_EQ(r->entry[1].state, ISOMOUNT_STATE_PUBLISHED_UNRECORDED);
            EXPECT_EQ(std::string(r->entry[1].name), c.name);
            EXPECT_EQ(std::string(r->entry[1].mount_path), c.mount_path);
            EXPECT_EQ(r->entry[1].sys_errno, c.sys_errno);
        }
        isoMount_status_free(r);
    }
}

}  // namespace
