// Disc shares through the kernel's own iso9660 and udf drivers, driven through isoshare as an
// admin would: add, list, status, every file read and compared with an extraction made without
// the kernel, rename, a restore after the mounts went as at a reboot, delete. The image is never
// written: its checksum is the same after all of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../ops/ops_world.hpp"
#include "iso_images.hpp"
#include "kernel_support.hpp"
#include "sandbox.hpp"
#include "tool_support.hpp"

namespace {

namespace fs = std::filesystem;
using sandbox::DiscContent;
using sandbox::DiscFormat;
using tooltest::isoshare;
using tooltest::sh_quote;

const std::string kIsoDir = "/mnt/HD/HD_a2/iso/";

const DiscContent &kDisc = sandbox::kSampleDisc;

std::string sha256(const std::string &path) {
    std::string out;
    EXPECT_EQ(sandbox::run("sha256sum " + sh_quote(path) + " | cut -c1-64", &out), 0);
    return out;
}

// The image's tree as xorriso reads it from the file, without any kernel driver.
std::string extract_iso(const std::string &image, const std::string &dir) {
    EXPECT_EQ(sandbox::run("xorriso -osirrox on -indev " + sh_quote(image) + " -extract / " + sh_quote(dir) +
                           " >/dev/null 2>&1"),
              0)
        << "xorriso could not extract " << image;
    return dir;
}

std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Every directory of `ref` lists the same names below `served`, every file reads the same and
// every link has the same target. Without `with_links` a link of `ref` is served as an empty
// file (a bridge image's UDF view records no links). Returns the files compared.
int expect_same_tree(const fs::path &ref, const fs::path &served, bool with_links) {
    int files = 0;
    const std::set<std::string> expected = names_in(ref);
    EXPECT_EQ(names_in(served), expected) << served;
    for (const auto &name : expected) {
        const fs::path r = ref / name, s = served / name;
        if (fs::is_symlink(r) && !with_links) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s)) && fs::file_size(s) == 0) << s;
        } else if (fs::is_symlink(r)) {
            EXPECT_TRUE(fs::is_symlink(s)) << s;
            if (fs::is_symlink(s)) {
                EXPECT_EQ(fs::read_symlink(s), fs::read_symlink(r)) << s;
            }
        } else if (fs::is_directory(r)) {
            files += expect_same_tree(r, s, with_links);
        } else {
            EXPECT_EQ(sandbox::read_file(s.string()), sandbox::read_file(r.string())) << s;
            ++files;
        }
    }
    return files;
}

// A pure UDF image, as mkudffs makes it, filled through the kernel's driver and unmounted again.
std::string make_udf_image(const std::string &image, const std::string &src) {
    for (const auto &[rel, data] : kDisc.files) sandbox::write_file(src + "/" + rel, data);
    EXPECT_EQ(sandbox::run("truncate -s 8M " + sh_quote(image) + " && mkudffs --media-type=hd --label=DISC " +
                           sh_quote(image) + " >/dev/null && mkdir -p /mnt/udf-fill && mount -o loop " +
                           sh_quote(image) + " /mnt/udf-fill && cp -r " + sh_quote(src) +
                           "/. /mnt/udf-fill/ && umount /mnt/udf-fill && rmdir /mnt/udf-fill"),
              0);
    return image;
}

class KernelDiscs : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_KERNEL_FILESYSTEMS("iso9660", "udf");
        ASSERT_TRUE(ops_test::make_world());
        ASSERT_EQ(::mkdir(kIsoDir.c_str(), 0755), 0);
    }
    void TearDown() override { sandbox::cleanup_mounts(); }
};

