// The readers of the configuration file: the plain-form reader for the files the writer makes,
// libxml2's document tree for every other file, one set of item rules for both, and the exported
// reader of a file.
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <iterator>
#include <cstdio>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/io.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "store/share.hpp"
#include "store/config_file.hpp"
#include "store/name_set.hpp"
#include "store/plain_config.hpp"
#include "store/share_table.hpp"

namespace isomount {

namespace {

// strtol in base 10 (leading blanks and a sign allowed, stops at the first other character),
// held to the 32-bit range: the device's 32-bit strtol saturates there, and every target must
// read a file alike.
std::int32_t parse_int32(const char *text) noexcept {
    // Most values are a few digits and nothing else: up to nine digits cannot leave the range.
    auto digit = [](char c) noexcept { return c >= '0' && c <= '9'; };
    std::int32_t quick = 0;
    int digits = 0;
    while (digits < 9 && digit(text[digits])) quick = quick * 10 + (text[digits++] - '0');
    if (digits > 0 && !digit(text[digits])) return quick;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The reader's buffers, kept off the stack of the host program's thread.
struct ReadWork {
    char value[ISOMOUNT_XML_VALUE_SIZE];
    char text[kRecoverSize];
};

// Reads one item into `share`; false when the item is malformed and must be skipped whole.
// next_value(name, f) copies the value of the item's next child into w.value when that child is
// the element `name` (and moves on), false otherwise; it may instead set the share's field `f`
// itself and return kTaken, when the value's text needs none of the steps below. at_end() tells
// whether no child is left.
enum Next { kMissing = 0, kCopied = 1, kTaken = 2 };
template <class NextValue, class AtEnd>
bool read_item_values(NextValue &&next_value, AtEnd &&at_end, ReadWork &w, Share &share,
                      const char *volume_path) {
    share.hidden = false;
    share.available.clear();
    for (std::size_t i = 0; i < std::size(kShareFields); ++i) {
        const ShareField &f = kShareFields[i];
        if (i == kNewerFormField && at_end()) {
            // The older form ends after media_flag; its shares were reachable remotely.
            share.remote_access = 1;
            share.share_access_locked = 0;
            share.target_path = 0;
            share.available = "yes";
            break;
        }
        const int got = next_value(f.tag, f);
        if (got == kMissing) return false;
        if (got == kTaken) continue;
        if (f.kind == FieldKind::number) {
            share.*f.number = parse_int32(w.value);
        } else if (f.escaped) {
            // A text that the file escaped once more ("&amp;" in the element's text) comes back
            // with a single "&"; cut to what unescape_ampersands takes, never inside a character.
            copy_utf8_text(w.text, w.value);
            unescape_ampersands(w.text);
            set_text(share, f, w.text);
        } else {
            set_text(share, f, w.value);
        }
    }
    // Children after available are ignored.

    // The share lives on the volume the file belongs to, whatever volume the file was written
    // on: its bytes replace the start of the stored path, and a stored path shorter than the
    // volume path ends right after it.
    if (volume_path != nullptr) {
        const std::size_t n = bounded_len(volume_path, ISOMOUNT_PATH_SIZE - 1);
        if (share.path.size() < n) {
            share.path.assign(volume_path, n);
        } else {
            share.path.replace(0, n, volume_path, n);
        }
    }
    return true;
}

bool read_item(const xmlNode *item, ReadWork &w, Share &share, const char *volume_path) {
    xmlNode *child = item->children;
    auto next_value = [&](const char *name, const ShareField &) noexcept {
        if (child == nullptr || xml_value(child, name, w.value) == nullptr) return kMissing;
        child = child->next;
        return kCopied;
    };
    return read_item_values(next_value, [&]() noexcept { return child == nullptr; }, w, share, volume_path);
}

// The fields' element names with their sizes: a name from the file is compared by its size
// first, then byte by byte, and never measured.
const std::string_view *field_names() noexcept {
    static const auto names = [] {
        std::array<std::string_view, std::size(kShareFields)> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = kShareFields[i].tag;
        return a;
    }();
    return names.data();
}

// The same rules over the fields of an item of the plain form, which are elements holding text.
bool read_item(const std::vector<PlainField> &fields, ReadWork &w, Share &share, const char *volume_path) {
    std::size_t i = 0;
    const std::string_view *names = field_names();
    auto next_value = [&](const char *, const ShareField &f) {
        const std::string_view name = names[&f - kShareFields];
        if (i >= fields.size() || fields[i].name.size() != name.size() ||
            !same_bytes(fields[i].name.data(), name.data(), name.size()))
            return kMissing;
        const PlainField &field = fields[i++];
        const std::string_view value = field.value;
        // The plain form's texts are XML text without NUL throughout, so a text that fits the
        // work buffers and has no "&amp;" to undo comes out of the copies and the cut to its
        // field the same as it goes in: it is set on the share straight away. A text that held
        // no reference in the file has no "&" at all (the parse told).
        if (f.kind == FieldKind::text && value.size() < sizeof w.value && f.limit <= sizeof w.text &&
            (!f.escaped || !field.referenced || value.find("&amp;") == std::string_view::npos)) {
            set_text(share, f, value);
            return kTaken;
        }
        copy_utf8_view(w.value, sizeof w.value, value);
        return kCopied;
    };
    return read_item_values(next_value, [&]() noexcept { return i >= fields.size(); }, w, share, volume_path);
}

// 0 and -1 mark a volume without shares; any other value lets the items be read, however many
// there are.
bool count_lets_items_in(const char *value) noexcept {
    const std::int32_t n = parse_int32(value);
    return n != 0 && n != -1;
}

}  // namespace

struct ConfigItemReader::State {
    CPtr<ReadWork> work;
    Share share;  // the item being read
    // Every name the target holds, so that a read checks each new name in constant time instead
    // of walking the target for it (and, in merge mode, for every numbered candidate too).
    NameSet names;
    std::unordered_map<std::string, int> hints;  // the merge's numbered names, for this read only

