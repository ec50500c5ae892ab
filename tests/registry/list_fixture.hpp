// Small builders for share lists and records, shared by the registry and configuration-file tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "isomount.h"

namespace listfx {

struct ListDeleter {
    void operator()(isoMountList *l) const { Free_isoMountList(l); }
};
using ListPtr = std::unique_ptr<isoMountList, ListDeleter>;

// An empty list header as the loaders allocate it (zeroed, from calloc).
inline ListPtr new_list() { return ListPtr(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)))); }

struct Share {
    std::string name;
    std::string path = "/mnt/HD/HD_a2/iso/disc.iso";
    std::string comment = "";
    std::string available = "yes";
    int media_flag = 0, remote_access = 1, share_access_locked = 0, target_path = 0;
    std::string read_list = "", invalid_users = "", mount_path = "";
};

// A caller's record (zeroed, like a caller's memset) filled from `s`; texts are cut to fit.
inline std::unique_ptr<isoMountNode> node(const Share &s) {
    auto n = std::make_unique<isoMountNode>();
    std::memset(n.get(), 0, sizeof *n);
    auto put = [](char *dst, std::size_t size, const std::string &v) {
        std::memcpy(dst, v.data(), std::min(v.size(), size - 1));
    };
    put(n->name, sizeof n->name, s.name);
    put(n->comment, sizeof n->comment, s.comment);
    put(n->path, sizeof n->path, s.path);
    put(n->mount_path, sizeof n->mount_path, s.mount_path.empty() ? "/mnt/isoMount/" + s.name : s.mount_path);
    put(n->read_list, sizeof n->read_list, s.read_list);
    put(n->invalid_users, sizeof n->invalid_users, s.invalid_users);
    put(n->available, sizeof n->available, s.available);
    n->media_flag = s.media_flag;
    n->remote_access = s.remote_access;
    n->share_access_locked = s.share_access_locked;
    n->target_path = s.target_path;
    return n;
}

inline void insert(isoMountList *list, const Share &s) {
    auto n = node(s);
    Insert_isoMountNode(list, n.get());
}

inline ListPtr list_of(const std::vector<std::string> &names) {
    ListPtr l = new_list();
    for (const auto &name : names) insert(l.get(), Share{name});
    return l;
}

// Names in list order, after checking the published invariants: exactly `count` records from
// head, the last one is tail, every field terminated, names non-empty and unique.
inline std::vector<std::string> names(const isoMountList *list) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const isoMountNode *last = nullptr;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        if (static_cast<int>(out.size()) >= list->count) {
            ADD_FAILURE() << "more records than count";
            break;
        }
        EXPECT_NE(std::memchr(r->name, 0, sizeof r->name), nullptr);
        EXPECT_NE(std::memchr(r->path, 0, sizeof r->path), nullptr);
        EXPECT_NE(std::memchr(r->invalid_users, 0, sizeof r->invalid_users), nullptr);
        EXPECT_NE(std::memchr(r->available, 0, sizeof r->available), nullptr);
        EXPECT_NE(r->name[0], '\0') << "record with an empty name";
        EXPECT_TRUE(seen.insert(r->name).second) << "duplicate name " << r->name;
        out.emplace_back(r->name);
        last = r;
    }
    EXPECT_EQ(static_cast<int>(out.size()), list->count);
    if (list->count > 0) {
        EXPECT_EQ(list->tail, last);
    }
    return out;
}

using Names = std::vector<std::string>;

}  // namespace listfx
