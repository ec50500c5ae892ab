// Writing the share list back to every volume (commit), deleting the current configuration files,
// migrating a volume from its older files (merge), and telling the other services.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <string>

#include "common/io.hpp"
#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/temp_dir.hpp"
#include "lock/lock.hpp"
#include "common/paths.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "isomount.h"
#include "platform/platform.hpp"
#include "store/config_file.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace isomount {
namespace store {
namespace {

constexpr std::size_t kOldLocationSize = 512;

// Copies the location of an older file of the volume into `out` (kOldLocationSize bytes); empty
// when the volume has none or the location would not fit (a cut location names another file).
void old_file_location(const char *file_name, const char *volume_path, char *out) noexcept {
    out[0] = '\0';
    CPtr<char> location = platform::data_location(file_name, volume_path);
    if (!location) return;
    if (!copy_text(out, kOldLocationSize, location.get())) {
        dbg("merge: location of %s on %s is longer than %zu bytes, not read\n", file_name, volume_path,
            kOldLocationSize - 1);
        out[0] = '\0';
    }
}

// False (with the reason) for an older file that fails the rule of trusted files: the merge
// would make a current configuration without its shares, and never look at it again.
bool read_old_file(ShareTable &table, const char *file_name, const char *volume_path) noexcept {
    char location[kOldLocationSize];
    old_file_location(file_name, volume_path, location);
    if (location[0] == '\0') return true;
    // Read by its path only once the rule holds for it: every folder on the way is then root's
    // alone, and nobody can put another file under the name meanwhile.
    char why[640];
    if (!open_trusted(volume_path, location, false, why, sizeof why) && why[0] != '\0') {
        set_last_error("volume %s: its records are not trusted: %s: nothing merged", volume_path, why);
        return false;
    }
    read_config_file(&table, location, volume_path);
    return true;
}

// The first listed volume without a current configuration, or false when every listed volume has
// one.
bool first_unmerged_volume(char *volume_path) noexcept {
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        if (store::volume_exists(n, volume_path) != 1) continue;
        CPtr<char> current = platform::data_location(paths::kMergeXmlName, volume_path);
        if (!current) return true;
    }
    return false;
}

}  // namespace

namespace {

// Larger than any configuration of 4 x 2^31 shares could sensibly be; a file beyond it is not read.
constexpr off_t kMaxConfigBytes = 256L * 1024 * 1024;

// Whether the regular file at `path` holds exactly `text`: yes, no (other bytes, or no regular
// file), or unknown when it cannot be opened or read. Compared piece by piece: a copy of a file of
// thousands of shares beside the text that replaces it would double the commit's memory. With
// `note`, a file that holds it is remembered as a readable configuration (the writer's bytes are
// one), so that the next commit need not parse it again to know.
enum class Holds { yes, no, unknown };
// `seen` (when given) gets the identity of the file that holds the text.
Holds file_holds_text(const char *path, const std::string &text, bool note = false, struct stat *seen = nullptr) noexcept {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Holds::no : Holds::unknown;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Holds::unknown;
    if (seen != nullptr) *seen = st;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(text.size())) return Holds::no;
    std::size_t at = 0;
    alignas(8) char buf[16384];  // aligned as the text is, for the word compare
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Holds::unknown;
        if (got == 0) {
            if (at != text.size()) return Holds::no;
            if (note) note_readable(fd.get());
            return Holds::yes;
        }
        const std::size_t n = static_cast<std::size_t>(got);
        if (n > text.size() - at || !same_block(buf, text.data() + at, n)) return Holds::no;
        at += n;
    }
}

bool file_holds(const char *path, const std::string &text, bool note = false, struct stat *seen = nullptr) noexcept {
    return file_holds_text(path, text, note, seen) == Holds::yes;
}