    explicit State(const ReadTarget &target) : work(static_cast<ReadWork *>(std::calloc(1, sizeof(ReadWork)))) {
        // Another collection answers for its own names.
        if (const ShareTable *table = target.table) {
            names.reserve(table->size() + 64);
            for (const Share &s : table->shares()) names.insert(s.name);
        }
    }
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
    if (xml_value(const_cast<xmlNode *>(count), "count", w.value) == nullptr) return false;
    return count_lets_items_in(w.value);
}

bool ConfigItemReader::accepts_count_text(std::string_view count) noexcept {
    if (state_ == nullptr) return false;
    ReadWork &w = *state_->work;
    copy_utf8_view(w.value, sizeof w.value, count);
    return count_lets_items_in(w.value);
}

void ConfigItemReader::item(const xmlNode *item) noexcept {
    if (state_ == nullptr) return;
    try {
        if (read_item(item, *state_->work, state_->share, volume_path_)) take(state_->share);
    } catch (const std::bad_alloc &) {
        lost();
    }
}

void ConfigItemReader::item(const std::vector<PlainField> &fields) noexcept {
    if (state_ != nullptr && read(fields, &state_->share)) insert(state_->share);
}

bool ConfigItemReader::read(const std::vector<PlainField> &fields, Share *share) noexcept {
    if (state_ == nullptr) return false;
    try {
        return read_item(fields, *state_->work, *share, volume_path_);
    } catch (const std::bad_alloc &) {
        lost();
        return false;
    }
}

void ConfigItemReader::insert(Share &share) noexcept {
    if (state_ == nullptr) return;
    try {
        take(share);
    } catch (const std::bad_alloc &) {
        lost();
    }
}

void ConfigItemReader::lost() noexcept {
    if (target_.table != nullptr) target_.table->failed = true;
}

namespace {

// The table as the reader inserts into it: every name the table holds is in `names`, so that
// each new name (and, in merge mode, every numbered candidate) is checked in constant time
// instead of by a walk of the table; the names of hidden records are in it too (they were read
// first under that name).
class ReadInto final : public ShareCollection {
  public:
    ReadInto(ShareTable *table, NameSet &names) noexcept : table_(table), names_(names) {}
    bool taken(std::string_view name) const override { return names_.contains(name); }
    bool add(Share &share) override {
        // A name added here is new: taken() said so, or the merge numbered it to a free one.
        names_.insert(share.name);
        try {
            table_->shares().push_back(std::move(share));
        } catch (...) {
            names_.erase(share.name);
            throw;
        }
        return true;
    }

