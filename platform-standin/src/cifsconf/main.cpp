// cifsconf: publishes the ISO shares to the SMB service (Samba).
//
// Run by the library after every change of the shares, and by every restore (the boot's among
// them). It takes the publishing lock, reads the shares through the library's public interface,
// renders one share section per publishable share into an include file of smb.conf, replaces that
// file atomically (temporary file in the same directory, fsync, rename), and tells a running smbd
// to reload its configuration, all before it lets go of the lock: runs take turns, and each reads
// the records only once it holds the lock, so the run that finishes last has published the newest
// records. Left alone, smbd takes up a changed file only when it notices its modification time
// change, which can miss an edit made within the same second as its last load. Without a running
// smbd the file is written and that is all.
//
// The include is runtime state, not configuration: it lives in a root-only directory under /run
// (/run/isomount/smb/isoshares.conf), which is empty after every boot until the boot's restore
// publishes. smb.conf includes it; while it is missing no ISO share is served. No section is kept in
// /etc, so a read-only or full /etc cannot keep one served that the records do not grant, and the
// library's status reads this same file back to compare it with the records. Sections are written as they
// are rendered, so memory does not grow with the number of shares beyond the share list itself.
//
// Settings, in the stand-in's configuration database (/etc/isomount/config.xml):
//   /system_mgr/samba/smb_conf          the smb.conf that includes it (default /etc/isomount/smb.conf)
//   /system_mgr/samba/lock_wait_ms      how long to wait for another run (default 120000)
//
// Exit status: 0 when the file holds the current shares and a running smbd was told; 1 when the
// lock could not be had, the shares could not be loaded, the file could not be written or the
// reload failed. A file that cannot be written whole is removed (and smbd told), so that no share
// stays served wider than its record; where it cannot be removed either, smbd is told to close
// the connections to every share the old file offers. Shares left out because smb.conf cannot hold
// them are named on standard error; the others are still published.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cifsconf/render.hpp"
#include "common/mount_origin.hpp"
#include "common/paths.hpp"
#include "isomount.h"
#include "lock/lock.hpp"
#include "lock/lock_file.hpp"
#include "standin_config.hpp"

extern char **environ;

