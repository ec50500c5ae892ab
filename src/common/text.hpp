// Fixed-buffer text helpers: every copy or format into a record field or a work buffer goes
// through these, so nothing is ever written past a buffer and a caller learns whether it fit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace isomount {

// Copies `src` into `dst` of `size` bytes, cut at size - 1 and always terminated.
// Returns true when the whole text fit. A NULL `src` copies the empty text.
bool copy_text(char *dst, std::size_t size, const char *src) noexcept;

template <std::size_t N>
bool copy_text(char (&dst)[N], const char *src) noexcept {
    return copy_text(dst, N, src);
}

// snprintf into `dst`; returns true when the formatted text fit whole (and formatting worked).
// On a cut the buffer still holds the terminated prefix.
bool format_text(char *dst, std::size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
bool vformat_text(char *dst, std::size_t size, const char *fmt, std::va_list ap) noexcept;

// Appends `src` to the terminated text in `dst`; false (dst unchanged) when it would not fit.
bool append_text(char *dst, std::size_t size, const char *src) noexcept;

// Length of `s` but at most `max` (never reads past s[max - 1]).
inline std::size_t bounded_len(const char *s, std::size_t max) noexcept {
    const void *nul = std::memchr(s, '\0', max);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - s) : max;
}

// The text of a record field: up to its terminator, or the whole field when it has none.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) noexcept {
    return {field, bounded_len(field, N)};
}

// Whether the `n` bytes at `a` and `b` are the same. For the short names the readers compare (a
// tag, a field's element), a loop in place costs a fraction of a call of memcmp on 32-bit ARM,
// whose C library compares a byte at a time behind a call, a PLT stub and its set-up; elsewhere
// the C library's vector compares are cheaper than the loop.
inline bool same_bytes(const char *a, const char *b, std::size_t n) noexcept {
#if defined(__arm__)
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
#else
    return std::memcmp(a, b, n) == 0;
#endif
}

// Whether the `n` bytes at `a` and `b` are the same, for long blocks (a stored file read back
// against the text written to it). 32-bit ARM's C library compares with plain C code there; eight
// aligned words a step cost less. Blocks whose addresses differ modulo 4 (never
// the case for a read buffer against the text: both start aligned) stay with the C library.
inline bool same_block(const char *a, const char *b, std::size_t n) noexcept {
#if defined(__arm__)
    using Word = std::uint32_t __attribute__((may_alias));
    const auto at = [](const char *p) noexcept { return reinterpret_cast<std::uintptr_t>(p); };
    if (((at(a) ^ at(b)) & 3) != 0) return std::memcmp(a, b, n) == 0;
    for (; n > 0 && (at(a) & 3) != 0; --n)
        if (*a++ != *b++) return false;
    const Word *wa = reinterpret_cast<const Word *>(a);
    const Word *wb = reinterpret_cast<const Word *>(b);
    for (; n >= 32; n -= 32, wa += 8, wb += 8)
        if (((wa[0] ^ wb[0]) | (wa[1] ^ wb[1]) | (wa[2] ^ wb[2]) | (wa[3] ^ wb[3]) | (wa[4] ^ wb[4]) |
             (wa[5] ^ wb[5]) | (wa[6] ^ wb[6]) | (wa[7] ^ wb[7])) != 0)
            return false;
    for (; n >= 4; n -= 4, ++wa, ++wb)
        if (*wa != *wb) return false;
    a = reinterpret_cast<const char *>(wa);
    b = reinterpret_cast<const char *>(wb);
    for (; n > 0; --n)
        if (*a++ != *b++) return false;
    return true;
#else
    return std::memcmp(a, b, n) == 0;
#endif
}

// Whether `text` is the terminated text `name` (on 32-bit ARM without strlen first).
inline bool same_text(std::string_view text, const char *name) noexcept {
#if defined(__arm__)
    for (const char c : text) {
        if (*name != c || c == '\0') return false;  // the terminator ends `name` first
        ++name;
    }
    return *name == '\0';
#else
    return text == std::string_view(name);
#endif
}

}  // namespace isomount
