// The health check: every share record against the kernel's mount table of this process, and the
// mounts below "/mnt/isoMount/" that no record names.
//
// Only the kernel's table counts here. "/etc/mtab" can be a stale file after a crash, and a share
// is "mounted from its image" only when the loop device under its directory is backed by the very
// file the record names: after a reboot another image may have taken the directory, and a file
// server must not offer that under the share's name.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/share_name.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "ops/health.hpp"

namespace isomount::ops {

namespace {

// True when `path` exists and is a link or not a directory: nothing may be mounted there.
bool unusable_dir(const char *path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

// "/mnt/isoMount" itself must be reached without a link: a share directory below a linked root
// would lie wherever the link points.
bool mount_root_is_real() {
    CPtr<char> real(::realpath(paths::kIsoMountDir, nullptr));
    if (!real) return errno == ENOENT;  // no root yet: nothing is mounted below it either
    std::string root(paths::kIsoMountDir);
    root.pop_back();  // without the trailing slash, as realpath gives it
    return root == real.get();
}

struct Classified {
    int state;
    std::string source;
};

// The states of an image that an add would not admit as it is now, whatever is mounted.
bool image_refused_state(int state) {
    return state == ISOMOUNT_STATE_IMAGE_LINK || state == ISOMOUNT_STATE_IMAGE_NOT_FILE ||
           state == ISOMOUNT_STATE_IMAGE_NO_VOLUME || state == ISOMOUNT_STATE_IMAGE_IN_SHARE;
}

// A text that a record's field of `N` bytes holds: the image and mount paths come from records
// of that size, and a longer one cannot be the share's.
template <std::size_t N>
bool fits_field(const std::string &text) {
    return text.size() < N && text.find('\0') == std::string::npos;
}

Classified classify(const Share &share, const std::vector<KernelMount> &mounts,
                    const std::unordered_map<std::string_view, std::size_t> &top, bool root_ok,
                    const ListedVolumes &volumes, const char *sys_block) {
    const bool path_ok = fits_field<ISOMOUNT_PATH_SIZE>(share.path);
    const char *image_path = share.path.c_str();
    const char *dir = share.mount_path.c_str();
    if (!root_ok || !fits_field<ISOMOUNT_PATH_SIZE>(share.mount_path) || !is_share_dir(dir) || unusable_dir(dir))
        return {ISOMOUNT_STATE_BAD_MOUNT_PATH, ""};
    // Readability is the caller's; whether the file is one an add would take is not.
    const ImageCheck image = path_ok ? check_image(image_path, false, volumes) : ImageCheck{ISOMOUNT_REFUSE_IMAGE_TEXT};
    const int image_state = state_of_image(image);
    const auto at = top.find(share.mount_path);
    if (at != top.end()) {
        const MountOrigin origin = mount_origin(mounts[at->second].source, sys_block);
        // A link or a device in the image's place is a fault even while the mount shows the file
        // it replaced: the next restore would refuse it, and what the share serves differs from
        // what the record names.
        if (image_refused_state(image_state)) return {image_state, origin.text};
        const bool ours = path_ok && origin_is_image(origin, image_path);
        return {ours ? ISOMOUNT_STATE_MOUNTED : ISOMOUNT_STATE_OTHER_IMAGE, origin.text};
    }
    if (image_state != ISOMOUNT_STATE_NOT_MOUNTED) return {image_state, ""};
    if (::access(image_path, R_OK) != 0) return {ISOMOUNT_STATE_IMAGE_UNREADABLE, ""};
    if (::access(dir, F_OK) != 0) return {ISOMOUNT_STATE_DIR_MISSING, ""};
    return {ISOMOUNT_STATE_NOT_MOUNTED, ""};
}

bool below_mount_root(const std::string &mp) {
    const std::size_t n = std::strlen(paths::kIsoMountDir);
    return mp.size() > n && mp.compare(0, n, paths::kIsoMountDir) == 0;
}

// SMB clients reach a share by its name as Samba folds it, and cifsconf offers none of the shares
// whose names fold alike. An add checks this, but not against a volume that was away, nor does a
// merge of older files. Another fault of the share comes first: a restore still mounts it.
void mark_name_clashes(std::vector<StatusEntry> &entries, std::size_t n) {
    std::unordered_map<std::string, int> uses;
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(smb_name_key(entries[i].name));
        ++uses[keys.back()];
    }
    for (std::size_t i = 0; i < n; ++i)
        if (uses[keys[i]] > 1 && entries[i].state == ISOMOUNT_STATE_MOUNTED) entries[i].state = ISOMOUNT_STATE_NAME_CLASH;
}

}  // namespace

int state_of_image(const ImageCheck &image) noexcept {
    switch (image.refusal) {
    case ISOMOUNT_REFUSE_NONE: return ISOMOUNT_STATE_NOT_MOUNTED;
    case ISOMOUNT_REFUSE_IMAGE_UNREADABLE:
        return image.sys_errno == ENOENT ? ISOMOUNT_STATE_IMAGE_MISSING : ISOMOUNT_STATE_IMAGE_UNREADABLE;
    case ISOMOUNT_REFUSE_IMAGE_LINK: return ISOMOUNT_STATE_IMAGE_LINK;
    case ISOMOUNT_REFUSE_IMAGE_NOT_FILE: return ISOMOUNT_STATE_IMAGE_NOT_FILE;
    case ISOMOUNT_REFUSE_IMAGE_NO_VOLUME: return ISOMOUNT_STATE_IMAGE_NO_VOLUME;
    case ISOMOUNT_REFUSE_IMAGE_IN_SHARE: return ISOMOUNT_STATE_IMAGE_IN_SHARE;
    default: return ISOMOUNT_STATE_IMAGE_UNREADABLE;  // empty, relative, or not storable text
    }
}

void HealthWalk::recount() noexcept {
    problems = 0;
    failed = 0;
    for (const StatusEntry &e : entries) {
        if (e.state != ISOMOUNT_STATE_MOUNTED && e.state != ISOMOUNT_STATE_UNMOUNTED) ++problems;
        if (e.action == ISOMOUNT_ACTION_FAILED) ++failed;
    }
}

bool health_walk(const ShareTable &table, const std::vector<KernelMount> &mounts, const char *sys_block,
                 const store::VolumeStates *volumes, HealthWalk &out) noexcept {
    try {
        out = HealthWalk{};
        // The topmost mount of each directory is the last one listed: it is what the directory
        // shows.
        std::unordered_map<std::string_view, std::size_t> top;
        top.reserve(mounts.size());
        for (std::size_t i = 0; i < mounts.size(); ++i) top[mounts[i].mount_point] = i;

        // The records the load hands out come first, in its order; then those it left out
        // because an earlier record holds their name.
        std::vector<const Share *> records, duplicates;
        std::unordered_set<std::string_view> recorded;
        for (const Share &s : table.shares()) {
            (s.hidden ? duplicates : records).push_back(&s);
            recorded.insert(s.mount_path);
        }
        std::vector<std::string_view> orphans;
        std::unordered_set<std::string_view> seen;
        for (const KernelMount &m : mounts)
            if (below_mount_root(m.mount_point) && recorded.count(m.mount_point) == 0 &&
                seen.insert(m.mount_point).second)
                orphans.push_back(m.mount_point);

        out.entries.reserve(records.size() + duplicates.size() + orphans.size());
        out.shares = records.size() + duplicates.size();
        const bool root_ok = mount_root_is_real();
        const ListedVolumes listed = listed_volumes();
        for (const Share *r : records) {
            const Classified c = classify(*r, mounts, top, root_ok, listed, sys_block);
            out.entries.push_back({r->name, r->path, r->mount_path, c.source, c.state});
        }
        mark_name_clashes(out.entries, records.size());
        for (const Share *d : duplicates) {
            const auto at = top.find(d->mount_path);
            std::string source = at != top.end() ? mount_origin(mounts[at->second].source, sys_block).text : "";
            out.entries.push_back({d->name, d->path, d->mount_path, std::move(source), ISOMOUNT_STATE_DUPLICATE});
        }
        // While a volume is away its records are not loaded: a mount whose image lies on no
        // volume that is present may be one of its shares.
        const bool volume_away = volumes != nullptr && volumes->any_away();
        for (std::string_view mp : orphans) {
            MountOrigin origin = mount_origin(mounts[top[mp]].source, sys_block);
            const int state = volume_away && !volumes->on_present_volume(origin.text.c_str())
                                  ? ISOMOUNT_STATE_AWAY_VOLUME
                                  : ISOMOUNT_STATE_ORPHAN;
            out.entries.push_back({"", "", std::string(mp), std::move(origin.text), state});
        }
        out.recount();
        return true;
    } catch (...) {
        out = HealthWalk{};
        return false;
    }
}

bool check_health(HealthWalk &out, bool publication) noexcept {
    ShareTable table;
    if (!load_shares(&table)) return false;
    const store::VolumeStates volumes = store::volume_states();
    std::vector<KernelMount> mounts;
    if (!kernel_mounts(mounts)) return false;
    if (!health_walk(table, mounts, paths::kSysBlock, &volumes, out)) return false;
    return !publication || compare_publication(table, paths::kPublishedInclude, out);
}

bool kernel_mounts(std::vector<KernelMount> &out) noexcept {
    FilePtr table(std::fopen(paths::kProcSelfMountinfo, "re"));
    if (!table) return false;
    try {
        return read_mountinfo(table.get(), out);
    } catch (...) {
        return false;
    }
}

}  // namespace isomount::ops
