// The kernel's own SMB client against the shares as cifsconf publishes them to smbd (on the
// loopback of a private network): a user on the read list mounts a share and reads the disc,
// nobody writes to it, a user outside the list and one on the deny list are refused, and a
// narrowed list refuses the next mount of the user it dropped.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "../samba/samba_server.hpp"
#include "iso_images.hpp"
#include "isomount.h"
#include "kernel_support.hpp"
#include "sandbox.hpp"
#include "tool_support.hpp"

namespace {

using tooltest::isoshare;

constexpr const char *kPassword = "pw-1";
const std::string kMount = "/mnt/cifs";

// mount -t cifs as `user`; the password goes in a credentials file, never on a command line.
int cifs_mount(const std::string &share, const std::string &user, std::string *out) {
    const std::string cred = "/tmp/cred-" + user;
    sandbox::write_file(cred, "username=" + user + "\npassword=" + kPassword + "\n", 0600);
    return sandbox::run("mkdir -p " + kMount + " && mount -t cifs //127.0.0.1/" + share + " " + kMount +
                            " -o credentials=" + cred + ",vers=3.0,cache=none 2>&1",
                        out);
}

class KernelCifs : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_KERNEL_FILESYSTEMS("iso9660", "cifs");
        sandbox::reset();
        ASSERT_TRUE(samba_test::enter_private_network());
        sandbox::set_users({{"root", 0, 0}, {"nobody", 65534, 65534}, {"alice", 1001}, {"bob", 1002},
                            {"carol", 1003}, {"dave", 1004}});
        sandbox::set_groups({{"root", 0, {}}, {"users", 100, {}}, {"nogroup", 65534, {}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2"});
        sandbox::make_volume("HD_a2");
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_a2/iso /mnt/isoMount"), 0);
        samba_test::use_real_cifsconf();
        ASSERT_TRUE(server_.start({{"alice", kPassword}, {"bob", kPassword}, {"carol", kPassword}, {"dave", kPassword}}))
            << server_.why();
    }
    void TearDown() override {
        sandbox::run("umount " + kMount + " 2>/dev/null");
        server_.stop();
        sandbox::cleanup_mounts();
    }

    samba_test::Server server_;
};

TEST_F(KernelCifs, ListsDecideWhoMountsAndNobodyWrites) {
    const std::string image = sandbox::make_disc_image("/mnt/HD/HD_a2/iso/disc.iso", sandbox::kSampleDisc);
    const auto added = isoshare({"add", "disc", image, "--read-list", "#alice#,#bob#,#dave#", "--invalid-users", "#bob#"});
    ASSERT_EQ(added.status, 0) << added;

    std::string out;
    ASSERT_EQ(cifs_mount("disc", "alice", &out), 0) << out;
    EXPECT_EQ(sandbox::mount_type(kMount), "cifs");
    EXPECT_EQ(sandbox::read_file(kMount + "/README.txt"), sandbox::kSampleDisc.files.at("README.txt"));
    errno = 0;
    EXPECT_LT(::open((kMount + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    EXPECT_NE(errno, 0);
    EXPECT_NE(sandbox::run("echo x >> " + kMount + "/README.txt"), 0);
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc/new.txt"));
    ASSERT_EQ(sandbox::run("umount " + kMount), 0);

    const struct {
        const char *what, *user;
    } refused[] = {{"outside the read list", "carol"}, {"on the read list and the deny list", "bob"}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_NE(cifs_mount("disc", r.user, &out), 0) << out;
        EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
        EXPECT_FALSE(sandbox::is_mounted(kMount));
    }

    ASSERT_EQ(cifs_mount("disc", "dave", &out), 0) << out;
    ASSERT_EQ(sandbox::run("umount " + kMount), 0);
    const auto narrowed = isoshare({"modify", "disc", "--read-list", "#alice#"});
    ASSERT_EQ(narrowed.status, 0) << narrowed;
    EXPECT_NE(cifs_mount("disc", "dave", &out), 0) << "dave was taken off the read list: " << out;
    EXPECT_FALSE(sandbox::is_mounted(kMount));
    ASSERT_EQ(cifs_mount("disc", "alice", &out), 0) << out;
    EXPECT_EQ(sandbox::read_file(kMount + "/README.txt"), sandbox::kSampleDisc.files.at("README.txt"));
}

}  // namespace
