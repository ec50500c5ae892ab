// The configuration file written straight from the share list, without building a libxml2
// document first: a commit writes every volume's file, and building, serialising and freeing a
// tree of eleven elements per share cost more than the rest of the commit together.
//
// The bytes must stay exactly those of libxml2's formatted UTF-8 writer for the volume's document
// built as a tree (devices carry files written that way, and the tests compare the two): the XML declaration, one element per line indented by two blanks per level, a text-only
// element on one line, an element without text as an empty-element tag, and in texts "<", ">",
// "&" and carriage return escaped as "&lt;", "&gt;", "&amp;" and "&#13;", every other byte as it
// is (texts are valid UTF-8 here: written_item, the rule of both writers, leaves out shares with
// other texts).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "common/switches.hpp"
#include "store/config_file.hpp"
#include "store/share.hpp"

namespace isomount {

namespace {

// Collects the document and hands it on in large pieces: to a descriptor with full_write, or to
// a memory buffer. The pieces go into room made ahead in the buffer with one copy each, not
// through std::string's append: its checks and branches cost as much as copying a short tag (on
// 32-bit ARM more), and a file is some 35 pieces a share.
class Sink {
  public:
    explicit Sink(int fd) noexcept : fd_(fd), out_(&own_) {}
    explicit Sink(std::string &out) noexcept : out_(&out), used_(out.size()) {}
    // The buffer ends with what was put: the room left goes.
    ~Sink() { out_->resize(used_); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    // Throws std::bad_alloc.
    [[gnu::always_inline]] void put(std::string_view s) {
        if (out_->size() - used_ < s.size()) grow(s.size());
        if (!s.empty()) std::memcpy(out_->data() + used_, s.data(), s.size());
        used_ += s.size();
        if (fd_ >= 0 && used_ >= kFlushAt) flush();
    }
    bool flush() noexcept {
        if (fd_ < 0 || !ok_) return ok_;
        if (used_ > 0 && isomount::write_fully(fd_, own_.data(), used_) != static_cast<ssize_t>(used_)) ok_ = false;
        used_ = 0;
        return ok_;
    }
    bool ok() const noexcept { return ok_; }
    // Room for `n` bytes in a memory buffer (a descriptor's is flushed in pieces instead).
    void expect(std::size_t n) {
        if (fd_ < 0 && out_->size() - used_ < n) out_->resize(used_ + n);
    }

  private:
    static constexpr std::size_t kFlushAt = 64 * 1024;
    void grow(std::size_t n) { out_->resize(std::max({used_ + n, 2 * out_->size(), std::size_t{256}})); }
    int fd_ = -1;
    std::string own_;
    std::string *out_;
    std::size_t used_ = 0;  // the bytes of *out_ put so far; the rest is room
    bool ok_ = true;
};

// The bytes that a text needs escaped in; a scan for them lets most texts go out in one piece.
bool needs_escape(std::string_view text) noexcept {
    for (const char c : text)
        if (c == '<' || c == '>' || c == '&' || c == '\r') return true;
    return false;
}

void put_escaped(Sink &out, std::string_view text) {
    if (!needs_escape(text)) {
        out.put(text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *esc;
        switch (text[i]) {
            case '<': esc = "&lt;"; break;
            case '>': esc = "&gt;"; break;
            case '&': esc = "&amp;"; break;
            case '\r': esc = "&#13;"; break;
            default: continue;
        }
        out.put(text.substr(start, i - start));
        out.put(esc);
        start = i + 1;
    }
    out.put(text.substr(start));
}

// The tags of one field of an item (indentation of the third level), made once: an element with
// text is open + text + close, one without is empty.
struct FieldTags {
    std::string open, close, empty;
};

const FieldTags *field_tags() {
    static const FieldTags *const tags = [] {
        auto *t = new FieldTags[std::size(kShareFields)];
        for (std::size_t i = 0; i < std::size(kShareFields); ++i) {
            const std::string tag = kShareFields[i].tag;
            t[i].open = "      <" + tag + ">";
            t[i].close = "</" + tag + ">\n";
            t[i].empty = "      <" + tag + "/>\n";
        }
        return t;
    }();
    return tags;
}

// One element of an item holding `text`.
void put_element(Sink &out, const FieldTags &tags, std::string_view text) {
    if (text.empty()) {
        out.put(tags.empty);
        return;
    }
    out.put(tags.open);
    put_escaped(out, text);
    out.put(tags.close);
}

// A number as "%d" writes it.
void put_number_element(Sink &out, const FieldTags &tags, std::int32_t value) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    put_element(out, tags, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void put_item(Sink &out, const FieldTags *tags, const ShareView &share) {
    out.put("    <item>\n");
    for (std::size_t i = 0; i < std::size(kShareFields); ++i) {
        const ShareField &f = kShareFields[i];
        if (f.kind == FieldKind::number) {
            put_number_element(out, tags[i], share.*f.view_number);
        } else {
            put_element(out, tags[i], share.t.*f.view);
        }
    }
    out.put("    </item>\n");
}

// Room for the item of `share` when nothing in it is escaped: its texts and the fixed part.
std::size_t item_size_hint(const ShareView &share, const FieldTags *tags) noexcept {
    std::size_t n = 24;  // "    <item>\n" and "    </item>\n"
    for (std::size_t i = 0; i < std::size(kShareFields); ++i) {
        const ShareField &f = kShareFields[i];
        n += tags[i].open.size() + tags[i].close.size();
        n += f.kind == FieldKind::number ? 11 : (share.t.*f.view).size();
    }
    return n;
}

bool write_document(const ShareSource &shares, int index, Sink &out) noexcept {
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT || volume_point(index) == nullptr) return false;
    try {
        const FieldTags *tags = field_tags();
        // The count and the room the items take, in one pass: the buffer grows once, not by
        // doubling through the size of the whole file.
        int count = 0;
        std::size_t room = 128;
        auto measure = [&](const ShareView &share) {
            if (on_volume(share.t.path, index)) {
                ++count;
                room += item_size_hint(share, tags);
            }
            return true;
        };
        shares.for_each(measure);
        out.expect(room);
        out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>");
        char digits[16];
        const auto r = std::to_chars(digits, digits + sizeof digits, count);
        out.put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
        out.put("</count>\n");
        const bool written =
            for_each_written_item(shares, index, count, [&](const ShareView &share) {
                put_item(out, tags, share);
                return out.ok();
            });
        if (!written) return false;
        out.put("  </iso_mount>\n</config>\n");
        return out.flush();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

bool write_config_document(const ShareSource &shares, int index, int fd) noexcept {
    if (fd < 0) return false;
    Sink out(fd);
    return write_document(shares, index, out);
}

bool write_config_document(const ShareSource &shares, int index, std::string &out) noexcept {
    Sink sink(out);
    return write_document(shares, index, sink);
}

}  // namespace isomount
