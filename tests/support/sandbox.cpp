// The test sandbox: private mount namespace, tmpfs /mnt and /tmp, private /etc copy.
#include "sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "isomount.h"
#include "sandbox_parts.hpp"

#ifndef TMPFS_MAGIC
// The f_type that statfs reports for a tmpfs; defined here for the case that none of the headers
// above brings it in.
#define TMPFS_MAGIC 0x01021994
#endif

namespace sandbox {
namespace {

// enter() writes g_token to this file in the private copy of /etc, and require() reads it back:
// finding the token there proves that /etc is this program's copy and not the host's.
constexpr const char *kMarker = "/etc/.isomount-sandbox";
// The copy of /etc is built here, on a temporary tmpfs, before it is bound over /etc.
constexpr const char *kEtcStage = "/tmp/.sandbox-etc";
std::string g_token;
// The contents of the private passwd and group files as enter() found them; reset() writes them
// back after a test has changed them.
std::string g_passwd, g_group;
std::string g_path;  // PATH at start
std::string g_host_ns;  // the mount namespace the program started in
std::string g_host_init_ns;  // that of the first process of the PID namespace it started in
bool g_entered = false;

// Callers come here straight after the failed call, since errno is read for the message. _Exit
// runs no exit handlers or destructors and need not flush stdio, hence the explicit flush.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(97);
}

// A file that cannot be opened gives "", the same as an empty one. require() therefore also checks
// that the token itself is not empty.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The old name is unlinked first, so a symbolic or hard link at that path is replaced and its
// target is not written through. The final fchmod sets the exact mode, because open() reduces it
// by the umask.
void spit(const std::string &path, const std::string &content, unsigned mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) die("open " + path);
    const char *p = content.data();
    size_t n = content.size();
    while (n) {
        // write() may take fewer bytes than asked for, so the pointer and the rest move on by what
        // it took.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) die("write " + path);
        p += w;
        n -= static_cast<size_t>(w);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

bool is_tmpfs(const char *p) {
    struct statfs s {};
    return ::statfs(p, &s) == 0 && static_cast<unsigned long>(s.f_type) == TMPFS_MAGIC;
}

// The link reads like "mnt:[4026531840]", and two processes are in the same mount namespace when
// these texts are equal. An unreadable link gives "".
std::string ns_of(const char *pid) {
    char buf[128] = {};
    std::string link = std::string("/proc/") + pid + "/ns/mnt";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Makes each prefix in turn: /mnt/HD/x makes /mnt, /mnt/HD and /mnt/HD/x. The path is taken from
// the root even without a leading slash, and existing directories are accepted.
void mkdirs(const std::string &path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + cur);
    }
}

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void remove_tree_contents(const std::string &dir) {
    // Only ever called on the sandbox's /mnt and /tmp, after require() and with no mounts left
    // below /mnt; rm's --one-file-system keeps it from crossing into anything still mounted.
    // The source and build trees of a checkout below /tmp or /mnt are bound back into it: never
    // removed.
    std::string keep;
    // Each kept entry becomes one more "! -name" condition, quoted so that blanks and quotes in
    // the name reach find as part of one argument.
    for (const std::string &e : parts::kept_entries(dir)) keep += " ! -name " + shell_quote(e);
    // -mindepth 1 spares the directory itself, which is a mount point of the sandbox, and
    // -maxdepth 1 hands the top entries to rm, which does the descending.
    std::string cmd = "find '" + dir + "' -mindepth 1 -maxdepth 1" + keep + " -exec rm -rf --one-file-system {} + 2>/dev/null";
    if (std::system(cmd.c_str()) == -1) die("rm");
}

// Turns the kernel's three-digit octal escapes back into bytes: \040 gives (0*8+4)*8+0 = 32, a
// blank. A backslash without three octal digits after it is copied as it is.
std::string decode_mountinfo(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') { ok = false; break; }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<std::string> mount_points() {
    std::vector<std::string> v;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Fields are separated by single blanks; the kernel escapes only blank, tab, newline and
        // backslash in paths, so a vertical tab, form feed or carriage return is part of a field.
        size_t start = 0;
        // Four blanks are skipped to reach the fifth field, the mount point: in "36 35 98:0 /
        // /mnt/x rw", start ends on /mnt/x. A line with fewer fields yields npos and is passed
        // over.
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        v.push_back(decode_mountinfo(line.substr(start, line.find(' ', start) - start)));
    }
    return v;
}