namespace {

constexpr const char *kDefaultSmbConf = "/etc/isomount/smb.conf";

std::string setting(const char *key, const char *fallback) {
    std::optional<std::string> v = isoplatform::config_text(key);
    return v && !v->empty() ? *v : fallback;
}

// The same line the logging stand-ins write, so a log shows every service command in order.
// Only into a log that was asked for: this program runs as root after every change, and a fixed
// name in /tmp is anyone's to plant.
void log_call(int argc, char **argv) {
    const char *log = std::getenv("ISOPLATFORM_LOG");
    if (log == nullptr || *log == '\0') return;
    std::string line = "cifsconf";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return;
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

bool write_all(int fd, std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = ::write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Where the rendered text goes, piece by piece: a file being written, or a comparison with the
// file that stands there.
class Sink {
  public:
    virtual bool put(std::string_view text) = 0;

  protected:
    ~Sink() = default;
};

// Writes to a descriptor in blocks: thousands of small sections would otherwise be thousands of
// system calls.
class FileSink final : public Sink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool put(std::string_view text) override {
        buf_.append(text);
        return buf_.size() < kBlock || flush();
    }
    bool flush() {
        const bool ok = write_all(fd_, buf_);
        buf_.clear();
        return ok;
    }

  private:
    static constexpr size_t kBlock = 1 << 16;
    int fd_;
    std::string buf_;
};

// Compares the text with a regular file without holding either whole. Whatever else stands at
// the path (a FIFO, a device, a link, a directory) is never read: opening does not follow a link
// and does not wait for a writer.
class CompareSink final : public Sink {
  public:
    explicit CompareSink(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        same_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    ~CompareSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool put(std::string_view text) override {
        while (same_ && !text.empty()) {
            if (at_ == have_.size() && !refill()) {
                same_ = false;  // the file ends before the text
                break;
            }
            const size_t n = std::min(text.size(), have_.size() - at_);
            same_ = text.compare(0, n, std::string_view(have_).substr(at_, n)) == 0;
            at_ += n;
            text.remove_prefix(n);
        }
        return true;  // a difference is an answer, not a failure of the rendering
    }
    // True when the file held the text and nothing more.
    bool same() { return same_ && at_ == have_.size() && !refill(); }

  private:
    bool refill() {
        have_.resize(1 << 16);
        at_ = 0;
        for (;;) {
            const ssize_t r = ::read(fd_, have_.data(), have_.size());
            if (r < 0 && errno == EINTR) continue;
            have_.resize(r > 0 ? static_cast<size_t>(r) : 0);
            return r > 0;
        }
    }
    int fd_ = -1;
    bool same_ = false;
    std::string have_;
    size_t at_ = 0;
};

// What stands at `path` when it is not a regular file, for the message ("a FIFO"); "" otherwise
// (a regular file, or nothing).
std::string odd_kind(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a device";
}

// The include's directory, made root-only when missing. It is accepted only as a real directory
// owned by root that nobody else may write to: a file another user could rename or replace
// would let them choose what smbd serves.
bool private_dir(const std::string &dir, std::string *why) {
    if (::mkdir(isomount::paths::kLockDir, 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot create ") + isomount::paths::kLockDir + ": " + std::strerror(errno);
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        *why = "cannot look at " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = dir + " is not a directory that only root may write to";
        return false;
    }
    return true;
}

// Replaces `path` by what `render` writes, so that a reader (smbd) sees the old or the new file,
// never a part.
bool replace_file(const std::string &path, const std::function<bool(Sink &)> &render, std::string *why) {
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    const std::string base = path.substr(slash + 1);
    if (!private_dir(dir, why)) return false;
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) { *why = "cannot create a temporary file in " + dir + ": " + std::strerror(errno); return false; }
    FileSink out(fd);
    errno = 0;
    bool ok = render(out) && out.flush() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    int err = errno != 0 ? errno : ENOMEM;
    if (::close(fd) != 0 && ok) { ok = false; err = errno; }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) { ok = false; err = errno; }
    if (!ok) {
        ::unlink(tmp.c_str());
        *why = "cannot write " + path + ": " + std::strerror(err);
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Runs smbcontrol with the given arguments (no shell), capturing what it prints. Status as
// waitpid gives it; -1 when it cannot be started (errno in *spawn_err).
int run_smbcontrol(const std::vector<std::string> &args, std::string *out, int *spawn_err) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) { *spawn_err = errno; return -1; }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("smbcontrol"));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "smbcontrol", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        *spawn_err = rc;
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(p[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out->append(buf, static_cast<size_t>(r));
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Tells a running smbd to reload; true when it did, or when no smbd runs for this smb.conf.
bool reload_smbd(const std::string &smb_conf, std::string *why) {
    struct stat st_conf {};
    if (::stat(smb_conf.c_str(), &st_conf) != 0 && errno == ENOENT) return true;  // no smbd runs on it
    std::string out;
    int spawn_err = 0;
    int st = run_smbcontrol({"-s", smb_conf, "smbd", "reload-config"}, &out, &spawn_err);
    if (st < 0) {
        if (spawn_err == ENOENT) return true;  // Samba is not installed: no smbd to tell
        *why = std::string("cannot run smbcontrol: ") + std::strerror(spawn_err);
        return false;
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        // The reload message is handled asynchronously; a ping is answered only after the
        // messages before it, so once it returns a new connection sees the new shares.
        out.clear();
        st = run_smbcontrol({"-s", smb_conf, "smbd", "ping"}, &out, &spawn_err);
        if (st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
        *why = "smbd did not answer after the reload: " + out;
        return false;
    }
    // smbcontrol's own words when the pid file names no live smbd, and when it cannot even set
    // up the messaging directories that a running smbd would have made.
    if (out.find("Can't find pid for destination") != std::string::npos ||
        out.find("Unable to initialize messaging context") != std::string::npos)
        return true;
    *why = "smbcontrol reload-config failed: " + out;
    return false;
}

// The section names of the include, read line by line (never followed through a link, never
// waiting on a FIFO).
std::vector<std::string> published_names(const std::string &include) {
    std::vector<std::string> names;
    const int fd = ::open(include.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return names;
    std::FILE *in = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "r") : nullptr;
    if (in == nullptr) {
        ::close(fd);
        return names;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, in)) > 0) {
        std::string_view l(line, static_cast<size_t>(n));
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.size() > 2 && l.front() == '[' && l.back() == ']') names.emplace_back(l.substr(1, l.size() - 2));
    }
    std::free(line);
    std::fclose(in);
    return names;
}

// The include can neither be replaced nor removed, so smbd keeps reading sections that may grant
// more than the records: at least the connections made under them end now.
void close_published_shares(const std::string &include, const std::string &smb_conf) {
    struct stat st {};
    if (::stat(smb_conf.c_str(), &st) != 0) return;  // no smbd runs on it
    for (const std::string &name : published_names(include)) {
        std::string out;
        int spawn_err = 0;
        const int rc = run_smbcontrol({"-s", smb_conf, "smbd", "close-share", name}, &out, &spawn_err);
        if (rc >= 0 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
            std::fprintf(stderr, "cifsconf: closed the connections to share '%s'\n", cifsconf::shown(name).c_str());
        else
            std::fprintf(stderr, "cifsconf: cannot close the connections to share '%s': %s\n",
                         cifsconf::shown(name).c_str(), rc < 0 ? std::strerror(spawn_err) : out.c_str());
    }
}

// The include file could not be replaced: the old one may grant more than the current records (a
// read list that was narrowed), so it goes. No ISO share is served until a run succeeds, which
// is narrower than any record, never wider. Where it cannot go either, the connections to its
// shares are closed. smbd is told in both cases.
void fail_closed(const std::string &include, const std::string &smb_conf) {
    std::string why;
    if (::unlink(include.c_str()) == 0 || errno == ENOENT) {
        std::fprintf(stderr,
                     "cifsconf: removed %s so that no share is served wider than its record; no ISO share is "
                     "offered over SMB until cifsconf succeeds\n",
                     include.c_str());
        if (!reload_smbd(smb_conf, &why)) std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
        return;
    }
    std::fprintf(stderr, "cifsconf: %s cannot be removed either (%s): closing the connections to the shares it "
                         "offers\n",
                 include.c_str(), std::strerror(errno));
    if (!reload_smbd(smb_conf, &why)) std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
    close_published_shares(include, smb_conf);
}

long lock_wait_ms() {
    const std::string v = setting("/system_mgr/samba/lock_wait_ms", "");
    char *end = nullptr;
    errno = 0;
    const long ms = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
    if (v.empty() || errno != 0 || end == v.c_str() || *end != '\0' || ms <= 0) return isomount::lock::kDefaultWaitLimitMs;
    return ms;
}

// Closes the publishing lock's descriptor (and so releases the lock) on every way out of main.
struct HeldLock {
    int fd;
    ~HeldLock() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int main(int argc, char **argv) {
    log_call(argc, argv);
    const std::string include = isomount::paths::kPublishedInclude;
    const std::string smb_conf = setting("/system_mgr/samba/smb_conf", kDefaultSmbConf);

    const long wait = lock_wait_ms();
    const isomount::lockfile::Attempt attempt =
        isomount::lockfile::take(isomount::paths::kLockDir, isomount::paths::kPublishLockName, wait);
    if (attempt.fd < 0) {
        char waited[32];
        isomount::lockfile::wait_text(waited, sizeof waited, wait);
        if (attempt.held_elsewhere)
            std::fprintf(stderr, "cifsconf: another cifsconf run still holds the publishing lock after a wait of %s; "
                                 "%s left as it was\n", waited, include.c_str());
        else
            std::fprintf(stderr, "cifsconf: cannot take the publishing lock: %s; %s left as it was\n", attempt.why,
                         include.c_str());
        return 1;
    }
    const HeldLock held{attempt.fd};

    // Read once the lock is held: a run that waited for another one renders what was stored meanwhile.
    // Without the current records the old file may grant more than they do (a read list that was
    // narrowed since): it goes, as when the new file cannot be written.
    const auto give_up = [&](const std::string &why) {
        std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
        fail_closed(include, smb_conf);
        return 1;
    };
    // What each directory serves now, from one reading of the mount table: a record's lists
    // belong to its own image only. (The image's admission checks are the add's and the
    // restore's; publishing needs only to know which file each mount serves.)
    std::vector<isomount::KernelMount> mounts;
    {
        const std::unique_ptr<std::FILE, decltype(&std::fclose)> table(
            std::fopen(isomount::paths::kProcSelfMountinfo, "re"), &std::fclose);
        bool read = false;
        try {
            read = table && isomount::read_mountinfo(table.get(), mounts);
        } catch (const std::bad_alloc &) {
        }
        if (!read) return give_up("cannot check what the shares' directories serve");
    }

    const std::unique_ptr<isoMountShares, decltype(&isoMount_shares_close)> shares(isoMount_shares_open(),
                                                                                 &isoMount_shares_close);
    if (!shares) return give_up("cannot load the shares");
    // The views stay the handle's; only pointers to them are kept.
    std::set<std::string> other_image;
    std::vector<const isoMountShareView *> views;
    std::vector<char> taken_twice;
    try {
        views.reserve(isoMount_shares_count(shares.get()));
        std::vector<const char *> names;
        names.reserve(views.capacity());
        while (const isoMountShareView *v = isoMount_shares_next(shares.get())) {
            views.push_back(v);
            names.push_back(v->name);
        }
        taken_twice = cifsconf::names_taken_twice(names);
        // The topmost mount of a directory is the last one listed: it is what the directory shows.
        std::unordered_map<std::string_view, std::size_t> top;
        for (std::size_t i = 0; i < mounts.size(); ++i) top[mounts[i].mount_point] = i;
        for (const isoMountShareView *v : views) {
            const auto at = top.find(v->mount_path);
            if (at != top.end() &&
                !isomount::origin_is_image(isomount::mount_origin(mounts[at->second].source, isomount::paths::kSysBlock),
                                           v->path))
                other_image.insert(v->name);
        }
    } catch (const std::bad_alloc &) {
        return give_up("no memory to render the shares");
    }
    // The text is rendered twice rather than held: once against the file that stands there (the
    // reasons for shares left out are said then), and once more into the new file if it differs.
    bool say = true;
    const auto render = [&](Sink &out) {
        try {
            if (!out.put(cifsconf::kHeader)) return false;
            for (std::size_t i = 0; i < views.size(); ++i) {
                std::string note, refusal;
                const std::optional<std::string> s =
                    cifsconf::render_section(*views[i], taken_twice[i] != 0, other_image, &note, &refusal);
                if (say && !refusal.empty()) std::fprintf(stderr, "cifsconf: %s\n", refusal.c_str());
                if (say && !note.empty()) std::fprintf(stderr, "cifsconf: %s\n", note.c_str());
                if (s && !out.put(*s)) return false;
            }
            return true;
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return false;
        }
    };

    // An unchanged file is left as it is; smbd is still told, since an earlier run may have
    // written it and then failed to reach smbd.
    std::string why;
    CompareSink existing(include);
    if (!render(existing)) return give_up("no memory to render the shares");
    say = false;
    if (!existing.same()) {
        const std::string kind = odd_kind(include);
        if (!kind.empty()) std::fprintf(stderr, "cifsconf: %s is %s, not a file: replacing it\n", include.c_str(), kind.c_str());
        if (!replace_file(include, render, &why)) return give_up(why);
    }
    if (!reload_smbd(smb_conf, &why)) {
        std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
