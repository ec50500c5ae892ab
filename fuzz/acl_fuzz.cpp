// Fuzzes the access-list splitter and the validation with arbitrary bytes.
//
// The validation is the one run_check uses, with the group answers taken from an in-memory
// database (a group exists exactly when its name is "staff", "allaccount" or ends in "g"), so the
// target reads no system file. Checked on every input:
//  - the splitter: every entry after the first is non-empty, holds no separator, lies inside the
//    text in order, and the entries are exactly the runs of non-separator bytes (a reference
//    split); a text without such runs gives one empty entry;
//  - the validation: the result fits its field and is either the input unchanged (when the
//    canonical form would not fit) or the canonical form of exactly the entries that pass their
//    test, in order; validating it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "acl/acl.hpp"
#include "common/text.hpp"
#include "isomount.h"

namespace {

using isomount::acl::GroupSource;

class FakeGroups final : public GroupSource {
  public:
    bool exists(const char *name) noexcept override {
        std::string_view n(name);
        return n == "staff" || n == "allaccount" || (!n.empty() && n.back() == 'g');
    }
    void for_each_member(const char *, MemberFn, void *) noexcept override {}
};

bool is_sep(char c) { return c == '#' || c == ','; }

std::vector<std::string> reference_entries(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_sep(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

void check_split(std::string_view text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *const begin = buf.data();
    char *const end = begin + text.size();
    std::vector<std::string> got;
    char *prev_end = begin;
    bool first = true;
    for (char *e = isoMount_strtok(begin, "#,"); e != nullptr; e = isoMount_strtok(nullptr, "#,")) {
        if (e < prev_end || e > end) std::abort();
        std::size_t n = std::strlen(e);
        if (!first && n == 0) std::abort();
        if (std::strpbrk(e, "#,") != nullptr) std::abort();
        got.emplace_back(e, n);
        prev_end = e + n;
        first = false;
        if (got.size() > text.size() + 1) std::abort();  // never ends
    }
    if (isoMount_strtok(nullptr, "#,") != nullptr) std::abort();
    std::vector<std::string> want = reference_entries(text);
    if (want.empty()) want.emplace_back();  // the one empty entry of a text of separators only
    if (got != want) std::abort();
}

void check_validation(std::string_view text) {
    static FakeGroups groups;
    char field[ISOMOUNT_LIST_SIZE];
    std::size_t n = text.size() < sizeof field ? text.size() : sizeof field - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    const std::string before(field);  // what a 4096-byte field holds of this input

    isomount::acl::validate_list(field, groups);
    const std::string after(field, isomount::bounded_len(field, sizeof field));
    if (after.size() >= sizeof field) std::abort();

    std::string canonical;
    for (const std::string &e : reference_entries(before)) {
        bool keep = e[0] == '@' ? groups.exists(e.c_str() + 1) : true;
        if (!keep) continue;
        if (!canonical.empty()) canonical += ',';
        canonical += "#" + e + "#";
    }
    if (canonical.size() < sizeof field) {
        if (after != canonical) std::abort();
    } else if (after != before) {
        std::abort();
    }
    char again[ISOMOUNT_LIST_SIZE];
    std::memcpy(again, field, after.size() + 1);
    isomount::acl::validate_list(again, groups);
    if (after != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view all(reinterpret_cast<const char *>(data), size);
    // A text ends at its first NUL, as every list does.
    std::string_view text = all.substr(0, all.find('\0'));
    check_split(text);
    check_validation(text);
    return 0;
}
