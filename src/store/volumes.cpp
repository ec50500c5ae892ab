// The volume table (read whole), which of its volumes are served, the lookup of a numbered volume
// in the shared-name file, and the loading of every share of every served volume.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/io.hpp"
#include "common/last_error.hpp"
#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "platform/platform.hpp"
#include "store/config_file.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace isomount::store {

int find_volume(std::FILE *in, int n, char *volume_path) noexcept {
    if (in == nullptr || volume_path == nullptr) return 0;
    char search[32];
    if (!format_text(search, sizeof search, "Volume_%d = ", n)) return 0;
    // A line cut to the buffer could name a volume it does not: longer lines are skipped.
    LineReader lines(in, LongLines::kSkip);
    while (char *line = lines.next()) {
        strip_line_end(line);
        const char *hit = std::strstr(line, search);
        if (hit == nullptr) continue;
        // The first line naming the volume decides. A path cut to the buffer would name another
        // directory and put the volume's shares on the wrong volume, so it counts as not listed.
        char path[kVolumePathSize];
        if (!format_text(path, sizeof path, "/mnt/HD/%s", hit + std::strlen(search))) return 0;
        std::memcpy(volume_path, path, std::strlen(path) + 1);
        return 1;
    }
    return 0;
}

namespace {

// Larger than any volume table a device writes; a longer one is not taken as whole.
constexpr std::size_t kMaxTableBytes = 1024 * 1024;

bool read_fd_whole(int fd, std::string *out) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && read_file(fd, out, kMaxTableBytes);
}

}  // namespace

// The checks of a present volume's record location: its directory, the record file the
// platform names (or, while it names none, each hidden data directory that exists).
bool volume_trusted(const char *volume, char *why, std::size_t size) noexcept {
    if (!open_trusted(volume, volume, true, why, size)) return why[0] == '\0';
    if (CPtr<char> location = platform::data_location(paths::kMergeXmlName, volume)) {
        Fd file = open_trusted(volume, location.get(), false, why, size);
        return file || why[0] == '\0';
    }
    CPtr<char> dirs = platform::hidden_dirs(volume);
    if (!dirs) return true;
    char *save = nullptr;
    for (char *dir = strtok_r(dirs.get(), ",", &save); dir != nullptr; dir = strtok_r(nullptr, ",", &save))
        if (!open_trusted(volume, dir, true, why, size) && why[0] != '\0') return false;
    return true;
}