// The library's operation lock lives in a root-only directory under /run. Tests must never create
// or hold the host's: /run becomes a tmpfs of the sandbox, with every entry of the host's /run
// bound back in (tools such as mount keep their state there), except the lock directory, which
// starts empty in every test program.
void private_run() {
    // This descriptor keeps the host's /run reachable once the tmpfs covers it, so it must be
    // opened before the mount.
    const int host = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host < 0) die("open /run");
    if (::mount("sandbox-run", "/run", "tmpfs", 0, "mode=755") != 0) die("tmpfs on /run");
    // A path through the descriptor's /proc entry leads into the covered directory, which gives
    // mount() a source although /run itself now names the tmpfs.
    const std::string from = "/proc/self/fd/" + std::to_string(host) + "/";
    // An O_PATH descriptor cannot be listed, so "." is opened again for reading. fdopendir takes
    // this second descriptor over and closedir closes it; host is closed separately.
    const int listing = ::openat(host, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) die("list /run");
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "isomount") continue;
        const std::string src = from + name, dst = "/run/" + name;
        struct stat st {};
        // An entry that has vanished since it was listed is left out.
        if (::fstatat(host, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links are made anew with the same target, because a bind mount would follow the link and
        // bind what it points to.
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            const ssize_t n = ::readlinkat(host, name.c_str(), target, sizeof target - 1);
            if (n > 0 && ::symlink(target, dst.c_str()) != 0) die("symlink " + dst);
            continue;
        }
        // A bind mount needs an existing target of a matching kind: a directory for a directory,
        // and an empty file for everything else, sockets included.
        const int made = S_ISDIR(st.st_mode) ? ::mkdir(dst.c_str(), 0755)
                                             : ::close(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (made != 0) die("make " + dst);
        // MS_REC brings along the filesystems mounted below the entry; a plain bind would show
        // empty mount points in their place.
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind " + dst);
    }
    ::closedir(d);
    ::close(host);
}

}  // namespace

