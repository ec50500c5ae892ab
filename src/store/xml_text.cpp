// The characters that an XML 1.0 file can carry, for the texts the writers put into it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"
#include "store/config_file.hpp"

namespace isomount {

// XML's Char: no control character but tab, line feed and carriage return, and neither of the two
// noncharacters U+FFFE and U+FFFF.
bool is_xml_text(const char *text, std::size_t size) noexcept {
    const char *p = text;
    const char *end = text + size;
    // Most of every text is ASCII, a byte below 0x80 that is a character of its own: a machine
    // word of bytes at a time passes when each is one from 0x20 to 0x7F (a byte below 0x20
    // borrows into its own top bit). A 32-bit ARM without unaligned loads (armel) reads a word
    // only where it is aligned (any other load is a call of memcpy there), and does 32-bit words:
    // 64-bit arithmetic takes it two instructions a step.
    using Word = std::uintptr_t;
    constexpr Word kBlank = static_cast<Word>(0x2020202020202020u), kHigh = static_cast<Word>(0x8080808080808080u);
#if defined(__arm__) && !defined(__ARM_FEATURE_UNALIGNED)
    constexpr bool kAlignedOnly = true;
#else
    constexpr bool kAlignedOnly = false;
#endif
    while (p < end) {
        if (end - p >= static_cast<std::ptrdiff_t>(sizeof(Word)) &&
            (!kAlignedOnly || reinterpret_cast<std::uintptr_t>(p) % sizeof(Word) == 0)) {
            Word w;
            std::memcpy(&w, kAlignedOnly ? __builtin_assume_aligned(p, sizeof(Word)) : p, sizeof w);
            if (((w | (w - kBlank)) & kHigh) == 0) {
                p += sizeof(Word);
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        std::uint32_t cp;
        const std::size_t n = utf8_char(p, end, &cp);
        if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
        p += n;
    }
    return true;
}

}  // namespace isomount
