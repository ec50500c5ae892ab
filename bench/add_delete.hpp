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

// False when a part of the world could not be made.
inline bool make_add_delete_world(int others) {
    if (!ops_test::make_world()) return false;
    // The stand-ins append a line per call; the log is not needed here.
    ::setenv("ISOPLATFORM_LOG", "/dev/null", 1);
    if (sandbox::run("mkdir -p /mnt/HD/HD_a2/iso") != 0) return false;
    sandbox::make_ext4_image(kImage, {{"hello.txt", "hello"}});
    return sharefx::store_registered_shares(others);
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
