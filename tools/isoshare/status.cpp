// isoshare status and isoshare restore: the library's health check of every share record against
// the kernel's mount table, and its restore of the mounts, shown per share.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>

#include "isoshare.hpp"

namespace isoshare {
namespace {

// The library allocates the report, so it is given back through isoMount_status_free and not
// deleted. The unique_ptr calls this only for a pointer that is not null, so a check or restore
// that returned nothing needs no test here.
struct ReportDeleter {
    void operator()(isoMountStatusReport *report) const { isoMount_status_free(report); }
};
using Report = std::unique_ptr<isoMountStatusReport, ReportDeleter>;

// Progress shows only on a terminal, and only when there are enough shares to wait for.
constexpr int32_t kProgressFrom = 20;

const char *state_word(int32_t state) {
    switch (state) {
    case ISOMOUNT_STATE_MOUNTED: return "mounted";
    case ISOMOUNT_STATE_NOT_MOUNTED: return "not-mounted";
    case ISOMOUNT_STATE_DIR_MISSING: return "directory-missing";
    case ISOMOUNT_STATE_OTHER_IMAGE: return "other-image";
    case ISOMOUNT_STATE_IMAGE_MISSING: return "image-missing";
    case ISOMOUNT_STATE_IMAGE_UNREADABLE: return "image-unreadable";
    case ISOMOUNT_STATE_BAD_MOUNT_PATH: return "bad-mount-path";
    case ISOMOUNT_STATE_ORPHAN: return "orphan";
    case ISOMOUNT_STATE_UNMOUNTED: return "unmounted";
    case ISOMOUNT_STATE_AWAY_VOLUME: return "away-volume";
    case ISOMOUNT_STATE_DUPLICATE: return "duplicate";
    case ISOMOUNT_STATE_IMAGE_LINK: return "image-link";
    case ISOMOUNT_STATE_IMAGE_NOT_FILE: return "image-not-file";
    case ISOMOUNT_STATE_IMAGE_NO_VOLUME: return "image-no-volume";
    case ISOMOUNT_STATE_IMAGE_IN_SHARE: return "image-in-share";
    case ISOMOUNT_STATE_NAME_CLASH: return "name-clash";
    case ISOMOUNT_STATE_PUBLISHED_WIDER: return "published-wider";
    case ISOMOUNT_STATE_NOT_PUBLISHED: return "not-published";
    case ISOMOUNT_STATE_PUBLISHED_UNRECORDED: return "published-unrecorded";
    default: return "unknown";
    }
}

// What the SMB service serves differs from the records: a fault of the publication, not of a mount.
bool published_fault(int32_t state) {
    return state == ISOMOUNT_STATE_PUBLISHED_WIDER || state == ISOMOUNT_STATE_NOT_PUBLISHED ||
           state == ISOMOUNT_STATE_PUBLISHED_UNRECORDED;
}

// Used only for the JSON of a restore; the text output of cmd_restore switches on the action code
// itself.
const char *action_word(int32_t action) {
    switch (action) {
    case ISOMOUNT_ACTION_NONE: return "none";
    case ISOMOUNT_ACTION_RESTORED: return "restored";
    case ISOMOUNT_ACTION_UNMOUNTED: return "unmounted";
    case ISOMOUNT_ACTION_FAILED: return "failed";
    default: return "unknown";
    }
}

// An error number of 0 means that no system error was recorded, and the text then stands alone.
// With EBUSY, "cannot unmount it" becomes "cannot unmount it: " followed by the system's words for
// that error.
std::string with_errno(const std::string &text, int32_t err) {
    return err != 0 ? text + ": " + std::strerror(err) : text;
}

// What is mounted on the directory now, as " (mounted there now: 'SOURCE')", or "".
std::string mounted_now(const std::string &source) {
    return source.empty() ? std::string() : " (mounted there now: " + quote_text(source) + ")";
}

// Why a share's mount failed: the library's words for it when the restore gave them (the mount
// tool's own text), else its code.
std::string mount_failure(const isoMountStatusView &e, const std::string &why) {
    if (!why.empty()) return with_hints(printable(why));
    return "mounting the image failed (mount engine code " + std::to_string(e.mount_result) + ")";
}

// Why an entry is not in order (or why its action failed), in words. `why` is what the library
// said while restoring this entry, if anything.
// A share name as a word to type at a shell: bare when it holds nothing a shell reads, else in
// double quotes (inside the single quotes of the message), with what a shell expands there
// escaped.
std::string shell_word(const std::string &name) {
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+@:,";
    if (!name.empty() && name.find_first_not_of(kPlain) == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : printable(name)) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A record that another of its name hides: the commands that resolve it, with the volume that
// picks this record (the first record of the name is the one served).
std::string duplicate_reason(const isoMountStatusView &e) {
    const std::string text = "another record of this name comes first (another volume's, or earlier in the same "
                             "file): this one is not served; it is kept as stored until one of the two is deleted or "
                             "renamed";
    const int volume = volume_holding(e.path);
    if (volume == 0) return text;
    const std::string pick = " --volume " + std::to_string(volume);
    const std::string name = shell_word(e.name);
    return text + " ('isoshare delete " + name + pick + "' deletes this one, 'isoshare rename " + name + " NEW" +
           pick + "' serves it under a name of its own)";
}

std::string reason(const isoMountStatusView &e, const std::string &why = "") {
    const std::string source = std::string(e.source);
    switch (e.state) {
    case ISOMOUNT_STATE_MOUNTED:
    case ISOMOUNT_STATE_UNMOUNTED: return "";
    case ISOMOUNT_STATE_NOT_MOUNTED:
        if (e.mount_result != ISOMOUNT_MOUNT_DONE) return mount_failure(e, why);
        return "the image is not mounted";
    case ISOMOUNT_STATE_DIR_MISSING:
        if (e.sys_errno != 0) return with_errno("the mount directory cannot be created", e.sys_errno);
        if (e.mount_result != ISOMOUNT_MOUNT_DONE) return mount_failure(e, why);
        return "the mount directory is missing";
    case ISOMOUNT_STATE_IMAGE_LINK:
        return "the image is a symbolic link, or a folder on its path is one: it is not mounted through it" +
               mounted_now(source);
    case ISOMOUNT_STATE_IMAGE_NOT_FILE:
        return "the image is no regular file (a device, a directory, a FIFO or a socket)" + mounted_now(source);
    case ISOMOUNT_STATE_IMAGE_NO_VOLUME:
        return "the image lies on no volume of the volume table (" + volume_list() + ")" + mounted_now(source);
    case ISOMOUNT_STATE_IMAGE_IN_SHARE: return "the image lies inside a mounted share" + mounted_now(source);
    case ISOMOUNT_STATE_OTHER_IMAGE:
        return "something else is mounted on the mount directory" +
               (source.empty() ? std::string() : " (from " + quote_text(source) + ")");
    case ISOMOUNT_STATE_IMAGE_MISSING: return "the image does not exist";
    case ISOMOUNT_STATE_IMAGE_UNREADABLE: return with_errno("the image cannot be read", e.sys_errno);
    case ISOMOUNT_STATE_BAD_MOUNT_PATH:
        return std::string("the mount path is not a directory right below ") + kIsoMountDir +
               " reached without a link: left alone";
    case ISOMOUNT_STATE_ORPHAN:
        if (e.action == ISOMOUNT_ACTION_FAILED) return with_errno("cannot unmount it", e.sys_errno);
        return "no share record names this mount";
    case ISOMOUNT_STATE_AWAY_VOLUME:
        return "no loaded share record names this mount, but a volume is away and its image lies on none that is "
               "present: it may be a share of that volume; left alone";
    case ISOMOUNT_STATE_DUPLICATE: return duplicate_reason(e);
    case ISOMOUNT_STATE_NAME_CLASH:
        return "SMB clients cannot tell its name apart from another share's (case and runs of blanks do not "
               "count): neither is offered over SMB until one of them is renamed or deleted";
    case ISOMOUNT_STATE_PUBLISHED_WIDER:
        return "the SMB service offers it wider than its record (another directory, someone its lists keep out, "
               "or a setting that is never published): 'isoshare restore' publishes the records again";
    case ISOMOUNT_STATE_NOT_PUBLISHED:
        return "the SMB service does not offer it: 'isoshare restore' publishes the records again";
    case ISOMOUNT_STATE_PUBLISHED_UNRECORDED:
        if (e.name[0] == '\0')
            return with_errno("what the SMB service is told to serve (" + quote_text(std::string(e.mount_path)) +
                                  ") cannot be read",
                              e.sys_errno);
        return "the SMB service offers a share that no record names: 'isoshare restore' publishes the records again";
    default: return "unknown state " + std::to_string(e.state);
    }
}

// What the library said while restoring each share (by name) whose restore failed.
using Reasons = std::map<std::string, std::string>;

// Looks up with find because the map is const and a missing name is normal. The empty string it
// then returns makes mount_failure fall back on the engine code.
std::string said_for(const Reasons &said, const isoMountStatusView &e) {
    const auto at = said.find(std::string(e.name));
    return at != said.end() ? at->second : std::string();
}

nlohmann::json entry_json(const isoMountStatusView &e, bool restore, const Reasons &said) {
    nlohmann::json j = {{"mount_path", std::string(e.mount_path)},
                        {"source", std::string(e.source)},
                        {"state", state_word(e.state)},
                        {"reason", reason(e, said_for(said, e))}};
    // Mounts in these three states are described as having no share record, so the keys "name" and
    // "path" are left out altogether, not set to empty strings. A reader of the JSON has to test
    // for them.
    if (e.state != ISOMOUNT_STATE_ORPHAN && e.state != ISOMOUNT_STATE_UNMOUNTED &&
        e.state != ISOMOUNT_STATE_AWAY_VOLUME) {
        j["name"] = std::string(e.name);
        j["path"] = std::string(e.path);
    }
    // These keys exist only in the output of a restore. The error number is given raw, and 0
    // stands for none.
    if (restore) {
        j["action"] = action_word(e.action);
        j["mount_result"] = e.mount_result;
        j["errno"] = e.sys_errno;
    }
    return j;
}

// The report as print_json would lay out {"failed", "in_order", "orphans", "problems", "shares",
// "volumes"}, written entry by entry: a document of 100,000 entries held whole costs many times the
// entries. A volume that is not served is a problem of the document: its shares are neither checked
// nor mounted.
void print_report_json(const isoMountStatusReport &r, bool restore, const std::vector<isoMountVolumeInfo> &volumes,
                       const Reasons &said = {}) {
    const int problems = r.problems + volume_problems(volumes);
    out("{\n");
    if (restore) out("  \"failed\": %d,\n", r.failed);
    out("  \"in_order\": %s,\n  \"orphans\": [", problems == 0 ? "true" : "false");
    const char *separator = "\n";
    for (int32_t i = r.shares; i < r.count; ++i) print_array_item(entry_json(r.entry[i], restore, said), &separator);
    print_array_end(separator);
    out(",\n  \"problems\": %d,\n  \"shares\": [", problems);
    separator = "\n";
    for (int32_t i = 0; i < r.shares; ++i) print_array_item(entry_json(r.entry[i], restore, said), &separator);
    print_array_end(separator);
    print_volumes_json(volumes_json(volumes));
    out("\n}\n");
}

void print_status_table(const isoMountStatusReport &r) {
    std::vector<std::vector<std::string>> rows = {{"NAME", "STATE", "MOUNT", "IMAGE", "MOUNTED FROM"}};
    for (int32_t i = 0; i < r.count; ++i) {
        const isoMountStatusView &e = r.entry[i];
        const bool named = i < r.shares || e.name[0] != '\0';
        rows.push_back({named ? printable(std::string(e.name)) : "-", state_word(e.state),
                        printable(std::string(e.mount_path)), i < r.shares ? printable(std::string(e.path)) : "-",
                        printable(std::string(e.source))});
    }
    print_table(rows);
}

// "\r" progress on standard error while it is a terminal; cleared when the restore ends. Called
// after every share, it also keeps what the library said about a share whose restore failed: the
// library's reason is there only until the next share.
struct Progress {
    // Set by cmd_restore before the restore starts; while it is false, no progress is written but
    // reasons are still collected.
    bool terminal = false;
    bool shown = false;
    Reasons said;
    // A static member, so that it can be handed to the library as a plain function; the Progress
    // object travels as the context pointer and must outlive the restore call.
    static void call(int32_t done, int32_t total, const isoMountStatusView *e, void *context) {
        auto *self = static_cast<Progress *>(context);
        // An entry without a name is skipped because the map is keyed by name, and all such
        // entries would overwrite each other under the empty key.
        if (e->action == ISOMOUNT_ACTION_FAILED && e->name[0] != '\0') {
            const char *why = isoMount_last_error();
            if (why != nullptr && why[0] != '\0') self->said[std::string(e->name)] = why;
        }
        // This return has to stay below the saving of the reason, or failures would lose their
        // text when the output is redirected or the list is short. A total of 19 shows no
        // progress, 20 does.
        if (!self->terminal || total < kProgressFrom) return;
        std::string name = printable(e->name[0] ? std::string(e->name) : std::string(e->mount_path));
        // A name of 41 bytes or more is cut to 37 plus three dots, 40 in all. A line that wrapped
        // could not be overwritten, as "\r" goes back only to the start of the current row.
        if (name.size() > 40) name = name.substr(0, 37) + "...";
        // The escape sequence erases the rest of the row, so a short name leaves no tail of a
        // longer one before it.
        std::fprintf(stderr, "\r\033[Krestoring %d/%d %s", done, total, name.c_str());
        std::fflush(stderr);
        self->shown = true;
    }
    void finish() const {
        // Nothing is written unless progress was shown, which keeps escape sequences out of a
        // redirected standard error.
        if (shown) std::fprintf(stderr, "\r\033[K");
    }
};

}  // namespace

// What is published lies in a directory only root may read: for another caller that part of the
// check could not run, which is no fault of the shares (status 4, not 3).
bool publication_not_readable_by_caller(const isoMountStatusView &e, bool share) {
    return !share && e.state == ISOMOUNT_STATE_PUBLISHED_UNRECORDED && e.name[0] == '\0' &&
           (e.sys_errno == EACCES || e.sys_errno == EPERM) && ::geteuid() != 0;
}

int cmd_status(const Invocation &inv) {
    require_volume_table(kExitCannotCheck);
    const bool json = inv.has("json");
    Report report;
    report.reset(isoMount_status_check());
    if (!report)
        throw Failure{"cannot check the shares (out of memory, or the kernel's mount table cannot be read)",
                      kExitCannotCheck};
    const std::vector<isoMountVolumeInfo> volumes = listed_volumes();
    int unchecked = 0;
    for (int32_t i = 0; i < report->count; ++i)
        if (publication_not_readable_by_caller(report->entry[i], i < report->shares)) ++unchecked;
    const int problems = report->problems - unchecked + volume_problems(volumes);
    if (json) {
        print_report_json(*report, false, volumes);
    } else {
        print_status_table(*report);
        int32_t restorable = 0;
        for (int32_t i = 0; i < report->count; ++i) {
            const isoMountStatusView &e = report->entry[i];
            if (e.state == ISOMOUNT_STATE_MOUNTED) continue;
            const bool share = i < report->shares;
            // What a reboot leaves: the record and its image are there, the mount is not.
            if (share && (e.state == ISOMOUNT_STATE_NOT_MOUNTED || e.state == ISOMOUNT_STATE_DIR_MISSING)) ++restorable;
            if (publication_not_readable_by_caller(e, share))
                out("published shares: %s: only root may compare them with the records\n", reason(e).c_str());
            else if (!share && e.state == ISOMOUNT_STATE_PUBLISHED_UNRECORDED)
                out("published %s: %s\n", e.name[0] ? ("share " + quote_text(std::string(e.name))).c_str() : "shares",
                    reason(e).c_str());
            else
                out("%s %s: %s\n", share ? "share" : "mount",
                    quote_text(share ? std::string(e.name) : std::string(e.mount_path)).c_str(), reason(e).c_str());
        }
        print_volume_problems(volumes);
        if (problems == 0)
            out("all %d shares are mounted from their images\n", report->shares);
        else
            out("%d of %d entries not in order\n", problems, report->count - unchecked + volume_problems(volumes));
        if (restorable > 0)
            out("%d %s not mounted (as after a reboot): run 'isoshare restore' to mount %s again\n", restorable,
                restorable == 1 ? "share is" : "shares are", restorable == 1 ? "it" : "them");
    }
    warn_away_volumes(volumes);
    if (problems != 0) return kExitNotInOrder;
    return unchecked == 0 ? kExitOk : kExitCannotCheck;
}

int cmd_restore(const Invocation &inv) {
    // Without a volume table no share can be loaded: a restore that found nothing to mount would
    // pass for one that mounted everything.
    require_volume_table(kExitCannotCheck);
    const bool json = inv.has("json");
    const int flags = inv.has("unmount-orphans") ? ISOMOUNT_RESTORE_UNMOUNT_ORPHANS : 0;
    Progress progress;
    progress.terminal = ::isatty(STDERR_FILENO) == 1;
    Report report;
    report.reset(isoMount_status_restore(flags, Progress::call, &progress));
    progress.finish();
    if (!report) {
        const char *why = isoMount_last_error();
        const char *cause = "out of memory, or the kernel's mount table cannot be read";
        throw Failure{std::string("cannot restore the shares: ") + (why != nullptr && why[0] != '\0' ? why : cause),
                      kExitCannotCheck};
    }
    const std::vector<isoMountVolumeInfo> volumes = listed_volumes();
    const bool volumes_served = volume_problems(volumes) == 0;
    if (json) {
        print_report_json(*report, true, volumes, progress.said);
        for (int32_t i = 0; i < report->count; ++i)
            if (published_fault(report->entry[i].state)) return kExitNotInOrder;
        return report->failed == 0 && volumes_served ? kExitOk : kExitNotInOrder;
    }
    int32_t restored = 0, unmounted = 0, orphans_left = 0, failed_shares = 0, unpublished = 0;
    for (int32_t i = 0; i < report->count; ++i) {
        const isoMountStatusView &e = report->entry[i];
        const std::string name = quote_text(std::string(e.name));
        const std::string dir = quote_text(std::string(e.mount_path));
        switch (e.action) {
        case ISOMOUNT_ACTION_RESTORED:
            ++restored;
            out("restored share %s: %s mounted on %s\n", name.c_str(), quote_text(std::string(e.path)).c_str(),
                        dir.c_str());
            break;
        case ISOMOUNT_ACTION_UNMOUNTED:
            ++unmounted;
            out("unmounted %s (no share record named it)\n", dir.c_str());
            break;
        case ISOMOUNT_ACTION_FAILED:
            if (i < report->shares) {
                ++failed_shares;
                std::fprintf(stderr, "isoshare restore: could not restore share %s on %s: %s\n", name.c_str(),
                             dir.c_str(), reason(e, said_for(progress.said, e)).c_str());
            } else {
                std::fprintf(stderr, "isoshare restore: could not unmount %s: %s\n", dir.c_str(), reason(e).c_str());
            }
            break;
        default:
            if (published_fault(e.state)) {
                ++unpublished;
                std::fprintf(stderr, "isoshare restore: %s %s: %s\n", i < report->shares ? "share" : "published",
                             e.name[0] ? name.c_str() : "shares", reason(e).c_str());
            } else if (e.state == ISOMOUNT_STATE_ORPHAN) {
                ++orphans_left;
                const std::string from = e.source[0] ? " from " + quote_text(std::string(e.source)) : "";
                out("orphan mount %s%s: no share record names it ('isoshare restore --unmount-orphans' "
                            "takes it down)\n",
                            dir.c_str(), from.c_str());
            } else if (e.state == ISOMOUNT_STATE_AWAY_VOLUME) {
                out("mount %s left alone: %s\n", dir.c_str(), reason(e).c_str());
            }
            break;
        }
    }
    out("%d restored, %d already mounted, %d could not be restored", restored,
                report->shares - restored - failed_shares, failed_shares);
    if (unmounted > 0) out(", %d orphan mounts unmounted", unmounted);
    if (orphans_left > 0) out(", %d orphan mounts left", orphans_left);
    out("\n");
    if (unpublished > 0) out("%d shares not published as recorded\n", unpublished);
    // The shares of a volume that is not served stay down: the restore is not done.
    print_volume_problems(volumes);
    warn_away_volumes(volumes);
    return report->failed == 0 && unpublished == 0 && volumes_served ? kExitOk : kExitNotInOrder;
}

}  // namespace isoshare
