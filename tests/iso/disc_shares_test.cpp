// ISO shares of real disc images: add, list, read through the mount, rename and delete, and the
// images that must be refused. Where the kernel lacks iso9660 the sandbox's fuseiso helper serves
// the images; the engine's results are those the kernel gives, and where FUSE behaves otherwise
// (a file cut short) the test says what it checks instead. Busy unmounts are tested on ext4
// (tests/mount, tests/ops), where the kernel's behaviour is the device's: a busy FUSE mount that
// "umount -f" cuts off behaves as no device does.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../ops/ops_world.hpp"
#include "iso_images.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

using sandbox::DiscContent;
using sandbox::DiscFormat;

const std::string kIsoDir = "/mnt/HD/HD_a2/iso/";

const DiscContent &kDisc = sandbox::kSampleDisc;

struct Listed {
    std::string name, path, mount_path;
    bool operator==(const Listed &) const = default;
};

void PrintTo(const Listed &l, std::ostream *os) { *os << "{" << l.name << ", " << l.path << ", " << l.mount_path << "}"; }

// A restore case fits in here: add_disc() the shares, sandbox::cleanup_mounts() and
// disc_mounts_gone() (what a restart leaves), run the restore, then expect_disc_served() on each
// share's mount_path.
class DiscShares : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ops_test::make_world()); }
    void TearDown() override {
        sandbox::cleanup_mounts();
        EXPECT_TRUE(sandbox::disc_mounts_gone()) << "a fuseiso daemon or a loop device was left behind";
    }

    static int add_disc(const std::string &name, const std::string &image) {
        auto node = std::make_unique<isoMountNode>();
        std::snprintf(node->name, sizeof node->name, "%s", name.c_str());
        std::snprintf(node->path, sizeof node->path, "%s", image.c_str());
        std::snprintf(node->available, sizeof node->available, "yes");
        return isoMount__addShare(node.get());
    }

    static std::vector<Listed> listed() {
        std::vector<Listed> out;
        isoMountList *list = isoMount__getInfo();
        if (!list) return out;
        for (isoMountNode *n = list->head; n; n = n->next) out.push_back({n->name, n->path, n->mount_path});
        Free_isoMountList(list);
        return out;
    }

    // Nothing of a share that was never added: no mount, no directory, no record, no
    // configuration file written on the image's volume.
    static void expect_nothing_left(const std::string &name) {
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/" + name));
        EXPECT_FALSE(sandbox::exists("/mnt/isoMount/" + name));
        EXPECT_TRUE(listed().empty());
        EXPECT_TRUE(sandbox::disc_mounts_gone());
    }
};

TEST_F(DiscShares, EachFormatIsAddedListedReadRenamedAndDeleted) {
    const struct {
        const char *what;
        DiscFormat format;
    } formats[] = {
        {"ISO 9660 with Rock Ridge and Joliet", DiscFormat::RockRidgeJoliet},
        {"UDF bridge image (its ISO 9660 view where the kernel lacks udf)", DiscFormat::UdfBridge},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.what);
        const std::string image = sandbox::make_disc_image(kIsoDir + "disc.iso", kDisc, f.format);

        ASSERT_EQ(add_disc("disc", image), 1);
        // The kernel's own drivers prefer a bridge image's UDF view, which holds the files but
        // records each Rock Ridge link as an empty file; the ISO 9660 view (and the helper) has
        // the links.
        if (sandbox::mount_type("/mnt/isoMount/disc") == "udf") {
            const DiscContent files_only = {.files = kDisc.files, .links = {}};
            sandbox::expect_disc_served("/mnt/isoMount/disc", files_only);
            for (const auto &[rel, target] : kDisc.links) {
                struct stat st {};
                ASSERT_EQ(::lstat(("/mnt/isoMount/disc/" + rel).c_str(), &st), 0) << rel;
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0) << rel << " on the UDF view";
            }
        } else {
            sandbox::expect_disc_served("/mnt/isoMount/disc", kDisc);
        }
        // The loop device lasts as long as the mount, as under the kernel's driver.
        EXPECT_EQ(sandbox::sandbox_loop_devices().size(), 1u);
        EXPECT_EQ(listed(), (std::vector<Listed>{{"disc", image, "/mnt/isoMount/disc"}}));
        // A disc is read-only, whatever the mount was asked for.
        errno = 0;
        EXPECT_LT(::open("/mnt/isoMount/disc/new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
        EXPECT_EQ(errno, EROFS);

        ASSERT_EQ(isoMount_rename("disc", "renamed disc"), 1);
        EXPECT_EQ(listed(), (std::vector<Listed>{{"renamed disc", image, "/mnt/isoMount/disc"}}));
        EXPECT_EQ(sandbox::read_file("/mnt/isoMount/disc/README.txt"), "Hello from the disc.\n");

        EXPECT_EQ(isoMount__delShare("renamed disc"), 0);
        expect_nothing_left("disc");
        ::unlink(image.c_str());
    }
}

