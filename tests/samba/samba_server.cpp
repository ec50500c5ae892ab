// Real smbd for the end-to-end tests (see samba_server.hpp).
#include "samba_server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sandbox.hpp"

namespace samba_test {

namespace {

// Wraps a string in single quotes for the shell. Inside them only the quote itself is special, so
// each one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// An empty string becomes '', which still counts as an argument.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Signal 0 delivers nothing and only asks whether the group has a member. EPERM also means yes: a
// process exists that the caller may not signal.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

bool enter_private_network() {
    // Loopback starts out down in a new network namespace, so without the next command nothing
    // could connect to 127.0.0.1.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return sandbox::run("ip link set lo up") == 0;
}

void use_real_cifsconf() {
    // PATH is read after this call, so whatever the call changes in it stays behind the directory
    // put in front below.
    sandbox::use_platform_commands();  // the logging stand-ins and their log
    const char *p = std::getenv("PATH");
    std::string path = std::string(ISOMOUNT_STANDIN_BIN_DIR) + ":" + (p ? p : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    sandbox::write_file("/etc/isomount/config.xml",
                        std::string("<?xml version=\"1.0\"?>\n<system_mgr><samba><ads_enable>0</ads_enable>"
                                    "<smb_conf>") + Server::kConf + "</smb_conf></samba></system_mgr>\n");
}

// Must not be called while a server is running, since pid_ would be overwritten and the first smbd
// lost to stop(). Failures before the fork have no process to clean up; later ones reap the child
// or go through stop().
bool Server::start(const std::vector<std::pair<std::string, std::string>> &users) {
    const std::string d = kDir;
    if (sandbox::run("mkdir -p " + d + "/private " + d + "/lock " + d + "/state " + d + "/cache " + d + "/pid " + d +
                     "/ncalrpc " + d + "/binddns " + d + "/log") != 0) {
        why_ = "cannot create the server's directories";
        return false;
    }
    // With "Bad User" an unknown name becomes the guest, while a known name with a wrong password
    // still fails to log on; the tests tell these two refusals apart.
    sandbox::write_file(kConf, "[global]\n"
                               "\tprivate dir = " + d + "/private\n"
                               "\tlock directory = " + d + "/lock\n"
                               "\tstate directory = " + d + "/state\n"
                               "\tcache directory = " + d + "/cache\n"
                               "\tpid directory = " + d + "/pid\n"
                               "\tncalrpc dir = " + d + "/ncalrpc\n"
                               "\tbinddns dir = " + d + "/binddns\n"
                               "\tlog file = " + d + "/log/log.%m\n"
                               "\tpassdb backend = tdbsam:" + d + "/private/passdb.tdb\n"
                               "\tusershare path =\n"
                               "\tinterfaces = lo\n"
                               "\tbind interfaces only = yes\n"
                               "\tsmb ports = 445\n"
                               "\tdisable netbios = yes\n"
                               "\tmap to guest = Bad User\n"
                               "\tguest account = nobody\n"
                               "\tload printers = no\n"
                               "\tprintcap name = /dev/null\n"
                               "\tdisable spoolss = yes\n"
                               "\tinclude = " + std::string(kInclude) + "\n");
    // mkdir applies -m only to the directories named, not to parents that -p creates, so
    // /run/isomount is named too in order to get mode 700.
    if (sandbox::run(std::string("mkdir -p -m 700 /run/isomount ") + kIncludeDir) != 0) {
        why_ = "cannot create the include file's directory";
        return false;
    }
    // An include that cifsconf has already published is kept.
    if (!sandbox::exists(kInclude)) sandbox::write_file(kInclude, "");
    for (const auto &[user, pw] : users) {
        std::string out;
        // With -s smbpasswd reads the new password and its repetition from standard input, hence
        // the two lines. -a needs a system account of that name, so the sandbox's users must be
        // set before start().
        if (sandbox::run("printf '%s\\n%s\\n' " + quoted(pw) + " " + quoted(pw) + " | smbpasswd -c " + kConf +
                             " -s -a " + quoted(user) + " 2>&1",
                         &out) != 0) {
            why_ = "smbpasswd -a " + user + ": " + out;
            return false;
        }
    }
    // Taken before the fork, so that the child can compare it with its own parent below.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        why_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Should the test program die without stopping the server, smbd gets SIGTERM and ends
        // its process group (its helpers) itself.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. One that died earlier shows
        // as a changed parent PID, and the child then ends instead of leaving a stray server.
        if (::getppid() != parent) ::_exit(127);
        int out = ::open((d + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // Never --no-process-group: on SIGTERM smbd signals its whole process group, which must
        // be its own and not the test program's.
        ::execlp("smbd", "smbd", "--foreground", "-s", kConf, "-l", (d + "/log").c_str(), "--debug-stdout", "-d",
                 "1", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // 200 rounds with a 50 ms pause make the 10 s, not counting the time smbclient takes.
    for (int i = 0; i < 200; ++i) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child is already reaped, so its PID may be reused; clearing it keeps stop() from
            // signalling a stranger.
            pid_ = -1;
            why_ = "smbd exited at start: " + sandbox::read_file(d + "/smbd.out");
            return false;
        }
        std::string out;
        // The PID file alone does not prove that connections are accepted, so an anonymous share
        // listing must succeed as well.
        if (sandbox::exists(d + "/pid/smbd.pid") &&
            sandbox::run("smbclient -s " + std::string(kConf) + " -N -L //127.0.0.1 2>&1", &out) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server's output goes into the reason before stop() clears the process away.
    why_ = "smbd did not answer within 10 s: " + sandbox::read_file(d + "/smbd.out");
    stop();
    return false;
}

// Returns at once when nothing runs, so the destructor may follow an explicit stop().
void Server::stop() {
    if (pid_ <= 0) return;
    // The PID file names the server; it is the child forked above unless something went wrong.
    pid_t target = pid_;
    const std::string recorded = sandbox::read_file(std::string(kDir) + "/pid/smbd.pid");
    if (!recorded.empty() && std::atoi(recorded.c_str()) == pid_) target = std::atoi(recorded.c_str());
    ::kill(target, SIGTERM);
    int st = 0;
    bool reaped = false;
    // Up to 5 s (200 times 25 ms) for a normal exit.
    for (int i = 0; i < 200 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &st, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The child may not lead a group of its own yet, in which case only the second kill reaches
    // it. The last wait blocks until it is reaped.
    if (!reaped) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
    }
    // Its helpers (notifyd, cleanupd) share its process group: wait until none is left.
    for (int i = 0; i < 200 && group_alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The group's number stays valid after its leader is reaped, as long as a helper is left in
    // it.
    if (group_alive(pid_)) ::kill(-pid_, SIGKILL);
    for (int i = 0; i < 200 && group_alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Cleared last, because the group checks above still need the number.
    pid_ = -1;
}

ClientResult Server::client(const std::string &share, const std::string &user, const std::string &password,
                            const std::string &commands) const {
    std::string cmd = "smbclient -s " + std::string(kConf) + " " + quoted("//127.0.0.1/" + share);
    // Without a user the password is ignored, and -N keeps smbclient from prompting for one. For
    // alice with pw-1 the argument is 'alice%pw-1'.
    cmd += user.empty() ? std::string(" -N") : " -U " + quoted(user + "%" + password);
    cmd += " -c " + quoted(commands) + " 2>&1";
    ClientResult r;
    r.status = sandbox::run(cmd, &r.output);
    return r;
}

ClientResult Server::list_shares(const std::string &client, const std::string &user,
                                 const std::string &password) const {
    std::string cmd;
    // Any value other than "smbclient" selects the impacket client.
    if (client == "smbclient") {
        cmd = "smbclient -s " + std::string(kConf) + " -g -L //127.0.0.1 -U " + quoted(user + "%" + password) + " 2>&1";
    } else {
        // Debian's own interpreter: the impacket package installs there, whatever python3 a PATH
        // names first.
        const std::string script = "import sys\n"
                                   "from impacket.smbconnection import SMBConnection\n"
                                   "c = SMBConnection('127.0.0.1', '127.0.0.1', sess_port=445)\n"
                                   "c.login(sys.argv[1], sys.argv[2])\n"
                                   "for s in c.listShares():\n"
                                   "    print('share|' + s['shi1_netname'][:-1])\n";
        // After -c, the user and password arrive as sys.argv[1] and sys.argv[2]. The script cuts
        // the trailing NUL off each name, so a share disc prints as share|disc.
        cmd = "/usr/bin/python3 -c " + quoted(script) + " " + quoted(user) + " " + quoted(password) + " 2>&1";
    }
    ClientResult r;
    r.status = sandbox::run(cmd, &r.output);
    return r;
}

}  // namespace samba_test
