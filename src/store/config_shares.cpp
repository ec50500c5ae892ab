// Which shares the file of a volume holds: the shares on the volume, counted, and of those the
// ones written as items, with their texts. Both writers go through these rules.
#include <cstring>

#include "common/debug.hpp"
#include "common/text.hpp"
#include "store/config_file.hpp"

namespace isomount {

namespace {

std::string_view field_view(const char *field, std::size_t size) noexcept {
    return std::string_view(field, bounded_len(field, size));
}

}  // namespace

bool field_contains(const char *field, std::size_t size, const char *needle) noexcept {
    return memmem(field, bounded_len(field, size), needle, std::strlen(needle)) != nullptr;
}

bool excluded_name(const isoMountNode &rec) noexcept { return writer_skips_name(rec.name, sizeof rec.name); }

bool on_volume(const isoMountNode &rec, int index) noexcept {
    const int owner = volume_index_of(rec.path, sizeof rec.path);
    if (owner >= 0) return owner == index;
    return field_contains(rec.path, sizeof rec.path, volumePoint[index]);
}

bool writer_skips_name(const char *name, std::size_t size) noexcept {
    // USB disks and the P2P download share are the platform's own shares, not ISO shares.
    return field_contains(name, size, "USBDisk") || std::strncmp(name, "P2P", size) == 0;
}

int volume_index_of(const char *path, std::size_t size) noexcept {
    const std::size_t len = bounded_len(path, size);
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        const char *point = volumePoint[i];
        if (point == nullptr) continue;
        const std::size_t n = std::strlen(point);
        if (len > n && std::memcmp(path, point, n) == 0 && path[n] == '/') return i;
    }
    return -1;
}

int volume_share_count(const isoMountList *list, int index) noexcept {
    int count = 0;
    const int listed = list != nullptr ? list->count : 0;
    int seen = 0;
    for (const isoMountNode *rec = list != nullptr ? list->head : nullptr; rec != nullptr && seen < listed;
         rec = rec->next, ++seen) {
        if (on_volume(*rec, index)) ++count;
    }
    return count;
}

bool written_item(const isoMountNode &rec, int index, ItemTexts &t) noexcept {
    if (excluded_name(rec) || !on_volume(rec, index)) return false;
    t.name = field_view(rec.name, sizeof rec.name);
    t.comment = field_view(rec.comment, sizeof rec.comment);
    t.path = field_view(rec.path, sizeof rec.path);
    t.mount_path = field_view(rec.mount_path, sizeof rec.mount_path);
    t.read_list = field_view(rec.read_list, sizeof rec.read_list);
    t.invalid_users = field_view(rec.invalid_users, sizeof rec.invalid_users);
    t.available = field_view(rec.available, sizeof rec.available);
    for (std::string_view s : {t.name, t.comment, t.path, t.mount_path, t.read_list, t.invalid_users, t.available}) {
        if (!is_xml_text(s.data(), s.size())) {
            // Written as it is, it would make the file unreadable for every share here.
            dbg("share [%.*s]: a text is not valid UTF-8 XML, not written\n", static_cast<int>(t.name.size()),
                rec.name);
            return false;
        }
    }
    return true;
}

}  // namespace isomount