// The order matters: the host's namespaces are noted, the program leaves them and cuts mount
// propagation, and only then is anything mounted. /etc is staged on a first /tmp, which then gives
// way to the final one. A step that fails here through die() ends the program with status 97
// before a test has run.
void enter() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "sandbox: the tests need root (a private mount namespace)\n");
        std::_Exit(97);
    }
    // Read before unshare(); afterwards "self" would name the new namespace and require() would
    // have nothing to compare with. The link of process 1 is read now for the same reason, before
    // the PID namespace changes which process that is.
    g_host_ns = ns_of("self");
    if (g_host_ns.empty()) die("read /proc/self/ns/mnt");
    g_host_init_ns = ns_of("1");
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
    // Where / is a shared mount, a new namespace still passes its mounts on to the old one. Making
    // the whole tree private first keeps the mounts below from appearing on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
    // Daemons started by the tests (FUSE mounts) end with the program, also when it crashes.
    parts::enter_pid_namespace();
    // A checkout below /tmp or /mnt: what the tests read from it must survive the tmpfs there.
    parts::hold_hidden_trees();
    parts::read_iso_helper();
    if (::mount("sandbox-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
    if (::mkdir(kEtcStage, 0755) != 0) die("mkdir etc stage");
    std::string cp = std::string("cp -a /etc/. ") + kEtcStage;
    if (std::system(cp.c_str()) != 0) die("copy /etc");
    // The random numbers and the process ID make the token differ from run to run, so a marker
    // left by another program does not match.
    std::random_device rd;
    g_token = std::to_string(rd()) + "-" + std::to_string(rd()) + "-" + std::to_string(::getpid());
    spit(std::string(kEtcStage) + "/.isomount-sandbox", g_token, 0644);
    // Users and groups come from the files alone: other NSS modules (systemd) would invent root
    // and nobody and make the fixtures say something other than what they hold.
    spit(std::string(kEtcStage) + "/nsswitch.conf",
         "passwd: files\ngroup: files\nshadow: files\nhosts: files\n", 0644);
    // From here on /etc is the staged directory. The bind has to come before the stage loses its
    // path below.
    if (::mount(kEtcStage, "/etc", nullptr, MS_BIND, nullptr) != 0) die("bind /etc");
    parts::install_iso_helper("/tmp/.sandbox-sbin");
    // The detach removes the stage's path, while the bind on /etc keeps the filesystem behind it
    // alive. The tests then get a fresh /tmp without the stage in it.
    if (::umount2("/tmp", MNT_DETACH) != 0) die("umount stage /tmp");
    if (::mount("sandbox-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
    if (::mount("sandbox-mnt", "/mnt", "tmpfs", 0, "mode=755") != 0) die("tmpfs on /mnt");
    parts::put_trees_back();
    private_run();
    // Set before require(), which checks it, and after the mounts that require() looks for.
    // set_mtab_link() below calls require() as well and could not run earlier.
    g_entered = true;
    require();
    // Read from the private copy, after require() has confirmed it; these are the contents that
    // reset() returns to.
    g_passwd = slurp("/etc/passwd");
    g_group = slurp("/etc/group");
    const char *p = std::getenv("PATH");
    g_path = p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
    set_mtab_link();
}

// The gate before system paths are changed: the program must have passed enter(), be in a
// namespace other than the host's, see tmpfs on /mnt, /tmp and /run, and find its own token in
// /etc. It aborts on the first miss, so a test cannot carry on by ignoring a result.
void require() {
    // The host's first process's namespace is not always readable; where it was, ours must
    // differ from it too. (PID 1 as seen from here is the sandbox's own first process.)
    std::string self = ns_of("self");
    // An empty g_host_init_ns means that the link could not be read, so that comparison is
    // dropped. An empty name for the own namespace counts as a failure.
    bool own_ns = !self.empty() && self != g_host_ns && (g_host_init_ns.empty() || self != g_host_init_ns);
    bool ok = g_entered && own_ns && is_tmpfs("/mnt") &&
              is_tmpfs("/tmp") && is_tmpfs("/run") && !g_token.empty() && slurp(kMarker) == g_token;
    if (!ok) {
        std::fprintf(stderr, "sandbox: refusing to touch system paths outside the test sandbox"
                             " (entered=%d ns=%d mnt=%d tmp=%d marker=%d)\n",
                     g_entered, own_ns, is_tmpfs("/mnt"), is_tmpfs("/tmp"),
                     !g_token.empty() && slurp(kMarker) == g_token);
        std::fflush(stderr);
        std::abort();
    }
}

static bool under_sandbox(const std::string &path) {
    // The trailing slashes make this a match on whole directory names: /etcetera/x does not pass
    // as /etc. A path like /tmp/../root/x has the right start but is refused for its "/../".
    for (const char *root : {"/etc/", "/mnt/", "/tmp/"})
        if (path.rfind(root, 0) == 0 && path.find("/../") == std::string::npos) return true;
    return false;
}

void write_file(const std::string &path, const std::string &content, unsigned mode) {
    require();
    if (!under_sandbox(path)) {
        std::fprintf(stderr, "sandbox: fixture path outside /etc, /mnt, /tmp: %s\n", path.c_str());
        std::abort();
    }
    auto slash = path.rfind('/');
    if (slash > 0) mkdirs(path.substr(0, slash));
    spit(path, content, mode);
}

std::string read_file(const std::string &path) { return slurp(path); }

// lstat does not follow links, so a dangling symbolic link exists as well.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Whatever break_group_database left in the place of /etc/group goes, so it is a file again.
void unbreak_group_database() {
    // write_file replaces a file or a link but cannot unlink a directory, so callers run this
    // before writing /etc/group. A regular file is left alone.
    require();
    struct stat st {};
    if (::lstat("/etc/group", &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        ::rmdir("/etc/group");
    else if (S_ISLNK(st.st_mode))
        ::unlink("/etc/group");
}
}  // namespace

// Mounts go first, so that the removal works on the sandbox's own directories and not on mounted
// images. /etc/group is made replaceable before it is written, and the environment and the
// library's flags return to their starting values, as they would otherwise carry over to the next
// test.
void reset() {
    require();
    cleanup_mounts();
    remove_tree_contents("/mnt");
    remove_tree_contents("/tmp");
    write_file("/etc/passwd", g_passwd);
    unbreak_group_database();
    write_file("/etc/group", g_group);
    ::unlink("/etc/shared_name");
    std::system("rm -rf /etc/isomount");
    set_mtab_link();
    ::setenv("PATH", g_path.c_str(), 1);
    ::unsetenv("ISOPLATFORM_CONFIG");
    ::unsetenv("ISOPLATFORM_LOG");
    isoMount_dbg_flag = 0;
    isoMerge_flag = 0;
    // The operation lock's directory is the sandbox's own (/run is a tmpfs here); a test that
    // made it unusable must not leave it so for the next.
    std::system("rm -rf /run/isomount");
}

// Replaces the whole file, so that root too exists only if listed. A user alice with IDs 1000 and
// 100 gives "alice:x:1000:100::/nonexistent:/usr/sbin/nologin".
void set_users(const std::vector<User> &users) {
    std::string s;
    for (const auto &u : users)
        s += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/nonexistent:/usr/sbin/nologin\n";
    write_file("/etc/passwd", s);
}

void break_group_database(bool as_directory) {
    unbreak_group_database();
    ::unlink("/etc/group");
    // A directory can be opened but not read as a file, while the link named group points to
    // itself, so opening it fails with ELOOP. Either stays until set_groups() or reset().
    const int rc = as_directory ? ::mkdir("/etc/group", 0755) : ::symlink("group", "/etc/group");
    if (rc != 0) {
        std::perror("sandbox: break_group_database");
        std::abort();
    }
}

void set_groups(const std::vector<Group> &groups) {
    unbreak_group_database();
    std::string s;
    for (const auto &g : groups) {
        s += g.name + ":x:" + std::to_string(g.gid) + ":";
        // The comma goes before each member but the first: "staff:x:50:alice,bob". A group without
        // members ends in the colon.
        for (size_t i = 0; i < g.members.size(); ++i) s += (i ? "," : "") + g.members[i];
        s += "\n";
    }
    write_file("/etc/group", s);
}

void set_shared_name(const std::vector<std::string> &lines, bool crlf) {
    std::string s;
    for (const auto &l : lines) s += l + (crlf ? "\r\n" : "\n");
    write_file("/etc/shared_name", s);
}

std::string make_volume(const std::string &dir) {
    require();
    std::string p = "/mnt/HD/" + dir;
    mkdirs(p);
    return p;
}

// The link to /proc/self/mounts is replaced by a regular file and not written through, so the
// content stays fixed whatever is mounted, until set_mtab_link() or reset().
void set_mtab_file(const std::string &content) { write_file("/etc/mtab", content); }

void set_mtab_link() {
    require();
    ::unlink("/etc/mtab");
    if (::symlink("/proc/self/mounts", "/etc/mtab") != 0) die("symlink /etc/mtab");
}

void set_ads_enable(int value) {
    write_file("/etc/isomount/config.xml",
               "<?xml version=\"1.0\"?>\n<system_mgr><samba><ads_enable>" + std::to_string(value) +
                   "</ads_enable></samba></system_mgr>\n");
}

// --- fake tools ------------------------------------------------------------------------------

FakeTools::FakeTools() : dir_("/tmp/fake-bin"), log_("/tmp/fake-bin.log") {
    require();
    mkdirs(dir_);
    const char *p = std::getenv("PATH");
    // The fake directory is put in front, so a fake hides the real tool of the same name while all
    // others are still found. Child processes inherit the changed PATH.
    old_path_ = p ? p : g_path;
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

// Puts back the PATH found at construction, so objects that overlap have to end in reverse order.
FakeTools::~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

// Hex keeps blanks, newlines and empty arguments apart from the log's own separators: calling
// mount with "a b" and "" logs "mount x612062 x".
static std::string log_prelude(const std::string &log) {
    // One line per call: the tool's name, then each argument as " x" + its bytes in hex.
    return "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' x';"
           " printf '%s' \"$a\" | od -An -v -tx1 | tr -d ' \\n'; done; printf '\\n'; } >> '" +
           log + "'\n";
}

// The output lies in a file of its own that the script prints with cat, so it needs no shell
// quoting and may hold any text.
void FakeTools::add(const std::string &name, const std::string &output, int status) {
    write_file(dir_ + "/" + name + ".out", output);
    write_file(dir_ + "/" + name,
               log_prelude(log_) + "cat '" + dir_ + "/" + name + ".out'\nexit " + std::to_string(status) + "\n",
               0755);
}

// The body runs after the call has been logged and sees the same arguments, as the prelude leaves
// them in place.
void FakeTools::add_script(const std::string &name, const std::string &body) {
    write_file(dir_ + "/" + name, log_prelude(log_) + body + "\n", 0755);
}

std::vector<std::vector<std::string>> FakeTools::calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(log_));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> call;
        size_t pos = line.find(' ');
        // A call without arguments has no blank; pos is then npos, substr takes the whole line and
        // the loop below does not run.
        call.push_back(line.substr(0, pos));
        while (pos != std::string::npos) {
            size_t next = line.find(' ', pos + 1);
            std::string field = line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            std::string arg;
            // Starts at 1 to step over the x and takes two digits at a time: x612062 gives 0x61,
            // 0x20, 0x62, that is "a b". A lone x gives an empty argument, which is still
            // recorded.
            for (size_t i = 1; i + 1 < field.size(); i += 2)
                arg += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
            call.push_back(arg);
            pos = next;
        }
        out.push_back(call);
    }
    return out;
}

// The tool's name is dropped, so index 0 of each result is the first argument.
std::vector<std::vector<std::string>> FakeTools::calls(const std::string &name) const {
    std::vector<std::vector<std::string>> out;
    for (auto &c : calls())
        if (c[0] == name) out.emplace_back(c.begin() + 1, c.end());
    return out;
}

std::vector<std::string> FakeTools::names() const {
    std::vector<std::string> out;
    for (auto &c : calls()) out.push_back(c[0]);
    return out;
}

void FakeTools::clear_log() { ::unlink(log_.c_str()); }

// The change of PATH lasts until reset(), which also empties /tmp and with it the command log.
void use_platform_commands() {
    require();
    const char *p = std::getenv("PATH");
    std::string path = std::string(ISOMOUNT_SOURCE_DIR) + "/platform-standin/bin:" + (p ? p : g_path);
#ifdef ISOSHARE_DIR
    // "iso_mount -o" runs "isoshare restore".
    path = std::string(ISOSHARE_DIR) + ":" + path;
#endif
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("ISOPLATFORM_LOG", "/tmp/isoplatform-commands.log", 1);
}

std::vector<std::string> service_log() {
    std::vector<std::string> v;
    std::istringstream in(slurp("/tmp/isoplatform-commands.log"));
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// --- images and mounts -----------------------------------------------------------------------

static std::string stage_files(const std::map<std::string, std::string> &files) {
    static int n = 0;
    std::string dir = "/tmp/.img-src-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    mkdirs(dir);
    for (const auto &[rel, content] : files) write_file(dir + "/" + rel, content);
    return dir;
}

std::string make_ext4_image(const std::string &image_path, const std::map<std::string, std::string> &files,
                            unsigned size_kib) {
    require();
    std::string src = stage_files(files);
    // truncate makes a sparse file of the wanted size, which must have room for the files;
    // mkfs.ext4 then fills it from the staging tree with -d. -F lets it work on a regular file
    // without asking.
    std::string cmd = "truncate -s " + std::to_string(size_kib) + "K '" + image_path + "' && mkfs.ext4 -q -F -d '" +
                      src + "' '" + image_path + "' >/dev/null 2>&1";
    if (run(cmd) != 0) die("mkfs.ext4");
    run("rm -rf '" + src + "'");
    return image_path;
}

std::string make_squashfs_image(const std::string &image_path, const std::map<std::string, std::string> &files) {
    require();
    std::string src = stage_files(files);
    // Without -noappend, mksquashfs would add to an image that already exists at that path.
    if (run("mksquashfs '" + src + "' '" + image_path + "' -quiet -noappend >/dev/null 2>&1") != 0) die("mksquashfs");
    run("rm -rf '" + src + "'");
    return image_path;
}

// Mounts stacked on one directory each have their own line in mountinfo, so two of them count as
// 2.
int mount_count(const std::string &dir) {
    auto mps = mount_points();
    return static_cast<int>(std::count(mps.begin(), mps.end(), dir));
}

bool is_mounted(const std::string &dir) { return mount_count(dir) > 0; }

std::vector<std::string> sandbox_loop_devices() {
    std::vector<std::string> out;
    DIR *d = ::opendir("/sys/block");
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
        std::string dev = std::string("/dev/") + e->d_name;
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        loop_info64 info {};
        // The ioctl fails on a loop device with no file attached, which is how free devices are
        // told apart.
        bool bound = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (!bound) continue;
        // A host loop device may name a file under the host's /tmp: only a backing file that this
        // namespace sees at that path, with the same device and inode, is ours.
        std::string backing(reinterpret_cast<const char *>(info.lo_file_name),
                            strnlen(reinterpret_cast<const char *>(info.lo_file_name), LO_NAME_SIZE));
        struct stat st {};
        if ((backing.rfind("/mnt/", 0) == 0 || backing.rfind("/tmp/", 0) == 0) && ::stat(backing.c_str(), &st) == 0 &&
            st.st_dev == info.lo_device && st.st_ino == info.lo_inode)
            out.push_back(dev);
    }
    ::closedir(d);
    return out;
}

void cleanup_mounts() {
    require();
    // One pass can uncover mounts or leave stacked ones, so the table is read again after each;
    // eight rounds bound the loop when something will not go.
    for (int round = 0; round < 8; ++round) {
        std::vector<std::string> below;
        for (auto &mp : mount_points())
            if (mp.rfind("/mnt/", 0) == 0 && !parts::is_kept(mp)) below.push_back(mp);
        if (below.empty()) break;
        // A mount point below another has the longer path, so sorting by length takes /mnt/a/b
        // before /mnt/a, which would be busy otherwise. What is still in use is detached instead.
        std::sort(below.begin(), below.end(), [](auto &a, auto &b) { return a.size() > b.size(); });
        for (auto &mp : below)
            if (::umount2(mp.c_str(), 0) != 0) ::umount2(mp.c_str(), MNT_DETACH);
    }
    // Done after the unmounting, since a mounted image still holds its device. This releases the
    // devices that did not go by themselves.
    for (auto &dev : sandbox_loop_devices()) {
        int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
}

int run(const std::string &cmd, std::string *out) {
    // Text still buffered here would otherwise appear after the output of the command, which
    // writes to the same descriptors directly.
    std::fflush(nullptr);
    if (!out) {
        int st = std::system(cmd.c_str());
        // The command's exit status, or -1 when it did not end by a normal exit.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

StdoutCapture::StdoutCapture() {
    static int n = 0;
    path_ = "/tmp/.stdout-capture-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // Text printed before the capture leaves for the real stdout now; left in the buffer, it would
    // land in the captured file.
    std::fflush(stdout);
    // Descriptor 1 itself is redirected, so the output of child processes is captured along with
    // printf. The copy kept here lets finish() restore it.
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || saved_ < 0) die("capture stdout");
    ::dup2(fd, 1);
    ::close(fd);
}

std::string StdoutCapture::finish() {
    // A second call returns "" and touches no descriptor, so the destructor can call finish()
    // whether or not the test has done so.
    if (done_) return {};
    // The buffered rest belongs to the capture, so it is flushed before descriptor 1 points to the
    // real stdout again.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    done_ = true;
    std::string s = slurp(path_);
    ::unlink(path_.c_str());
    return s;
}

StdoutCapture::~StdoutCapture() { finish(); }

}  // namespace sandbox
