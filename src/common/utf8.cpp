/*
 * Decodes and encodes single UTF-8 characters and copies text into fixed buffers without splitting
 * one. Both copy functions measure the text, and when it does not fit they let utf8_cut_length
 * move the cut back to the start of the character it would split.
 */
#include "common/utf8.hpp"

#include <cstring>

#include "common/text.hpp"

namespace isomount {

std::size_t utf8_char(const char *p, const char *end, std::uint32_t *cp) noexcept {
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    const unsigned char c = s[0];
    std::uint32_t value;
    int more;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        value = c & 0x1Fu;
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        value = c & 0x0Fu;
        more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
        value = c & 0x07u;
        more = 3;
    } else {
        // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could begin only overlong forms,
        // and 0xF5 upwards would pass U+10FFFF.
        return 0;
    }
    // The lead byte and all its continuation bytes must lie before end, so this comes before s[i]
    // is read.
    if (end - p <= more) return 0;
    for (int i = 1; i <= more; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (s[i] & 0x3Fu);
    }
    // The smallest value that needs this length; E0 80 AF decodes to 0x2F, below 0x800, and is
    // refused as overlong.
    const std::uint32_t min = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return static_cast<std::size_t>(more) + 1;
}

std::size_t utf8_cut_length(const char *text, std::size_t keep) noexcept {
    // text[keep] is the first byte left out; unless it continues a sequence, the cut already falls
    // between characters.
    if (!is_utf8_continuation(text[keep])) return keep;
    std::size_t i = keep;
    // No sequence is longer than four bytes, so the search back ends there. For 61 E2 82 AC and
    // keep 3 it passes 82, finds E2 and returns 1.
    while (i > 0 && keep - i < 4) {
        --i;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0) return i;       // lead byte of the split sequence
        if (c < 0x80) return keep;     // plain byte before continuation bytes: not a sequence
    }
    return keep;
}

bool copy_utf8_text(char *dst, std::size_t size, const char *src) noexcept {
    if (dst == nullptr || size == 0) return false;
    if (src == nullptr) src = "";
    std::size_t n = bounded_len(src, size);
    const bool fits = n < size;
    if (!fits) n = utf8_cut_length(src, size - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return fits;
}

bool copy_utf8_view(char *dst, std::size_t size, std::string_view src) noexcept {
    if (dst == nullptr || size == 0) return false;
    // Capped at size, so that n == size means a cut, and the view then has a byte at size - 1 for
    // utf8_cut_length to read.
    std::size_t n = src.size() < size ? src.size() : size;
    const bool fits = n < size;
    if (!fits) n = utf8_cut_length(src.data(), size - 1);
    if (n > 0) std::memmove(dst, src.data(), n);  // an empty view may hold no pointer at all
    dst[n] = '\0';
    return fits;
}

std::size_t put_utf8(char *out, std::uint32_t cp) noexcept {
    auto *o = reinterpret_cast<unsigned char *>(out);
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        // The lead byte takes the bits above the low six: U+00E9 becomes C3 A9.
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

void append_utf8(std::string &out, std::uint32_t cp) {
    char piece[4];
    out.append(piece, put_utf8(piece, cp));
}

}  // namespace isomount
