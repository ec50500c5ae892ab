// The sandbox's private PID namespace, the trees kept visible below /tmp, and the ISO 9660 mount
// helper (see sandbox_parts.hpp).
#include "sandbox_parts.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "sandbox_internal.hpp"

namespace sandbox::parts {
using detail::die;
using detail::mkdirs;
namespace {

// An exit status that tells a signal death apart, for the process that waits.
int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) {
        std::fprintf(stderr, "sandbox: the test program was killed by signal %d (%s)\n", WTERMSIG(st),
                     strsignal(WTERMSIG(st)));
        return 128 + WTERMSIG(st);
    }
    return 97;
}

struct Kept {
    std::string path;
    int fd;
};
std::vector<Kept> g_kept;
std::string g_helper;

bool inside(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

bool kernel_has(const std::string &fs) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find_last_of("\t ");
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == fs) return true;
    }
    return false;
}

}  // namespace

void enter_pid_namespace() {
    if (::unshare(CLONE_NEWPID) != 0) die("unshare(CLONE_NEWPID)");
    // The waiter holds the write end for its whole life: end of file tells that it has gone.
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) die("pipe");
    std::fflush(nullptr);
    const pid_t first = ::fork();
    if (first < 0) die("fork");
    if (first > 0) {
        // Outside the namespace: only wait, and pass the result on.
        ::close(alive[0]);
        int st = 0;
        while (::waitpid(first, &st, 0) < 0)
            if (errno != EINTR) die("waitpid");
        std::_Exit(status_of(st));
    }
    // The namespace's first process. A test runner's timeout kills only the waiter outside; this
    // process follows it, and with it everything in the namespace.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(alive[1]);
    // Killed before the line above took effect: the waiter's end is closed already.
    char byte;
    const int flags = ::fcntl(alive[0], F_GETFL);
    ::fcntl(alive[0], F_SETFL, flags | O_NONBLOCK);
    if (::read(alive[0], &byte, 1) == 0) std::_Exit(97);
    ::close(alive[0]);
    // A /proc of this namespace: fuser must see and kill only processes of ours.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mount /proc");
    // The first process of a PID namespace ignores signals it has no handler for, so the tests run
    // in a second one, where abort(), fuser's kill and a test's own signals act as usual; the first
    // reaps orphans (daemons whose starter ended) until the tests end.
    std::fflush(nullptr);
    const pid_t runner = ::fork();
    if (runner < 0) die("fork");
    if (runner == 0) return;
    for (;;) {
        int st = 0;
        const pid_t p = ::waitpid(-1, &st, 0);
        if (p == runner) std::_Exit(status_of(st));
        if (p < 0 && errno != EINTR) die("waitpid");
    }
}

void hold_hidden_trees() {
    std::vector<std::string> trees;
    for (const char *t : {ISOMOUNT_SOURCE_DIR,
#ifdef ISOMOUNT_BINARY_DIR
                          ISOMOUNT_BINARY_DIR
#endif
         }) {
        char real[PATH_MAX];
        if (::realpath(t, real) == nullptr) continue;
        for (const char *root : {"/tmp", "/mnt"})
            if (inside(real, root) && std::strcmp(real, root) != 0) trees.emplace_back(real);
    }
    for (const std::string &t : trees) {
        bool nested = false;
        for (const std::string &o : trees)
            if (o != t && inside(t, o)) nested = true;
        bool dup = false;
        for (const Kept &k : g_kept) dup = dup || k.path == t;
        if (nested || dup) continue;
        int fd = ::open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die("open " + t);
        g_kept.push_back({t, fd});
    }
}

void put_trees_back() {
    for (Kept &k : g_kept) {
        mkdirs(k.path);
        std::string from = "/proc/self/fd/" + std::to_string(k.fd);
        if (::mount(from.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind back " + k.path);
        // Read-only: the tests only read these trees, and a slip in a clean-up of /tmp must never
        // reach the checkout.
        if (::mount(nullptr, k.path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            die("make " + k.path + " read-only");
        ::close(k.fd);
        k.fd = -1;
    }
}

std::vector<std::string> kept_entries(const std::string &root) {
    std::vector<std::string> out;
    for (const Kept &k : g_kept)
        if (inside(k.path, root)) {
            const std::size_t from = root.size() + 1, slash = k.path.find('/', from);
            out.push_back(k.path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        }
    return out;
}

bool is_kept(const std::string &path) {
    for (const Kept &k : g_kept)
        if (inside(path, k.path)) return true;
    return false;
}

void read_iso_helper() {
    std::ifstream in(std::string(ISOMOUNT_SOURCE_DIR) + "/scripts/fuse-iso/mount.iso9660", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    g_helper = ss.str();
}

std::vector<std::string> install_iso_helper(const std::string &stage_dir) {
    std::vector<std::string> installed;
    for (const char *fs : {"iso9660", "udf"}) {
        if (kernel_has(fs)) continue;
        if (g_helper.empty()) die("read the ISO 9660 mount helper from the source tree");
        mkdirs(stage_dir);
        const std::string path = stage_dir + "/mount." + fs;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << g_helper;
        out.close();
        if (!out || ::chmod(path.c_str(), 0755) != 0) die("write " + path);
        installed.push_back(std::string("mount.") + fs);
    }
    if (installed.empty()) return installed;
    // mount looks for helpers in /sbin; on a merged /usr that is /usr/sbin. The overlay adds the
    // helpers to what is there, read-only, in this namespace alone.
    char sbin[PATH_MAX];
    if (::realpath("/sbin", sbin) == nullptr) die("realpath /sbin");
    const std::string opts = "lowerdir=" + stage_dir + ":" + sbin;
    if (::mount("sandbox-sbin", sbin, "overlay", MS_RDONLY, opts.c_str()) != 0) die("overlay over " + std::string(sbin));
    return installed;
}

}  // namespace sandbox::parts