// Reads the regular file at `path` whole into `out`; false when it cannot (errno says why).
bool read_whole(const char *path, std::string *out) noexcept {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxConfigBytes) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    try {
        return read_file(fd.get(), out);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

// Creates `path` (in our private directory) and writes `text` into it; every write and the close
// are checked.
bool write_new_file(const std::string &path, const std::string &text) noexcept {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return false;
    if (isomount::write_fully(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return ::close(fd.release()) == 0;
}

// Whether the file of volume `index` holds any of the shares (the writer's own volume rule).
bool volume_has_shares(const ShareSource &shares, int index) {
    bool found = false;
    auto each = [&](const ShareView &share) {
        found = on_volume(share.t.path, index);
        return !found;
    };
    shares.for_each(each);
    return found;
}

// Calls `each` with the path of ".iso_mount_merge.xml" in every hidden data directory of the
// volume at `volume_path`.
template <typename F>
void for_each_hidden_copy(const char *volume_path, F each) noexcept {
    CPtr<char> dirs = platform::hidden_dirs(volume_path);
    if (!dirs) return;
    char *save = nullptr;
    for (char *dir = strtok_r(dirs.get(), ",", &save); dir != nullptr; dir = strtok_r(nullptr, ",", &save)) {
        char file[4096];
        // A cut path would name some other file; such a directory is left alone.
        if (format_text(file, sizeof file, "%s/%s", dir, paths::kMergeXmlName)) each(file);
    }
}

bool same_file(const char *a, const char *b) noexcept {
    struct stat sa {}, sb {};
    if (std::strcmp(a, b) == 0) return true;
    return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Once the volume's configuration at `kept` is confirmed, copies of the same name in its other
// hidden data directories are stale: a later load must not find one of them instead.
void remove_stale_copies(const char *volume_path, const char *kept) noexcept {
    for_each_hidden_copy(volume_path, [kept](const char *file) {
        if (!same_file(file, kept) && ::unlink(file) == 0) dbg("removed the stale copy %s\n", file);
    });
}

}  // namespace

namespace {
constexpr std::uint64_t kDigestStart = 1469598103934665603ULL;  // FNV-1a, 64 bits
std::uint64_t digest_more(std::uint64_t h, const char *data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
    return h;
}
}  // namespace

std::uint64_t text_digest(const std::string &text) noexcept { return digest_more(kDigestStart, text.data(), text.size()); }

CPtr<char> unreadable_config(const char *volume_path) noexcept {
    CPtr<char> current = platform::data_location(paths::kMergeXmlName, volume_path);
    // A file this thread has just read whole, unchanged since, is not parsed a second time: at
    // thousands of shares libxml2's tree of it costs ten times the file.
    if (current && known_readable(current.get())) return nullptr;
    if (current) {
        std::string text;
        if (read_whole(current.get(), &text) && config_text_readable(text)) return nullptr;
        return current;
    }
    // The platform names only a regular file; anything else under the name (a directory, a
    // FIFO, a link) still stands where the configuration belongs, and a store could not replace it.
    CPtr<char> found;
    for_each_hidden_copy(volume_path, [&found](const char *file) {
        struct stat st {};
        if (!found && ::lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) found.reset(strdup(file));
    });
    return found;
}

bool store_volume(const ShareSource &shares, int index, const VolumeStates *states, StoreResult *result) noexcept {
    StoreResult scratch;
    StoreResult &r = result != nullptr ? *result : scratch;
    r = StoreResult();
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT) return false;
    const char *point = volume_point(index);
    // No mount point: nothing can be stored for it, and nothing is lost by that.
    if (::access(point, F_OK) != 0) return true;
    // A volume whose disk is not mounted: its file lies on that disk, and a file written into
    // the bare directory below would only be hidden by it again.
    const VolumeStates volumes = states != nullptr ? *states : volume_states(false);
    for (int n = 0; n < ISOMOUNT_VOLUME_COUNT; ++n) {
        if (!volumes.listed[n] || !volumes.away[n] || std::strcmp(volumes.path[n], point) != 0) continue;
        if (!volume_has_shares(shares, index)) return true;
        set_last_error("volume %s is away (its disk is not mounted): the change is not stored", point);
        return false;
    }

    std::string text;
    if (!config_text(shares, index, &text)) {
        set_last_error("volume %s: no memory to build its configuration", point);
        return false;
    }
    CPtr<char> current = platform::data_location(paths::kMergeXmlName, point);
    if (current && file_holds(current.get(), text, false, &r.file)) {
        // Unchanged: the stored file stays as it is.
        remove_stale_copies(point, current.get());
        r.checked = true;
        return true;
    }
    // The load has just read the current file well (unless something else changed it since).
    const bool known_good = current && known_readable(current.get());
    if (CPtr<char> bad = known_good ? CPtr<char>() : unreadable_config(point)) {
        // Its shares are not in the list: writing the list would wipe them. The file is kept for
        // whoever can mend it, and only a change that needs this volume fails.
        if (!volume_has_shares(shares, index)) return true;
        set_last_error("volume %s: its configuration file %s cannot be read; it is kept as it is and the "
                       "change is not stored",
                       point, bad.get());
        return false;
    }

    TempDir tmp;
    if (!tmp.ok()) {
        set_last_error("volume %s: cannot make a temporary directory in /tmp: %s", point, std::strerror(errno));
        return false;
    }
    const std::string file = tmp.file(paths::kMergeXmlName);
    if (file.empty() || !write_new_file(file, text)) {
        set_last_error("volume %s: cannot write the temporary configuration file: %s", point,
                       file.empty() ? std::strerror(ENOMEM) : std::strerror(errno));
        return false;
    }
    if (!platform::save_to_hidden(file.c_str(), point)) {
        const int why = errno;
        set_last_error("volume %s: the hidden-data store refused the configuration file%s%s", point,
                       why != 0 ? ": " : "", why != 0 ? std::strerror(why) : "");
        return false;
    }
    // Confirmed, not assumed: the load must find exactly these bytes.
    CPtr<char> stored = platform::data_location(paths::kMergeXmlName, point);
    const Holds holds = stored ? file_holds_text(stored.get(), text, true, &r.file) : Holds::unknown;
    if (holds != Holds::yes) {
        // The store took the file: what is known is that it was handed over, not what it holds.
        r.unconfirmed = holds == Holds::unknown;
        if (r.unconfirmed)
            set_last_error("volume %s: stored, but not confirmed: the stored configuration file %s cannot be read "
                           "back%s%s",
                           point, stored ? stored.get() : "(not found)", stored ? ": " : "",
                           stored ? std::strerror(errno) : "");
        else
            set_last_error("volume %s: the stored configuration file %s does not hold what was written", point,
                           stored.get());
        return false;
    }
    remove_stale_copies(point, stored.get());
    r.checked = true;
    return true;
}

}  // namespace store

namespace {

// The volume table the commit reads now must be the one the load used: a volume that moved to
// another number, or that the table lost meanwhile, would be written from records of another.
bool table_still(const store::VolumeStates &loaded, const store::VolumeStates &now) noexcept {
    if (!now.table_whole) {
        set_last_error("%s: nothing stored", now.table_error);
        return false;
    }
    if (!loaded.table_whole) {
        set_last_error("%s: nothing stored", loaded.table_error);
        return false;
    }
    if (loaded.table_digest != now.table_digest) {
        set_last_error("the volume table %s changed during the operation: nothing stored", paths::kSharedName);
        return false;
    }
    return true;
}

// Whether the file the load read of a volume (or its having none) is still what the platform
// names: another file there now holds records the table does not.
bool file_still(int index, const ShareTable::Loaded &l) noexcept {
    CPtr<char> now = platform::data_location(paths::kMergeXmlName, volume_point(index));
    struct stat st {};
    const bool same = !l.had_file ? !now
                                  : now && ::stat(now.get(), &st) == 0 && st.st_dev == l.file.st_dev &&
                                        st.st_ino == l.file.st_ino && st.st_size == l.file.st_size &&
                                        st.st_mtim.tv_sec == l.file.st_mtim.tv_sec &&
                                        st.st_mtim.tv_nsec == l.file.st_mtim.tv_nsec;
    if (!same)
        set_last_error("volume %s: its record file changed after the shares were loaded: nothing stored",
                       volume_point(index));
    return same;
}

// After every volume is stored, each file must still be the one found to hold what was stored
// for it (device, inode, size and modification time): the change is in the file as stored at the
// end, not only as its volume was written. A store of a later volume that replaced an earlier
// one's file (one directory under two names) would give it another identity.
bool read_back(const store::StoreResult (&stored)[ISOMOUNT_VOLUME_COUNT], bool &unconfirmed) noexcept {
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!stored[i].checked) continue;
        CPtr<char> now = platform::data_location(paths::kMergeXmlName, volume_point(i));
        struct stat st {};
        if (now && ::stat(now.get(), &st) == 0) {
            const struct stat &was = stored[i].file;
            if (st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_size == was.st_size &&
                st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec)
                continue;
            set_last_error("volume %s: its record file %s no longer holds what was stored for it", volume_point(i),
                           now.get());
            return false;
        }
        set_last_error("volume %s: stored, but not confirmed: its record file %s cannot be read back%s%s",
                       volume_point(i), now ? now.get() : "(not found)", now ? ": " : "",
                       now ? std::strerror(errno) : "");
        unconfirmed = true;
        return false;
    }
    return true;
}

