// The mount engine on the texts that mount and umount print with the kernel's own disc drivers:
// each case is run for real, once with the tool's command line (its first line and exit status
// must be what the engine was written against) and once through the engine, whose result must
// match what happened: a reported failure leaves no new mount behind, a reported mount is there.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "iso_images.hpp"
#include "isomount.h"
#include "kernel_support.hpp"
#include "sandbox.hpp"

namespace {

using sandbox::DiscContent;
using sandbox::DiscFormat;

const DiscContent kDisc = {.files = {{"README.txt", "Hello from the disc.\n"}, {"docs/a.txt", "a\n"}}, .links = {}};

struct Printed {
    std::string first_line;
    int status = -1;
};

// The tool's first line with the directory, the image and the loop device's number put as DIR,
// IMG and N, so a row reads like the table of texts.
Printed run_tool(const std::string &cmd, const std::string &dir, const std::string &image) {
    std::string out;
    Printed p;
    p.status = sandbox::run(cmd + " 2>&1", &out);
    std::string line = out.substr(0, out.find('\n'));
    line = std::regex_replace(line, std::regex("/dev/loop[0-9]+"), "/dev/loopN");
    for (const auto &[from, to] : {std::pair{image, std::string("IMG")}, std::pair{dir, std::string("DIR")}})
        for (size_t at; !from.empty() && (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    p.first_line = line;
    return p;
}

bool mounted_read_only(const std::string &dir) {
    std::string opts;
    sandbox::run("findmnt -n -o OPTIONS --target " + dir + " | head -1", &opts);
    return opts.rfind("ro,", 0) == 0 || opts == "ro\n";
}

class KernelTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_KERNEL_FILESYSTEMS("iso9660", "udf");
        sandbox::reset();
        iso_ = sandbox::make_disc_image("/mnt/img/disc.iso", kDisc);
        other_ = sandbox::make_disc_image("/mnt/img/other.iso", kDisc);
        bridge_ = sandbox::make_disc_image("/mnt/img/bridge.iso", kDisc, DiscFormat::UdfBridge);
        ASSERT_EQ(sandbox::run("cp " + iso_ + " /mnt/img/cut-pvd.iso && truncate -s 34816 /mnt/img/cut-pvd.iso"), 0);
        // Cut in the middle of the last file: the directories stay whole.
        ASSERT_EQ(sandbox::run("cp " + iso_ + " /mnt/img/cut-mid.iso && truncate -s $(( $(stat -c %s " + iso_ +
                               ") - 4096 )) /mnt/img/cut-mid.iso"),
                  0);
        ASSERT_EQ(sandbox::run("truncate -s 8M /mnt/img/pure.udf && mkudffs --media-type=hd /mnt/img/pure.udf >/dev/null"), 0);
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/d /mnt/first"), 0);
    }
    void TearDown() override { sandbox::cleanup_mounts(); }

    std::string iso_, other_, bridge_;
};

TEST_F(KernelTexts, MountsDecideAsTheKernelBehaves) {
    const std::string dir = "/mnt/d";
    const std::string warning = "mount: DIR: WARNING: source write-protected, mounted read-only.";
    struct Row {
        const char *what;
        std::string image;
        const char *options;          // of the tool's own run
        std::function<void()> before;  // what the directory or another one holds first
        std::string text;              // the tool's first line
        int status;                    // and its exit status
        const char *type;              // the filesystem on DIR after the tool, "" none
        int engine;                    // isoMount__mountAction's result on the same case
    } rows[] = {
        {"ISO 9660 image file that is writable", iso_, "loop", nullptr, warning, 0, "iso9660", 0},
        {"ISO 9660 mounted read-only", iso_, "loop,ro", nullptr, "", 0, "iso9660", 0},
        // Debian's 6.1 kernel says "wrong fs type" for this cut, where "can't read superblock" was
        // seen before; either way nothing mounts.
        {"ISO 9660 cut after its primary volume descriptor", "/mnt/img/cut-pvd.iso", "loop", nullptr,
         "mount: DIR: wrong fs type, bad option, bad superblock on /dev/loopN, missing codepage or helper "
         "program, or other error.",
         32, "", -2},
        {"ISO 9660 cut in the middle", "/mnt/img/cut-mid.iso", "loop", nullptr, warning, 0, "iso9660", 0},
        {"same image, another directory", iso_, "loop",
         [&] { ASSERT_EQ(isoMount__mountAction(iso_.c_str(), "/mnt/first"), 0); }, warning, 0, "iso9660", 0},
        {"another image on a directory that holds a mount", other_, "loop",
         [&] { ASSERT_EQ(sandbox::run("mount -o loop,ro " + iso_ + " " + dir), 0); }, warning, 0, "iso9660", 0},
        {"pure UDF image", "/mnt/img/pure.udf", "loop", nullptr, "", 0, "udf", 0},
        {"ISO 9660/UDF bridge", bridge_, "loop", nullptr, warning, 0, "udf", 0},
        {"no filesystem at all", "/mnt/img/zeros.img", "loop",
         [] { ASSERT_EQ(sandbox::run("truncate -s 1M /mnt/img/zeros.img"), 0); },
         "mount: DIR: wrong fs type, bad option, bad superblock on /dev/loopN, missing codepage or helper "
         "program, or other error.",
         32, "", -2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int engine = 0; engine < 2; ++engine) {
            sandbox::cleanup_mounts();
            if (r.before) r.before();
            const int held = sandbox::mount_count(dir);
            if (!engine) {
                const Printed p = run_tool(std::string("mount -o ") + r.options + " " + r.image + " " + dir, dir, r.image);
                EXPECT_EQ(p.first_line, r.text);
                EXPECT_EQ(p.status, r.status);
                EXPECT_EQ(sandbox::mount_count(dir), held + (*r.type ? 1 : 0));
            } else {
                EXPECT_EQ(isoMount__mountAction(r.image.c_str(), dir.c_str()), r.engine);
                // A mount that happened is never reported as failed while it stays.
                EXPECT_EQ(sandbox::mount_count(dir), held + (r.engine == 0 ? 1 : 0));
                if (r.engine == 0) { EXPECT_TRUE(mounted_read_only(dir)) << "the engine mounts read-only"; }
            }
            if (*r.type) { EXPECT_EQ(sandbox::mount_type(dir), r.type); }
        }
    }
}

TEST_F(KernelTexts, UnmountsDecideAsTheKernelBehaves) {
    const std::string dir = "/mnt/isoMount/x";
    struct Row {
        const char *what;
        bool mounted;
        bool busy;  // a filesystem mounted inside the share keeps it busy
        const char *tool;
        std::string text;
        int status;
        int engine;
    } rows[] = {
        {"mounted share", true, false, "umount -f", "", 0, 0},
        {"nothing mounted", false, false, "umount", "umount: DIR: not mounted.", 32, -1},
        {"a mount inside the share", true, true, "umount -f", "umount: DIR: target is busy.", 32, -4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int engine = 0; engine < 2; ++engine) {
            sandbox::cleanup_mounts();
            ASSERT_EQ(sandbox::run("mkdir -p " + dir), 0);
            if (r.mounted) { ASSERT_EQ(isoMount__mountAction(iso_.c_str(), dir.c_str()), 0); }
            if (r.busy) { ASSERT_EQ(sandbox::run("mount -t tmpfs inner " + dir + "/docs"), 0); }
            if (!engine) {
                const Printed p = run_tool(std::string(r.tool) + " " + dir, dir, iso_);
                EXPECT_EQ(p.first_line, r.text);
                EXPECT_EQ(p.status, r.status);
                continue;
            }
            EXPECT_EQ(isoMount__umountAction(dir.c_str()), r.engine);
            if (r.engine == 0) {
                EXPECT_FALSE(sandbox::is_mounted(dir));
                EXPECT_FALSE(sandbox::exists(dir));
                EXPECT_TRUE(sandbox::sandbox_loop_devices_left().empty());
            } else if (r.mounted) {
                EXPECT_TRUE(sandbox::is_mounted(dir)) << "a refused unmount keeps the share";
                EXPECT_TRUE(sandbox::exists(dir + "/README.txt"));
            }
        }
    }
}

TEST_F(KernelTexts, LazyUnmountTakesTheShareAndItsLoopDeviceDown) {
    const std::string dir = "/mnt/isoMount/lazy";
    ASSERT_EQ(sandbox::run("mkdir -p " + dir), 0);
    ASSERT_EQ(isoMount__mountAction(iso_.c_str(), dir.c_str()), 0);
    ASSERT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
    EXPECT_EQ(isoMount__reUmountAction(dir.c_str()), 0);
    EXPECT_FALSE(sandbox::is_mounted(dir));
    EXPECT_TRUE(sandbox::sandbox_loop_devices_left().empty());
}

}  // namespace
