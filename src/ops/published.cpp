// What the SMB service is told to serve, read back from the include that cifsconf renders, and
// compared with the share records. A publication can lag behind the records (a process killed
// between its commit and cifsconf, a cifsconf that failed), and then a share narrowed to one user
// may still be open to another: the status must say so rather than call everything in order.
//
// Only what decides who reaches which directory is compared: the path, the valid and invalid
// users, the availability, and that nothing else is set than the publisher writes. The include is
// read line by line as it goes, so its size does not count in memory.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/share_name.hpp"
#include "ops/health.hpp"

namespace isomount::ops {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A setting's name as Samba compares it: without blanks, case folded ("Valid Users" is "validusers").
std::string key_of(std::string_view k) {
    std::string out;
    for (char c : k)
        if (c != ' ' && c != '\t') out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return out;
}

bool is_yes(std::string_view v) {
    const std::string k = key_of(v);
    return k == "yes" || k == "true" || k == "1";
}

// The entries of a record's access list ("#alice#,#@staff#"): "#" and "," separate.
std::unordered_set<std::string> record_entries(const std::string &list) {
    std::unordered_set<std::string> out;
    std::string cur;
    for (char c : list + ",") {
        if (c == '#' || c == ',') {
            if (!cur.empty()) out.insert(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// The entries of a Samba user list ("alice @staff"): blanks and commas separate.
std::vector<std::string> samba_entries(std::string_view list) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : std::string(list) + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// One share section of the include as Samba would take it.
struct Section {
    std::string name, path, valid, invalid;
    bool available = true;
    bool odd = false;  // a setting or a value the publisher never writes: what it grants is not known
    void set(const std::string &key, std::string_view value) {
        if (key == "path") path = value;
        else if (key == "validusers") valid = value;
        else if (key == "invalidusers") invalid = value;
        else if (key == "available") available = is_yes(value);
        else if (key == "readonly") odd |= !is_yes(value);
        else if (key == "guestok" || key == "widelinks") odd |= is_yes(value);
        else if (key == "writelist") odd |= !value.empty();
        else if (key != "comment" && key != "browseable") odd = true;
    }
};

bool record_available(const Share &s) { return s.available.empty() || s.available == "yes"; }

// True when the section lets anyone in that the record keeps out, or serves another directory.
bool wider(const Section &sec, const Share &rec) {
    if (sec.odd || sec.path != rec.mount_path) return true;
    if (sec.available && !record_available(rec)) return true;
    const std::unordered_set<std::string> readers = record_entries(rec.read_list);
    if (!readers.empty()) {
        const std::vector<std::string> valid = samba_entries(sec.valid);
        if (valid.empty()) return true;  // no valid users: everyone with an account
        for (const std::string &v : valid)
            if (readers.count(v) == 0) return true;
    }
    const std::vector<std::string> invalid = samba_entries(sec.invalid);
    const std::unordered_set<std::string> denied(invalid.begin(), invalid.end());
    for (const std::string &d : record_entries(rec.invalid_users))
        if (denied.count(d) == 0) return true;
    return false;
}

// Reads the include's sections one at a time. False (errno set) when the file exists and cannot
// be read; a missing file has no sections and sets *missing. A link or a FIFO in its place is never followed or
// waited on: it is reported as unreadable.
template <typename Each>
bool read_sections(const char *include, bool *missing, Each each) {
    Fd fd(::open(include, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) *missing = true;
        return errno == ENOENT;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    FilePtr in(::fdopen(fd.get(), "r"));
    if (!in) return false;
    fd.release();
    char *raw = nullptr;
    std::size_t cap = 0;
    Section sec;
    bool in_section = false;
    std::string pending;  // a line that ends in a backslash continues on the next one
    ssize_t n;
    errno = 0;
    while ((n = ::getline(&raw, &cap, in.get())) > 0) {
        std::string_view line = trimmed(std::string_view(raw, static_cast<std::size_t>(n)));
        if (!line.empty() && line.back() == '\\') {
            pending.append(line.substr(0, line.size() - 1));
            continue;
        }
        std::string whole = pending + std::string(line);
        pending.clear();
        line = trimmed(whole);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            if (in_section) each(sec);
            const std::size_t close = line.find(']');
            sec = Section{};
            sec.name = std::string(trimmed(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
            in_section = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_section) continue;
        if (eq == std::string_view::npos) {
            sec.odd = true;
            continue;
        }
        sec.set(key_of(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }
    const bool ok = std::ferror(in.get()) == 0;
    std::free(raw);
    if (in_section) each(sec);
    return ok;
}

}  // namespace

bool compare_publication(const ShareTable &table, const char *include, HealthWalk &walk) noexcept {
    try {
        // The entries of records come in the walk's order: the records a load hands out, then
        // the duplicates. Only the former can be served under their name.
        std::vector<const Share *> records;
        for (const Share &s : table.shares())
            if (!s.hidden) records.push_back(&s);
        std::unordered_map<std::string, std::size_t> by_key;
        by_key.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) by_key.emplace(smb_name_key(records[i]->name), i);
        std::vector<char> published(records.size(), 0);
        std::vector<StatusEntry> unrecorded;
        bool missing = false;
        const bool read = read_sections(include, &missing, [&](const Section &sec) {
            const auto at = by_key.find(smb_name_key(sec.name));
            if (at == by_key.end()) {
                unrecorded.push_back({sec.name, "", sec.path, "", ISOMOUNT_STATE_PUBLISHED_UNRECORDED});
                return;
            }
            published[at->second] = 1;
            if (wider(sec, *records[at->second])) walk.entries[at->second].state = ISOMOUNT_STATE_PUBLISHED_WIDER;
        });
        if (!read) {
            unrecorded.push_back({"", "", include, "", ISOMOUNT_STATE_PUBLISHED_UNRECORDED, ISOMOUNT_ACTION_NONE, 0,
                                  errno != 0 ? errno : EIO});
        } else if (!missing) {
            // No include at all is a system whose SMB service is not published through it (the
            // platform's own publisher, or none yet): nothing is served from it, which is never
            // wider than a record. Once it exists, a share it leaves out is not served.
            for (std::size_t i = 0; i < records.size(); ++i)
                if (!published[i] && walk.entries[i].state == ISOMOUNT_STATE_MOUNTED && record_available(*records[i]))
                    walk.entries[i].state = ISOMOUNT_STATE_NOT_PUBLISHED;
        }
        for (StatusEntry &e : unrecorded) walk.entries.push_back(std::move(e));
        walk.recount();
        return true;
    } catch (...) {
        return false;
    }
}

bool check_publication(HealthWalk &walk) noexcept {
    ShareTable table;
    if (!load_shares(&table)) return false;
    return compare_publication(table, paths::kPublishedInclude, walk);
}

}  // namespace isomount::ops
