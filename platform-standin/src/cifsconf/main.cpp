// cifsconf: publishes the ISO shares to the SMB service (Samba).
//
// Run by the library after every change of the shares. It takes the publishing lock, reads the
// shares through the library's public interface, renders one share section per publishable share
// into an include file of smb.conf, replaces that file atomically (temporary file in the same
// directory, fsync, rename), and tells a running smbd to reload its configuration, all before it
// lets go of the lock: runs take turns, and each reads the records only once it holds the lock, so
// the run that finishes last has published the newest records. Left alone, smbd takes up a changed
// file only when it notices its modification time change, which can miss an edit made within the
// same second as its last load. Without a running smbd the file is written and that is all.
//
// Settings, in the stand-in's configuration database (/etc/isomount/config.xml):
//   /system_mgr/samba/iso_shares_conf   the include file  (default /etc/isomount/smb-isoshares.conf)
//   /system_mgr/samba/smb_conf          the smb.conf that includes it (default /etc/isomount/smb.conf)
//   /system_mgr/samba/lock_wait_ms      how long to wait for another run (default 120000)
//
// Exit status: 0 when the file holds the current shares and a running smbd was told; 1 when the
// lock could not be had, the shares could not be loaded, the file could not be written or the
// reload failed. A file that cannot be written whole is removed (and smbd told), so that no share
// stays served wider than its record. Shares left out because smb.conf cannot hold them are named
// on standard error; the others are still published.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cifsconf/render.hpp"
#include "common/paths.hpp"
#include "isomount.h"
#include "lock/lock.hpp"
#include "lock/lock_file.hpp"
#include "standin_config.hpp"

extern char **environ;

namespace {

constexpr const char *kDefaultInclude = "/etc/isomount/smb-isoshares.conf";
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

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = ::write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// True when `path` is a regular file holding exactly `text`. Whatever else stands there (a FIFO,
// a device, a link, a directory) is never read: opening does not follow a link and does not wait
// for a writer, and no more than the size of `text` is read.
bool holds_text(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == text.size();
    if (same) {
        std::string have(text.size() + 1, '\0');
        size_t got = 0;
        // One byte more than expected: a file that grew since fstat is not the same.
        while (got < have.size()) {
            ssize_t r = ::read(fd, have.data() + got, have.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        same = got == text.size() && have.compare(0, got, text) == 0;
    }
    ::close(fd);
    return same;
}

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

// Replaces `path` by `text` so that a reader (smbd) sees the old or the new file, never a part.
bool replace_file(const std::string &path, const std::string &text, std::string *why) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) { *why = "no file name"; return false; }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) { *why = "cannot create " + dir + ": " + std::strerror(errno); return false; }
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) { *why = "cannot create a temporary file in " + dir + ": " + std::strerror(errno); return false; }
    bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    int err = errno;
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

// The include file could not be replaced: the old one may grant more than the current records (a
// read list that was narrowed), so it goes. No ISO share is served until a run succeeds, which
// is narrower than any record, never wider.
void fail_closed(const std::string &include) {
    if (::unlink(include.c_str()) == 0 || errno == ENOENT) {
        std::fprintf(stderr,
                     "cifsconf: removed %s so that no share is served wider than its record; no ISO share is "
                     "offered over SMB until cifsconf succeeds\n",
                     include.c_str());
        return;
    }
    std::fprintf(stderr, "cifsconf: %s cannot be removed either (%s): smbd may still serve the shares as it "
                         "was told before\n",
                 include.c_str(), std::strerror(errno));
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
    const std::string include = setting("/system_mgr/samba/iso_shares_conf", kDefaultInclude);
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
    const auto give_up = [&](const char *why) {
        std::fprintf(stderr, "cifsconf: %s\n", why);
        fail_closed(include);
        std::string reload_why;
        if (!reload_smbd(smb_conf, &reload_why)) std::fprintf(stderr, "cifsconf: %s\n", reload_why.c_str());
        return 1;
    };
    isoMountShares *shares = isoMount_shares_open();
    if (shares == nullptr) return give_up("cannot load the shares");
    // What each directory serves now: a record's lists belong to its own image only.
    isoMountStatusReport *health = isoMount_status_check();
    if (health == nullptr) {
        isoMount_shares_close(shares);
        return give_up("cannot check what the shares' directories serve");
    }
    cifsconf::Rendered r;
    try {
        std::set<std::string> other_image;
        for (int32_t i = 0; i < health->shares; ++i)
            if (health->entry[i].state == ISOMOUNT_STATE_OTHER_IMAGE) other_image.insert(health->entry[i].name);
        isoMount_status_free(health);
        health = nullptr;
        std::vector<isoMountShareView> views;
        views.reserve(isoMount_shares_count(shares));
        while (const isoMountShareView *v = isoMount_shares_next(shares)) views.push_back(*v);
        r = cifsconf::render_shares(views, other_image);
    } catch (const std::bad_alloc &) {
        isoMount_status_free(health);
        isoMount_shares_close(shares);
        return give_up("no memory to render the shares");
    }
    isoMount_shares_close(shares);
    for (const std::string &m : r.refused) std::fprintf(stderr, "cifsconf: %s\n", m.c_str());
    for (const std::string &m : r.notes) std::fprintf(stderr, "cifsconf: %s\n", m.c_str());

    // An unchanged file is left as it is; smbd is still told, since an earlier run may have
    // written it and then failed to reach smbd.
    std::string why;
    if (!holds_text(include, r.text)) {
        const std::string kind = odd_kind(include);
        if (!kind.empty()) std::fprintf(stderr, "cifsconf: %s is %s, not a file: replacing it\n", include.c_str(), kind.c_str());
        if (!replace_file(include, r.text, &why)) {
            std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
            fail_closed(include);
            if (!reload_smbd(smb_conf, &why)) std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
            return 1;
        }
    }
    if (!reload_smbd(smb_conf, &why)) {
        std::fprintf(stderr, "cifsconf: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
