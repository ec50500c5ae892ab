// The readers of the configuration file: the plain-form reader for the files the writer makes,
// libxml2's document tree for every other file, one set of item rules for both, and the exported
// reader of a file.
#include <libxml/tree.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/io.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/config_names.hpp"
#include "store/plain_config.hpp"
#include "store/share_table.hpp"

namespace isomount {

namespace {

// strtol in base 10 (leading blanks and a sign allowed, stops at the first other character),
// held to the 32-bit range: the device's 32-bit strtol saturates there, and every target must
// read a file alike.
std::int32_t parse_int32(const char *text) noexcept {
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The reader's buffers, kept off the stack of the host program's thread.
struct ReadWork {
    isoMountNode rec;
    char value[ISOMOUNT_XML_VALUE_SIZE];
    char text[kRecoverSize];
};

// A text that the file escaped once more ("&amp;" in the element's text) comes back with a
// single "&"; cut to what recover_special_char takes, never inside a character.
void read_escaped_text(ReadWork &w, char *field, std::size_t size) noexcept {
    copy_utf8_text(w.text, w.value);
    recover_special_char(w.text);
    copy_utf8_text(field, size, w.text);
}

// Reads one item into w.rec; false when the item is malformed and must be skipped whole.
// next_value(name) copies the value of the item's next child into w.value when that child is the
// element `name` (and moves on), false otherwise; at_end() tells whether no child is left.
template <class NextValue, class AtEnd>
bool read_item_values(NextValue &&next_value, AtEnd &&at_end, ReadWork &w, const char *volume_path) noexcept {
    // Every field that a read item carries is written below (texts always terminated); clearing
    // the whole 21 KB record for each item cost more than reading the item.
    isoMountNode &rec = w.rec;
    rec.media_flag = rec.remote_access = rec.share_access_locked = rec.target_path = 0;
    rec.available[0] = '\0';
    rec.next = nullptr;

    if (!next_value("name")) return false;
    read_escaped_text(w, rec.name, sizeof rec.name);
    if (!next_value("comment")) return false;
    read_escaped_text(w, rec.comment, sizeof rec.comment);
    if (!next_value("path")) return false;
    read_escaped_text(w, rec.path, sizeof rec.path);
    if (!next_value("mount_path")) return false;
    read_escaped_text(w, rec.mount_path, sizeof rec.mount_path);
    if (!next_value("read_list")) return false;
    copy_utf8_text(rec.read_list, w.value);
    if (!next_value("invalid_users")) return false;
    copy_utf8_text(rec.invalid_users, w.value);
    if (!next_value("media_flag")) return false;
    rec.media_flag = parse_int32(w.value);

    // The share lives on the volume the file belongs to, whatever volume the file was written
    // on: its bytes replace the start of the stored path, and a stored path shorter than the
    // volume path ends right after it.
    if (volume_path != nullptr) {
        const std::size_t n = bounded_len(volume_path, sizeof rec.path - 1);
        const std::size_t stored = std::strlen(rec.path);
        if (stored < n) std::memset(rec.path + stored, 0, n - stored + 1);
        std::memcpy(rec.path, volume_path, n);
    }

    if (at_end()) {
        // The older form ends after media_flag; its shares were reachable remotely.
        rec.remote_access = 1;
        rec.share_access_locked = 0;
        rec.target_path = 0;
        copy_text(rec.available, "yes");
        return true;
    }
    if (!next_value("remote_access")) return false;
    rec.remote_access = parse_int32(w.value);
    if (!next_value("share_access_locked")) return false;
    rec.share_access_locked = parse_int32(w.value);
    if (!next_value("target_path")) return false;
    rec.target_path = parse_int32(w.value);
    if (!next_value("available")) return false;
    copy_utf8_text(rec.available, w.value);
    return true;  // children after available are ignored
}

bool read_item(const xmlNode *item, ReadWork &w, const char *volume_path) noexcept {
    xmlNode *child = item->children;
    auto next_value = [&](const char *name) noexcept {
        if (child == nullptr || get_xml_value(child, name, w.value) == nullptr) return false;
        child = child->next;
        return true;
    };
    return read_item_values(next_value, [&]() noexcept { return child == nullptr; }, w, volume_path);
}

// The same rules over the fields of an item of the plain form, which are elements holding text.
bool read_item(const std::vector<PlainField> &fields, ReadWork &w, const char *volume_path) noexcept {
    std::size_t i = 0;
    auto next_value = [&](const char *name) noexcept {
        if (i >= fields.size() || fields[i].name != name) return false;
        copy_utf8_view(w.value, sizeof w.value, fields[i].value);
        ++i;
        return true;
    };
    return read_item_values(next_value, [&]() noexcept { return i >= fields.size(); }, w, volume_path);
}

// 0 and -1 mark a volume without shares; any other value lets the items be read, however many
// there are.
bool count_lets_items_in(const char *value) noexcept {
    const std::int32_t n = parse_int32(value);
    return n != 0 && n != -1;
}

}  // namespace

// The names a table already holds, so that a read checks each new name in constant time as it
// does for a list (NameIndex). Throws std::bad_alloc.
struct TableNames {
    std::unordered_set<std::string> names;
    explicit TableNames(const ShareTable *table) {
        if (table == nullptr) return;
        names.reserve(table->size() + 64);
        for (const Share &s : table->shares()) names.insert(s.name);
    }
};

struct ConfigItemReader::State {
    CPtr<ReadWork> work;
    NameIndex taken;
    NumberHints hints;  // the merge's numbered names, for this read only
    TableNames table_names;
    State(const ReadTarget &target)
        : work(static_cast<ReadWork *>(std::calloc(1, sizeof(ReadWork)))), taken(target.list),
          table_names(target.table) {}
};

ConfigItemReader::ConfigItemReader(ReadTarget target, const char *volume_path) noexcept
    : target_(target), volume_path_(volume_path) {
    if (!target_.valid()) return;
    try {
        state_ = new State(target_);
    } catch (const std::bad_alloc &) {
        state_ = nullptr;
    }
    if (state_ != nullptr && !state_->work) {
        delete state_;
        state_ = nullptr;
    }
    // A table that cannot be read into is not whole; a list just stays without the shares.
    if (state_ == nullptr && target_.table != nullptr) target_.table->failed = true;
}

ConfigItemReader::~ConfigItemReader() { delete state_; }

bool ConfigItemReader::accepts_count(const xmlNode *count) noexcept {
    if (state_ == nullptr || count == nullptr) return false;
    ReadWork &w = *state_->work;
    if (get_xml_value(const_cast<xmlNode *>(count), "count", w.value) == nullptr) return false;
    return count_lets_items_in(w.value);
}

bool ConfigItemReader::accepts_count_text(std::string_view count) noexcept {
    if (state_ == nullptr) return false;
    ReadWork &w = *state_->work;
    copy_utf8_view(w.value, sizeof w.value, count);
    return count_lets_items_in(w.value);
}

void ConfigItemReader::item(const xmlNode *item) noexcept {
    if (state_ != nullptr && read_item(item, *state_->work, volume_path_)) take();
}

void ConfigItemReader::item(const std::vector<PlainField> &fields) noexcept {
    if (state_ != nullptr && read_item(fields, *state_->work, volume_path_)) take();
}

void ConfigItemReader::take() noexcept {
    ReadWork &w = *state_->work;
    if (ShareTable *table = target_.table) {
        // An empty name is refused, as the list's insert refuses it outside merge mode (a table
        // is never read in merge mode). A taken name is kept hidden: the list leaves the record
        // out, but its file must keep it.
        if (w.rec.name[0] == '\0') return;
        try {
            if (!state_->table_names.names.insert(w.rec.name).second) {
                table->append_hidden(w.rec);
                return;
            }
        } catch (const std::bad_alloc &) {
            table->failed = true;
            return;
        }
        table->append(w.rec);
        return;
    }
    isoMountList *const list = target_.list;
    NameIndex &taken = state_->taken;
    const std::int32_t before = list->count;
    // The names already in the list are gathered once, so a file of n shares is read in time
    // linear in n instead of looking every new name up along the whole list (and, in merge mode,
    // every numbered candidate too).
    if (taken.usable()) {
        insert_record(list, &w.rec, [&taken](const char *name) { return taken.contains(name); }, state_->hints);
    } else {
        Insert_isoMountNode(list, &w.rec);
    }
    if (list->count != before) taken.add(list->tail->name);
}

void read_config_document(ReadTarget target, xmlDoc *doc, const char *volume_path) noexcept {
    if (!target.valid() || doc == nullptr) return;
    // Neither the root's nor the section's name is looked at: older files differ there.
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || root->children == nullptr) return;
    xmlNode *count = root->children->children;
    if (count == nullptr) return;

