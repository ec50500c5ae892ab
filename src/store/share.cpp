// The share, its field table and the rules every copy of a share follows (store/share.hpp).
#include "store/share.hpp"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace isomount {

#define ISOMOUNT_TEXT_FIELD(member, label, escaped, limit)                                                \
    ShareField {                                                                                     \
        #member, label, FieldKind::text, escaped, &Share::member, nullptr, &ItemTexts::member,       \
            nullptr, &isoMountShareView::member, nullptr, limit                                      \
    }
#define ISOMOUNT_NUMBER_FIELD(member, label)                                                         \
    ShareField {                                                                                     \
        #member, label, FieldKind::number, false, nullptr, &Share::member, nullptr,                  \
            &ShareView::member, nullptr, &isoMountShareView::member, 0                               \
    }

const ShareField kShareFields[11] = {
    ISOMOUNT_TEXT_FIELD(name, "name                ", true, ISOMOUNT_NAME_SIZE),
    ISOMOUNT_TEXT_FIELD(comment, "comment             ", true, ISOMOUNT_NAME_SIZE),
    ISOMOUNT_TEXT_FIELD(path, "path                ", true, ISOMOUNT_PATH_SIZE),
    ISOMOUNT_TEXT_FIELD(mount_path, "mount path          ", true, ISOMOUNT_PATH_SIZE),
    ISOMOUNT_TEXT_FIELD(read_list, "read_list           ", false, ISOMOUNT_LIST_SIZE),
    ISOMOUNT_TEXT_FIELD(invalid_users, "invalid_users       ", false, ISOMOUNT_LIST_SIZE),
    ISOMOUNT_NUMBER_FIELD(media_flag, "media_flag          "),
    ISOMOUNT_NUMBER_FIELD(remote_access, "remote_access       "),
    ISOMOUNT_NUMBER_FIELD(share_access_locked, "share_access_locked "),
    ISOMOUNT_NUMBER_FIELD(target_path, "target_path         "),
    ISOMOUNT_TEXT_FIELD(available, "available           ", false, ISOMOUNT_AVAILABLE_SIZE),
};

#undef ISOMOUNT_TEXT_FIELD
#undef ISOMOUNT_NUMBER_FIELD

void set_text(Share &share, const ShareField &f, std::string_view text) {
    // A fixed field of the text keeps a terminator, and a cut never splits a character.
    std::size_t keep = text.size();
    if (keep > f.limit - 1) keep = utf8_cut_length(text.data(), f.limit - 1);
    (share.*f.text).assign(text.data(), keep);
}

const char *settled_available(std::string_view word) noexcept {
    if (word.empty() || word == "yes") return "yes";
    if (word == "no") return "no";
    return nullptr;
}

void apply_flag_rule(Share &target, const Share &source) noexcept {
    target.media_flag = source.media_flag;
    target.remote_access = as_switch(source.remote_access);
    target.share_access_locked = as_switch(source.share_access_locked);
    target.target_path = as_switch(source.target_path);
    // The words are short enough never to allocate.
    if (const char *word = settled_available(source.available)) target.available = word;
}

void settle_flags(Share &share) noexcept {
    // A new share's word is empty: an unknown word leaves it so.
    const bool known = settled_available(share.available) != nullptr;
    apply_flag_rule(share, share);
    if (!known) share.available.clear();
}

namespace {

// Finds a row by comparing member pointers; number rows hold a null text pointer and so match no
// real member.
const ShareField &field_of(std::string Share::*member) noexcept {
    for (const ShareField &f : kShareFields)
        if (f.text == member) return f;
    return kShareFields[0];
}

}  // namespace

void modify_share(Share &share, const Share &settings) {
    Share next = share;
    next.comment = settings.comment;
    next.read_list = settings.read_list;
    const std::string &deny = settings.invalid_users;
    if (deny.empty()) {
        next.invalid_users = ISOMOUNT_DENY_ENTRY;
    } else {
        // The prefix and the list; a list too long for the field behind the prefix is cut there.
        constexpr std::size_t kPrefix = sizeof ISOMOUNT_DENY_PREFIX - 1;
        const std::size_t room = field_of(&Share::invalid_users).limit - 1 - kPrefix;
        const std::size_t keep = deny.size() > room ? utf8_cut_length(deny.data(), room) : deny.size();
        next.invalid_users = ISOMOUNT_DENY_PREFIX;
        next.invalid_users.append(deny.data(), keep);
    }
    apply_flag_rule(next, settings);
    share = std::move(next);
}

