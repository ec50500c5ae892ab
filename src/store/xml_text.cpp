// The characters that an XML 1.0 file can carry, for the texts the writers put into it.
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
    while (p < end) {
        // Most of every text is ASCII, a byte below 0x80 that is a character of its own: eight
        // bytes at a time pass when each is one from 0x20 to 0x7F (a byte below 0x20 borrows
        // into its own top bit).
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            if (((w | (w - 0x2020202020202020u)) & 0x8080808080808080u) == 0) {
                p += 8;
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
