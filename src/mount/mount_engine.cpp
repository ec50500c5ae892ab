// Loop mount, force unmount and lazy unmount of share images with the standard tools.
//
// The tools' own texts decide where they are known. Where a tool ends without one of them, the
// kernel's mount table decides: the tools of this platform print other texts for the same
// failures ("unknown filesystem type", "target is busy"), and a failure must never be taken for
// success, or a share would be registered that is not mounted, or removed while still mounted.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/io.hpp"
#include "common/debug.hpp"
#include "common/last_error.hpp"
#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/temp_dir.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "mount/mount.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"

namespace isomount::mount {

namespace {

constexpr std::size_t kCommandSize = 2048;
constexpr std::size_t kLazyCommandSize = 512;
constexpr int kOutputLineSize = 2048;
// The detach is retried while busy until the counter has passed this value: 61 attempts at most.
constexpr int kLastRetryCount = 60;

// Whole seconds as sleep() waits them; a shorter pause resumes after a signal until it is over.
void real_sleep(unsigned milliseconds) {
    if (milliseconds % 1000 == 0) {
        ::sleep(milliseconds / 1000);
        return;
    }
    struct timespec ts {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
SleepFn g_sleep = real_sleep;

// The first text of `texts` (in their order) that a line of the command's output contains
// decides; its code is returned and the rest of the output is not read. `none` when the output
// ends without any of them.
struct Verdict {
    const char *text;
    int code;
};
// What a tool said, as one line for a user: the lines read, joined with "; ", without the hint at
// the kernel log that every failed mount system call adds, without the "mount: DIR: " in front
// (the message that carries this names the directory itself), control bytes shown as '?', and
// cut at kSaidLimit bytes.
constexpr std::size_t kSaidLimit = 600;
void note_said(std::string &said, const char *line, const char *dir) noexcept {
    try {
        std::string text(line);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        const std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text.find("dmesg(1)") != std::string::npos) return;
        text.erase(0, start);
        if (text.rfind("mount: ", 0) == 0) text.erase(0, 7);
        const std::string own = std::string(dir) + ": ";
        if (text.rfind(own, 0) == 0) text.erase(0, own.size());
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (said.size() >= kSaidLimit) return;
        if (!said.empty()) said += "; ";
        said += text;
        if (said.size() > kSaidLimit) said.resize(kSaidLimit);
    } catch (...) {
        // Without memory the reason stays as far as it got.
    }
}

template <std::size_t N>
int judge_output(std::FILE *out, const Verdict (&texts)[N], int none,
                 const std::vector<std::string> &own_paths, std::string *said = nullptr,
                 const char *dir = "") noexcept {
    char line[kOutputLineSize];
    while (read_piece(out, line, kOutputLineSize) >= 0) {
        if (said != nullptr) note_said(*said, line, dir);
        // The directory and the image path are the caller's text: a share named "disc is busy"
        // must not decide the mount. Only what the tool says around them counts.
        mask_paths(line, own_paths);
        for (const Verdict &v : texts)
            if (std::strstr(line, v.text) != nullptr) {
                dbg("command output: %s\n", line);
                return v.code;
            }
    }
    return none;
}

constexpr int kUndecided = 1;  // not a result code of either operation
constexpr int kNotStarted = 2;  // nor this
constexpr int kStopped = 3;     // nor this: the tool's time limit ended it

void pause_between_unmounts() noexcept { g_sleep(200); }

// Writes the output of "mount" into a file of a private directory and returns it open for reading
// from its start, or an empty pointer when the listing could not be saved whole. The directory
// goes at once: the open descriptor keeps the file readable, and nothing at a fixed name in /tmp
// is ever created, followed or reused.
FilePtr save_mount_listing() noexcept {
    TempDir tmp;
    const std::string path = tmp.file(paths::kMtabName);
    if (path.empty()) {
        dbg("cannot make a private directory for the mount listing: %s\n", std::strerror(errno));
        return nullptr;
    }
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        dbg("cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    ToolCommand mount;
    if (!build_command(mount, SIZE_MAX, {"mount"}, {})) return nullptr;
    Reading listing(mount.argv, mount.err);
    if (!listing) return nullptr;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, listing.output())) > 0)
        if (isomount::write_fully(fd.get(), chunk, got) != static_cast<ssize_t>(got)) {
            dbg("short write to %s: %s\n", path.c_str(), std::strerror(errno));
            return nullptr;
        }
    if (std::ferror(listing.output()) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return nullptr;
    FilePtr f(::fdopen(fd.get(), "r"));
    if (f) fd.release();
    return f;
}

// One attempt of the detach: the verdict becomes busy exactly when the first line printed says
// "resource busy"; without a line (or without a command) it stays as it was.
bool detach_busy(const ToolCommand &cmd, bool busy) noexcept {
    if (Reading p(cmd.argv, cmd.err); p) {
        char line[kOutputLineSize];
        if (read_piece(p.output(), line, kOutputLineSize) >= 0)
            busy = std::strstr(line, "resource busy") != nullptr;
    }
    return busy;
}

// Lazy unmount and loop detach of the first matching listing line. False when a command line
// could not be built (nothing of it was run). A loop device still busy after the last attempt
// counts as done: the directory is unmounted, and the kernel releases the device once its last
// user lets go of it.
bool lazy_unmount(const ListingMatch &m, const char *dir) noexcept {
    // Always the directory asked for, never the listed device: one image file or one loop device
    // can be mounted on several shares' directories, and "umount" given either takes down
    // whichever of those mounts it finds, not necessarily this one.
    ToolCommand cmd;
    if (!build_command(cmd, kLazyCommandSize, {"umount", "-l", "-f"}, {dir})) return false;
    std::printf("cmd -> %s \n", cmd.line.c_str());
    run_program(cmd.argv, cmd.err);

    if (m.loop == nullptr) {
        // Nothing names the loop device: the lazy unmount alone, never "losetup -d" without one.
        dbg("no loop device listed; lazy unmount only\n");
        return true;
    }
    CPtr<char> loop(strndup(m.loop, m.loop_len));
    if (!loop || !build_command(cmd, kLazyCommandSize, {"losetup", "-d"}, {loop.get()})) return false;
    std::printf("cmd -> %s \n", cmd.line.c_str());

    int attempts = 0;
    bool busy = false;
    do {
        busy = detach_busy(cmd, busy);
        g_sleep(1000);
        ++attempts;
        std::printf("times %d \n", attempts);
    } while (busy && attempts <= kLastRetryCount);
    if (busy) dbg("the loop device stayed busy; the kernel releases it once its last user goes\n");
    return true;
}

// Unmounts the newest filesystem on `dir` (the one a failed mount left) until no more are
// mounted there than `before`. "umount" takes the topmost mount of a directory; the loop device
// of a "mount -o loop" is released with it.
void take_down_new_mount(const char *dir, int before) noexcept {
    ToolCommand cmd;
    if (!build_command(cmd, kCommandSize, {"umount"}, {dir}, Stderr::with_output)) return;
    for (int i = 0; i < kUmountAttempts && kernel_mount_count(dir, false) > before; ++i) {
        dbg("the mount reported a failure but mounted %s: taken down\n", dir);
        run_program(cmd.argv, cmd.err);
    }
}

}  // namespace

void set_sleep_for_tests(SleepFn fn) noexcept { g_sleep = fn ? fn : real_sleep; }

bool build_command(ToolCommand &cmd, std::size_t size, std::initializer_list<const char *> words,
                   std::initializer_list<const char *> paths, Stderr err) noexcept {
    cmd = ToolCommand{};
    ToolCommand built;
    built.err = err;
    try {
        for (const char *w : words) {
            if (!built.line.empty()) built.line += ' ';
            built.line += w;
            built.argv.emplace_back(w);
        }
        for (const char *path : paths) {
            if (path == nullptr || path[0] == '\0') {
                dbg("empty path: no command line built\n");
                return false;
            }
            // A word that begins with "-" would be read by the tool as an option ("-o remount").
            std::string arg = path[0] == '-' ? std::string("./") + path : std::string(path);
            CPtr<char> word(shell_encode(arg.c_str()));
            if (!word) {
                dbg("escaping failed (no memory): no command line built\n");
                return false;
            }
            built.line += ' ';
            built.line += word.get();
            built.argv.push_back(std::move(arg));
        }
        if (err == Stderr::with_output) built.line += " 2>&1";
    } catch (...) {
        dbg("no memory for the command: not run\n");
        return false;
    }
    if (built.line.size() >= size) {
        dbg("command line longer than %zu bytes: not run\n", size - 1);
        return false;
    }
    cmd = std::move(built);
    return true;
}

bool parse_listing_line(const char *line, const char *search, ListingMatch *out) noexcept {
    if (line == nullptr || search == nullptr || out == nullptr) return false;
    const char *at = std::strstr(line, search);
    if (at == nullptr) return false;
    std::size_t len = static_cast<std::size_t>(at - line);
    if (len > 0 && line[len - 1] == ' ') --len;
    out->device = line;
    out->device_len = len;
    out->loop = std::strstr(at, "/dev/loop");
    out->loop_len = 0;
    if (out->loop != nullptr) {
        const char *end = std::strchr(out->loop, ')');
        out->loop_len = end ? static_cast<std::size_t>(end - out->loop) : std::strlen(out->loop);
    }
    return true;
}

namespace {

// The mount's failure for the caller: the codes say little ("mount failed" for most of what the
// tool of this platform prints), so the tool's own words go into isoMount_last_error.
int mount_failed(int code, const char *image, const char *dir, const std::string &said,
                 const char *otherwise) noexcept {
    set_last_error("mounting '%s' on '%s' failed: %s", image ? image : "", dir ? dir : "",
                   said.empty() ? otherwise : said.c_str());
    return code;
}

}  // namespace

int mount_image(const char *image, const char *dir, const char *shown_dir) noexcept {
    const std::string none;
    const char *const shown = shown_dir != nullptr ? shown_dir : dir;
    ToolCommand cmd;
    // Read-only: a share serves a disc and never writes to its image. A read-write UDF mount
    // would record access times inside the image whenever a client reads a file.
    if (!build_command(cmd, kCommandSize, {"mount", "-o", "loop,ro"}, {image, dir}, Stderr::with_output))
        return mount_failed(ISOMOUNT_MOUNT_FAILED, image, shown, none,
                            "no command line can be built (a path is empty or too long)");
    std::vector<std::string> own_paths;
    std::string said;
    try {
        own_paths = path_spellings(dir, image);
        said.reserve(kSaidLimit + 1);
    } catch (...) {
        dbg("no memory to judge the mount's output: not run\n");
        return mount_failed(ISOMOUNT_MOUNT_FAILED, image, shown, none, "no memory");
    }

    // Filesystems already mounted on the directory do not count as the one we mount now.
    const int before = kernel_mount_count(dir, false);
    Reading out(cmd.argv, cmd.err);
    if (!out) return mount_failed(ISOMOUNT_MOUNT_FAILED, image, shown, none, "the mount tool cannot be started");
    static constexpr Verdict kTexts[] = {
        {"you must specify the filesystem type", ISOMOUNT_MOUNT_NO_TYPE},
        {"mount failed", ISOMOUNT_MOUNT_FAILED},
        {"is not a directory", ISOMOUNT_MOUNT_NOT_DIRECTORY},
        {"is busy", ISOMOUNT_MOUNT_BUSY},
    };
    const int verdict = judge_output(out.output(), kTexts, kUndecided, own_paths, &said, dir);
    out.finish();
    if (out.stopped()) {
        // Whatever a mount tool stopped at its time limit got done is not to be trusted.
        if (before >= 0 && kernel_mount_count(dir, false) > before) take_down_new_mount(dir, before);
        return mount_failed(ISOMOUNT_MOUNT_FAILED, image, shown, none, last_stopped_command());
    }
    if (verdict != kUndecided) {
        // A failure reported while the kernel shows a new filesystem on the directory: that
        // mount is ours, and a failed mount must leave nothing mounted behind.
        if (before >= 0 && kernel_mount_count(dir, false) > before) take_down_new_mount(dir, before);
        return mount_failed(verdict, image, shown, said, "the mount tool reported a failure");
    }

    const int after = kernel_mount_count(dir, false);
    if (before < 0 || after < 0) {
        // Without the kernel's table only the device change of the directory can tell.
        if (still_mounted(dir)) return ISOMOUNT_MOUNT_DONE;
    } else if (after > before) {
        return ISOMOUNT_MOUNT_DONE;
    }
    dbg("mount of %s on %s printed no known error but nothing new is mounted: mount failed\n",
        image, dir);
    return mount_failed(ISOMOUNT_MOUNT_FAILED, image, shown, said,
                        "the mount tool printed nothing, and nothing new is mounted there");
}

int unmount_share(const char *dir) noexcept {
    if (MntPtr mtab{setmntent(paths::kMtab, "re")}) {
        if (count_mount_entries(mtab.get(), dir, false) <= 0) return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    }
    // A link in the directory's place would aim fuser, umount and rm at its target (a data
    // volume, say): only a directory itself is acted on.
    if (!is_plain_directory(dir)) {
        dbg("%s is a link or not a directory: nothing run\n", dir);
        return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    }
    // "fuser -vmk" on a directory that is not a mount point kills every process of the
    // filesystem that holds it (the root filesystem, the caller included), so it runs only on a
    // real mount point, whatever "/etc/mtab" says or whether it could be read at all.
    if (!still_mounted(dir)) {
        dbg("%s is not a mount point: nothing run\n", dir);
        return ISOMOUNT_UMOUNT_NOT_MOUNTED;
    }
    // Every command line is built before anything runs, so a line that cannot be built never
    // leaves the share half taken down.
    ToolCommand fuser, umount, rm;
    if (!build_command(fuser, kCommandSize, {"fuser", "-vmk"}, {dir}) ||
        !build_command(umount, kCommandSize, {"umount", "-f"}, {dir}, Stderr::with_output) ||
        !build_command(rm, kCommandSize, {"rm", "-rf"}, {dir}))
        return ISOMOUNT_MOUNT_BUSY;

    std::vector<std::string> own_paths;
    try {
        own_paths = path_spellings(dir, nullptr);
    } catch (...) {
        return ISOMOUNT_MOUNT_BUSY;
    }
    // fuser would kill this very process along with the other users of the share, before it
    // could unmount anything or report.
    if (const OwnUse use = own_use_of_mount(dir); use != OwnUse::none) {
        dbg("this process uses %s (%s): nothing run\n", dir,
            use == OwnUse::cwd ? "working directory" : use == OwnUse::root ? "root directory"
                                                   : use == OwnUse::open_file ? "open file"
                                                                              : "mapped file");
        return ISOMOUNT_MOUNT_BUSY;
    }

    static constexpr Verdict kTexts[] = {
        {"invalid block device", ISOMOUNT_UMOUNT_NOT_MOUNTED},
        {"device is busy", ISOMOUNT_MOUNT_BUSY},
    };
    // One run of "umount -f", judged by its output; kNotStarted when it could not be started,
    // kStopped when its time limit ended it.
    auto unmount_once = [&]() noexcept {
        Reading out(umount.argv, umount.err);
        if (!out) return kNotStarted;
        const int verdict = judge_output(out.output(), kTexts, kUndecided, own_paths);
        return out.stopped() ? kStopped : verdict;
    };

    // A fuser that had to be stopped may have left users of the share alive: the share is busy,
    // and last_error() names the command that did not end.
    const unsigned long stopped = commands_stopped();
    run_program(fuser.argv, fuser.err);
    if (commands_stopped() != stopped) return ISOMOUNT_MOUNT_BUSY;
    int verdict = unmount_once();
    if (verdict == kStopped) {
        if (still_mounted(dir)) return ISOMOUNT_MOUNT_BUSY;
        verdict = kUndecided;
    }
    if (verdict == kNotStarted) {
        if (still_mounted(dir)) return ISOMOUNT_MOUNT_BUSY;
    } else {
        // fuser sends its SIGKILL and returns at once: a process it killed can still hold the
        // filesystem for a moment, and "umount -f" then fails although nothing will use the share
        // any more. While the tool names no failure of its own and the directory is still mounted,
        // it is given a few more tries, a fifth of a second apart.
        for (int retry = 1; verdict == kUndecided && retry < kUmountAttempts && still_mounted(dir); ++retry) {
            pause_between_unmounts();
            const int again = unmount_once();
            if (again == kStopped && still_mounted(dir)) return ISOMOUNT_MOUNT_BUSY;
            if (again == kNotStarted || again == kStopped) break;
            verdict = again;
        }
        if (verdict != kUndecided) return verdict;
        if (still_mounted(dir)) {
            dbg("umount of %s printed no known error but it is still mounted: busy\n", dir);
            return ISOMOUNT_MOUNT_BUSY;
        }
        if (safe_to_remove(dir))
            run_program(rm.argv, rm.err);
        else
            dbg("%s holds a mount: not removed\n", dir);
    }
    platform::media_rescan();
    return ISOMOUNT_MOUNT_DONE;
}

int unmount_lazily(const char *dir) noexcept {
    // A search text cut at its buffer could match another directory that merely starts alike.
    char search[kLazyCommandSize];
    if (!format_text(search, sizeof search, "on %s type", dir)) {
        dbg("mount directory too long for the listing search: nothing run\n");
        return -1;
    }
    FilePtr listing = save_mount_listing();
    platform::flush_disks();
    // Without the listing nothing was unmounted: that is no success.
    if (!listing) return -1;

    bool built = true;
    // Lines are read whole, so the rest of an over-long line is never mistaken for a line.
    LineReader lines(listing.get(), LongLines::kWhole);
    while (char *line = lines.next()) {
        strip_line_end(line);
        ListingMatch m{};
        if (!parse_listing_line(line, search, &m)) continue;
        built = lazy_unmount(m, dir);
        break;
    }
    const int closed = std::fclose(listing.release()) == 0 ? 0 : -1;
    return built ? closed : -1;
}

}  // namespace isomount::mount