Inserted insert_share(ShareCollection &into, Share &share, InsertMode mode, int *first) {
    settle_flags(share);
    if (share.name.empty() || into.taken(share.name)) {
        if (mode == InsertMode::refuse) return Inserted::refused;
        // Merge mode keeps every share of the merged files: a taken or empty name is numbered.
        std::printf("pIsoMount_input->name:[%s]\n", share.name.c_str());
        char numbered[ISOMOUNT_NAME_SIZE];
        const int n = number_name(share.name.c_str(), numbered,
                                  [&into](const char *candidate) { return into.taken(candidate); },
                                  first != nullptr ? *first : 2);
        if (first != nullptr) *first = n;
        share.name = numbered;
        std::printf("Insert_isoMountNode----share name:[%s]\n", numbered);
    }
    return into.add(share) ? Inserted::added : Inserted::no_memory;
}

// The share holding the texts (cut to their fields) and numbers of `v`.
Share share_of(const ShareView &v) {
    Share s;
    for (const ShareField &f : kShareFields) {
        if (f.kind == FieldKind::number) {
            s.*f.number = v.*f.view_number;
        } else {
            set_text(s, f, v.t.*f.view);
        }
    }
    return s;
}

void fill_view(const Share &share, ShareView &v) noexcept {
    for (const ShareField &f : kShareFields) {
        if (f.kind == FieldKind::number) {
            v.*f.view_number = share.*f.number;
        } else {
            v.t.*f.view = share.*f.text;
        }
    }
}

ShareView view_of(const Share &share) noexcept {
    ShareView v;
    fill_view(share, v);
    return v;
}

// The pointers come from c_str(), so changing the share ends their validity. Moving it can too, as
// when a vector of shares grows, because a short text may be stored inside the string object
// itself.
isoMountShareView lean_view_of(const Share &share) noexcept {
    isoMountShareView v {};
    for (const ShareField &f : kShareFields) {
        if (f.kind == FieldKind::number) {
            v.*f.lean_number = share.*f.number;
        } else {
            v.*f.lean_text = (share.*f.text).c_str();
        }
    }
    return v;
}

int print_shares(const ShareSource &shares) noexcept {
    int printed = 0;
    auto print = [&printed](const ShareView &share) {
        for (const ShareField &f : kShareFields) {
            if (f.kind == FieldKind::number) {
                std::printf("%s: [%d]\n", f.label, share.*f.view_number);
            } else {
                const std::string_view text = share.t.*f.view;
                // The text is printed by length because a view need not be followed by a
                // terminator.
                std::printf("%s: [%.*s]\n", f.label, static_cast<int>(text.size()), text.data());
            }
        }
        ++printed;
        return true;
    };
    // The function is noexcept while the walk may throw; an exception ends the printing, and the
    // count of shares printed whole so far is returned.
    try {
        shares.for_each(print);
    } catch (...) {
    }
    return printed;
}

// With base "disk" and first 2, when "disk_2" is taken and "disk_3" is free, `out` gets "disk_3"
// and 3 is returned.
int number_name(const char *base, char *out, const NameTaken &taken, int first) noexcept {
    // A private copy: `base` may be `out` itself.
    char stem[ISOMOUNT_NAME_SIZE];
    copy_utf8_text(stem, base);
    const std::size_t stem_len = std::strlen(stem);
    char candidate[ISOMOUNT_NAME_SIZE];
    int n = first;
    for (;; ++n) {
        char suffix[16];
        format_text(suffix, sizeof suffix, "_%d", n);
        const std::size_t suffix_len = std::strlen(suffix);
        // On a long base the stem gives way to the suffix: cutting the suffix instead would
        // repeat one candidate for ever, and a name must stay within its field.
        std::size_t keep = stem_len;
        // The suffix "_10" takes 3 bytes and the terminator 1, so the stem may keep at most
        // ISOMOUNT_NAME_SIZE - 4 bytes.
        if (keep + suffix_len > sizeof candidate - 1) keep = utf8_cut_length(stem, sizeof candidate - 1 - suffix_len);
        std::memcpy(candidate, stem, keep);
        // The extra byte copies the suffix's terminator, which ends the candidate.
        std::memcpy(candidate + keep, suffix, suffix_len + 1);
        // Every candidate is distinct (it ends in "_<n>"), so a free one is found within
        // count + 1 tries.
        bool is_taken = true;
        // If `taken` throws, is_taken stays true: the candidate counts as taken and the next
        // number is tried.
        try {
            is_taken = taken(candidate);
        } catch (...) {
        }
        // Stopping at INT_MAX keeps ++n from overflowing.
        if (!is_taken || n == INT_MAX) break;
    }
    copy_text(out, ISOMOUNT_NAME_SIZE, candidate);
    std::printf("inc_iso_name-----[%s]\n", out);
    return n;
}

}  // namespace isomount
