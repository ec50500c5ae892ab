/*
 * Converts between a table of Share values and the two forms the store works with: the text of a
 * configuration file and a linked list of records. The file text and the list builder both pass
 * each share through the same default-filling step, so one table gives matching mount paths in
 * both. Reading a list back fills in nothing, so an expected table has to go through that step
 * itself before it is compared.
 */
#include "store_fixtures.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace store_test {
namespace {

// Works one source character at a time, so the & of an entity just added is not escaped again: "x
// < y & z" gives "x &lt; y &amp; z". Quotes stay as they are, which element text allows.
std::string escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The strict comparison keeps a byte for the terminator. A failed ASSERT_LT returns from this
// function only, so the caller carries on with the field left as it was.
void put(char *field, std::size_t size, const std::string &v) {
    ASSERT_LT(v.size(), size) << "fixture text too long: " << v;
    std::memcpy(field, v.c_str(), v.size() + 1);
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Share &s) {
    return os << "{" << s.name << " | " << s.path << " | " << s.comment << " | " << s.read_list << " | "
              << s.invalid_users << " | " << s.mount_path << " | " << s.media_flag << "," << s.remote_access << ","
              << s.share_access_locked << "," << s.target_path << " | " << s.available << "}";
}

// Takes its share by value, so the caller's table stays unchanged. "disc" without a mount path
// gets "/mnt/isoMount/disc"; a path already given is kept.
Share stored(Share s) {
    if (s.mount_path.empty()) s.mount_path = "/mnt/isoMount/" + s.name;
    return s;
}

std::string config_xml(const std::vector<Share> &shares, int count) {
    // Only a negative count means the real number; 0 is written as 0 while the items still follow.
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>" +
                    std::to_string(count < 0 ? static_cast<int>(shares.size()) : count) + "</count>\n";
    for (const Share &raw : shares) {
        Share s = stored(raw);
        auto el = [&](const char *tag, const std::string &v) {
            // Empty texts as empty-element tags, as libxml2's formatted writer saves them.
            x += v.empty() ? std::string("      <") + tag + "/>\n"
                           : std::string("      <") + tag + ">" + escaped(v) + "</" + tag + ">\n";
        };
        x += "    <item>\n";
        // These calls fix the order of the children, which is not the member order of Share. Tests
        // compare whole files as text, so the order matters.
        el("name", s.name);
        el("comment", s.comment);
        el("path", s.path);
        el("mount_path", s.mount_path);
        el("read_list", s.read_list);
        el("invalid_users", s.invalid_users);
        el("media_flag", std::to_string(s.media_flag));
        el("remote_access", std::to_string(s.remote_access));
        el("share_access_locked", std::to_string(s.share_access_locked));
        el("target_path", std::to_string(s.target_path));
        el("available", s.available);
        x += "    </item>\n";
    }
    return x + "  </iso_mount>\n</config>\n";
}

ListPtr make_list(const std::vector<Share> &shares) {
    ListPtr list(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
    // One scratch record serves all shares, since the list holds copies.
    auto node = std::make_unique<isoMountNode>();
    for (const Share &raw : shares) {
        Share s = stored(raw);
        // Clears the previous share's bytes, so a field that put() refuses ends up empty.
        std::memset(node.get(), 0, sizeof *node);
        put(node->name, sizeof node->name, s.name);
        put(node->comment, sizeof node->comment, s.comment);
        put(node->path, sizeof node->path, s.path);
        put(node->mount_path, sizeof node->mount_path, s.mount_path);
        put(node->read_list, sizeof node->read_list, s.read_list);
        put(node->invalid_users, sizeof node->invalid_users, s.invalid_users);
        put(node->available, sizeof node->available, s.available);
        node->media_flag = s.media_flag;
        node->remote_access = s.remote_access;
        node->share_access_locked = s.share_access_locked;
        node->target_path = s.target_path;
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(Insert_isoMountNode(list.get(), node.get()), 1) << "fixture share not inserted: " << s.name;
    }
    return list;
}

std::vector<Share> shares_of(const isoMountList *list) {
    std::vector<Share> out;
    // A null list reads as no shares, so callers that care about the difference check the pointer
    // first.
    if (list == nullptr) return out;
    for (const isoMountNode *n = list->head; n != nullptr; n = n->next) {
        Share s;
        s.name = n->name;
        s.comment = n->comment;
        s.path = n->path;
        s.mount_path = n->mount_path;
        s.read_list = n->read_list;
        s.invalid_users = n->invalid_users;
        s.media_flag = n->media_flag;
        s.remote_access = n->remote_access;
        s.share_access_locked = n->share_access_locked;
        s.target_path = n->target_path;
        s.available = n->available;
        out.push_back(s);
    }
    return out;
}

}  // namespace store_test
