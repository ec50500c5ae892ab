// Fixture writers of the test sandbox: whole files below /etc, /mnt and /tmp, users, groups, the
// volume table, the mount table link, the platform configuration, and the reset between tests;
// also running a shell command and capturing standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "isomount.h"
#include "sandbox.hpp"
#include "sandbox_internal.hpp"
#include "sandbox_parts.hpp"

namespace sandbox {

namespace detail {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(97);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &content, unsigned mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) die("open " + path);
    const char *p = content.data();
    size_t n = content.size();
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) die("write " + path);
        p += w;
        n -= static_cast<size_t>(w);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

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

}  // namespace detail

using detail::die;
using detail::mkdirs;
using detail::shell_quote;
using detail::slurp;
using detail::spit;

namespace {

void remove_tree_contents(const std::string &dir) {
    // Only ever called on the sandbox's /mnt and /tmp, after require() and with no mounts left
    // below /mnt; rm's --one-file-system keeps it from crossing into anything still mounted.
    // The source and build trees of a checkout below /tmp or /mnt are bound back into it: never
    // removed.
    std::string keep;
    for (const std::string &e : parts::kept_entries(dir)) keep += " ! -name " + shell_quote(e);
    std::string cmd = "find '" + dir + "' -mindepth 1 -maxdepth 1" + keep + " -exec rm -rf --one-file-system {} + 2>/dev/null";
    if (std::system(cmd.c_str()) == -1) die("rm");
}

}  // namespace

// Of /run only the library's own directory is the sandbox's: the host's other entries are bound
// back into the sandbox's /run.
static bool under_sandbox(const std::string &path) {
    for (const char *root : {"/etc/", "/mnt/", "/tmp/", "/run/isomount/"})
        if (path.rfind(root, 0) == 0 && path.find("/../") == std::string::npos) return true;
    return false;
}

void write_file(const std::string &path, const std::string &content, unsigned mode) {
    require();
    if (!under_sandbox(path)) {
        std::fprintf(stderr, "sandbox: fixture path outside /etc, /mnt, /tmp, /run/isomount: %s\n", path.c_str());
        std::abort();
    }
    auto slash = path.rfind('/');
    if (slash > 0) mkdirs(path.substr(0, slash));
    spit(path, content, mode);
}

std::string read_file(const std::string &path) { return slurp(path); }

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Whatever break_group_database left in the place of /etc/group goes, so it is a file again.
void unbreak_group_database() {
    require();
    struct stat st {};
    if (::lstat("/etc/group", &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        ::rmdir("/etc/group");
    else if (S_ISLNK(st.st_mode))
        ::unlink("/etc/group");
}
}  // namespace

void reset() {
    require();
    cleanup_mounts();
    remove_tree_contents("/mnt");
    remove_tree_contents("/tmp");
    write_file("/etc/passwd", detail::start_state().passwd);
    unbreak_group_database();
    write_file("/etc/group", detail::start_state().group);
    ::unlink("/etc/shared_name");
    if (std::system("rm -rf /etc/isomount") == -1) die("rm /etc/isomount");
    set_mtab_link();
    ::setenv("PATH", detail::start_state().path.c_str(), 1);
    ::unsetenv("ISOPLATFORM_CONFIG");
    ::unsetenv("ISOPLATFORM_LOG");
    isoMount_dbg_flag = 0;
    isoMerge_flag = 0;
    // The operation lock's directory is the sandbox's own (/run is a tmpfs here); a test that
    // made it unusable must not leave it so for the next.
    if (std::system("rm -rf /run/isomount") == -1) die("rm /run/isomount");
}

void set_users(const std::vector<User> &users) {
    std::string s;
    for (const auto &u : users)
        s += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/nonexistent:/usr/sbin/nologin\n";
    write_file("/etc/passwd", s);
}

void break_group_database(bool as_directory) {
    unbreak_group_database();
    ::unlink("/etc/group");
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

int run(const std::string &cmd, std::string *out) {
    std::fflush(nullptr);
    if (!out) {
        int st = std::system(cmd.c_str());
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
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || saved_ < 0) die("capture stdout");
    ::dup2(fd, 1);
    ::close(fd);
}

std::string StdoutCapture::finish() {
    if (done_) return {};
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
