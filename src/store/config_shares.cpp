// Which shares the file of a volume holds: the shares on the volume, counted, and of those the
// ones written as items, with their texts. Both writers go through these rules.
#include <cstring>

#include "common/debug.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "store/config_file.hpp"
#include "store/share.hpp"

namespace isomount {

namespace {

// The older writers' rule, kept only for a path that begins with no mount point.
bool field_contains(const char *field, std::size_t size, const char *needle) noexcept {
    return needle != nullptr && memmem(field, bounded_len(field, size), needle, std::strlen(needle)) != nullptr;
}

}  // namespace

bool excluded_name(std::string_view name) noexcept {
    // USB disks and the P2P download share are the platform's own shares, not ISO shares.
    return name.find("USBDisk") != std::string_view::npos || name == "P2P";
}

bool on_volume(std::string_view path, int index) noexcept {
    const int owner = volume_index_of(path.data(), path.size());
    if (owner >= 0) return owner == index;
    return field_contains(path.data(), path.size(), volume_point(index));
}

bool writer_skips_name(const char *name, std::size_t size) noexcept {
    return excluded_name(std::string_view(name, bounded_len(name, size)));
}

int volume_index_of(const char *path, std::size_t size) noexcept {
    const std::string_view text(path, bounded_len(path, size));
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (volume_point(i) != nullptr && path_on_volume(text, volume_point(i))) return i;
    return -1;
}

int volume_share_count(const ShareSource &shares, int index) {
    int count = 0;
    auto each = [&](const ShareView &share) {
        if (on_volume(share.t.path, index)) ++count;
        return true;
    };
    shares.for_each(each);
    return count;
}

bool written_item(const ShareView &share, int index) noexcept {
    const ItemTexts &t = share.t;
    if (excluded_name(t.name) || !on_volume(t.path, index)) return false;
    for (const ShareField &f : kShareFields) {
        if (f.kind != FieldKind::text) continue;
        const std::string_view s = t.*f.view;
        if (!is_xml_text(s.data(), s.size())) {
            // Written as it is, it would make the file unreadable for every share here.
            dbg("share [%.*s]: a text is not valid UTF-8 XML, not written\n", static_cast<int>(t.name.size()),
                t.name.data());
            return false;
        }
    }
    return true;
}

}  // namespace isomount