bool read_volume_table(std::string *bytes, bool *opened, char *error, std::size_t size) noexcept {
    *opened = false;
    error[0] = '\0';
    Fd fd(::open(paths::kSharedName, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        format_text(error, size, "the volume table %s cannot be read: %s", paths::kSharedName, std::strerror(errno));
        return false;
    }
    *opened = true;
    try {
        // The platform rewrites the table in place (truncate, then write): a reader may see it
        // empty or cut. Two readings that agree byte for byte, with the size the file has after
        // them, are the table; the same bytes written again are the same table.
        for (int attempt = 0; attempt < 5; ++attempt) {
            struct stat after {};
            std::string again;
            if (!read_fd_whole(fd.get(), bytes) || !read_fd_whole(fd.get(), &again) || ::fstat(fd.get(), &after) != 0) {
                format_text(error, size, "the volume table %s cannot be read: %s", paths::kSharedName,
                            std::strerror(errno));
                return false;
            }
            if (*bytes != again || static_cast<std::size_t>(after.st_size) != bytes->size()) {
                ::usleep(10000);
                continue;
            }
            if (bytes->empty()) {
                // Empty while the platform rewrites it, or empty for good: looked at once more.
                if (attempt < 4) {
                    ::usleep(10000);
                    continue;
                }
                format_text(error, size, "the volume table %s is empty", paths::kSharedName);
                return false;
            }
            return true;
        }
    } catch (...) {
        format_text(error, size, "no memory to read the volume table %s", paths::kSharedName);
        return false;
    }
    format_text(error, size, "the volume table %s changed while it was read", paths::kSharedName);
    return false;
}

VolumeStates volume_states(bool check_trust) noexcept {
    VolumeStates v;
    std::string bytes;
    if (!read_volume_table(&bytes, &v.table_read, v.table_error, sizeof v.table_error)) return v;
    v.table_whole = true;
    v.table_digest = text_digest(bytes);
    FilePtr table(::fmemopen(bytes.data(), bytes.size(), "r"));
    if (!table) {
        v.table_whole = false;
        format_text(v.table_error, sizeof v.table_error, "no memory to read the volume table %s", paths::kSharedName);
        return v;
    }
    bool present[ISOMOUNT_VOLUME_COUNT] = {}, mounted[ISOMOUNT_VOLUME_COUNT] = {};
    struct stat dir[ISOMOUNT_VOLUME_COUNT] {};
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        std::rewind(table.get());
        if (find_volume(table.get(), i + 1, v.path[i]) != 1) continue;
        v.listed[i] = true;
        present[i] = ::stat(v.path[i], &dir[i]) == 0 && S_ISDIR(dir[i].st_mode);
        mounted[i] = present[i] && mount::still_mounted(v.path[i]);
    }
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!v.listed[i]) continue;
        bool other_mounted = false;
        for (int j = 0; j < ISOMOUNT_VOLUME_COUNT; ++j)
            if (j != i && v.listed[j] && mounted[j]) other_mounted = true;
        // A bare directory that holds a configuration is read like any volume: only one that
        // shows nothing of its own counts as a disk that is not mounted.
        v.away[i] = !present[i] || (!mounted[i] && other_mounted &&
                                    !platform::data_location(paths::kMergeXmlName, v.path[i]));
        if (v.away[i]) {
            const std::size_t len = std::strlen(v.path[i]);
            if (!present[i] && len > 0 && std::isblank(static_cast<unsigned char>(v.path[i][len - 1])))
                format_text(v.why[i], sizeof v.why[i],
                            "the volume table names '%s', with a blank at its end, and no such directory exists "
                            "(fix: take the blank off the line of Volume_%d in %s)",
                            v.path[i], i + 1, paths::kSharedName);
            else
                format_text(v.why[i], sizeof v.why[i], "%s", !present[i] ? "its directory is missing" : "its disk is not mounted");
            continue;
        }
        // One directory listed twice (a volume's directory a link to another's) is read and
        // written once, as the volume listed first: a second write through the link would
        // replace the first one's file.
        for (int j = 0; j < i; ++j) {
            if (!v.listed[j] || v.away[j] || dir[j].st_dev != dir[i].st_dev || dir[j].st_ino != dir[i].st_ino) continue;
            v.same_as[i] = j;
            format_text(v.why[i], sizeof v.why[i],
                        "its directory %s is the same directory as Volume_%d's (%s): it is read and written as "
                        "Volume_%d only (fix: give Volume_%d a directory of its own in %s)",
                        v.path[i], j + 1, v.path[j], j + 1, i + 1, paths::kSharedName);
            break;
        }
        if (v.same_as[i] >= 0 || !check_trust) continue;
        char why[sizeof v.why[i]] = {};
        if (!volume_trusted(v.path[i], why, sizeof why)) {
            v.untrusted[i] = true;
            format_text(v.why[i], sizeof v.why[i], "its records are not trusted: %s", why);
        }
    }
    return v;
}

int volume_exists(int n, char *volume_path) noexcept {
    FilePtr in(std::fopen(paths::kSharedName, "re"));
    if (!in) {
        std::printf("Can not read %s \n", paths::kSharedName);
        return -1;
    }
    return find_volume(in.get(), n, volume_path);
}

int volume_away(int n) noexcept {
    if (n < 1 || n > ISOMOUNT_VOLUME_COUNT) return -1;
    const VolumeStates v = volume_states();
    if (!v.listed[n - 1]) return -1;
    return v.away[n - 1] ? 1 : 0;
}

int volume_info(int n, isoMountVolumeInfo *info) noexcept {
    if (info == nullptr || n < 1 || n > ISOMOUNT_VOLUME_COUNT) return -1;
    *info = isoMountVolumeInfo{};
    info->number = n;
    const VolumeStates v = volume_states();
    if (!v.table_whole) {
        clear_last_error();
        set_last_error_quietly("%s", v.table_error);
        return -1;
    }
    const int i = n - 1;
    if (!v.listed[i]) return 0;
    copy_text(info->path, v.path[i]);
    copy_text(info->reason, v.why[i]);
    struct stat st {};
    if (v.away[i])
        info->state = ::stat(v.path[i], &st) == 0 && S_ISDIR(st.st_mode) ? ISOMOUNT_VOLUME_NOT_MOUNTED : ISOMOUNT_VOLUME_MISSING;
    else if (v.same_as[i] >= 0)
        info->state = ISOMOUNT_VOLUME_DUPLICATE;
    else if (v.untrusted[i])
        info->state = ISOMOUNT_VOLUME_UNTRUSTED;
    else
        info->state = ISOMOUNT_VOLUME_SERVED;
    info->same_as = v.same_as[i] >= 0 ? v.same_as[i] + 1 : 0;
    return 1;
}

