/*
 * Converts rows of type Share into the library's linked list and back, and writes the same rows as
 * configuration text. Rows going in pass through stored() for their default mount path, then
 * node() builds a zeroed record and insert() hands it to Insert_isoMountNode. Reading back follows
 * head and next: shares_of() just copies the fields, while names() also checks the list's
 * structure. Mismatches are reported as test failures without stopping the helper, so callers
 * still get a value.
 */
#include "share_fixtures.hpp"

#include <cstdlib>
#include <set>

namespace sharefx {
namespace {

// Works on one character at a time, so the entities it adds are not escaped again. Quotes pass
// through unchanged, which suits element text but not attribute values.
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

}  // namespace

std::ostream &operator<<(std::ostream &os, const Share &s) {
    return os << "{" << s.name << " | " << s.path << " | " << s.comment << " | " << s.read_list << " | "
              << s.invalid_users << " | " << s.mount_path << " | " << s.media_flag << "," << s.remote_access << ","
              << s.share_access_locked << "," << s.target_path << " | " << s.available << "}";
}

// Works on its own copy, so the caller's row keeps its empty mount_path. A row named "a" comes
// back with "/mnt/isoMount/a"; a path that is already set is left alone, so applying this twice
// changes nothing.
Share stored(Share s) {
    if (s.mount_path.empty()) s.mount_path = "/mnt/isoMount/" + s.name;
    return s;
}

ListPtr new_list() { return ListPtr(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)))); }

std::unique_ptr<isoMountNode> node(const Share &raw) {
    const Share s = stored(raw);
    auto n = std::make_unique<isoMountNode>();
    // Clears the whole record, including the next link, which is not assigned below.
    std::memset(n.get(), 0, sizeof *n);
    // A text that is too long makes put() return early with a failure recorded; the field then
    // stays zeroed and the remaining fields are still filled. A field of N bytes takes at most N -
    // 1 characters, which leaves room for the terminator.
    put(n->name, s.name);
    put(n->comment, s.comment);
    put(n->path, s.path);
    put(n->mount_path, s.mount_path);
    put(n->read_list, s.read_list);
    put(n->invalid_users, s.invalid_users);
    put(n->available, s.available);
    n->media_flag = s.media_flag;
    n->remote_access = s.remote_access;
    n->share_access_locked = s.share_access_locked;
    n->target_path = s.target_path;
    return n;
}

int insert(isoMountList *list, const Share &s) {
    auto n = node(s);
    // The record is freed when this function returns, so the list must hold a copy and not its
    // address.
    return Insert_isoMountNode(list, n.get());
}

ListPtr make_list(const std::vector<Share> &shares) {
    ListPtr list = new_list();
    for (const Share &s : shares) EXPECT_EQ(insert(list.get(), s), 1) << "fixture share not inserted: " << s.name;
    return list;
}

ListPtr list_of(const std::vector<std::string> &names) {
    ListPtr l = new_list();
    // Only the first member is given, so the rows share the default image path and differ in name
    // and in the mount path derived from it.
    for (const auto &name : names) insert(l.get(), Share{name});
    return l;
}

std::vector<Share> shares_of(const isoMountList *list) {
    std::vector<Share> out;
    // A null list reads as an empty table, whereas names() needs a real list.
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

Names names(const isoMountList *list) {
    Names out;
    std::set<std::string> seen;
    const isoMountNode *last = nullptr;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        // Checked before the record is read, so the walk ends even if the links form a loop. With
        // a count of 2, reaching a third record is the failure.
        if (static_cast<int>(out.size()) >= list->count) {
            ADD_FAILURE() << "more records than count";
            break;
        }
        // Looks for a zero byte within the field's own size; strlen could run past the end of an
        // unterminated one.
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
    // An empty list has no last record to compare, so its tail is left unchecked.
    if (list->count > 0) {
        EXPECT_EQ(list->tail, last);
    }
    return out;
}

// A negative count stands for the number of rows. Any other value is written as given, so two rows
// with a count of 5 produce a file whose count disagrees with its items.
std::string config_xml(const std::vector<Share> &shares, int count) {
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

}  // namespace sharefx
