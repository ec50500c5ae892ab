// The device platform as the rest of the library sees it: the hidden-data library and the
// configuration database (isoplatform.h, included nowhere else), and the platform's service
// commands by what they do. Strings the platform library allocates are handed on with their owner,
// so no caller frees one by hand or forgets to.
#pragma once

#include <string>

#include "common/raii.hpp"

namespace isomount::platform {

// How a service command is named when it runs: `dir`/`name` when the directory `dir` (the build's
// command directory) holds an executable of that name, else `name` alone, looked up on PATH. An
// empty `dir` means the commands are on PATH. Throws std::bad_alloc.
std::string command_program(const char *name, const char *dir);

// --- Hidden data and the configuration database ---

// Full path of the file `file_name` in the hidden data location of the volume `volume_path`.
// Empty when the platform knows no such file there: for a caller that means the volume holds no
// file of that name (a configuration not yet written, an older file never kept), never an error to
// report.
CPtr<char> data_location(const char *file_name, const char *volume_path) noexcept;

// The volume's hidden data directories, separated by ",". Empty when the volume has none: then
// there is no copy of anything to look at or remove.
CPtr<char> hidden_dirs(const char *volume_path) noexcept;

// Stores the content of the file `file_path` under its base name in the hidden data location of
// the volume mounted at `volume_mount_point`; complete when it returns true. False when the
// platform refused: nothing is known to be stored, and errno holds what the library left (0 when
// it set none), for the caller's message.
bool save_to_hidden(const char *file_path, const char *volume_mount_point) noexcept;

// Hands the rename of a user account (the two names as the platform takes them) to the data kept
// for the volume at `volume_mount_point`, with the ADS setting `ads_enable` as read by ads_enable().
// False when the platform reports a failure; what applies to a volume is the platform's own
// business, so callers that hand it every volume need not look at the result.
bool apply_user_rename(const char *user_a, const char *user_b, const char *volume_mount_point,
                       int ads_enable) noexcept;

// The ADS setting of the configuration database, as stored (nonzero: ADS is on). A missing
// database or key reads as 0, the same as ADS off: there is no failure to tell apart.
int ads_enable() noexcept;

// The time limit of every command the library runs, in seconds: the configuration database's
// command_time_limit setting (paths::kCommandTimeLimitKey), or kDefaultCommandTimeLimitS when it
// is missing or not above 0. The operation lock is held while most commands run, and its waiters
// give up after two minutes: the default ends a hung command well before that.
inline constexpr int kDefaultCommandTimeLimitS = 60;
int command_time_limit_s() noexcept;

// --- Service commands ---
// Each runs its one program (named by command_program() with the build's command directory) with its arguments (run_program; the shell only where asked for) and
// returns the status for it. Nothing is read back from a service: a missing or failing one changes
// nothing already stored, so callers pass the status on at most. A service may call the library itself:
// callers run the share services (all but "mediactl -c" and "sync") only once they have let go of
// the operation lock.

// How a command is started: the program itself with its arguments (run_program), or its command
// line through the shell (for the exported functions whose callers are promised the shell).
enum class Launch { direct, shell };

// "cifsconf": the SMB service takes up the current share list.
int notify_smb() noexcept;

// notify_smb() for a change that has been stored: when "cifsconf" fails, last_error() says so
// (ISOMOUNT_SMB_NOT_UPDATED and how it ended), since the SMB service may still serve the shares as
// they were. Returns its status.
int publish_smb() noexcept;

// "atalkconf": the AFP service takes up the current share list.
int notify_afp() noexcept;

// "iso_mount -o": the platform mounts every stored share again.
int restore_mounts() noexcept;

// "usagestat --iso-share-num N" with N the decimal `count`: the usage statistics learn the number
// of shares.
int report_share_count(int count, Launch how = Launch::direct) noexcept;

// "mediactl -c": the media service learns that a share's image was unmounted.
int media_rescan() noexcept;

// "sync": the standard tool, so that what was written reaches the disks.
int flush_disks() noexcept;

}  // namespace isomount::platform