    ConfigItemReader reader(target, volume_path);
    if (!reader.accepts_count(count)) return;
    // Every sibling after count is an item, whatever its name.
    for (const xmlNode *item = count->next; item != nullptr; item = item->next) reader.item(item);
}

namespace {

// A document in the plain form (store/plain_config.hpp), which is what the writer writes: read
// without libxml2 by the same item rules. True when its count lets the items in.
bool read_plain(const ReadTarget &target, const PlainDocument &doc, const char *volume_path) noexcept {
    ConfigItemReader items(target, volume_path);
    if (!items.accepts_count_text(doc.count)) return false;
    for (const std::vector<PlainField> &fields : doc.items) items.item(fields);
    return true;
}

bool read_as_tree(ReadTarget target, const char *data, int size, const char *url, const char *volume_path) noexcept {
    xmlDoc *doc = xmlReadMemory(data, size, url, nullptr, load_parse_options());
    if (doc == nullptr) return false;
    const bool readable = config_document_readable(doc);
    read_config_document(target, doc, volume_path);
    free_xml_memory(doc);
    return readable;
}

}  // namespace

bool read_config_bytes(ReadTarget target, const char *data, std::size_t size, const char *url,
                       const char *volume_path) noexcept {
    if (!target.valid() || data == nullptr || size > static_cast<std::size_t>(INT_MAX)) return false;
    // The plain form is parsed whole before the first share is inserted, so a document that turns
    // out not to be plain has inserted nothing when it goes to libxml2.
    try {
        PlainDocument plain;
        if (parse_plain_config(data, size, &plain)) {
            const bool numeric = count_text_numeric(std::string(plain.count).c_str());
            return read_plain(target, plain, volume_path) && numeric;
        }
    } catch (const std::bad_alloc &) {
        // Nothing is inserted before this point: libxml2 may still find the memory it needs.
    }
    return read_as_tree(target, data, static_cast<int>(size), url, volume_path);
}

void read_config_file(ReadTarget target, const char *xml_path, const char *volume_path) noexcept {
    char path[ISOMOUNT_PATH_SIZE];
    const bool fits = copy_text(path, xml_path);
    dbg("read xml path = %s\n", path);
    // A cut path would name another file: read nothing instead.
    if (!target.valid() || xml_path == nullptr || !fits) return;
    if (access(path, R_OK) != 0) return;
    // Read from our own close-on-exec descriptor, then parsed with the options of every
    // configuration read. A file that cannot be read whole reads as one that does not parse.
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    std::string data;
    try {
        struct stat st {};
        if (fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[16384];
        for (;;) {
            const ssize_t n = isomount::read_retrying(fd.get(), chunk, sizeof chunk);
            if (n < 0) return;
            if (n == 0) break;
            data.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        if (target.table != nullptr) target.table->failed = true;
        return;
    }
    if (read_config_bytes(target, data.data(), data.size(), path, volume_path)) note_readable(fd.get());
}

}  // namespace isomount

using namespace isomount;

extern "C" {

ISOMOUNT_API void isoMount__readXml(isoMountList *list, const char *xml_path, const char *volume_path) {
    if (list == nullptr) return;
    read_config_file(list, xml_path, volume_path);
}

}  // extern "C"
