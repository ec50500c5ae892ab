// Share records to smb.conf sections.
//
// smb.conf is a line format with no quoting: a value runs to the end of its line, surrounding
// blanks are dropped, a trailing backslash joins the next line, "%" starts a substitution in
// almost every value, "]" ends a section name, and section names are compared ignoring case and
// runs of blanks (common/share_name.hpp).
// A share whose name, path or access lists cannot be written so that Samba reads back exactly
// what the record says is therefore left out (and named), never written approximately: an
// approximation could publish another directory, widen who gets in, or replace another share.
#include "cifsconf/render.hpp"

#include "common/component.hpp"
#include "common/share_name.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

namespace cifsconf {

namespace {

// Decodes the UTF-8 sequence at s[i] and moves i past it; nothing for a byte that does not start
// a well-formed, shortest-form sequence of a Unicode scalar value.
std::optional<char32_t> utf8_at(std::string_view s, size_t &i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    const size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (n == 0 || c > 0xF4 || n >= s.size() - i) return std::nullopt;
    char32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += n + 1;
    return cp;
}

bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!utf8_at(s, i)) return false;
    return true;
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Why a value cannot be written as an smb.conf value that reads back as itself; nothing when it
// can. `what` names the value in the reason.
std::optional<std::string> value_problem(std::string_view v, const std::string &what) {
    if (has_control(v)) return what + " holds a control byte (a line break would start a new line of the configuration)";
    if (v.find('%') != std::string_view::npos) return what + " holds '%', which Samba expands";
    if (!is_utf8(v)) return what + " is not valid UTF-8";
    if (!v.empty() && (is_blank(v.front()) || is_blank(v.back())))
        return what + " begins or ends with a blank, which Samba drops";
    if (!v.empty() && v.back() == '\\') return what + " ends with '\\', which joins the next line";
    return std::nullopt;
}

// The entries of an access list, split the way the library reads it: "#" and "," separate.
std::vector<std::string> entries_of(const std::string &list) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : list) {
        if (c == '#' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// An access list as a Samba user list ("alice @staff"), or the reason it cannot be one: an entry
// that Samba would read as someone else is never written (common/share_name.hpp).
std::optional<std::string> samba_list(const std::string &list, const std::string &what, std::string *out) {
    std::string text;
    for (const std::string &e : entries_of(list)) {
        if (const char *why = isomount::smb_list_entry_problem(e))
            return what + " entry '" + shown(e) + "' cannot be written in a Samba user list (it " + why + ")";
        if (!text.empty()) text += ' ';
        text += e;
    }
    *out = text;
    return std::nullopt;
}

// A share's directory is the one its add mounted the image on: one directory right below
// /mnt/isoMount/ (a rename keeps it). A record naming anything else, "/" or a data volume, comes
// from a damaged or foreign file and is not published.
bool is_mount_dir(const std::string &path) {
    static constexpr std::string_view kRoot = "/mnt/isoMount/";
    if (path.compare(0, kRoot.size(), kRoot) != 0) return false;
    return isomount::is_one_component(std::string_view(path).substr(kRoot.size()));
}

std::optional<std::string> name_problem(const std::string &name) {
    if (name.empty()) return std::string("its name is empty");
    if (auto p = value_problem(name, "its name")) return p;
    if (const char *p = isomount::smb_name_problem(name)) return std::string("its name ") + p;
    if (isomount::smb_reserved_name(name))
        return std::string("Samba would read its name as one of its own sections (global, globals, homes, printers, "
                           "print$, ipc$: case and blanks do not count)");
    return std::nullopt;
}

}  // namespace

std::string shown(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t next = i;
        if (c == '\n') out += "\\n", ++i;
        else if (c == '\t') out += "\\t", ++i;
        else if (c < 0x20 || c == 0x7F || !utf8_at(text, next)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
        } else {
            out.append(text, i, next - i);
            i = next;
        }
    }
    return out;
}

const char *const kHeader = "# The ISO shares, written by cifsconf after every change of the shares. Do not edit:\n"
                           "# the next change rewrites this file.\n";

