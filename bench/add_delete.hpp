// The world of the add+delete benchmarks, made from the tests' fixtures: the share-operation
// tests' sandbox world (ops_world.hpp), a small ext4 image on volume HD_a2, and `others`
// registered shares in the store (registered_shares.hpp). And the step they time: one add of the
// image as share "disc", then its delete.
#pragma once

#include <cstdlib>
#include <string>

#include "../tests/ops/ops_world.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "registered_shares.hpp"
#include "sandbox.hpp"

namespace benchfx {

inline constexpr const char *kImage = "/mnt/HD/HD_a2/iso/disc.img";
inline constexpr const char *kDir = "/mnt/isoMount/disc";

// Where the volumes live and which of them hold the registered shares.
struct Volumes {
    // Each volume an ext4 file system (a loop-mounted image in /tmp) instead of the sandbox's tmpfs.
    bool ext4 = false;
    // The registered shares alternate between HD_a2 and HD_b2 instead of all lying on HD_a2.
    bool both = false;
};

// False when a part of the world could not be made.
inline bool make_add_delete_world(int others, Volumes volumes = {}) {
    if (!ops_test::make_world()) return false;
    // The stand-ins append a line per call; the log is not needed here.
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    if (volumes.ext4)
        for (const char *v : {"HD_a2", "HD_b2"}) {
            const std::string image = std::string("/tmp/volume-") + v + ".img";
            if (sandbox::run("truncate -s 512M " + image + " && mkfs.ext4 -q -F " + image + " && mount -o loop " +
                             image + " /mnt/HD/" + v) != 0)
                return false;
        }
    if (sandbox::run("mkdir -p /mnt/HD/HD_a2/iso /mnt/HD/HD_b2/iso") != 0) return false;
    sandbox::make_ext4_image(kImage, {{"hello.txt", "hello"}});
    if (!volumes.both) return sharefx::store_registered_shares(others);
    return sharefx::store_registered_shares(others, [](int i) {
        return std::string(i % 2 == 0 ? "/mnt/HD/HD_a2" : "/mnt/HD/HD_b2") + "/iso/" + sharefx::registered_name(i) + ".iso";
    });
}

// The command lines that an add and a delete of the image as share "disc" run, with `others`
// other shares registered, one after another as a shell script: the floor of the add+delete.
// `publish` stands where each operation publishes to SMB (the logging "cifsconf", or what a
// publication must at least cost).
inline std::string floor_script(int others, const std::string &publish) {
    const std::string dir = kDir, image = kImage;
    return "mkdir " + dir + "\n" +
           "mount -o loop " + image + " " + dir + " 2>&1\n" +
           "sync\n"
           "usagestat --iso-share-num " + std::to_string(others + 1) + "\n" +
           publish + "\n" +
           "atalkconf\n"
           "fuser -vmk " + dir + "\n" +
           "umount -f " + dir + " 2>&1\n" +
           "rm -rf " + dir + " \n" +
           "mediactl -c\n"
           "sync\n"
           "usagestat --iso-share-num " + std::to_string(others) + "\n" +
           publish + "\n" +
           "atalkconf\n";
}

// True when the add returned 1 and the delete 0.
inline bool add_then_delete() {
    isoMountNode node{};
    isomount::copy_text(node.name, "disc");
    isomount::copy_text(node.path, kImage);
    isomount::copy_text(node.read_list, "#alice#");
    isomount::copy_text(node.available, "yes");
    return isoMount__addShare(&node) == 1 && isoMount__delShare("disc") == 0;
}

}  // namespace benchfx