TEST_F(DiscShares, ImagesThatHoldNoDiscAreRefusedAndLeaveNothing) {
    sandbox::make_disc_image("/tmp/whole.iso", kDisc);
    ASSERT_EQ(::mkdir("/mnt/probe", 0755), 0);
    std::string random(256 * 1024, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char *what;
        unsigned long long keep;  // bytes of the disc image kept; 0: `content` instead
        std::string content;
        const char *probed;  // what blkid finds in it
    } rows[] = {
        {"no filesystem at all", 0, random, ""},
        {"a text file", 0, "This is not a disc image.\n", ""},
        {"cut before the volume descriptors", 16 * 2048, "", ""},
        // blkid still finds iso9660; the kernel and fuseiso both fail to read the directories.
        {"cut right after the primary volume descriptor", 17 * 2048, "", "iso9660"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string image = kIsoDir + "bad.iso";
        if (r.keep) {
            ASSERT_EQ(sandbox::run("cp /tmp/whole.iso '" + image + "'"), 0);
            sandbox::truncate_file(image, r.keep);
        } else {
            sandbox::write_file(image, r.content);
        }
        std::string probed;
        sandbox::run("blkid -p -o value -s TYPE '" + image + "'", &probed);
        EXPECT_EQ(probed.substr(0, probed.find('\n')), r.probed);

        EXPECT_EQ(isoMount__mountAction(image.c_str(), "/mnt/probe"), -2) << "the engine's own verdict";
        EXPECT_FALSE(sandbox::is_mounted("/mnt/probe"));
        EXPECT_EQ(add_disc("bad", image), 0);
        expect_nothing_left("bad");
        EXPECT_FALSE(sandbox::exists("/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml"));
    }
}

TEST_F(DiscShares, ImageCutInsideAFileMountsButThatFileDoesNotReadWhole) {
    // The directories are whole, so the kernel mounts such an image as readily as the helper does;
    // only reading past the cut fails. The kernel reports an I/O error there, fuseiso ends the file
    // early: what is checked is that the file never reads whole while the directories still list
    // everything.
    std::string big = "BIG-FILE-START-MARKER";
    while (big.size() < 512 * 1024) big += std::to_string(big.size()) + ",";
    const DiscContent disc = {.files = {{"README.txt", "Hello from the disc.\n"}, {"big.dat", big}}, .links = {}};
    const std::string image = sandbox::make_disc_image(kIsoDir + "cut.iso", disc);
    std::string offset;
    ASSERT_EQ(sandbox::run("grep -obaF BIG-FILE-START-MARKER '" + image + "' | cut -d: -f1", &offset), 0);
    ASSERT_FALSE(offset.empty());
    sandbox::truncate_file(image, std::stoull(offset) + 64 * 1024);

    ASSERT_EQ(add_disc("cut", image), 1);
    // The directories are intact: both files are listed, the big one with its whole size.
    struct stat st {};
    EXPECT_TRUE(sandbox::exists("/mnt/isoMount/cut/README.txt"));
    ASSERT_EQ(::stat("/mnt/isoMount/cut/big.dat", &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());
    std::string got;
    const int rc = sandbox::run("cat /mnt/isoMount/cut/big.dat", &got);
    EXPECT_TRUE(rc != 0 || got.size() < big.size()) << "read " << got.size() << " bytes with status " << rc;
    EXPECT_NE(got, big);

    EXPECT_EQ(isoMount__delShare("cut"), 0);
    expect_nothing_left("cut");
}

TEST_F(DiscShares, SameImageUnderTwoNamesAndTheSameNameTwice) {
    const std::string image = sandbox::make_disc_image(kIsoDir + "twice.iso", kDisc);
    ASSERT_EQ(add_disc("first", image), 1);
    ASSERT_EQ(add_disc("second", image), 1);
    sandbox::expect_disc_served("/mnt/isoMount/first", kDisc);
    sandbox::expect_disc_served("/mnt/isoMount/second", kDisc);

    // A taken name: the new mount on the same directory is taken down again, the first stays.
    EXPECT_EQ(add_disc("first", image), 0);
    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/first"), 1);
    sandbox::expect_disc_served("/mnt/isoMount/first", kDisc);
    EXPECT_EQ(listed(), (std::vector<Listed>{{"first", image, "/mnt/isoMount/first"},
                                             {"second", image, "/mnt/isoMount/second"}}));

    // Either share goes alone: the other keeps its mount (and the loop device they may share).
    EXPECT_EQ(isoMount__delShare("first"), 0);
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/first"));
    sandbox::expect_disc_served("/mnt/isoMount/second", kDisc);
    EXPECT_FALSE(sandbox::sandbox_loop_devices().empty());
    EXPECT_EQ(isoMount__delShare("second"), 0);
    expect_nothing_left("second");
}

}  // namespace