std::vector<char> names_taken_twice(const std::vector<const char *> &names) {
    std::vector<std::pair<std::size_t, std::uint32_t>> by_hash;
    by_hash.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        by_hash.emplace_back(std::hash<std::string>{}(isomount::smb_name_key(names[i])), static_cast<std::uint32_t>(i));
    std::sort(by_hash.begin(), by_hash.end());
    std::vector<char> twice(names.size(), 0);
    // Names of one hash are compared by their keys: a hash that two names share proves nothing.
    for (std::size_t run = 0; run < by_hash.size();) {
        std::size_t end = run + 1;
        while (end < by_hash.size() && by_hash[end].first == by_hash[run].first) ++end;
        for (std::size_t a = run; a < end; ++a)
            for (std::size_t b = a + 1; b < end; ++b) {
                const std::uint32_t x = by_hash[a].second, y = by_hash[b].second;
                if (isomount::smb_name_key(names[x]) == isomount::smb_name_key(names[y])) twice[x] = twice[y] = 1;
            }
        run = end;
    }
    return twice;
}

std::optional<std::string> render_section(const isoMountShareView &v, bool taken_twice,
                                          const std::set<std::string> &other_image, std::string *note,
                                          std::string *refusal) {
    const std::string name = std::string(v.name);
    const auto refuse = [&](const std::string &why) -> std::optional<std::string> {
        *refusal = "share '" + shown(name) + "' not published: " + why;
        return std::nullopt;
    };
    if (auto p = name_problem(name)) return refuse(*p);
    if (taken_twice)
        return refuse("another share has the same name ignoring case and runs of blanks, and Samba would take one "
                      "for the other");
    const std::string path = std::string(v.mount_path);
    if (auto p = value_problem(path, "its mount directory")) return refuse(*p);
    if (!is_mount_dir(path))
        return refuse("its mount directory '" + shown(path) + "' is not one directory right below /mnt/isoMount/");
    if (other_image.count(name) != 0)
        return refuse("its mount directory serves another image than its record names (two records of the name "
                      "on two volumes?), to which its lists do not belong");
    std::string valid, invalid;
    const std::string read_list = std::string(v.read_list);
    if (auto p = samba_list(read_list, "its read list", &valid)) return refuse(*p);
    if (!read_list.empty() && valid.empty())
        return refuse("its read list names nobody, and an empty valid users list would admit everyone");
    if (auto p = samba_list(std::string(v.invalid_users), "its deny list", &invalid)) return refuse(*p);

    std::string s = "\n[" + name + "]\n";
    s += "\tpath = " + path + "\n";
    const std::string comment = std::string(v.comment);
    if (auto p = value_problem(comment, "its comment"))
        *note = "share '" + shown(name) + "' published without its comment: " + *p;
    else if (!comment.empty())
        s += "\tcomment = " + comment + "\n";
    s += "\tread only = yes\n"
         "\twrite list =\n"
         "\tguest ok = no\n"
         "\tbrowseable = yes\n"
         "\twide links = no\n";
    if (!valid.empty()) s += "\tvalid users = " + valid + "\n";
    if (!invalid.empty()) s += "\tinvalid users = " + invalid + "\n";
    // Only "yes" (or nothing, which the library reads as yes) offers the share: an
    // availability word the system does not know keeps it closed.
    const std::string avail = std::string(v.available);
    if (!(avail.empty() || avail == "yes")) s += "\tavailable = no\n";
    return s;
}

Rendered render_shares(const std::vector<isoMountShareView> &shares, const std::set<std::string> &other_image) {
    Rendered r;
    r.text = kHeader;
    std::vector<const char *> names;
    for (const isoMountShareView &v : shares) names.push_back(v.name);
    const std::vector<char> twice = names_taken_twice(names);
    for (std::size_t i = 0; i < shares.size(); ++i) {
        std::string note, refusal;
        if (std::optional<std::string> s = render_section(shares[i], twice[i] != 0, other_image, &note, &refusal))
            r.text += *s;
        if (!refusal.empty()) r.refused.push_back(std::move(refusal));
        if (!note.empty()) r.notes.push_back(std::move(note));
    }
    return r;
}

}  // namespace cifsconf
