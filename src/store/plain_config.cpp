// The plain-form reader: one pass over the bytes, refusing at the first thing that libxml2 could
// read in any way other than the plain outline.
#include "store/plain_config.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "store/config_file.hpp"

namespace isomount {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Far below libxml2's own limits on a text node and on a name, so that libxml2 never refuses a
// document for its size when this reader accepts it.
constexpr std::size_t kMaxText = 1000000;
constexpr std::size_t kMaxName = 1000;

// Byte classes, looked up once per byte of the tags, of the indentation between them and of the
// texts. kText: an ASCII character of a text that needs no second look (not a blank, "<", "&",
// "]" or a control character).
enum : unsigned char { kBlank = 1, kNameStart = 2, kNameChar = 4, kText = 8 };
constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {' ', '\t', '\n'}) t[c] = kBlank;
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') t[c] = kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '.' || c == '-') t[c] = kNameChar;
        if (c > 0x20 && c < 0x80 && c != '<' && c != '&' && c != ']') t[c] |= kText;
    }
    return t;
}();

bool is_a(char c, unsigned char cls) noexcept { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }

// XML's Char, for the code point of a character reference.
bool is_xml_char(std::uint32_t cp) noexcept {
    return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The reference that starts after the "&" at `p` (before `end`): appended to `out` as the text
// it stands for, with `p` moved past its ";". False for anything but a predefined entity or a
// character reference to an XML character.
bool append_reference(const char *&p, const char *end, std::string &out) {
    static constexpr struct {
        std::string_view name;
        char text;
    } kEntities[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    if (rest.empty()) return false;
    if (rest[0] != '#') {
        for (const auto &e : kEntities) {
            if (rest.substr(0, e.name.size()) == e.name) {
                out += e.text;
                p += e.name.size();
                return true;
            }
        }
        return false;
    }
    // Only a lower-case "x" marks the hexadecimal form; at least one digit, then ";".
    const bool hex = rest.size() > 1 && rest[1] == 'x';
    std::size_t i = hex ? 2 : 1;
    const std::size_t first = i;
    std::uint32_t cp = 0;
    for (; i < rest.size() && rest[i] != ';'; ++i) {
        const char c = rest[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        cp = cp * (hex ? 16 : 10) + digit;
        if (cp > 0x10FFFF) return false;  // before it could overflow
    }
    if (i == first || i == rest.size() || !is_xml_char(cp)) return false;
    append_utf8(out, cp);
    p += i + 1;
    return true;
}

class Parser {
  public:
    // Every item's fields go to emit(ctx, fields) as soon as its end tag is read, in one vector
    // that the next item reuses; a false from emit ends the parse (false). Values that needed
    // unescaping are kept in `owned`, which keeps them all when `keep_owned` and only the current
    // item's otherwise.
    Parser(const char *data, std::size_t size, std::string_view *count, std::deque<std::string> &owned,
           bool keep_owned, PlainItemSink emit, void *ctx) noexcept
        : p_(data), end_(data + size), count_(count), owned_(owned), keep_owned_(keep_owned), emit_(emit), ctx_(ctx) {}
    // The count's text also into `copy`, once it is read.
    void copy_count_to(std::string *copy) noexcept { count_copy_ = copy; }

    bool document() {
        if (starts_with(kDeclaration)) {
            p_ += kDeclaration.size();
            skip_blanks();
        }
        Tag root, section, count;
        if (!tag(&root) || root.kind != Tag::open) return false;
        skip_blanks();
        if (!tag(&section) || section.kind != Tag::open) return false;
        skip_blanks();
        if (!tag(&count) || count.kind == Tag::close || count.name != "count") return false;
        if (count.kind == Tag::open && !text_to_end(count.name, count_)) return false;
        // The items' unescaped values go with their item: the count's text is copied first.
        if (count_copy_ != nullptr) count_copy_->assign(count_->data(), count_->size());
        std::vector<PlainField> fields;
        for (;;) {
            skip_blanks();
            Tag item;
            if (!tag(&item)) return false;
            if (item.kind == Tag::close) {
                if (item.name != section.name) return false;
                break;
            }
            fields.clear();
            if (!keep_owned_) owned_.clear();
            if (item.kind == Tag::open && !item_body(item.name, fields)) return false;
            if (!emit_(ctx_, fields)) return false;
        }
        skip_blanks();
        Tag root_end;
        if (!tag(&root_end) || root_end.kind != Tag::close || root_end.name != root.name) return false;
        skip_blanks();
        return p_ == end_;
    }

  private:
    struct Tag {
        enum Kind { open, close, empty } kind = open;
        std::string_view name;
    };

    bool starts_with(std::string_view s) const noexcept {
        return static_cast<std::size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
    }

    // The loops over bytes run on a local copy of the position: a byte read through p_ could be
    // a byte of p_ itself as far as the compiler knows, so the member would be stored anew for
    // every byte.
    void skip_blanks() noexcept {
        const char *p = p_;
        while (p < end_ && is_a(*p, kBlank)) ++p;
        p_ = p;
    }

    // One tag at p_: <name>, </name> or <name/>, and nothing else.
    bool tag(Tag *t) noexcept {
        if (p_ == end_ || *p_ != '<') return false;
        ++p_;
        t->kind = Tag::open;
        if (p_ < end_ && *p_ == '/') {
            t->kind = Tag::close;
            ++p_;
        }
        const char *name = p_;
        if (p_ == end_ || !is_a(*p_, kNameStart)) return false;
        const char *p = p_;
        while (p < end_ && is_a(*p, kNameChar)) ++p;
        p_ = p;
        if (static_cast<std::size_t>(p_ - name) > kMaxName) return false;
        t->name = std::string_view(name, static_cast<std::size_t>(p_ - name));
        if (t->kind == Tag::open && p_ < end_ && *p_ == '/') {
            t->kind = Tag::empty;
            ++p_;
        }
        if (p_ == end_ || *p_ != '>') return false;
        ++p_;
        return true;
    }

    // The fields of an item after its start tag, up to and with its end tag.
    bool item_body(std::string_view name, std::vector<PlainField> &fields) {
        for (;;) {
            const char *before = p_;
            skip_blanks();
            const bool blanks = p_ != before;
            Tag field;
            if (!tag(&field)) return false;
            if (field.kind == Tag::close) {
                // Blanks that are an item's whole content stay as a text node of their own.
                return field.name == name && !(fields.empty() && blanks);
            }
            PlainField read{field.name, {}, false};
            if (field.kind == Tag::open && !text_to_end(field.name, &read.value, &read.referenced)) return false;
            fields.push_back(read);
        }
    }

    // The text after the start tag of element `name`, up to and with its end tag, into `*value`
    // (and into `*referenced` whether it held a reference).
    // One pass over its bytes finds the end and checks it as is_xml_text does (without carriage
    // return): the tags and the blanks between them are ASCII of their own classes, so the texts
    // are the only place where anything else can stand.
    bool text_to_end(std::string_view name, std::string_view *value, bool *referenced = nullptr) {
        const char *start = p_;
        const char *q = p_;
        bool amp = false, solid = false;
        for (; q < end_; ++q) {
            const auto c = static_cast<unsigned char>(*q);
            if ((kClass[c] & kText) != 0) {
                solid = true;
                continue;
            }
            if (c == '<') break;
            if (c == ' ' || c == '\t' || c == '\n') continue;
            solid = true;
            if (c == '&') {
                amp = true;
            } else if (c == ']') {
                if (end_ - q >= 3 && q[1] == ']' && q[2] == '>') return false;
            } else if (c < 0x80) {
                return false;  // a control character, carriage return included
            } else {
                std::uint32_t cp;
                const std::size_t n = utf8_char(q, end_, &cp);
                if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
                q += n - 1;
            }
        }
        if (q == end_) return false;
        const char *lt = q;
        const std::size_t size = static_cast<std::size_t>(lt - start);
        const std::string_view raw(start, size);
        if (size > kMaxText) return false;
        if (size > 0 && !solid) return false;
        if (referenced != nullptr) *referenced = amp;
        if (!amp) {
            *value = raw;
        } else {
            std::string &text = owned_.emplace_back();
            text.reserve(size);
            for (const char *p = start; p < lt;) {
                const auto *a = static_cast<const char *>(std::memchr(p, '&', static_cast<std::size_t>(lt - p)));
                const char *stop = a != nullptr ? a : lt;
                text.append(p, stop);
                p = stop;
                if (a == nullptr) break;
                ++p;
                if (!append_reference(p, lt, text)) return false;
            }
            *value = text;
        }
        p_ = lt;
        return end_tag(name);
    }

    // The end tag </name> at p_, and nothing else: tag() would read the same name from it, as
    // ">" is no name character.
    bool end_tag(std::string_view name) noexcept {
        const std::size_t n = name.size();
        if (static_cast<std::size_t>(end_ - p_) < n + 3 || p_[1] != '/' || p_[n + 2] != '>' ||
            !same_bytes(p_ + 2, name.data(), n))
            return false;
        p_ += n + 3;
        return true;
    }

    const char *p_;
    const char *end_;
    std::string_view *count_;
    std::string *count_copy_ = nullptr;
    std::deque<std::string> &owned_;
    bool keep_owned_;
    PlainItemSink emit_;
    void *ctx_;
};

// The size of the input before its first byte is parsed: libxml2 takes the size of a buffer as an
// int. The bytes themselves are checked as the parse reads them (text_to_end).
bool plain_input(const char *data, std::size_t size) noexcept {
    return data != nullptr && size != 0 && size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

bool parse_plain_config(const char *data, std::size_t size, PlainDocument *out) noexcept {
    out->count = {};
    out->items.clear();
    out->owned.clear();
    if (!plain_input(data, size)) return false;
    auto keep = [](void *ctx, const std::vector<PlainField> &fields) {
        auto *doc = static_cast<PlainDocument *>(ctx);
        try {
            doc->items.push_back(fields);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    };
    try {
        return Parser(data, size, &out->count, out->owned, true, keep, out).document();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool parse_plain_config(const char *data, std::size_t size, std::string *count, PlainItemSink emit,
                        void *ctx) noexcept {
    if (!plain_input(data, size)) return false;
    try {
        count->clear();
        std::deque<std::string> owned;
        std::string_view view;
        Parser parser(data, size, &view, owned, false, emit, ctx);
        parser.copy_count_to(count);
        return parser.document();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace isomount
