// The share, its field table and the rules every copy of a share follows (store/share.hpp).
#include "store/share.hpp"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace isomount {

#define ISOMOUNT_TEXT_FIELD(member, label, escaped)                                                  \
    ShareField {                                                                                     \
        #member, label, FieldKind::text, escaped, &Share::member, nullptr, &ItemTexts::member,       \
            nullptr, &isoMountShareView::member, nullptr, offsetof(isoMountNode, member),            \
            sizeof(isoMountNode::member)                                                             \
    }
#define ISOMOUNT_NUMBER_FIELD(member, label)                                                         \
    ShareField {                                                                                     \
        #member, label, FieldKind::number, false, nullptr, &Share::member, nullptr,                  \
            &ShareView::member, nullptr, &isoMountShareView::member, offsetof(isoMountNode, member), \
            sizeof(isoMountNode::member)                                                             \
    }

const ShareField kShareFields[11] = {
    ISOMOUNT_TEXT_FIELD(name, "name                ", true),
    ISOMOUNT_TEXT_FIELD(comment, "comment             ", true),
    ISOMOUNT_TEXT_FIELD(path, "path                ", true),
    ISOMOUNT_TEXT_FIELD(mount_path, "mount path          ", true),
    ISOMOUNT_TEXT_FIELD(read_list, "read_list           ", false),
    ISOMOUNT_TEXT_FIELD(invalid_users, "invalid_users       ", false),
    ISOMOUNT_NUMBER_FIELD(media_flag, "media_flag          "),
    ISOMOUNT_NUMBER_FIELD(remote_access, "remote_access       "),
    ISOMOUNT_NUMBER_FIELD(share_access_locked, "share_access_locked "),
    ISOMOUNT_NUMBER_FIELD(target_path, "target_path         "),
    ISOMOUNT_TEXT_FIELD(available, "available           ", false),
};

#undef ISOMOUNT_TEXT_FIELD
#undef ISOMOUNT_NUMBER_FIELD

void set_text(Share &share, const ShareField &f, std::string_view text) {
    // The record's field keeps a terminator, and a cut never splits a character.
    std::size_t keep = text.size();
    if (keep > f.record_size - 1) keep = utf8_cut_length(text.data(), f.record_size - 1);
    (share.*f.text).assign(text.data(), keep);
}

const char *settled_available(std::string_view word, bool fills_field) noexcept {
    if (fills_field) return nullptr;  // none of the known words
    if (word.empty() || word == "yes") return "yes";
    if (word == "no") return "no";
    return nullptr;
}

void settle_flags(Share &share) {
    share.remote_access = as_switch(share.remote_access);
    share.share_access_locked = as_switch(share.share_access_locked);
    share.target_path = as_switch(share.target_path);
    const char *word = settled_available(share.available, false);
    share.available = word != nullptr ? word : "";
}

void apply_flag_rule(Share &share, const isoMountNode &source) {
    share.media_flag = source.media_flag;
    share.remote_access = as_switch(source.remote_access);
    share.share_access_locked = as_switch(source.share_access_locked);
    share.target_path = as_switch(source.target_path);
    const std::size_t n = bounded_len(source.available, sizeof source.available);
    if (const char *word = settled_available(std::string_view(source.available, n), n == sizeof source.available))
        share.available = word;
}

namespace {

const ShareField &field_of(std::string Share::*member) noexcept {
    for (const ShareField &f : kShareFields)
        if (f.text == member) return f;
    return kShareFields[0];
}

std::string_view record_view(const isoMountNode &rec, const ShareField &f) noexcept {
    const char *field = record_text(rec, f);
    return {field, bounded_len(field, f.record_size)};
}

}  // namespace

void modify_share(Share &share, const isoMountNode &node) {
    Share next = share;
    const ShareField &comment = field_of(&Share::comment);
    const ShareField &read_list = field_of(&Share::read_list);
    const ShareField &invalid_users = field_of(&Share::invalid_users);
    set_text(next, comment, record_view(node, comment));
    set_text(next, read_list, record_view(node, read_list));
    const std::string_view deny = record_view(node, invalid_users);
    if (deny.empty()) {
        next.invalid_users = ISOMOUNT_DENY_ENTRY;
    } else {
        // The prefix and the list; a list too long for the field behind the prefix is cut there.
        constexpr std::size_t kPrefix = sizeof ISOMOUNT_DENY_PREFIX - 1;
        std::size_t keep = deny.size();
        if (keep > invalid_users.record_size - 1 - kPrefix)
            keep = utf8_cut_length(deny.data(), invalid_users.record_size - 1 - kPrefix);
        next.invalid_users = ISOMOUNT_DENY_PREFIX;
        next.invalid_users.append(deny.data(), keep);
    }
    apply_flag_rule(next, node);
    share = std::move(next);
}

namespace {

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

}  // namespace

Share share_from_record(const isoMountNode &rec) {
    Share s = share_of(view_of(rec));
    // The flag rule writes over an empty word, as on a new record.
    s.available.clear();
    apply_flag_rule(s, rec);
    return s;
}

void to_record(const Share &share, isoMountNode *rec) noexcept {
    for (const ShareField &f : kShareFields) {
        if (f.kind == FieldKind::number) {
            record_number(*rec, f) = share.*f.number;
        } else {
            // A share's texts fit their fields (set_text), so nothing is cut here.
            const std::string &text = share.*f.text;
            const std::size_t n = text.size() < f.record_size ? text.size() : f.record_size - 1;
            char *field = record_text(*rec, f);
            std::memcpy(field, text.data(), n);
            field[n] = '\0';
        }
    }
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
                std::printf("%s: [%.*s]\n", f.label, static_cast<int>(text.size()), text.data());
            }
        }
        ++printed;
        return true;
    };
    try {
        shares.for_each(print);
    } catch (...) {
    }
    return printed;
}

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
        if (keep + suffix_len > sizeof candidate - 1) keep = utf8_cut_length(stem, sizeof candidate - 1 - suffix_len);
        std::memcpy(candidate, stem, keep);
        std::memcpy(candidate + keep, suffix, suffix_len + 1);
        // Every candidate is distinct (it ends in "_<n>"), so a free one is found within
        // count + 1 tries.
        bool is_taken = true;
        try {
            is_taken = taken(candidate);
        } catch (...) {
        }
        if (!is_taken || n == INT_MAX) break;
    }
    copy_text(out, ISOMOUNT_NAME_SIZE, candidate);
    std::printf("inc_iso_name-----[%s]\n", out);
    return n;
}

}  // namespace isomount