bool VolumeStates::any_away() const noexcept {
    // Every volume whose records are not loaded counts: its mounts are no orphans.
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (listed[i] && !served(i)) return true;
    return false;
}

bool VolumeStates::on_present_volume(const char *image) const noexcept {
    CPtr<char> real(::realpath(image, nullptr));
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!served(i)) continue;
        if (path_on_volume(image, path[i])) return true;
        CPtr<char> point(::realpath(path[i], nullptr));
        if (real && point && path_on_volume(real.get(), point.get())) return true;
    }
    return false;
}

}  // namespace isomount::store

namespace isomount {

namespace {

// The index into volumePoint of the volume at `path`, or -1 when it is none of them.
int point_index(const char *path) noexcept {
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (same_volume(path, volume_point(i))) return i;
    return -1;
}

// Reads the volume's record file at `location` through the descriptor the rule of trusted files
// opened; false (with the reason in `why`) when it cannot be read whole.
bool read_volume_file(ShareTable &table, int index, const char *volume, const char *location) noexcept {
    ShareTable::Loaded &l = table.loaded[index];
    Fd fd = store::open_trusted(volume, location, false, l.why, sizeof l.why);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (l.why[0] == '\0')
            format_text(l.why, sizeof l.why, "its record file %s cannot be opened: %s", location,
                        fd ? "it is no regular file" : std::strerror(errno));
        return false;
    }
    std::string data;
    try {
        if (!read_file(fd.get(), &data)) {
            format_text(l.why, sizeof l.why, "its record file %s cannot be read: %s", location, std::strerror(errno));
            return false;
        }
    } catch (const std::bad_alloc &) {
        table.failed = true;
        return false;
    }
    l.had_file = true;
    l.file = st;
    if (read_config_bytes(&table, data.data(), data.size(), location, volume)) note_readable(fd.get());
    return true;
}

}  // namespace

void read_every_volume(ShareTable &table) noexcept {
    table.volumes = store::volume_states(false);
    store::VolumeStates &v = table.volumes;
    // Each volume's lookup says so, as isVolumeExist does.
    if (!v.table_read)
        for (int n = 0; n < ISOMOUNT_VOLUME_COUNT; ++n) std::printf("Can not read %s \n", paths::kSharedName);
    for (int n = 0; n < ISOMOUNT_VOLUME_COUNT; ++n) {
        if (!v.listed[n]) continue;
        const int index = point_index(v.path[n]);
        if (!v.served(n)) {
            if (index >= 0 && !table.loaded[index].loaded)
                format_text(table.loaded[index].why, sizeof table.loaded[index].why, "%s", v.why[n]);
            continue;
        }
        // A volume outside the volume points is read, but nothing is ever written there.
        ShareTable::Loaded scratch;
        ShareTable::Loaded &l = index >= 0 ? table.loaded[index] : scratch;
        l = ShareTable::Loaded();
        // No location: the volume has no configuration yet and holds no shares.
        CPtr<char> location = platform::data_location(paths::kMergeXmlName, v.path[n]);
        if (location && index < 0) {
            read_config_file(&table, location.get(), v.path[n]);
            continue;
        }
        const bool read = location ? read_volume_file(table, index, v.path[n], location.get())
                                   : static_cast<bool>(store::open_trusted(v.path[n], v.path[n], true, l.why, sizeof l.why));
        if (!read) {
            // A rule broken on the way makes the volume untrusted for every later look.
            if (l.why[0] != '\0' && !table.failed) {
                v.untrusted[n] = true;
                format_text(v.why[n], sizeof v.why[n], "its records are not trusted: %s", l.why);
                format_text(l.why, sizeof l.why, "%s", v.why[n]);
            } else if (l.why[0] == '\0') {
                format_text(l.why, sizeof l.why, "its directory %s cannot be opened: %s", v.path[n], std::strerror(errno));
            }
            continue;
        }
        l.loaded = true;
    }
}

}  // namespace isomount
