/*
 * Reduces share names to the form in which they are compared, and checks names and user-list
 * entries for text that smb.conf cannot hold. One walk, fold, hands out a name in folded pieces:
 * folded joins them into a string for the key and the reserved-name test, while smb_name_has_key
 * matches them against a key as they come. Since both ways use the same pieces, a key made by one
 * fits the test in the other. The problem checks build no string and report the first problem they
 * meet.
 */
#include "common/share_name.hpp"

#include <cctype>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include "common/utf8.hpp"

namespace isomount {
namespace {

bool is_blank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }

// Upper case of one code point, by the C library's Unicode tables (the locale of the calling
// program plays no part); ASCII alone where the UTF-8 locale is not installed.
char32_t upper(char32_t cp) noexcept {
    // Made on the first call and kept for the life of the process, so that a folding walk does not
    // load a locale for each character.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    // toupper is defined only for EOF and unsigned char values, so a larger code point must not
    // reach it and stays as it is.
    return cp < 0x80 ? static_cast<char32_t>(std::toupper(static_cast<int>(cp))) : cp;
}

// Folds the name piece by piece: every character upper-cased, every run of blanks `blank` (""
// leaves them out), bytes that are no UTF-8 character as they are. emit(piece) returns false to
// stop the walk; fold returns false when it was stopped.
template <typename Emit>
bool fold(std::string_view name, std::string_view blank, Emit &&emit) {
    const char *p = name.data();
    const char *const end = p + name.size();
    while (p < end) {
        if (is_blank(static_cast<unsigned char>(*p))) {
            while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
            // Emitted once the whole run is behind p: "a \t b" gives "A", " ", "B".
            if (!emit(blank)) return false;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = utf8_char(p, end, &cp);
        if (n == 0) {
            // Only one byte is passed over, so a valid character right after a stray byte is still
            // folded.
            if (!emit(std::string_view(p++, 1))) return false;
            continue;
        }
        // The piece lives in this buffer for one round only; emit has to use or copy it before it
        // returns.
        char piece[4];
        if (!emit(std::string_view(piece, put_utf8(piece, static_cast<std::uint32_t>(upper(static_cast<char32_t>(cp)))))))
            return false;
        // Moves on by the length read, since the upper-case form may have another length.
        p += n;
    }
    return true;
}

std::string folded(std::string_view name, std::string_view blank) {
    std::string out;
    out.reserve(name.size());
    fold(name, blank, [&out](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

}  // namespace

std::string smb_name_key(std::string_view name) { return folded(name, " "); }

bool smb_name_has_key(std::string_view name, std::string_view key) noexcept {
    std::size_t at = 0;
    const bool whole = fold(name, " ", [&](std::string_view piece) noexcept {
        // substr throws when at lies beyond the key; at grows only by pieces that matched, so it
        // never passes key.size().
        if (key.substr(at, piece.size()) != piece) return false;
        at += piece.size();
        return true;
    });
    // A name that is only the beginning of the key matches to its end too: "my" against "MY DISK"
    // stops with at 2, not 7.
    return whole && at == key.size();
}

bool smb_reserved_name(std::string_view name) {
    static constexpr std::string_view kReserved[] = {"GLOBAL", "GLOBALS", "HOMES", "PRINTERS", "PRINT$", "IPC$"};
    // With "" for each run of blanks, "Glo bal" becomes "GLOBAL" and is caught.
    const std::string key = folded(name, "");
    for (std::string_view r : kReserved)
        if (key == r) return true;
    return false;
}

const char *smb_name_problem(std::string_view name) noexcept {
    // front() and back() need a non-empty view; an empty name passes all these checks and gives
    // nullptr.
    if (!name.empty() && (is_blank(static_cast<unsigned char>(name.front())) ||
                          is_blank(static_cast<unsigned char>(name.back()))))
        return "begins or ends with a blank, which Samba drops";
    if (name.find(']') != std::string_view::npos) return "holds ']', which ends a section name";
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return "holds a slash or backslash, which a client cannot name";
    if (name.find('%') != std::string_view::npos) return "holds '%', which Samba expands";
    for (std::size_t i = 1; i < name.size(); ++i)
        if (is_blank(static_cast<unsigned char>(name[i])) && is_blank(static_cast<unsigned char>(name[i - 1])))
            return "holds a run of blanks, which Samba reads as one blank";
    return nullptr;
}

bool has_control_byte(std::string_view name) noexcept {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

const char *smb_list_entry_problem(std::string_view entry) noexcept {
    std::string_view name = entry;
    // A single '@' marks a group and is no part of the name, so "@" alone names nobody, as does
    // "".
    if (!name.empty() && name.front() == '@') name.remove_prefix(1);
    if (name.empty()) return "names nobody";
    if (has_control_byte(name)) return "holds a control byte";
    for (const char *p = name.data(), *end = p + name.size(); p < end;) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_char(p, end, &cp);
        if (n == 0) return "is not valid UTF-8";
        p += n;
    }
    if (name.front() == '+' || name.front() == '&') return "begins with '+' or '&', which Samba reads as a group";
    // The text is valid UTF-8 by now, so bytes of longer characters are all 0x80 or above and
    // cannot be mistaken for these signs.
    for (char c : name) {
        switch (c) {
        case ' ':
        case '\t': return "holds a blank";
        case ',': return "holds ','";
        case ';': return "holds ';'";
        case '"': return "holds '\"'";
        case '%': return "holds '%', which Samba expands";
        case '\\': return "holds '\\', which Samba reads as a domain separator";
        default: break;
        }
    }
    return nullptr;
}

}  // namespace isomount
