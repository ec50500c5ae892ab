// The characters that an XML 1.0 file can carry, for the texts the writers put into it.
#include <cstdint>

#include "common/utf8.hpp"
#include "store/config_file.hpp"

namespace isomount {

bool is_xml_text(const char *text, std::size_t size) noexcept {
    const char *p = text;
    const char *end = text + size;
    while (p < end) {
        std::uint32_t cp;
        const std::size_t n = utf8_char(p, end, &cp);
        if (n == 0) return false;
        // XML's Char: no control character but tab, line feed and carriage return, and neither
        // of the two noncharacters U+FFFE and U+FFFF.
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        p += n;
    }
    return true;
}

}  // namespace isomount
