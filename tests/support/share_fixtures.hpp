// Share fixtures for every test program: a share as a comparable table row, the records and lists
// built from it, the lists read back as tables, and the configuration file's text written from a
// table of shares.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "isomount.h"

namespace sharefx {

struct Share {
    std::string name{};
    std::string path = "/mnt/HD/HD_a2/iso/disc.iso";
    std::string comment{};
    std::string read_list{};
    std::string invalid_users{};
    std::string mount_path{};  // empty: "/mnt/isoMount/" + name
    int media_flag = 0;
    int remote_access = 1;
    int share_access_locked = 0;
    int target_path = 0;
    std::string available = "yes";

    bool operator==(const Share &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Share &s);

// Share with mount_path filled in as the list stores it.
Share stored(Share s);

// Copies a test text into a record field, zeroing the rest; a text that does not fit is a test
// failure (a fixture never relies on the field cutting it).
template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    ASSERT_LT(text.size(), N) << "fixture text too long for its field: " << text.substr(0, 80);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

struct ListDeleter {
    void operator()(isoMountList *l) const { Free_isoMountList(l); }
};
using ListPtr = std::unique_ptr<isoMountList, ListDeleter>;

// An empty list header as the loaders and the library's callers allocate it (zeroed, from calloc).
ListPtr new_list();
// A caller's record (zeroed, like a caller's memset) filled from `s`, mount_path as stored.
std::unique_ptr<isoMountNode> node(const Share &s);
// Inserts a copy of `s` into `list`; returns what Insert_isoMountNode returned.
int insert(isoMountList *list, const Share &s);
// A new list holding copies of `shares`, each of which must be inserted.
ListPtr make_list(const std::vector<Share> &shares);
// A new list of shares with these names and the default image.
ListPtr list_of(const std::vector<std::string> &names);

// The records of `list` in order, walking head/next; mount_path is reported as stored.
std::vector<Share> shares_of(const isoMountList *list);

using Names = std::vector<std::string>;
// Names in list order, after checking the published invariants: exactly `count` records from
// head, the last one is tail, every field terminated, names non-empty and unique.
Names names(const isoMountList *list);

// The text of a configuration file holding `shares` (all eleven children per item), with
// `count` as the count element (default: the number of shares), laid out byte for byte as the
// library writes it: declaration, two-blank indentation, empty texts as empty-element tags.
std::string config_xml(const std::vector<Share> &shares, int count = -1);

}  // namespace sharefx
