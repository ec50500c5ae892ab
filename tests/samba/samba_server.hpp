// A real Samba server for end-to-end tests, inside the test sandbox and a private network
// namespace: smbd --foreground with every one of its directories below /tmp/samba, a private
// tdbsam passdb, listening on 127.0.0.1 of the namespace's own loopback. It is stopped through its
// PID file and waited for, helpers included; if the test program dies first, smbd is sent SIGTERM
// by the kernel (parent-death signal) and takes its helpers down with it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace samba_test {

// Moves the calling (single-threaded) process into a new network namespace with loopback up.
// False when that is not possible.
bool enter_private_network();

struct ClientResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

class Server {
  public:
    static constexpr const char *kDir = "/tmp/samba";
    static constexpr const char *kConf = "/tmp/samba/smb.conf";
    // Where cifsconf publishes (a directory of its own, so that a test can put a small file
    // system there).
    static constexpr const char *kIncludeDir = "/run/isomount/smb";
    static constexpr const char *kInclude = "/run/isomount/smb/isoshares.conf";

    ~Server() { stop(); }

    // Writes smb.conf (which includes kInclude) and, for the users given, SMB passwords into the
    // passdb; then starts smbd and waits until it answers. False (with the reason in why())
    // when it does not come up; nothing is left running then.
    bool start(const std::vector<std::pair<std::string, std::string>> &users);
    // SIGTERM to the pid in the PID file, then waits for smbd and every process of its group.
    void stop();
    bool running() const { return pid_ > 0; }
    const std::string &why() const { return why_; }

    // smbclient -s CONF //127.0.0.1/SHARE with credentials ("" user: anonymous) running one
    // command string, e.g. "get README.txt -".
    ClientResult client(const std::string &share, const std::string &user, const std::string &password,
                        const std::string &commands) const;
    // The share list as a client gets it: "smbclient" (-L, grepable output) or "impacket" (a
    // NetShareEnum call of Python's impacket, a client independent of Samba's own libraries).
    ClientResult list_shares(const std::string &client, const std::string &user, const std::string &password) const;

  private:
    pid_t pid_ = -1;
    std::string why_;
};

// Points the stand-in's cifsconf at the server's files (/etc/isomount/config.xml) and puts the
// built cifsconf first on PATH, the logging stand-ins of the other service commands behind it.
void use_real_cifsconf();

}  // namespace samba_test
