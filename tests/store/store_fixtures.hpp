// Share fixtures for the store's tests: configuration files written from a table of shares, and
// share lists built and read back as tables.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "isomount.h"

namespace store_test {

struct Share {
    std::string name{};
    std::string path{};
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

// The text of a configuration file holding `shares` (all eleven children per item), with
// `count` as the count element (default: the number of shares), laid out byte for byte as the
// library writes it: declaration, two-blank indentation, empty texts as empty-element tags.
std::string config_xml(const std::vector<Share> &shares, int count = -1);

struct ListDeleter {
    void operator()(isoMountList *l) const { Free_isoMountList(l); }
};
using ListPtr = std::unique_ptr<isoMountList, ListDeleter>;

// A new list (calloc, as the library's callers make them) holding copies of `shares`.
ListPtr make_list(const std::vector<Share> &shares);
// The records of `list` in order, walking head/next; mount_path is reported as stored.
std::vector<Share> shares_of(const isoMountList *list);
// Share with mount_path filled in as the list stores it.
Share stored(Share s);

}  // namespace store_test
