// The administrator account: the account with user id 500 in the password file, as the device
// creates it. The file is read here directly: asking a shell pipeline of cat and awk would start
// two programs found on the caller's PATH, and awk's printf would take a "%" in a name for a
// format.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "sysinfo/sysinfo.hpp"

namespace isomount::sysinfo {
namespace {

// The name is handed out in this buffer; the next call overwrites it.
char g_admin[kAdminSize];
// Returned when the file cannot be read; the library never writes into it.
char g_no_admin[1];

// Field `index` (from 0) of a colon-separated line; empty when the line has fewer fields.
std::string_view field(std::string_view line, int index) noexcept {
    for (; index > 0; --index) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return {};
        line.remove_prefix(colon + 1);
    }
    return line.substr(0, line.find(':'));
}

// Whether a user id field reads as the number 500 the way awk compares a field with a number:
// blanks around it allowed, any decimal spelling of the value ("0500", "500.0", "5e2").
bool is_admin_id(std::string_view id) noexcept {
    while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
    char text[64];
    if (id.empty() || id.size() >= sizeof text ||
        id.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        return false;
    std::memcpy(text, id.data(), id.size());
    text[id.size()] = '\0';
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    return end == text + id.size() && errno == 0 && value == 500.0;
}

}  // namespace

void read_admin_names(std::FILE *passwd, char (&out)[kAdminSize]) noexcept {
    // The names of every account with id 500, run together, read back in pieces of
    // kAdminSize - 1 bytes of which the last one is kept: a name of the buffer's length or more
    // ends up as its last piece, never written past the buffer.
    std::size_t len = 0;
    LineReader lines(passwd, LongLines::kWhole);
    while (char *line = lines.next()) {
        std::string_view text(line, lines.size());
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (!is_admin_id(field(text, 2))) continue;
        for (char c : field(text, 0)) {
            if (len == kAdminSize - 1) len = 0;
            out[len++] = c;
        }
    }
    out[len] = '\0';
    strip_line_end(out);
}

char *admin_account() noexcept {
    FilePtr passwd(std::fopen(paths::kPasswd, "re"));
    if (!passwd) {
        std::perror("popen");
        g_no_admin[0] = '\0';
        return g_no_admin;
    }
    // Without an account of that id the answer is no name, not the name an earlier call found.
    read_admin_names(passwd.get(), g_admin);
    return g_admin;
}

}  // namespace isomount::sysinfo
