// Real disc images for the end-to-end tests: ISO 9660 images made with xorriso (Rock Ridge and
// Joliet), UDF bridge images made with genisoimage, and what a test needs to tell whether such an
// image is being served and whether anything of it was left behind.
//
// The kernel here may lack iso9660 and udf; the sandbox then serves them through the fuseiso
// mount helper (see sandbox_parts.hpp), and a mount shows as "fuse.iso9660". Checks that hold for
// both go through these helpers, so a test reads the same on a device's kernel.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sandbox {

enum class DiscFormat {
    RockRidgeJoliet,  // xorriso -as mkisofs -R -J
    UdfBridge,        // genisoimage -udf -R -J: a UDF image with an ISO 9660 view
};

// What a disc holds: regular files (relative path -> content) and symbolic links (relative path
// -> target).
struct DiscContent {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
};

// A disc of long, non-ASCII and deep names, a file of more than one extent and a link (Rock
// Ridge keeps all of them; Joliet alone would cut names at 64 characters).
extern const DiscContent kSampleDisc;

// Builds the image at `image_path` (below /mnt or /tmp) and returns that path; aborts the test
// program when the tool fails.
std::string make_disc_image(const std::string &image_path, const DiscContent &content,
                            DiscFormat format = DiscFormat::RockRidgeJoliet);

// Cuts the file to `bytes` bytes.
void truncate_file(const std::string &path, unsigned long long bytes);

// The filesystem type the mount table shows for `dir`, "" when nothing is mounted there.
std::string mount_type(const std::string &dir);
// True for "iso9660" and "udf" as the kernel mounts them and "fuse.iso9660" as the helper does.
bool is_disc_type(const std::string &type);

// Running fuseiso daemons (the sandbox's /proc shows only its own processes).
int disc_daemon_count();
// Waits up to two seconds until no daemon and no sandbox loop device is left; a daemon ends and
// an autoclear loop device goes a moment after its mount. True when both are gone.
bool disc_mounts_gone();

// Every file and link of `content` is found below `dir` with its content (or target); failures
// are reported to the running test, one per path.
void expect_disc_served(const std::string &dir, const DiscContent &content);

}  // namespace sandbox
