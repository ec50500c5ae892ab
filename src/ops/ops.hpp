// Share operations: the pieces that the add, the edits and the deletes have in common. Every
// operation holds the operation lock, loads all shares into a ShareTable of its own
// (store/share_table.hpp), changes the table, commits it and then publishes it; the table owns
// its shares, so each early return releases them. A caller's record comes in through the record
// list's adapter (registry/registry.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/raii.hpp"
#include "isomount.h"
#include "lock/lock.hpp"
#include "store/share_table.hpp"

namespace isomount::ops {

// True when `field` holds a terminator within its `size` bytes. Records come from other programs;
// a text that fills its field without a terminator is refused rather than read past the field.
bool terminated(const char *field, std::size_t size) noexcept;
template <std::size_t N>
bool terminated(const char (&field)[N]) noexcept {
    return terminated(field, N);
}

// True when `field` is terminated within its `size` bytes and the configuration file can hold
// it (UTF-8 without control characters other than tab, line feed and carriage return). A text the
// file cannot hold would leave the share out of its volume's configuration: the operation would
// report success for a share that the next load does not know.
bool storable(const char *field, std::size_t size) noexcept;
template <std::size_t N>
bool storable(const char (&field)[N]) noexcept {
    return storable(field, N);
}

// The settings that an add or a modify takes from the caller's record (name, comment, both access
// lists, available) are all storable.
bool settings_storable(const isoMountNode &node) noexcept;

// The checks before anything is mounted or stored (admission.cpp), with the ISOMOUNT_REFUSE_
// codes of the public header: those of every new share name on its own text (add and rename),
// those of an add (name, the name against `table` unless it is null, image, settings, read list,
// the entries of both lists as SMB must hold them, mount directory, in that order; each refusal
// with its reason in last_error(), name_refusal's alone without one), and the read-list check of
// add and modify: true when every entry of a non-empty list would be dropped by validation, which
// would store the empty list, open to everybody.
int name_refusal(const char *name) noexcept;
int add_refusal(const isoMountNode &node, const ShareTable *table) noexcept;
// The checks of add_refusal that the record alone decides (all but the other shares' names and the
// mount directory), made before the shares are loaded; the reason is in last_error().
int input_refusal(const isoMountNode &node) noexcept;

// The image part of an add's checks, judged on the file itself: the path is walked from "/" one
// component at a time without following a link, so a link that a user put anywhere on it (in
// place of the image or of a folder) is refused, and the file it ends in must be regular. With
// `need_read` the caller must be able to read it. `dev`/`ino` identify the file admitted, so that
// the mount can be checked to hold that very file; `sys_errno` says why a path cannot be walked
// (ISOMOUNT_REFUSE_IMAGE_UNREADABLE).
struct ImageCheck {
    int refusal = ISOMOUNT_REFUSE_NONE;
    int sys_errno = 0;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
};
ImageCheck check_image(const char *path, bool need_read) noexcept;
// Which volumes of volumePoint the volume table lists, read once for many checks.
struct ListedVolumes {
    bool listed[ISOMOUNT_VOLUME_COUNT] = {};
};
ListedVolumes listed_volumes() noexcept;
ImageCheck check_image(const char *path, bool need_read, const ListedVolumes &volumes) noexcept;
bool read_list_emptied(const char *read_list) noexcept;
// ISOMOUNT_REFUSE_LIST_SMB, with the entry and its list named in last_error(), when an entry of
// the node's read or deny list is one that cifsconf could not write in a Samba user list: it
// would leave the whole share out, and the share would be reported done but never served.
int list_entry_refusal(const isoMountNode &node) noexcept;
// The mount-directory part alone, repeated by the add right before it mounts.
int mount_dir_refusal_for_add(const char *dir) noexcept;

// The result of name_refusal, add_refusal and name_clash when the check itself could not be made
// (no name, no memory, the shares cannot be loaded).
inline constexpr int kRefusalFailed = -1;

// Sets last_error() to the reason of an ISOMOUNT_REFUSE_ code of add_refusal or name_refusal for
// `node` (its name, image and read list); `sys_errno` says why an image cannot be read (0: not
// known). TAKEN, CLASH and LIST_SMB are worded where they are found and left as they are.
void say_refusal(int code, const isoMountNode &node, int sys_errno) noexcept;
// The same for the texts a refusal can name, for a caller that holds no record (a rename's new
// name). Each view is the text as it is shown.
struct RefusalSubject {
    std::string_view name, path;
    const char *read_list = "";  // terminated within ISOMOUNT_LIST_SIZE bytes, or cut there
};
void say_refusal(int code, const RefusalSubject &subject, int sys_errno) noexcept;
// The reason of a non-empty read list that validation would empty, for add and modify.
void say_read_list_emptied(const char *read_list) noexcept;
// The reason of an operation on a name that no share has.
void say_not_found(const char *name) noexcept;

// A new name against every share of `table` other than `self` (hidden ones included): the same
// name (ISOMOUNT_REFUSE_NAME_TAKEN), or one that SMB folds to the same (..._CLASH), with the
// share and its volume in last_error(); ISOMOUNT_REFUSE_NONE when it is free; kRefusalFailed
// without memory.
// A share on a volume that is away is not in the table and cannot be compared.
int name_clash(const ShareTable &table, const char *name, const Share *self) noexcept;

// True when `records` (the records of `name`) are one at most. Otherwise sets last_error() to a
// refusal naming the volume of each record: an operation cannot tell which one it is meant for.
bool recorded_once(const char *name, const std::vector<const Share *> &records) noexcept;

// What runs once the operation lock is released: the share count for "usagestat" (when
// `report_count`), then "cifsconf" and "atalkconf". The service commands may call the library
// themselves, so they never run under the lock.
struct Notice {
    bool services = false;
    bool report_count = false;
    int count = 0;
    // The commit handed the files over but could not read them back: the change is stored as far
    // as anyone can tell, so the services are told, but the operation does not claim success.
    bool unconfirmed = false;
    void run() const noexcept;
};

// The end of every change, under the lock: commit the table to every volume (which ends with
// "sync"). True when the commit stored every volume; then `notice` is set up for the service
// commands. False leaves `notice` as it was (the reason is in last_error()), except for a commit
// that stored but could not confirm: `notice` is set up and marked unconfirmed.
bool publish(const ShareTable &table, bool report_count, Notice &notice) noexcept;

// "cifsconf", then "atalkconf". A "cifsconf" that fails is reported through last_error()
// (platform::publish_smb); the operation's result stays what its stored change makes it.
void notify_services() noexcept;

// The start of every operation under the lock: clears the last error; false (with the reason)
// when the lock could not be had, and then nothing may be done.
bool begin(const OperationLock &lock) noexcept;

// While a caller's restore progress callback runs on this thread, begin() refuses every share
// operation: the restore holds the lock and works from the records it checked, so a record the
// callback deleted would be mounted all the same, and a share it added would be reported wrong.
class InProgressCallback {
  public:
    InProgressCallback() noexcept;
    ~InProgressCallback();
    InProgressCallback(const InProgressCallback &) = delete;
    InProgressCallback &operator=(const InProgressCallback &) = delete;
};

// Runs `operation(notice)` under the operation lock and the notice's service commands after its
// release; `refused` is the result when the lock could not be had.
template <typename F>
int run_locked(int refused, F operation) noexcept {
    Notice notice;
    int result = refused;
    {
        OperationLock lock;
        if (!begin(lock)) return refused;
        result = operation(notice);
    }
    notice.run();
    return result;
}

// Which record of a name an operation means: `volume` 0 asks for the one record of the name,
// 1 to ISOMOUNT_VOLUME_COUNT for the record on that volume of the volume table (a name recorded
// on two volumes, one of them away while the other got a share of that name).
struct RecordChoice {
    const char *name = nullptr;  // non-empty
    int volume = 0;
};

// Why pick_record found no record: the load failed, no record is the one asked for, or the
// name is recorded more than once and no volume (or a volume holding it twice) was named.
enum class PickFailure { none, load, no_memory, not_found, ambiguous };

// Loads every share into `table` and finds the record `choice` means: nullptr when the load
// failed (a reason only when the load gave one), no record is that one ("not find %s\n" in debug
// mode when `debug_not_found`), or the choice does not tell one record (`why` says which; the
// reason is in last_error()).
Share *pick_record(ShareTable &table, const RecordChoice &choice, bool debug_not_found,
                   PickFailure *why = nullptr) noexcept;
// After a record of `name` was taken out or renamed: the last record of that name left, hidden
// while the other came first, is the only one now and served from this operation on.
void unhide_last(ShareTable &table, const char *name) noexcept;
// pick_record of the one record of `name`.
Share *load_and_find(ShareTable &table, const char *name, bool debug_not_found) noexcept;

// One edit of one share: only the fields it sets, applied under the operation lock to the
// record as stored, so that two administrators who change different settings of one share at
// the same moment both keep their change. What is not set stays as stored.
struct ShareEdit {
    std::string name;  // selects the share, with `volume`
    int volume = 0;
    // What the messages call the operation: the modify, the public switch, the remote switch or
    // the rename.
    enum class Verb { modify, make_public, remote, rename } verb = Verb::modify;
    bool rename = false;                 // a new name is asked for (`new_name`; none given: refused)
    std::optional<std::string> new_name;
    std::optional<std::string> comment, read_list, invalid_users, available;
    std::optional<std::int32_t> media_flag, remote_access, share_access_locked, target_path;
    bool clear_lists = false;  // both access lists emptied as stored (a public share)
    bool report_count = true;  // "usagestat" after the commit
    // Set by edit_share: the invalid-users list as given once its deny-all marker is expanded
    // (the modify hands it back to its caller), and the record as stored at the end.
    std::optional<std::string> expanded_invalid_users;
    bool applied_deny = false;  // the expanded list is stored (it fits behind the prefix)
    std::optional<Share> stored;
};

// Applies `edit` under the operation lock: 1 when changed and committed, 0 not (the reason in
// last_error()), kEditAmbiguous when the name is recorded more than once and the choice does
// not tell which.
inline constexpr int kEditAmbiguous = ISOMOUNT_EDIT_AMBIGUOUS;
int edit_share(ShareEdit &edit) noexcept;
// Reads the record `choice` means into `out` (no lock, nothing changed); the results of
// edit_share.
int read_record(const RecordChoice &choice, Share &out) noexcept;
// The deletes of the record `choice` means, with its mount or without (`keep_mount`); the
// results of isoMount__delShare. `deleted` receives the record taken out (may be null).
int delete_chosen(const RecordChoice &choice, bool keep_mount, Share *deleted) noexcept;

// After a change that could not be completed: last_error() becomes "could not <verb> share
// '<name>'<after>: <the reason already set>", so that the reason names what was asked. Returns
// `result`.
int failed(int result, const char *verb, const char *name, const char *after = "") noexcept;

// An operation called without its share name or record: last_error() says "no <what> given".
// Returns `result`.
int missing_argument(int result, const char *what) noexcept;

// What the unmount of a share is aimed at. It kills every user of the filesystem mounted there,
// force-unmounts it and removes the directory, so it is aimed only at what an add creates: one
// directory right below "/mnt/isoMount/" (terminated within ISOMOUNT_PATH_SIZE bytes). A record
// naming anything else (a damaged or foreign configuration file) must not take down a data volume
// or the root filesystem, nor have an image mounted there by a restore.
bool is_share_dir(const char *dir) noexcept;

// The verified mount that the add and the restore of a registered share use: the image must pass
// check_image (readable), a directory that anything is mounted on is never mounted over, a
// missing directory is created (mode 0775), and the image is loop-mounted on a root-only staging
// directory (mount::StagedMount). The mount tool opens the image by its path, which a user may
// change between the check and the mount; so the staged loop device must be backed by the very
// file that was checked (device and inode) before the mount is moved onto the directory, or it is
// taken down in the staging directory (`changed`) and never appears at the share's path. When the mount fails, `left` says what becomes of the directory:
// removed (as an add does, unless something is still mounted on or inside it), or removed only
// when this call created it and it is empty.
enum class MountStep { mounted, bad_image, occupied, no_directory, mount_failed, changed };
enum class LeftOnFailure { removed, kept_unless_created };
struct MountOutcome {
    MountStep step = MountStep::mount_failed;
    int mount_result = 0;  // the mount engine's result (mount::mount_image) when the mount was tried
    int sys_errno = 0;     // bad_image, no_directory
    int refusal = ISOMOUNT_REFUSE_NONE;  // bad_image: check_image's refusal
};
MountOutcome mount_verified(const char *image, const char *dir, LeftOnFailure left) noexcept;

// The share operations behind the exported functions (src/capi/ops.cpp), with their results.
// Each one takes the operation lock itself; the arguments are checked for NULL by the caller.
int add_share(isoMountNode &node) noexcept;           // 1 added, 0 not
int modify_share(isoMountNode &node) noexcept;        // 1 changed, 0 not
int make_public(const char *name) noexcept;           // 1 changed, 0 not
int set_remote(const char *name, int on) noexcept;    // 1 changed, 0 not
int rename_share(const char *current, const char *new_name) noexcept;  // 1 renamed, 0 not
int rename_user(const char *user1, const char *user2, int notify) noexcept;  // 1, 0 without the lock
int delete_share(const char *name) noexcept;          // 0 deleted or nothing to delete, else its code
int delete_record(const char *name) noexcept;         // 0 deleted or nothing to delete, else its code
// add_refusal against the shares loaded now; kRefusalFailed when they cannot be loaded.
int add_refusal_now(const isoMountNode &node) noexcept;

}  // namespace isomount::ops
