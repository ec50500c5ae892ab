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
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "store/config_file.hpp"
#include "store/share.hpp"

namespace isomount {

namespace {

// Collects the document and hands it on in large pieces: to a descriptor with full_write, or to
// a memory buffer.
class Sink {
  public:
    explicit Sink(int fd) noexcept : fd_(fd), out_(&own_) {}
    explicit Sink(std::string &out) noexcept : out_(&out) {}

    // Throws std::bad_alloc.
    void put(std::string_view s) {
        out_->append(s);
        if (fd_ >= 0 && out_->size() >= kFlushAt) flush();
    }
    bool flush() noexcept {
        if (fd_ < 0 || !ok_) return ok_;
        const std::size_t n = own_.size();
        if (n > 0 && isomount::write_fully(fd_, own_.data(), n) != static_cast<ssize_t>(n)) ok_ = false;
        own_.clear();
        return ok_;
    }
    bool ok() const noexcept { return ok_; }

  private:
    static constexpr std::size_t kFlushAt = 64 * 1024;
    int fd_ = -1;
    std::string own_;
    std::string *out_;
    bool ok_ = true;
};

void put_escaped(Sink &out, std::string_view text) {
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

// One element of an item (indentation of the third level) holding `text`.
void put_element(Sink &out, std::string_view tag, std::string_view text) {
    out.put("      <");
    out.put(tag);
    if (text.empty()) {
        out.put("/>\n");
        return;
    }
    out.put(">");
    put_escaped(out, text);
    out.put("</");
    out.put(tag);
    out.put(">\n");
}

// A number as "%d" writes it.
void put_number_element(Sink &out, std::string_view tag, std::int32_t value) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    put_element(out, tag, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

void put_item(Sink &out, const ShareView &share) {
    out.put("    <item>\n");
    for (const ShareField &f : kShareFields) {
        if (f.kind == FieldKind::number) {
            put_number_element(out, f.tag, share.*f.view_number);
        } else {
            put_element(out, f.tag, share.t.*f.view);
        }
    }
    out.put("    </item>\n");
}

bool write_document(const ShareSource &shares, int index, Sink &out) noexcept {
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT || volumePoint[index] == nullptr) return false;
    try {
        const int count = volume_share_count(shares, index);
        out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>");
        char digits[16];
        const auto r = std::to_chars(digits, digits + sizeof digits, count);
        out.put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
        out.put("</count>\n");
        const bool written =
            for_each_written_item(shares, index, count, [&](const ShareView &share) {
                put_item(out, share);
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

bool write_config_document(isoMountList *list, int index, int fd) noexcept {
    return write_config_document(RecordShares(list), index, fd);
}

bool write_config_document(isoMountList *list, int index, std::string &out) noexcept {
    return write_config_document(RecordShares(list), index, out);
}

}  // namespace isomount
