// isoMount__reUmountAction against a fake "mount" listing, fake umount and losetup: which line
// is handled, the command lines, the detach retry loop, and the listing saved in a private directory.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "isomount.h"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string kDisc = "/mnt/HD/HD_a2/my disc.iso on /mnt/isoMount/my disc type iso9660 (ro,loop=/dev/loop3)";

class LazyUmount : public mount_test::FakeToolsTest {
  protected:
    // The fake mount prints `listing`; losetup runs `losetup_body`.
    void fakes(const std::string &listing, const std::string &losetup_body = "") {
        tools().clear_log();
        sandbox::write_file("/tmp/listing.txt", listing);
        tools().add_script("mount", "cat /tmp/listing.txt");
        tools().add("sync");
        tools().add("umount");
        tools().add_script("losetup", losetup_body.empty() ? ":" : losetup_body);
    }
    int run(const char *dir) {
        sandbox::StdoutCapture cap;
        int rc = isoMount__reUmountAction(dir);
        out_ = cap.finish();
        return rc;
    }
    std::string out_;
};

TEST_F(LazyUmount, UnmountsTheListedDeviceAndDetachesItsLoop) {
    const std::string listing = "/dev/sda1 on / type ext4 (rw)\n" + kDisc + "\n";
    fakes(listing);
    EXPECT_EQ(run("/mnt/isoMount/my disc"), 0);
    EXPECT_EQ(tools().calls(), (Calls{{"mount"},
                                     {"sync"},
                                     {"umount", "-l", "-f", "/mnt/isoMount/my disc"},
                                     {"losetup", "-d", "/dev/loop3"}}));
    EXPECT_EQ(out_,
              "cmd -> umount -l -f /mnt/isoMount/my\\ disc \n"
              "cmd -> losetup -d /dev/loop3 \n"
              "times 1 \n");
    EXPECT_EQ(mount_test::g_sleeps, 1);  // even a detach that works at once waits one second
    EXPECT_EQ(sandbox::run("ls -d /tmp/.isomount.* /tmp/mtab 2>/dev/null"), 2) << "listing left in /tmp";
}

TEST_F(LazyUmount, DetachRetriesWhileBusyUpTo61Attempts) {
    const std::string count = "n=$(cat /tmp/n 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/n; ";
    // A device still busy after the last attempt is no failure: the directory is unmounted, and
    // the kernel releases the device once its last user goes.
    struct Row {
        const char *name;
        std::string body;
        int attempts;
    } rows[] = {
        {"always busy", "echo 'losetup: /dev/loop3: detach failed: Device or resource busy'", 61},
        {"busy twice", count + "[ $n -le 2 ] && echo 'resource busy' || echo ok", 3},
        {"busy, then another text", count + "[ $n -eq 1 ] && echo 'resource busy' || echo done", 2},
        // No line keeps the verdict as it was: busy stays busy.
        {"busy once, then silent", count + "[ $n -eq 1 ] && echo 'resource busy'; exit 0", 61},
        {"blank lines before the text", "printf '\\n\\n resource busy\\n'", 61},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ::unlink("/tmp/n");
        mount_test::g_sleeps = 0;
        fakes(kDisc + "\n", r.body);
        EXPECT_EQ(run("/mnt/isoMount/my disc"), 0);
        EXPECT_EQ(tools().calls("losetup"), Calls(static_cast<size_t>(r.attempts), {"-d", "/dev/loop3"}));
        EXPECT_EQ(mount_test::g_sleeps, r.attempts);
        std::string counters;
        for (int i = 1; i <= r.attempts; ++i) counters += "times " + std::to_string(i) + " \n";
        EXPECT_EQ(out_.substr(out_.find("times ")), counters);
    }
}

