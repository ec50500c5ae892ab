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
#include <array>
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
// A table of them and four bytes a step: four compares a byte, each a branch, cost twice as much.
constexpr std::array<unsigned char, 256> kEscaped = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {'<', '>', '&', '\r'}) t[c] = 1;
    return t;
}();

bool needs_escape(std::string_view text) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    for (; n >= 4; n -= 4, p += 4)
        if ((kEscaped[p[0]] | kEscaped[p[1]] | kEscaped[p[2]] | kEscaped[p[3]]) != 0) return true;
    for (; n > 0; --n, ++p)
        if (kEscaped[*p] != 0) return true;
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

// The tags of an item, made once, joined into the pieces that stand between two fields' texts:
// what ends field i - 1 (its end tag, or nothing after an empty-element tag) and what starts field
// i (its start tag, or its whole empty-element tag when it has no text), for each of the four
// ways the two can be empty. An item is then twelve pieces of tags and its texts, where one piece
// per tag was some 35 copies a share. Field 0's pieces start with the item's start tag; the
// pieces after the last field end with the item's end tag. Indentation of the third level.
constexpr std::size_t kFields = std::size(kShareFields);
struct ItemTags {
    std::string lead[kFields + 1][2][2];  // [field][field before empty][field empty]
    std::size_t fixed = 0;                // the tags of an item whose fields all have text
};

const ItemTags &item_tags() {
    static const ItemTags *const tags = [] {
        auto *t = new ItemTags;
        for (std::size_t i = 0; i <= kFields; ++i) {
            for (int before_empty = 0; before_empty < 2; ++before_empty) {
                for (int empty = 0; empty < 2; ++empty) {
                    std::string &lead = t->lead[i][before_empty][empty];
                    if (i == 0) {
                        lead = "    <item>\n";
                    } else if (!before_empty) {
                        lead = "</" + std::string(kShareFields[i - 1].tag) + ">\n";
                    }
                    if (i == kFields) {
                        lead += "    </item>\n";
                    } else {
                        const std::string tag = kShareFields[i].tag;
                        lead += empty ? "      <" + tag + "/>\n" : "      <" + tag + ">";
                    }
                }
            }
            t->fixed += t->lead[i][0][0].size();
        }
        return t;
    }();
    return *tags;
}

void put_item(Sink &out, const ItemTags &tags, const ShareView &share) {
    int before_empty = 0;
    for (std::size_t i = 0; i < kFields; ++i) {
        const ShareField &f = kShareFields[i];
        // A number as "%d" writes it.
        char digits[16];
        std::string_view text;
        if (f.kind == FieldKind::number) {
            const auto r = std::to_chars(digits, digits + sizeof digits, share.*f.view_number);
            text = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
        } else {
            text = share.t.*f.view;
        }
        const int empty = text.empty() ? 1 : 0;
        out.put(tags.lead[i][before_empty][empty]);
        if (!empty) put_escaped(out, text);
        before_empty = empty;
    }
    out.put(tags.lead[kFields][before_empty][0]);
}

// Room for the item of `share` when nothing in it is escaped: its texts and its tags (an
// empty-element tag is shorter than the start and end tags it stands for).
std::size_t item_size_hint(const ShareView &share, const ItemTags &tags) noexcept {
    std::size_t n = tags.fixed;
    for (const ShareField &f : kShareFields) n += f.kind == FieldKind::number ? 11 : (share.t.*f.view).size();
    return n;
}

bool write_document(const ShareSource &shares, int index, Sink &out) noexcept {
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT || volume_point(index) == nullptr) return false;
    try {
        const ItemTags &tags = item_tags();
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