// What a commit does with the file of a volume: stores it, leaves it (nothing of it changed), or
// may not write it.
enum class Plan { write, leave, refuse };

// Stores each volume whose `plan` says so; a volume that may not be written fails the commit
// when the shares hold records for it, before anything is written.
template <typename PlanOf>
store::Commit commit_volumes(const ShareSource &shares, const store::VolumeStates &volumes, PlanOf plan_of) noexcept {
    bool write[ISOMOUNT_VOLUME_COUNT] = {};
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        const char *why = nullptr;
        const Plan plan = plan_of(i, &why);
        write[i] = plan == Plan::write;
        // No mount point: nothing can be stored for it, as store_volume says.
        if (plan != Plan::refuse || ::access(volume_point(i), F_OK) != 0 || !store::volume_has_shares(shares, i))
            continue;
        set_last_error("volume %s: %s: the change is not stored", volume_point(i),
                       why != nullptr && why[0] != '\0' ? why : "its records were not loaded");
        return store::Commit::failed;
    }
    bool all = true, unconfirmed = false;
    store::StoreResult stored[ISOMOUNT_VOLUME_COUNT];
    // Every volume is tried: each one's file is replaced whole or not at all, independently.
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        if (!write[i] || store::store_volume(shares, i, &volumes, &stored[i])) continue;
        all = false;
        if (stored[i].unconfirmed) unconfirmed = true;
    }
    platform::flush_disks();
    if (all && !read_back(stored, unconfirmed)) all = false;
    if (all) return store::Commit::stored;
    return unconfirmed ? store::Commit::unconfirmed : store::Commit::failed;
}

