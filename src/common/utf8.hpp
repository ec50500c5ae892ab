// UTF-8 text: the one place that knows how a character is encoded. Record fields and the
// configuration file hold UTF-8, and a text cut inside a character, or one holding a byte run that
// is no character, makes the file that the text is written to unreadable for the whole volume.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <cstdint>

namespace isomount {

// True for a byte that continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character that starts at `p` (before `end`): its length in bytes, with its code point in
// `*cp`; 0 when the bytes there are no valid UTF-8 character: a continuation or undefined byte
// in lead position, a sequence that `end` cuts or that lacks a continuation byte, an overlong
// form, a UTF-16 surrogate or a value beyond U+10FFFF. Every byte below 0x80 is a character of
// its own, NUL included. `p` must lie before `end`.
std::size_t utf8_char(const char *p, const char *end, std::uint32_t *cp) noexcept;

// Length to keep when `text` is cut to `keep` bytes: shortened to the start of a UTF-8 sequence
// that the cut would split. A byte run that is no valid sequence anyway is cut where it stands.
// Reads text[keep] and up to four bytes before it.
std::size_t utf8_cut_length(const char *text, std::size_t keep) noexcept;

// copy_text for record fields and the configuration file: cut at size - 1 and always
// terminated, but a cut never ends inside a UTF-8 sequence. A split character would make the
// configuration file that the record is later written to unreadable for the whole volume.
// Reads at most `size` bytes of `src`; NULL copies the empty text. True when the whole text fit.
bool copy_utf8_text(char *dst, std::size_t size, const char *src) noexcept;

// The same for a text without NUL bytes given by its length.
bool copy_utf8_view(char *dst, std::size_t size, std::string_view src) noexcept;

template <std::size_t N>
bool copy_utf8_text(char (&dst)[N], const char *src) noexcept {
    return copy_utf8_text(dst, N, src);
}

// Writes the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out` (room for 4 bytes) and
// returns its length.
std::size_t put_utf8(char *out, std::uint32_t cp) noexcept;

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`. May throw bad_alloc.
void append_utf8(std::string &out, std::uint32_t cp);

}  // namespace isomount
