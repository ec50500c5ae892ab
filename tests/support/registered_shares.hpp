// Registered shares as a device with many of them has them: share_<i> with an image on volume
// HD_a2, its mount directory, a comment and the access lists of a typical share, stored in the
// volumes' configurations the way a commit stores them. For the tests and the benchmarks that need
// many shares in the store; free of the test framework. Runs inside the sandbox (the volumes of
// the world must exist).
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "registry/registry.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "store/store.hpp"

namespace sharefx {

inline std::string registered_name(int i) { return "share_" + std::to_string(i); }
inline std::string registered_image(int i) { return "/mnt/HD/HD_a2/iso/" + registered_name(i) + ".iso"; }
inline std::string registered_dir(int i) { return "/mnt/isoMount/" + registered_name(i); }

// Stores shares 0 to n - 1, share i with the image image_of(i) (registered_image by default).
// False when a share was not inserted (no memory, or a name twice) or the commit failed.
inline bool store_registered_shares(int n, const std::function<std::string(int)> &image_of = registered_image) {
    struct ListFree {
        void operator()(isoMountList *l) const { Free_isoMountList(l); }
    };
    std::unique_ptr<isoMountList, ListFree> list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
    auto node = std::make_unique<isoMountNode>();
    if (!list) return false;
    for (int i = 0; i < n; ++i) {
        *node = isoMountNode{};
        const std::string name = registered_name(i);
        const bool fits = isomount::copy_text(node->name, name.c_str()) &&
                          isomount::copy_text(node->comment, ("comment of " + name).c_str()) &&
                          isomount::copy_text(node->path, image_of(i).c_str()) &&
                          isomount::copy_text(node->mount_path, registered_dir(i).c_str()) &&
                          isomount::copy_text(node->read_list, "#alice#,#@staff#") &&
                          isomount::copy_text(node->invalid_users, "#bob#") &&
                          isomount::copy_text(node->available, "yes");
        if (!fits || Insert_isoMountNode(list.get(), node.get()) != 1) return false;
    }
    return list->count == n && isomount::isoMount_commit(list.get());
}

}  // namespace sharefx
