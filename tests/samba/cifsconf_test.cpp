// cifsconf without a running smbd: it writes the include file where its settings say (or at its
// default place) and succeeds; a file it cannot write whole leaves the old one as it was and is
// reported as a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mount.h>

#include "isomount.h"
#include "samba_server.hpp"
#include "sandbox.hpp"
#include "share_fixtures.hpp"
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

    static void store_share(const std::string &name) {
        auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        isoMountNode n{};
        put(n.name, name);
        put(n.path, "/mnt/HD/HD_a2/iso/" + name + ".img");
        put(n.mount_path, "/mnt/isoMount/" + name);
        put(n.read_list, "#alice#");
        put(n.available, "yes");
        Insert_isoMountNode(list, &n);
        isomount::isoMount_commit(list);
        Free_isoMountList(list);
    }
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

TEST_F(CifsconfTest, AFileThatCannotBeWrittenWholeKeepsTheOldOneAndFails) {
    // The include file on a file system too small for the new text.
    ASSERT_EQ(sandbox::run("mkdir -p /tmp/small && mount -t tmpfs -o size=8k small /tmp/small"), 0);
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><samba><iso_shares_conf>/tmp/small/shares.conf"
                        "</iso_shares_conf><smb_conf>/tmp/none.conf</smb_conf></samba></system_mgr>\n");
    store_share("disc");
    std::string err;
    ASSERT_EQ(cifsconf(&err), 0) << err;
    const std::string old = sandbox::read_file("/tmp/small/shares.conf");
    ASSERT_NE(old.find("[disc]"), std::string::npos);

    store_share("a_share_with_a_long_name_" + std::string(400, 'x'));
    ASSERT_EQ(sandbox::run("dd if=/dev/zero of=/tmp/small/fill bs=1k count=64 2>/dev/null; true"), 0);
    EXPECT_EQ(cifsconf(&err), 1);
    EXPECT_NE(err.find("cannot write /tmp/small/shares.conf"), std::string::npos) << err;
    EXPECT_EQ(sandbox::read_file("/tmp/small/shares.conf"), old);
    std::string leftovers;
    sandbox::run("ls -A /tmp/small", &leftovers);
    EXPECT_EQ(leftovers, "fill\nshares.conf\n");
}

}  // namespace