// A volume of the table now: served, or why not; for an index that no listed volume names, false
// without a reason.
bool served_now(const store::VolumeStates &v, int index, const char **why) noexcept {
    for (int n = 0; n < ISOMOUNT_VOLUME_COUNT; ++n) {
        if (!v.listed[n] || !same_volume(v.path[n], volume_point(index))) continue;
        if (v.served(n)) return true;
        *why = v.why[n];
        return false;
    }
    *why = "it is not listed in the volume table";
    return false;
}

}  // namespace

store::Commit commit_table(const ShareTable &table) noexcept {
    if (table.failed) {
        set_last_error("no memory for every share record: nothing stored");
        return store::Commit::failed;
    }
    const store::VolumeStates now = store::volume_states(false);
    if (!table_still(table.volumes, now)) return store::Commit::failed;
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
        if (table.loaded[i].loaded && !file_still(i, table.loaded[i])) return store::Commit::failed;
    // The store writes into the volume's hidden data directories: each must be root's alone.
    // A file that holds no record the operation changed would be written as it stands: it is
    // neither serialised nor compared (at thousands of shares that is most of a commit's work).
    char untrusted[ISOMOUNT_VOLUME_COUNT][768] = {};
    return commit_volumes(table, now, [&table, &untrusted](int i, const char **why) {
        *why = table.loaded[i].why;
        // A volume the load found without a file gets its (empty) one: a volume with a current
        // file is one the merge of older files has done with.
        const ShareTable::Loaded &l = table.loaded[i];
        if (!table.volume_changed(i) && !(l.loaded && !l.had_file)) return Plan::leave;
        if (!l.loaded) return Plan::refuse;
        char rule[640] = {};
        if (store::volume_trusted(volume_point(i), rule, sizeof rule)) return Plan::write;
        format_text(untrusted[i], sizeof untrusted[i], "its records are not trusted: %s", rule);
        *why = untrusted[i];
        return Plan::refuse;
    });
}