  private:
    ShareTable *table_;
    NameSet &names_;
};

}  // namespace

void ConfigItemReader::take(Share &share) {
    ShareTable *table = target_.table;
    ReadInto table_into(table, state_->names);
    ShareCollection &into = table != nullptr ? static_cast<ShareCollection &>(table_into) : *target_.list;
    // A hint is only ever a number whose candidate was free when it was found: it is taken once
    // that share is in, so the search goes on from there.
    int *hint = target_.mode == InsertMode::number ? &state_->hints.try_emplace(share.name, 2).first->second : nullptr;
    if (insert_share(into, share, target_.mode, hint) != Inserted::refused) return;
    if (table != nullptr && !share.name.empty()) {
        // The list leaves the record out, but its file must keep it.
        share.hidden = true;
        table->shares().push_back(share);
    }
}

void ConfigItemReader::expect(std::size_t items) noexcept {
    if (state_ == nullptr) return;
    try {
        state_->names.reserve(state_->names.size() + items);
        if (target_.table == nullptr) return;
        std::vector<Share> &shares = target_.table->shares();
        shares.reserve(shares.size() + items);
    } catch (const std::bad_alloc &) {
        // Each share is still added on its own.
    }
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
// without libxml2 by the same item rules, each item made a share as the parse reaches it. The
// shares are inserted only once the whole document has turned out plain, so a document that is
// not has inserted nothing when it goes to libxml2. True when it is plain (`*readable`: its count
// lets the items in and is a number).
bool read_plain(const ReadTarget &target, const char *data, std::size_t size, const char *volume_path,
                bool *readable) {
    ConfigItemReader items(target, volume_path);
    struct Pass {
        ConfigItemReader &items;
        std::string count;
        int accepted = -1;  // whether the count lets the items in, once it is known
        std::vector<Share> shares;
    } pass{items, {}, -1, {}};
    // An item of the writer's takes 250 bytes and more: room for the shares of its files at once,
    // never more than the file's own size.
    pass.shares.reserve(size / 256);
    auto each = [](void *ctx, const std::vector<PlainField> &fields) {
        auto &p = *static_cast<Pass *>(ctx);
        if (p.accepted < 0) p.accepted = p.items.accepts_count_text(p.count) ? 1 : 0;
        if (p.accepted == 0) return true;
        try {
            Share &share = p.shares.emplace_back();
            if (!p.items.read(fields, &share)) p.shares.pop_back();
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    };
    if (!parse_plain_config(data, size, &pass.count, each, &pass)) return false;
    if (pass.accepted < 0) pass.accepted = items.accepts_count_text(pass.count) ? 1 : 0;
    *readable = false;
    if (pass.accepted == 0) return true;
    const bool numeric = count_text_numeric(pass.count.c_str());
    items.expect(pass.shares.size());
    for (Share &share : pass.shares) items.insert(share);
    *readable = numeric;
    return true;
}

bool read_as_tree(ReadTarget target, const char *data, int size, const char *url, const char *volume_path) noexcept {
    xmlDoc *doc = xmlReadMemory(data, size, url, nullptr, load_parse_options());
    if (doc == nullptr) return false;
    const bool readable = config_document_readable(doc);
    read_config_document(target, doc, volume_path);
    free_document(doc);
    return readable;
}

}  // namespace

bool read_config_bytes(ReadTarget target, const char *data, std::size_t size, const char *url,
                       const char *volume_path) noexcept {
    if (!target.valid() || data == nullptr || size > static_cast<std::size_t>(INT_MAX)) return false;
    // The plain form is parsed whole before the first share is inserted, so a document that turns
    // out not to be plain has inserted nothing when it goes to libxml2.
    try {
        bool readable = false;
        if (read_plain(target, data, size, volume_path, &readable)) return readable;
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
        if (!read_file(fd.get(), &data)) return;
    } catch (const std::bad_alloc &) {
        if (target.table != nullptr) target.table->failed = true;
        return;
    }
    if (read_config_bytes(target, data.data(), data.size(), path, volume_path)) note_readable(fd.get());
}

}  // namespace isomount