TEST_F(LazyUmount, WhichLineIsHandled) {
    const std::string long_opts(10000, 'o');
    struct Row {
        const char *name;
        std::string listing;
        Calls after_sync;  // calls after "mount" and "sync"
    } rows[] = {
        {"not listed", "/dev/loop0 on /mnt/isoMount/my disc2 type ext4 (rw)\n", {}},
        {"empty listing", "", {}},
        {"only the first match", kDisc + "\nother on /mnt/isoMount/my disc type x (loop=/dev/loop9)\n",
         {{"umount", "-l", "-f", "/mnt/isoMount/my disc"}, {"losetup", "-d", "/dev/loop3"}}},
        // The listed device may be mounted on other directories too: the directory is unmounted.
        {"no loop device: lazy unmount alone", "/dev/loop0 on /mnt/isoMount/my disc type ext4 (rw,relatime)\n",
         {{"umount", "-l", "-f", "/mnt/isoMount/my disc"}}},
        {"a device node is not what is unmounted",
         "/dev/sdb1 on /mnt/isoMount/my disc type ext4 (rw,loop=/dev/loop5)\n",
         {{"umount", "-l", "-f", "/mnt/isoMount/my disc"}, {"losetup", "-d", "/dev/loop5"}}},
        {"carriage returns and no final newline", "x on / type y (rw)\r\n" + kDisc + "\r\n\t",
         {{"umount", "-l", "-f", "/mnt/isoMount/my disc"}, {"losetup", "-d", "/dev/loop3"}}},
        {"10,000-byte lines read whole",
         "a on /mnt/b type x (" + long_opts + ")\n" + "img on /mnt/isoMount/my disc type x (" + long_opts +
             ",loop=/dev/loop7)\n",
         {{"umount", "-l", "-f", "/mnt/isoMount/my disc"}, {"losetup", "-d", "/dev/loop7"}}},
        {"a NUL byte hides the rest of its line", std::string("img\0", 4) + kDisc + "\n", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fakes(r.listing);
        EXPECT_EQ(run("/mnt/isoMount/my disc"), 0);
        Calls expected{{"mount"}, {"sync"}};
        expected.insert(expected.end(), r.after_sync.begin(), r.after_sync.end());
        EXPECT_EQ(tools().calls(), expected);
    }
}

TEST_F(LazyUmount, OddNamesArriveAsOneArgument) {
    std::string name;
    for (int c = 1; c <= 255; ++c)
        if (c != '/' && c != '\n') name.push_back(static_cast<char>(c));  // a listing line holds no newline
    const std::string dir = "/mnt/isoMount/" + name;
    const std::string device = "/mnt/HD/HD_a2/" + name + ".iso";
    fakes(device + " on " + dir + " type iso9660 (ro,loop=/dev/loop4)\n");
    EXPECT_EQ(run(dir.c_str()), 0);
    // The listing names the loop mount by its image: the directory is what is unmounted.
    EXPECT_EQ(tools().calls("umount"), (Calls{{"-l", "-f", dir}}));
    EXPECT_EQ(tools().calls("losetup"), (Calls{{"-d", "/dev/loop4"}}));
}

TEST_F(LazyUmount, WhatIsPlantedAtTheOldListingPathChangesNothing) {
    sandbox::write_file("/etc/victim", "precious\n");
    const struct {
        const char *what;
        std::function<void()> plant;
    } plants[] = {
        {"link", [] { ASSERT_EQ(::symlink("/etc/victim", "/tmp/mtab"), 0); }},
        {"dangling link", [] { ASSERT_EQ(::symlink("/etc/created-by-link", "/tmp/mtab"), 0); }},
        // A directory there once made the lazy unmount report success without unmounting.
        {"directory", [] { ASSERT_EQ(::mkdir("/tmp/mtab", 0777), 0); }},
        {"fifo", [] { ASSERT_EQ(::mkfifo("/tmp/mtab", 0666), 0); }},
        {"another user's file", [] {
             sandbox::write_file("/tmp/mtab", "x on /mnt/isoMount/my disc type y (loop=/dev/loop9)\n");
             ASSERT_EQ(::chown("/tmp/mtab", 65534, 65534), 0);
         }},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        sandbox::run("rm -rf /tmp/mtab");
        p.plant();
        struct stat before {};
        ASSERT_EQ(::lstat("/tmp/mtab", &before), 0);
        fakes(kDisc + "\n");
        EXPECT_EQ(run("/mnt/isoMount/my disc"), 0);
        // The listing that "mount" printed decided, nothing found at the old path.
        EXPECT_EQ(tools().calls("umount"), (Calls{{"-l", "-f", "/mnt/isoMount/my disc"}}));
        EXPECT_EQ(tools().calls("losetup"), (Calls{{"-d", "/dev/loop3"}}));
        EXPECT_EQ(sandbox::read_file("/etc/victim"), "precious\n");
        EXPECT_FALSE(sandbox::exists("/etc/created-by-link"));
        struct stat after {};
        ASSERT_EQ(::lstat("/tmp/mtab", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    sandbox::run("rm -rf /tmp/mtab");
}

TEST_F(LazyUmount, TextsThatDoNotFitAreNeverUsed) {
    // The search text "on %s type" has 511 bytes of room.
    const std::string long_dir = "/mnt/isoMount/" + std::string(600, 'd');
    fakes("img on " + long_dir + " type x (loop=/dev/loop1)\n");
    EXPECT_EQ(run(long_dir.c_str()), -1);
    EXPECT_TRUE(tools().calls().empty());

    // "umount -l -f %s" with the escaped directory has 511 bytes of room, as has the losetup line:
    // 300 blanks fit the search text but not the command line once each is escaped.
    const std::string blank_dir = "/mnt/isoMount/" + std::string(300, ' ');
    fakes("img on " + blank_dir + " type x (loop=/dev/loop1)\n");
    EXPECT_EQ(run(blank_dir.c_str()), -1);
    EXPECT_EQ(tools().calls(), (Calls{{"mount"}, {"sync"}}));
    EXPECT_EQ(out_, "");

    fakes("img on /mnt/isoMount/a type x (loop=/dev/loop" + std::string(600, '1') + ")\n");
    EXPECT_EQ(run("/mnt/isoMount/a"), -1);
    EXPECT_EQ(tools().calls(), (Calls{{"mount"}, {"sync"}, {"umount", "-l", "-f", "/mnt/isoMount/a"}}));

    tools().clear_log();
    EXPECT_EQ(run(nullptr), 0);
    EXPECT_TRUE(tools().calls().empty());
}

TEST_F(LazyUmount, TheExportedWaitIsOneRealSecondPerAttempt) {
    isomount::mount::set_sleep_for_tests(nullptr);
    fakes(kDisc + "\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("/mnt/isoMount/my disc"), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_EQ(tools().calls("losetup").size(), 1u);
}

}  // namespace
