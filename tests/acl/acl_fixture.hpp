// Fixtures of the access-list tests: the user and group databases (written into the sandbox's
// /etc and read by the C library through NSS), hand-built share lists, and name-list helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <memory>
#include <string>
#include <vector>

#include "common/raii.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "share_fixtures.hpp"

namespace acltest {

// The database of the deny-all cases: root, nobody, alice, bob, carol, dave, ftp, sshd;
// staff = bob, carol; allaccount = alice, bob, carol, dave.
inline void write_team_database() {
    sandbox::set_users({{"root", 0, 0},
                        {"nobody", 65534, 65534},
                        {"alice", 1000},
                        {"bob", 1001},
                        {"carol", 1002},
                        {"dave", 1003},
                        {"ftp", 21},
                        {"sshd", 22}});
    sandbox::set_groups({{"root", 0, {}},
                         {"staff", 50, {"bob", "carol"}},
                         {"allaccount", 1000, {"alice", "bob", "carol", "dave"}},
                         {"nogroup", 65534, {}}});
}

class AclTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        write_team_database();
    }
};

// A share list built by hand (the records are owned here, not by the list functions).
class Shares {
  public:
    Shares() { list_ = {}; }
    isoMountNode &add(const std::string &read_list, const std::string &invalid_users) {
        auto node = std::make_unique<isoMountNode>();
        std::memset(node.get(), 0, sizeof *node);
        std::snprintf(node->name, sizeof node->name, "share%zu", nodes_.size());
        sharefx::put(node->read_list, read_list);
        sharefx::put(node->invalid_users, invalid_users);
        if (list_.count == 0) {
            list_.head = node.get();
        } else {
            list_.tail->next = node.get();
        }
        list_.tail = node.get();
        ++list_.count;
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }
    isoMountList *list() { return &list_; }
    isoMountNode &operator[](size_t i) { return *nodes_[i]; }

  private:
    isoMountList list_;
    std::vector<std::unique_ptr<isoMountNode>> nodes_;
};

inline std::vector<std::string> names_of(const NameList *list) {
    std::vector<std::string> out;
    int32_t seen = 0;
    for (const NameNode *n = list->head; n != nullptr && seen < list->count; n = n->next, ++seen) out.emplace_back(n->name);
    return out;
}

using NameListPtr = isomount::NameListPtr;

inline NameListPtr make_names(const std::vector<std::string> &names) {
    NameListPtr list(Init_Name_List());
    for (const auto &n : names) Insert_Name_Node(list.get(), n.c_str());
    return list;
}

// The first entry of a fresh user / group enumeration, which must start at the beginning of the
// database after any of our functions returned. Closes the enumeration again.
inline std::string first_user_of_next_enumeration() {
    passwd *pw = getpwent();
    std::string name = pw != nullptr ? pw->pw_name : "";
    endpwent();
    return name;
}
inline std::string first_group_of_next_enumeration() {
    group *gr = getgrent();
    std::string name = gr != nullptr ? gr->gr_name : "";
    endgrent();
    return name;
}

}  // namespace acltest