bool commit_shares(const ShareSource &shares) noexcept {
    const store::VolumeStates now = store::volume_states();
    if (!now.table_whole) {
        set_last_error("%s: nothing stored", now.table_error);
        return false;
    }
    return commit_volumes(shares, now,
                          [&now](int i, const char **why) { return served_now(now, i, why) ? Plan::write : Plan::refuse; }) ==
           store::Commit::stored;
}

}  // namespace isomount

namespace isomount::store {

void remove_config_files() noexcept {
    // Other programs call this (the commit itself never deletes before it has stored); a commit
    // must not run meanwhile.
    OperationLock lock;
    if (!lock) return;
    for (int n = 1; n <= ISOMOUNT_VOLUME_COUNT; ++n) {
        char volume_path[4096];
        if (volume_exists(n, volume_path) != 1) continue;
        for_each_hidden_copy(volume_path, [](const char *file) { ::unlink(file); });
    }
}

char *unreadable_config_of(int n) noexcept {
    char volume_path[kVolumePathSize] = {};
    if (volume_exists(n, volume_path) != 1) return nullptr;
    return unreadable_config(volume_path).release();
}

int merge_old_files() noexcept {
    {
        OperationLock lock;
        clear_last_error();
        if (!lock) {
            set_last_error("%s: nothing merged", lock.why());
            return ISOMOUNT_MERGE_FAILED;
        }
        set_merge_mode();
        ShareTable table;

        char volume_path[kVolumePathSize] = {};
        if (!first_unmerged_volume(volume_path)) return 0;
        // The merge writes into the volume's hidden data directories, as the commit does.
        char why[640];
        if (!volume_trusted(volume_path, why, sizeof why)) {
            set_last_error("volume %s: its records are not trusted: %s: nothing merged", volume_path, why);
            return ISOMOUNT_MERGE_FAILED;
        }
        // The ADS file comes first, so that its shares keep their names and the local file's shares
        // of the same names get numbered ones.
        if (platform::ads_enable() != 0 && !read_old_file(table, paths::kAdsXmlName, volume_path))
            return ISOMOUNT_MERGE_FAILED;
        if (!read_old_file(table, paths::kLocalXmlName, volume_path)) return ISOMOUNT_MERGE_FAILED;
        // Half the merged shares must not replace none.
        if (table.failed) {
            set_last_error("no memory for every merged share: nothing merged");
            return ISOMOUNT_MERGE_FAILED;
        }

        print_shares(table.visible_shares());
        // Only the merged volume's configuration is written: the others keep theirs.
        bool stored = true;
        for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i)
            if (path_on_volume(volume_path, volume_point(i)) && !store_volume(table, i)) stored = false;
        // Nothing changed for the services to take up.
        if (!stored) return ISOMOUNT_MERGE_FAILED;
    }
    // The service commands run without the lock: "iso_mount -o" may itself call the library.
    platform::restore_mounts();
    platform::publish_smb();
    return platform::notify_afp();
}

int report_share_usage(const isoMountList *list) noexcept {
    int count = 0;
    for (const isoMountNode *node = list->head; node != nullptr; node = node->next) ++count;
    return platform::report_share_count(count, platform::Launch::shell);
}

}  // namespace isomount::store
