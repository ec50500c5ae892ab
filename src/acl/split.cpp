// Access-list syntax: the splitter every reader of a list uses, the entry tests, and the
// validation that rewrites a list in canonical form.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "acl/acl.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"

namespace isomount::acl {
namespace {

// The splitter's one saved position for the whole process: where the next entry starts, or
// nullptr when no split is in progress.
char *g_saved = nullptr;

}  // namespace

void abandon_split() noexcept { g_saved = nullptr; }

void ListWriter::add(const char *entry) noexcept {
    if (!fits_) return;
    std::size_t n = std::strlen(entry);
    std::size_t need = (len_ ? 1 : 0) + n + 2;
    if (need >= size_ - len_) {
        fits_ = false;
        return;
    }
    char *p = buf_ + len_;
    if (len_) *p++ = ',';
    *p++ = '#';
    std::memcpy(p, entry, n);
    p += n;
    *p++ = '#';
    *p = '\0';
    len_ = static_cast<std::size_t>(p - buf_);
}

bool ListWriter::store(char *field) const noexcept {
    if (overflowed()) return false;
    std::memcpy(field, buf_, len_ + 1);
    return true;
}

bool holds_deny_all(const char *field) noexcept {
    return field != nullptr &&
           ::memmem(field, bounded_len(field, kFieldSize), kDenyAllMarker.data(), kDenyAllMarker.size()) != nullptr;
}

void load_field(char (&work)[kWorkSize], const char *field) noexcept {
    std::size_t n = bounded_len(field, kFieldSize);
    std::memcpy(work, field, n);
    work[n] = '\0';
}

GroupLookup look_up_group(const char *name) noexcept {
    if (name == nullptr) return GroupLookup::missing;
    long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
    // A group with thousands of members needs a larger buffer than the hint: grow on ERANGE.
    for (int tries = 0; tries < 16; ++tries, size *= 2) {
        CPtr<char> buf(static_cast<char *>(std::malloc(size)));
        if (!buf) return GroupLookup::failed;
        group gr {};
        group *result = nullptr;
        const int rc = ::getgrnam_r(name, &gr, buf.get(), size, &result);
        if (rc == ERANGE) continue;
        if (rc != 0) return GroupLookup::failed;
        return result != nullptr ? GroupLookup::found : GroupLookup::missing;
    }
    return GroupLookup::failed;
}

bool LiveGroups::exists(const char *name) noexcept { return look_up_group(name) == GroupLookup::found; }

bool LiveGroups::unknown(const char *name) noexcept { return look_up_group(name) == GroupLookup::missing; }

void LiveGroups::for_each_member(const char *name, MemberFn fn, void *ctx) noexcept {
    // Rewind first: a caller of ours may have left an enumeration half-way, and starting there
    // would silently miss the groups before it.
    setgrent();
    while (group *gr = getgrent()) {
        if (gr->gr_name == nullptr || std::strcmp(gr->gr_name, name) != 0) continue;
        for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) fn(ctx, *m);
    }
    endgrent();
}

bool validation_keeps(const char *list, GroupSource &groups) noexcept {
    if (list == nullptr) return true;
    const std::size_t n = bounded_len(list, kFieldSize);
    if (n >= kFieldSize) return false;  // an unterminated field is read whole and may not fit back
    const char *p = list;
    const char *const end = list + n;
    while (p < end) {
        if (p != list && *p++ != ',') return false;
        if (p == end || *p++ != '#') return false;
        const char *const entry = p;
        while (p < end && *p != '#' && *p != ',') ++p;
        if (p == entry || p == end || *p != '#') return false;
        if (*entry == '@') {
            // The group's name is asked for terminated, as the rebuild asks for it.
            char group[kFieldSize];
            const std::size_t len = static_cast<std::size_t>(p - entry) - 1;
            std::memcpy(group, entry + 1, len);
            group[len] = '\0';
            if (groups.unknown(group)) return false;
        }
        ++p;
    }
    return true;
}

char *validate_list(char *list, GroupSource &groups) noexcept {
    if (list == nullptr || list[0] == '\0') return list;
    if (validation_keeps(list, groups)) {
        // What the rebuild leaves behind as well: no split in progress.
        abandon_split();
        return list;
    }
    char work[kWorkSize];
    char rebuilt[kWorkSize];
    load_field(work, list);
    ListWriter out(rebuilt, sizeof rebuilt);
    // Every entry is written back as "#name#" (groups with their "@"). An empty entry (a list of
    // separators only) fails check_user, so the result is either empty or a proper list and
    // never the stray "##,".
    for_each_entry(work, [&](char *e) {
        bool keep = e[0] == '@' ? !groups.unknown(e + 1) : user_entry_valid(e);
        if (keep) out.add(e);
    });
    // A list that no longer fits its field is left as it was: cutting it would silently take
    // rights away from the entries behind the cut.
    out.store(list);
    return list;
}

bool validation_empties(const char *list, GroupSource &groups) noexcept {
    if (list == nullptr || list[0] == '\0') return false;
    char copy[kFieldSize];
    const std::size_t n = bounded_len(list, kFieldSize);
    if (n >= kFieldSize) return false;  // not a terminated field: refused elsewhere
    std::memcpy(copy, list, n + 1);
    validate_list(copy, groups);
    return copy[0] == '\0';
}

char *split_next(char *text, const char *separators) noexcept {
    char *start;
    if (text != nullptr) {
        start = text + std::strspn(text, separators);
    } else {
        if (g_saved == nullptr) return nullptr;
        start = g_saved;
    }
    g_saved = start;
    for (;;) {
        char *sep = std::strpbrk(g_saved, separators);
        if (sep == nullptr) {
            g_saved = nullptr;
            return start;
        }
        // Terminate the entry and swallow the whole run of separators behind it, so that the
        // next call starts on a real entry (or finds the split over).
        *sep = '\0';
        g_saved = sep + 1;
        if (*g_saved != '\0' && std::strchr(separators, *g_saved) == nullptr) return start;
    }
}

// Every non-empty name stays. The answer of a lookup would not change that: a user whom the
// directory service cannot resolve right now (a domain user while the directory is unreachable)
// must not vanish from a stored list. So the database is not asked at all.
bool user_entry_valid(const char *user) noexcept { return user != nullptr && user[0] != '\0'; }

}  // namespace isomount::acl
