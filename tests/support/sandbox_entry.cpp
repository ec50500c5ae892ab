// Entering the test sandbox: a private mount namespace (and PID namespace) with a tmpfs on /mnt,
// /tmp and /run and a private copy of /etc, and the check that every fixture writer makes first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "sandbox_internal.hpp"
#include "sandbox_parts.hpp"

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace sandbox {
using detail::die;
using detail::slurp;
using detail::spit;
namespace {

constexpr const char *kMarker = "/etc/.isomount-sandbox";
constexpr const char *kEtcStage = "/tmp/.sandbox-etc";
std::string g_token;
detail::StartState g_start;
std::string g_host_ns;  // the mount namespace the program started in
std::string g_host_init_ns;  // that of the first process of the PID namespace it started in
bool g_entered = false;

bool is_tmpfs(const char *p) {
    struct statfs s {};
    return ::statfs(p, &s) == 0 && static_cast<unsigned long>(s.f_type) == TMPFS_MAGIC;
}

std::string ns_of(const char *pid) {
    char buf[128] = {};
    std::string link = std::string("/proc/") + pid + "/ns/mnt";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The library's operation lock lives in a root-only directory under /run. Tests must never create
// or hold the host's: /run becomes a tmpfs of the sandbox, with every entry of the host's /run
// bound back in (tools such as mount keep their state there), except the lock directory, which
// starts empty in every test program.
void private_run() {
    const int host = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host < 0) die("open /run");
    if (::mount("sandbox-run", "/run", "tmpfs", 0, "mode=755") != 0) die("tmpfs on /run");
    const std::string from = "/proc/self/fd/" + std::to_string(host) + "/";
    const int listing = ::openat(host, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) die("list /run");
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "isomount") continue;
        const std::string src = from + name, dst = "/run/" + name;
        struct stat st {};
        if (::fstatat(host, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            const ssize_t n = ::readlinkat(host, name.c_str(), target, sizeof target - 1);
            if (n > 0 && ::symlink(target, dst.c_str()) != 0) die("symlink " + dst);
            continue;
        }
        const int made = S_ISDIR(st.st_mode) ? ::mkdir(dst.c_str(), 0755)
                                             : ::close(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (made != 0) die("make " + dst);
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind " + dst);
    }
    ::closedir(d);
    ::close(host);
}


}  // namespace

const detail::StartState &detail::start_state() { return g_start; }

void enter() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "sandbox: the tests need root (a private mount namespace)\n");
        std::_Exit(97);
    }
    g_host_ns = ns_of("self");
    if (g_host_ns.empty()) die("read /proc/self/ns/mnt");
    g_host_init_ns = ns_of("1");
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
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
    std::random_device rd;
    g_token = std::to_string(rd()) + "-" + std::to_string(rd()) + "-" + std::to_string(::getpid());
    spit(std::string(kEtcStage) + "/.isomount-sandbox", g_token, 0644);
    // Users and groups come from the files alone: other NSS modules (systemd) would invent root
    // and nobody and make the fixtures say something other than what they hold.
    spit(std::string(kEtcStage) + "/nsswitch.conf",
         "passwd: files\ngroup: files\nshadow: files\nhosts: files\n", 0644);
    if (::mount(kEtcStage, "/etc", nullptr, MS_BIND, nullptr) != 0) die("bind /etc");
    parts::install_iso_helper("/tmp/.sandbox-sbin");
    if (::umount2("/tmp", MNT_DETACH) != 0) die("umount stage /tmp");
    if (::mount("sandbox-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
    if (::mount("sandbox-mnt", "/mnt", "tmpfs", 0, "mode=755") != 0) die("tmpfs on /mnt");
    parts::put_trees_back();
    private_run();
    g_entered = true;
    require();
    g_start.passwd = slurp("/etc/passwd");
    g_start.group = slurp("/etc/group");
    const char *p = std::getenv("PATH");
    g_start.path = p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
    set_mtab_link();
}

void require() {
    // The host's first process's namespace is not always readable; where it was, ours must
    // differ from it too. (PID 1 as seen from here is the sandbox's own first process.)
    std::string self = ns_of("self");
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

}  // namespace sandbox
