// The parts that every share operation shares: publishing a changed list and finding a share.
#include <cstring>

#include "common/component.hpp"
#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/volume_path.hpp"
#include "ops/ops.hpp"
#include "platform/platform.hpp"
#include "store/config_file.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

namespace isomount::ops {

// Add and edit operations run through these helpers in order: load_and_find fills a table and
// picks one record, the caller changes it, and publish commits the table and fills a Notice, whose
// run() tells the platform. Failures leave their reason in last_error(), which failed() then wraps
// with the operation and the share name.
bool terminated(const char *field, std::size_t size) noexcept {
    return bounded_len(field, size) < size;
}

bool storable(const char *field, std::size_t size) noexcept {
    const std::size_t len = bounded_len(field, size);
    return len < size && is_xml_text(field, len);
}

bool settings_storable(const isoMountNode &node) noexcept {
    return storable(node.name) && storable(node.comment) && storable(node.read_list) &&
           storable(node.invalid_users) && storable(node.available);
}

void notify_services() noexcept {
    platform::publish_smb();
    platform::notify_afp();
}

namespace {
thread_local int t_in_progress_callback = 0;
}  // namespace

InProgressCallback::InProgressCallback() noexcept { ++t_in_progress_callback; }
InProgressCallback::~InProgressCallback() { --t_in_progress_callback; }

bool begin(const OperationLock &lock) noexcept {
    if (t_in_progress_callback > 0) {
        set_last_error("a share operation was called from inside a restore's progress callback: refused, nothing "
                       "done (a callback may read what it is given and make the read-only checks; it may not "
                       "change shares or mounts)");
        return false;
    }
    clear_last_error();
    if (lock) return true;
    set_last_error("%s: nothing done", lock.why());
    return false;
}

void Notice::run() const noexcept {
    if (!services) return;
    if (report_count) platform::report_share_count(count);
    notify_services();
}

namespace {

void set_notice(Notice &notice, bool report_count, int count) noexcept {
    notice.services = true;
    notice.report_count = report_count;
    notice.count = count;
}

}  // namespace

bool publish(const ShareTable &table, bool report_count, Notice &notice) noexcept {
    const store::Commit done = commit_table(table);
    if (done == store::Commit::failed) return false;
    set_notice(notice, report_count, static_cast<int>(table.visible()));
    notice.unconfirmed = done == store::Commit::unconfirmed;
    return done == store::Commit::stored;
}

bool is_share_dir(const char *dir) noexcept {
    // Checked before strncmp and is_one_component, which need a terminated text.
    if (dir == nullptr || !terminated(dir, ISOMOUNT_PATH_SIZE)) return false;
    const std::size_t prefix = std::strlen(paths::kIsoMountDir);
    if (std::strncmp(dir, paths::kIsoMountDir, prefix) != 0) return false;
    // "/mnt/isoMount/a" passes, "/mnt/isoMount/a/b" does not.
    return is_one_component(dir + prefix);
}

namespace {

// The listed path of volume n, or "" when the volume table does not list it.
std::string listed_volume(int n) noexcept {
    char path[store::kVolumePathSize] = {};
    if (store::volume_exists(n, path) != 1) return {};
    return path;
}

}  // namespace

Share *pick_record(ShareTable &table, const RecordChoice &choice, bool debug_not_found, PickFailure *why) noexcept {
    PickFailure ignored;
    PickFailure &failure = why != nullptr ? *why : ignored;
    failure = PickFailure::load;
    std::string volume;
    if (choice.volume != 0) {
        volume = listed_volume(choice.volume);
        if (volume.empty()) {
            set_last_error("volume %d is not listed in the volume table: nothing done", choice.volume);
            failure = PickFailure::not_found;
            return nullptr;
        }
    }
    if (!load_shares(&table)) return nullptr;
    // Without a whole volume table no share can be told missing, and nothing may be stored.
    if (!table.volumes.table_whole) {
        set_last_error("%s: nothing done", table.volumes.table_error);
        return nullptr;
    }
    std::vector<const Share *> records;
    try {
        records = table.all_named(choice.name);
        if (choice.volume != 0)
            std::erase_if(records, [&volume](const Share *s) { return !path_on_volume(s->path, volume); });
    } catch (...) {
        set_last_error("no memory to look for the records of share '%s'", choice.name);
        failure = PickFailure::no_memory;
        return nullptr;
    }
    if (records.empty()) {
        if (debug_not_found) dbg("not find %s\n", choice.name);
        failure = PickFailure::not_found;
        if (choice.volume == 0)
            say_not_found(choice.name);
        else
            set_last_error_quietly("no share named '%s' on volume %d (%s)", choice.name, choice.volume,
                                   volume.c_str());
        return nullptr;
    }
    if (!recorded_once(choice.name, records)) {
        failure = PickFailure::ambiguous;
        return nullptr;
    }
    failure = PickFailure::none;
    // One of the table's own shares: the vector only looked at them.
    return const_cast<Share *>(records.front());
}

Share *load_and_find(ShareTable &table, const char *name, bool debug_not_found) noexcept {
    PickFailure why = PickFailure::none;
    Share *share = pick_record(table, RecordChoice{name, 0}, debug_not_found, &why);
    if (why == PickFailure::load && last_error()[0] == '\0')
        set_last_error("no memory to load the shares: nothing done");
    return share;
}

void unhide_last(ShareTable &table, const char *name) noexcept {
    try {
        const std::vector<const Share *> left = table.all_named(name);
        if (left.size() == 1) const_cast<Share *>(left.front())->hidden = false;
    } catch (...) {
    }
}

int missing_argument(int result, const char *what) noexcept {
    clear_last_error();
    set_last_error_quietly("no %s given: nothing done", what);
    return result;
}

int failed(int result, const char *verb, const char *name, const char *after) noexcept {
    // Copied out first, since the new message replaces the text it quotes.
    char reason[1024];
    copy_text(reason, last_error());
    if (reason[0] == '\0')
        set_last_error_quietly("could not %s share '%s'%s", verb, name, after);
    else
        set_last_error_quietly("could not %s share '%s'%s: %s", verb, name, after, reason);
    return result;
}

}  // namespace isomount::ops
