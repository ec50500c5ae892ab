// Mount engine internals shared with the share operations, and the seams its tests use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/services.hpp"

namespace isomount::mount {

// True when a filesystem is mounted on `dir` (per the kernel's mount table; when that cannot be
// read, when dir's device differs from its parent's).
bool still_mounted(const char *dir) noexcept;

// Runs "rm -rf DIR" only when `dir` is a directory itself and nothing is mounted on it or inside
// it. True when the removal command ran.
bool remove_dir_if_unmounted(const char *dir) noexcept;

// The engine's three actions behind isoMount__mountAction, isoMount__umountAction and
// isoMount__reUmountAction, with their result codes. `dir` is non-null for the two unmounts.
// mount_image names `shown_dir` (when given) in its failure text instead of `dir`: a staged mount
// is reported as the share's directory it was meant for.
int mount_image(const char *image, const char *dir, const char *shown_dir = nullptr) noexcept;
int unmount_share(const char *dir) noexcept;
int unmount_lazily(const char *dir) noexcept;

// Bytes shell_encode allocates for `text` (the worst case, terminator included).
std::size_t encoded_size(const char *text) noexcept;

// shell_string_encode: `text` (non-null) as one shell word, every byte the shell would read as
// syntax behind a backslash, control bytes in single quotes; from malloc, nullptr without memory.
char *shell_encode(const char *text) noexcept;

// iso_vasystem: the formatted line (non-null format) run by the shell; its wait status, or
// ISOMOUNT_COMMAND_UNFORMATTED when the line cannot be formatted.
int shell_vformat_and_run(const char *format, std::va_list ap) noexcept;

// fgetline: the next piece of command output from `stream` into `buf` (both non-null; `size`
// bytes): separators skipped, at most size - 1 bytes; its length, or -1 at the end of input.
int read_piece(std::FILE *stream, char *buf, int size) noexcept;

// Number of entries of the mount table `table` (any mntent-format stream, e.g. /proc/mounts or
// a test fixture) whose mount directory equals `dir` byte for byte. With `below`, entries whose
// directory lies inside `dir` count too. Entries of any length are read whole.
int count_mount_entries(std::FILE *table, const char *dir, bool below) noexcept;

// The same on the kernel's table of this process, for `dir` as the kernel spells it (resolved
// with realpath when it exists). -1 when the kernel's table cannot be read.
int kernel_mount_count(const char *dir, bool below) noexcept;

// The fallback when no table can be read: a mount point's device differs from its parent's, and
// the root of the namespace is its own parent. False for a missing path or a non-directory.
bool is_mount_point_by_device(const char *dir) noexcept;

// How often the force unmount runs "umount -f" at most while the tool names no failure and the
// directory stays mounted (the users that fuser killed may need a moment to let go of it).
inline constexpr int kUmountAttempts = 5;

// What the engine waits with, in milliseconds: one second between the detach attempts of the lazy
// unmount, a fifth of a second between the force unmount's tries. Tests that need no real time
// install their own; nullptr restores the real sleep.
using SleepFn = void (*)(unsigned milliseconds);
void set_sleep_for_tests(SleepFn fn) noexcept;

// The device and the loop device that one line of the mount listing gives for `search` ("on
// DIR type"), as the lazy unmount reads them. False when the line does not contain `search`.
// `loop` is empty when no "/dev/loop" text follows the mount directory.
struct ListingMatch {
    const char *device;
    std::size_t device_len;
    const char *loop;
    std::size_t loop_len;
};
bool parse_listing_line(const char *line, const char *search, ListingMatch *out) noexcept;

// A standard tool's command: its argument vector (the program and its options as they are, then
// the paths it acts on) and the line a shell would be given for the same command, every path
// escaped with shell_encode and " 2>&1" where standard error joins the output. The line is
// what the engine prints and what must fit the engine's line buffers.
struct ToolCommand {
    Argv argv;
    Stderr err = Stderr::own;
    std::string line;
};

// Builds `cmd` from `words` and `paths`. A path that begins with "-" is given as "./-..." (the same
// file), so that the tool cannot take it for an option. False (with a debug message, and `cmd`
// left empty) when a path is missing or empty, its escaping failed, memory ran out, or the line
// would not fit `size` bytes with its terminator: such a command is never run.
bool build_command(ToolCommand &cmd, std::size_t size, std::initializer_list<const char *> words,
                   std::initializer_list<const char *> paths, Stderr err = Stderr::own) noexcept;

// True when nothing is mounted on `dir` or anywhere inside it (rm -rf would descend into it).
bool safe_to_remove(const char *dir) noexcept;

// Every spelling under which a tool may print `first` or `second` (as given, shell-escaped,
// resolved), longest first; mask_paths replaces each occurrence in `line` by one byte that no
// decision text holds, so that only the tool's own words can decide. May throw std::bad_alloc.
std::vector<std::string> path_spellings(const char *first, const char *second);
void mask_paths(char *line, const std::vector<std::string> &spellings) noexcept;

// How this process itself uses the filesystem mounted on `dir` (the same device), from
// /proc/self: its working directory, its root, an open file or a mapped file. "fuser -k" would
// kill the caller for any of them.
enum class OwnUse { none, cwd, root, open_file, mapped_file };
OwnUse own_use_of_mount(const char *dir) noexcept;

// True when `dir` is a directory itself, not a link to one (lstat).
bool is_plain_directory(const char *dir) noexcept;

// A mount made where no user can reach it. A share's image is mounted in a directory of its own
// below paths::kStagingDir (root-only, a private mount of its own: the kernel refuses to move a
// mount whose parent propagates, as "/" does under systemd), checked there, and only then moved
// onto the share's directory. Whatever is still mounted in the staging directory when the object
// goes is taken down, and the directory removed.
// Takes down and removes whatever an operation left in the staging directory: one that was
// killed between its mount and the move. Called with the operation lock held (no operation of any
// process is staging then); false when something stays.
bool clear_staging() noexcept;

class StagedMount {
  public:
    StagedMount() noexcept = default;
    ~StagedMount();
    StagedMount(const StagedMount &) = delete;
    StagedMount &operator=(const StagedMount &) = delete;

    // Makes the staging directory; false (the reason in last_error()) when no private place can
    // be had. Then nothing may be mounted.
    bool make() noexcept;
    const char *path() const noexcept { return path_.c_str(); }
    // Moves the mount from the staging directory onto `dir`; false (the reason in last_error())
    // when the kernel refused, and the mount stays staged.
    bool move_to(const char *dir) noexcept;
    // Takes down what is mounted in the staging directory (detached when busy).
    void take_down() noexcept;

  private:
    std::string path_;
};

}  // namespace isomount::mount