TEST_F(KernelDiscs, EachImageIsServedByTheKernelsDriverAndNeverWritten) {
    struct Row {
        const char *what;
        const char *type;  // in the mount table
        bool links;        // whether the served view has the reference's links
        // Makes the image; returns the reference tree to compare the share with.
        std::function<std::string(const std::string &image)> make;
    };
    const Row rows[] = {
        {"ISO 9660 with Rock Ridge and Joliet", "iso9660", true,
         [](const std::string &image) {
             sandbox::make_disc_image(image, kDisc, DiscFormat::RockRidgeJoliet);
             return extract_iso(image, "/tmp/ref-rr");
         }},
        {"pure UDF", "udf", true,
         [](const std::string &image) {
             make_udf_image(image, "/tmp/ref-udf");
             return std::string("/tmp/ref-udf");
         }},
        // The kernel takes the UDF view, where the Rock Ridge links are empty files.
        {"ISO 9660/UDF bridge", "udf", false,
         [](const std::string &image) {
             sandbox::make_disc_image(image, kDisc, DiscFormat::UdfBridge);
             return extract_iso(image, "/tmp/ref-bridge");
         }},
        {"grub-rescue-pc's rescue CD, made by nobody here", "iso9660", true,
         [](const std::string &image) {
             const char *real = std::getenv("ISOMOUNT_REAL_DISC");
             if (!real || !*real) {
                 ADD_FAILURE() << "ISOMOUNT_REAL_DISC names no image (tests/vm/kernel-suite.sh fetches one)";
                 return std::string();
             }
             EXPECT_EQ(sandbox::run("cp " + sh_quote(real) + " " + sh_quote(image)), 0);
             return extract_iso(image, "/tmp/ref-real");
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string image = kIsoDir + "disc.iso", dir = "/mnt/isoMount/disc";
        const std::string ref = row.make(image);
        if (ref.empty()) continue;
        const std::string before = sha256(image);

        ASSERT_EQ(isoshare({"add", "disc", image}).status, 0);
        EXPECT_EQ(sandbox::mount_type(dir), row.type);
        const auto listed = tooltest::parse_json(isoshare({"list", "--json"}));
        ASSERT_EQ(listed["count"], 1);
        EXPECT_EQ(listed["shares"][0]["name"], "disc");
        EXPECT_EQ(listed["shares"][0]["path"], image);
        const auto status = isoshare({"status"});
        EXPECT_EQ(status.status, 0) << status;
        EXPECT_GT(expect_same_tree(ref, dir, row.links), 0);
        EXPECT_EQ(sha256(image), before) << "reading the share wrote to its image";

        ASSERT_EQ(isoshare({"rename", "disc", "renamed"}).status, 0);
        // What a reboot leaves: the record, no mount, no loop device.
        sandbox::cleanup_mounts();
        EXPECT_EQ(isoshare({"status"}).status, 3);  // not in order, checked
        const auto restored = isoshare({"restore"});
        EXPECT_EQ(restored.status, 0) << restored;
        EXPECT_EQ(sandbox::mount_type(dir), row.type);
        EXPECT_GT(expect_same_tree(ref, dir, row.links), 0);

        ASSERT_EQ(isoshare({"delete", "renamed"}).status, 0);
        EXPECT_FALSE(sandbox::is_mounted(dir));
        EXPECT_FALSE(sandbox::exists(dir));
        EXPECT_TRUE(sandbox::sandbox_loop_devices_left().empty());
        EXPECT_EQ(sha256(image), before) << "the share wrote to its image";
        ::unlink(image.c_str());
    }
}

TEST_F(KernelDiscs, ReadingThroughAReadWriteMountWouldChangeTheImage) {
    // The control of the checksum check above: the kernel mounts a pure UDF image read-write
    // when asked for no option, and reading its files then writes to the image.
    const std::string image = make_udf_image(kIsoDir + "rw.udf", "/tmp/ref-udf");
    const std::string before = sha256(image);
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/rw && mount -o loop " + image + " /mnt/rw"), 0);
    EXPECT_GT(expect_same_tree("/tmp/ref-udf", "/mnt/rw", true), 0);
    ASSERT_EQ(sandbox::run("umount /mnt/rw"), 0);
    EXPECT_NE(sha256(image), before);
}

}  // namespace
