// The ISO shares as a real SMB client sees them: cifsconf publishes what the library records,
// smbd enforces the read and deny lists, and nothing a share's name, path or comment holds can
// change the server's configuration. One server for the whole program; every test removes its
// shares again, so the tests do not depend on one another.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "registry/registry.hpp"
#include "cifsconf/render.hpp"
#include "isomount.h"
#include "samba_server.hpp"
#include "sandbox.hpp"
#include "share_fixtures.hpp"
#include "store/store.hpp"
#include "tool_support.hpp"

namespace {

using samba_test::Server;

constexpr const char *kPassword = "pw-1";
constexpr const char *kContent = "Hello from inside the disc.";

using sharefx::put;

isoMountNode share(const std::string &name, const std::string &image, const std::string &read_list,
                   const std::string &invalid_users = "") {
    isoMountNode n{};
    put(n.name, name);
    put(n.path, image);
    put(n.read_list, read_list);
    put(n.invalid_users, invalid_users);
    put(n.available, "yes");
    return n;
}

// True once the process has ended (a zombie that its parent has not reaped yet counts as ended).
bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        const std::string stat = sandbox::read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0)) return true;
        ::usleep(20000);
    }
    return false;
}

bool says(const samba_test::ClientResult &r, const std::string &text) {
    return r.output.find(text) != std::string::npos;
}

class SambaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sandbox::reset();
        if (!samba_test::enter_private_network()) {
            why_ = "no private network namespace (unshare CLONE_NEWNET, ip link set lo up)";
            return;
        }
        sandbox::set_users({{"root", 0, 0},
                            {"nobody", 65534, 65534},
                            {"alice", 1001},
                            {"bob", 1002},
                            {"carol", 1003},
                            {"dave", 1004}});
        sandbox::set_groups({{"root", 0, {}}, {"users", 100, {}}, {"nogroup", 65534, {}}, {"staff", 50, {"bob", "carol"}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2"});
        sandbox::make_volume("HD_a2");
        sandbox::run("mkdir -p /mnt/HD/HD_a2/iso /mnt/isoMount");
        samba_test::use_real_cifsconf();
        if (!server_.start({{"alice", kPassword}, {"bob", kPassword}, {"carol", kPassword}, {"dave", kPassword}}))
            why_ = server_.why();
    }
    static void TearDownTestSuite() {
        server_.stop();
        sandbox::cleanup_mounts();
    }

    void SetUp() override { ASSERT_TRUE(server_.running()) << why_; }

    // Every share of the test goes again, mounted or only recorded, and the server is told.
    void TearDown() override {
        // The small file system a test may have put under the include file.
        if (sandbox::is_mounted(Server::kIncludeDir)) ::umount2(Server::kIncludeDir, MNT_DETACH);
        sandbox::cleanup_mounts();
        auto *empty = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        isomount::isoMount_commit(empty);
        Free_isoMountList(empty);
        sandbox::run("rm -rf /mnt/isoMount/* /mnt/HD/HD_a2/iso/*");
        EXPECT_EQ(cifsconf(), 0);
    }

    static int cifsconf(std::string *err = nullptr) {
        if (err == nullptr) return sandbox::run("cifsconf");
        int rc = sandbox::run("cifsconf 2>/tmp/cifsconf.err");
        *err = sandbox::read_file("/tmp/cifsconf.err");
        return rc;
    }

    static std::string image(const std::string &name) {
        const std::string path = "/mnt/HD/HD_a2/iso/" + name + ".img";
        sandbox::make_ext4_image(path, {{"README.txt", std::string(kContent) + "\n"}, {"docs/guide.txt", "guide\n"}});
        return path;
    }

    static samba_test::ClientResult get(const std::string &share, const std::string &user,
                                        const std::string &password = kPassword) {
        return server_.client(share, user, password, "get README.txt -");
    }

    static Server server_;
    static std::string why_;
};

Server SambaTest::server_;
std::string SambaTest::why_;

// Who reads a share with a read list and a deny list: the list's user and a member of its group;
// not someone outside it, not a group member on the deny list (the deny list wins), nobody
// without an account or with a wrong password; and nobody writes.
TEST_F(SambaTest, ReadListAndDenyListDecideWhoReads) {
    isoMountNode n = share("disc", image("disc"), "#alice#,#@staff#", "#bob#");
    ASSERT_EQ(isoMount__addShare(&n), 1);

    struct Case {
        const char *user;
        const char *password;
        bool reads;
        const char *refusal;  // what smbclient says instead
    } cases[] = {
        {"alice", kPassword, true, nullptr},
        {"carol", kPassword, true, nullptr},  // through @staff
        {"dave", kPassword, false, "NT_STATUS_ACCESS_DENIED"},
        {"bob", kPassword, false, "NT_STATUS_ACCESS_DENIED"},  // in @staff, but denied
        {"alice", "wrong", false, "NT_STATUS_LOGON_FAILURE"},
        {"mallory", "x", false, "NT_STATUS_ACCESS_DENIED"},  // no account: mapped to guest, refused
        {"", "", false, "NT_STATUS_ACCESS_DENIED"},          // anonymous
    };
    for (const Case &c : cases) {
        auto r = get("disc", c.user, c.password);
        SCOPED_TRACE(std::string("user '") + c.user + "': " + r.output);
        EXPECT_EQ(says(r, kContent), c.reads);
        if (c.reads) {
            EXPECT_EQ(r.status, 0);
        }
        if (c.refusal) {
            EXPECT_TRUE(says(r, c.refusal));
        }
    }

    // Writing is refused even to the read list's own user, on a file system that would take it.
    sandbox::write_file("/tmp/upload.txt", "upload\n");
    auto put_r = server_.client("disc", "alice", kPassword, "put /tmp/upload.txt upload.txt");
    EXPECT_TRUE(says(put_r, "NT_STATUS_ACCESS_DENIED")) << put_r.output;
    auto mkdir_r = server_.client("disc", "alice", kPassword, "mkdir newdir");
    EXPECT_TRUE(says(mkdir_r, "NT_STATUS_ACCESS_DENIED")) << mkdir_r.output;
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc/upload.txt"));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc/newdir"));
}

// A public share (empty read list) admits every user with an account and a right password, and
// still no guest, although this server maps unknown users to the guest account.
TEST_F(SambaTest, PublicShareAdmitsEveryAuthenticatedUserButNoGuest) {
    isoMountNode n = share("public", image("public"), "");
    ASSERT_EQ(isoMount__addShare(&n), 1);
    for (const char *user : {"alice", "bob", "carol", "dave"}) {
        auto r = get("public", user);
        EXPECT_TRUE(says(r, kContent)) << user << ": " << r.output;
    }
    for (const char *user : {"", "mallory"}) {
        auto r = get("public", user, "x");
        EXPECT_FALSE(says(r, kContent)) << r.output;
        EXPECT_TRUE(says(r, "NT_STATUS_ACCESS_DENIED")) << "user '" << user << "': " << r.output;
    }
    auto r = get("public", "dave", "wrong");
    EXPECT_TRUE(says(r, "NT_STATUS_LOGON_FAILURE")) << r.output;
}

// Modify, rename and delete reach the server: the next connection sees the new lists, the new
// name, and no share at all.
TEST_F(SambaTest, ModifyRenameAndDeleteTakeEffectOnTheNextConnection) {
    isoMountNode n = share("disc", image("disc"), "#alice#");
    put(n.comment, "first");
    ASSERT_EQ(isoMount__addShare(&n), 1);
    EXPECT_TRUE(says(get("disc", "alice"), kContent));
    EXPECT_TRUE(says(get("disc", "dave"), "NT_STATUS_ACCESS_DENIED"));

    isoMountNode m = share("disc", n.path, "#dave#", "#alice#");
    put(m.comment, "second");
    ASSERT_EQ(isoMount__modShare(&m), 1);
    EXPECT_TRUE(says(get("disc", "dave"), kContent));
    EXPECT_TRUE(says(get("disc", "alice"), "NT_STATUS_ACCESS_DENIED"));
    EXPECT_TRUE(says(get("disc", "bob"), "NT_STATUS_ACCESS_DENIED"));

    ASSERT_EQ(isoMount_rename("disc", "renamed"), 1);
    auto r = get("renamed", "dave");
    EXPECT_TRUE(says(r, kContent)) << r.output;  // still served from /mnt/isoMount/disc
    EXPECT_TRUE(says(get("disc", "dave"), "NT_STATUS_BAD_NETWORK_NAME"));

    ASSERT_EQ(isoMount__delShare("renamed"), 0);
    r = get("renamed", "dave");
    EXPECT_TRUE(says(r, "NT_STATUS_BAD_NETWORK_NAME")) << r.output;
}

// A delete while a client holds a file open on the share: the unmount ends that client's
// connection, the delete succeeds, and the server goes on serving the other shares.
// An SMB client (alice) that opens README.txt of a share and keeps its session until it is
// ended; holder() is the server process that serves it and so holds the file open.
class OpenFileClient {
  public:
    explicit OpenFileClient(const std::string &share) {
        client_ = ::fork();
        if (client_ < 0) return;
        if (client_ == 0) {
            ::setpgid(0, 0);
            std::string cmd = "{ echo 'open README.txt'; sleep 60; } | smbclient -s " + std::string(Server::kConf) +
                              " //127.0.0.1/" + share + " -U 'alice%" + kPassword + "' >/dev/null 2>&1";
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(client_, client_);
        const std::string file = "/mnt/isoMount/" + share + "/README.txt";
        std::string holders;
        for (int i = 0; i < 200 && holders.find_first_of("0123456789") == std::string::npos; ++i) {
            sandbox::run("fuser " + file + " 2>/dev/null", &holders);
            if (holders.find_first_of("0123456789") == std::string::npos) ::usleep(50000);
        }
        holder_ = std::atoi(holders.c_str() + std::min(holders.find_first_of("0123456789"), holders.size()));
    }
    ~OpenFileClient() { end(); }
    pid_t holder() const { return holder_; }
    void end() {
        if (client_ <= 0) return;
        ::kill(-client_, SIGKILL);
        ::waitpid(client_, nullptr, 0);
        client_ = -1;
    }

  private:
    pid_t client_ = -1;
    pid_t holder_ = 0;
};

TEST_F(SambaTest, DeleteWhileAClientHoldsAFileOpen) {
    isoMountNode held = share("held", image("held"), "#alice#");
    isoMountNode other = share("other", image("other"), "#alice#");
    ASSERT_EQ(isoMount__addShare(&held), 1);
    ASSERT_EQ(isoMount__addShare(&other), 1);

    OpenFileClient client("held");
    const int deleted = isoMount__delShare("held");
    client.end();

    ASSERT_GT(client.holder(), 0) << "no process held README.txt open";
    EXPECT_TRUE(gone(client.holder())) << "the connection holding the file still runs";
    EXPECT_EQ(deleted, 0);
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/held"));
    EXPECT_TRUE(says(get("held", "alice"), "NT_STATUS_BAD_NETWORK_NAME"));
    auto r = get("other", "alice");
    EXPECT_TRUE(says(r, kContent)) << r.output;
}

// isoshare delete names the server process of a client with a file open and deletes nothing;
// with --force the connection ends and the share goes.
TEST_F(SambaTest, IsoshareDeleteRefusesWhileAClientHoldsAFileOpenUnlessForced) {
    auto t = tooltest::isoshare({"add", "held", image("held"), "--read-list", "#alice#"});
    ASSERT_EQ(t.status, 0) << t;
    OpenFileClient client("held");
    ASSERT_GT(client.holder(), 0) << "no process held README.txt open";

    t = tooltest::isoshare({"delete", "held"});
    EXPECT_EQ(t.status, 1) << t;
    EXPECT_NE(t.err.find("  PID " + std::to_string(client.holder()) + "  user "), std::string::npos) << t;
    EXPECT_NE(t.err.find("smbd"), std::string::npos) << t;
    EXPECT_FALSE(gone(client.holder()));
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/held"));
    auto r = get("held", "alice");
    EXPECT_TRUE(says(r, kContent)) << r.output;

    t = tooltest::isoshare({"delete", "held", "--force"});
    EXPECT_EQ(t.status, 0) << t;
    EXPECT_NE(t.out.find("; ended "), std::string::npos) << t;
    EXPECT_TRUE(gone(client.holder())) << "the connection holding the file still runs";
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/held"));
    EXPECT_TRUE(says(get("held", "alice"), "NT_STATUS_BAD_NETWORK_NAME"));
}

// Records that smb.conf cannot hold exactly are left out and named; what they would have done to
// the server does not happen, and the other shares are still published. Each case is published
// on its own beside a plain share, so a probe shows the harm of that one record. The records are
// stored directly (as another program or an older file could have left them), not through add.
TEST_F(SambaTest, WhatSmbConfCannotHoldIsLeftOutAndTheRestPublished) {
    struct Record {
        std::string name, dir, read_list = "", comment = "", available = "yes";
    };
    struct Probe {
        std::string share, user;
        std::string expect;  // text smbclient must print
        bool reads;          // whether it may print a README's content
    };
    struct Case {
        const char *what;
        std::vector<Record> records;
        std::vector<std::string> stderr_says;
        std::vector<Probe> probes;
        std::string sections;  // the include file's section lines
    };
    const std::string kNotThere = "NT_STATUS_BAD_NETWORK_NAME";
    const std::vector<Case> cases = {
        {"control bytes in the name (a line break would add a writable guest share of /)",
         {{"evil\n[root]\npath = /\nguest ok = yes\nread only = no", "evil", "#alice#"}, {"tab\there", "tab"}},
         {"share 'evil\\n[root]\\npath = /\\nguest ok = yes\\nread only = no' not published: its name holds a control byte",
          "share 'tab\\there' not published: its name holds a control byte"},
         {{"root", "alice", kNotThere, false}, {"evil", "alice", kNotThere, false}, {"tab\there", "alice", kNotThere, false}},
         "[plain]\n"},
        {"']' would cut the name",
         {{"cut]here", "cut"}},
         {"share 'cut]here' not published: its name holds ']'"},
         {{"cut", "alice", kNotThere, false}},
         "[plain]\n"},
        {"a mount directory that is not one below /mnt/isoMount/ would publish it",
         {{"rootdir", "/"}, {"volume", "/mnt/HD/HD_a2"}},
         {"share 'rootdir' not published: its mount directory '/' is not one directory right below /mnt/isoMount/",
          "share 'volume' not published: its mount directory '/mnt/HD/HD_a2' is not one"},
         {{"rootdir", "alice", kNotThere, false}, {"volume", "alice", kNotThere, false}},
         "[plain]\n"},
        {"'%' in the path would be expanded per user",
         {{"pct", "50%Uoff"}},
         {"share 'pct' not published: its mount directory holds '%'"},
         {{"pct", "alice", kNotThere, false}},
         "[plain]\n"},
        {"names equal ignoring case would merge into one share",
         {{"disc", "disc-lower", "#alice#"}, {"DISC", "disc-upper", "#dave#"}},
         {"share 'disc' not published: another share has the same name ignoring case",
          "share 'DISC' not published: another share has the same name ignoring case"},
         {{"disc", "alice", kNotThere, false}, {"DISC", "dave", kNotThere, false}},
         "[plain]\n"},
        {"a [global] section would set every share's valid users",
         {{"GLOBAL", "global", "#alice#"}},
         {"share 'GLOBAL' not published: Samba would read its name as one of its own sections"},
         {},  // the plain share below must still admit dave
         "[plain]\n"},
        {"the other reserved names",
         {{"homes", "homes"}, {"Printers", "printers"}, {"ipc$", "ipc"}},
         {"share 'homes' not published: Samba would read its name as one of its own sections",
          "share 'Printers' not published: Samba would read its name as one of its own sections",
          "share 'ipc$' not published: Samba would read its name as one of its own sections"},
         {{"homes", "alice", kNotThere, false}, {"printers", "alice", "NT_STATUS", false}, {"ipc$", "alice", "NT_STATUS", false}},
         "[plain]\n"},
        {"a line break in the comment would add a share of /; the share goes out without it",
         {{"commented", "commented", "", "nice\n[inject]\npath = /\nguest ok = yes"}},
         {"share 'commented' published without its comment: its comment holds a control byte"},
         {{"commented", "dave", "(commented)", true}, {"inject", "dave", kNotThere, false}},
         "[commented]\n[plain]\n"},
        {"available no: recorded but not offered",
         {{"closed", "closed", "", "", "no"}},
         {},
         {{"closed", "alice", kNotThere, false}},
         "[closed]\n[plain]\n"},
    };
    const auto dir = [](const std::string &d) {
        if (d[0] == '/') return d;  // a directory as it is, not one made below /mnt/isoMount/
        sandbox::run("mkdir -p '/mnt/isoMount/" + d + "'");
        sandbox::write_file("/mnt/isoMount/" + d + "/README.txt", std::string(kContent) + " (" + d + ")\n");
        return "/mnt/isoMount/" + d;
    };
    dir("50aliceoff");  // what "%U" would make of the path for alice
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records = c.records;
        records.push_back({"plain", "plain"});
        auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        for (const Record &rec : records) {
            isoMountNode n = share(rec.name, "/mnt/HD/HD_a2/iso/x.img", rec.read_list);
            put(n.mount_path, dir(rec.dir));
            put(n.comment, rec.comment);
            put(n.available, rec.available);
            Insert_isoMountNode(list, &n);
        }
        ASSERT_EQ(list->count, static_cast<int>(records.size()));
        isomount::isoMount_commit(list);
        Free_isoMountList(list);

        std::string err;
        EXPECT_EQ(cifsconf(&err), 0) << err;
        for (const std::string &line : c.stderr_says) EXPECT_NE(err.find("cifsconf: " + line), std::string::npos) << err;
        std::vector<Probe> probes = c.probes;
        probes.push_back({"plain", "dave", "(plain)", true});
        for (const Probe &p : probes) {
            auto r = get(p.share, p.user);
            EXPECT_TRUE(says(r, p.expect)) << "//127.0.0.1/" << p.share << " as " << p.user << ": " << r.output;
            EXPECT_EQ(says(r, kContent), p.reads) << "//127.0.0.1/" << p.share << " as " << p.user << ": " << r.output;
        }
        std::string sections;
        sandbox::run(std::string("grep '^\\[' ") + Server::kInclude, &sections);
        EXPECT_EQ(sections, c.sections);
    }
}

// A name that add or rename takes is a name that clients reach: what cifsconf would have to leave
// out (blanks that Samba drops or folds, a character that ends the section name, splits the path
// or is expanded) is refused before anything is mounted or renamed, and every other name is
// published and read over SMB as written.
TEST_F(SambaTest, EveryNameThatAddOrRenameTakesIsServed) {
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"two words", true},     {"\xc3\x84rger", true}, {"it's", true},       {"semi;colon", true},
        {"[open", true},         {"a=b", true},           {"a  b", false},      {" lead", false},
        {"trail ", false},       {"cut]here", false},     {"back\\slash", false}, {"50%Uoff", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = image("n" + std::to_string(n++));
        isoMountNode added = share(c.name, img, "#alice#");
        const int add = isoMount__addShare(&added);
        EXPECT_EQ(add, c.taken ? 1 : 0) << isoMount_last_error();
        EXPECT_EQ(isoMount_name_refusal(c.name) == ISOMOUNT_REFUSE_NONE, c.taken);
        if (add == 1) {
            auto r = get(c.name, "alice");
            EXPECT_TRUE(says(r, kContent)) << r.output;
            ASSERT_EQ(isoMount__delShare(c.name), 0);
        } else {
            EXPECT_FALSE(sandbox::is_mounted(std::string("/mnt/isoMount/") + c.name));
        }
        isoMountNode plain = share("plain", img, "#alice#");
        ASSERT_EQ(isoMount__addShare(&plain), 1);
        const int renamed = isoMount_rename("plain", c.name);
        EXPECT_EQ(renamed, c.taken ? 1 : 0) << isoMount_last_error();
        const std::string now = renamed == 1 ? c.name : "plain";
        auto r = get(now, "alice");
        EXPECT_TRUE(says(r, kContent)) << now << ": " << r.output;
        ASSERT_EQ(isoMount__delShare(now.c_str()), 0);
    }
}

// The same for lists: every read and deny list that add or modify takes is served as stored (alice
// reads, a denied carol does not), and a list that Samba could not hold is refused up front, the
// share keeping its old lists, instead of a share reported done that cifsconf leaves out.
TEST_F(SambaTest, EveryListThatAddOrModifyTakesIsServed) {
    const struct {
        const char *read_list, *deny_list;
        bool taken;
    } cases[] = {
        {"#alice#,#bob.smith#", "#carol#", true},  {"#alice#,#j\xc3\xbcrgen#", "", true},
        {"#alice#,#al ice#", "", false},           {"#alice#,#a;b#", "", false},
        {"#alice#,#+x#", "", false},               {"#alice#", "#carol#,#q\"t#", false},
        {"#alice#", "#carol#,#dom\\bob#", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.read_list) + " / " + c.deny_list);
        const std::string img = image("l" + std::to_string(n++));
        isoMountNode added = share("lists", img, c.read_list, c.deny_list);
        const int add = isoMount__addShare(&added);
        EXPECT_EQ(add, c.taken ? 1 : 0) << isoMount_last_error();
        if (add == 1) {
            auto r = get("lists", "alice");
            EXPECT_TRUE(says(r, kContent)) << r.output;
            ASSERT_EQ(isoMount__delShare("lists"), 0);
        } else {
            EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/lists"));
        }
        isoMountNode plain = share("plain", img, "#alice#,#carol#");
        ASSERT_EQ(isoMount__addShare(&plain), 1);
        isoMountNode changed = share("plain", "", c.read_list, c.deny_list);
        EXPECT_EQ(isoMount__modShare(&changed), c.taken ? 1 : 0) << isoMount_last_error();
        auto r = get("plain", "alice");
        EXPECT_TRUE(says(r, kContent)) << r.output;
        // Refused, the old lists stay and carol still reads; taken, the new lists keep her out.
        r = get("plain", "carol");
        EXPECT_EQ(says(r, kContent), !c.taken) << r.output;
        ASSERT_EQ(isoMount__delShare("plain"), 0);
    }
}

// A volume that was away comes back holding a record of a name that an add took meanwhile on
// another volume: the load hands out the lower volume's record, while the directory serves the
// other volume's image. Published with the record's lists, that image would be open to whoever
// the other record admits; a share whose directory serves another image than its record names is
// left out until the two are told apart.
TEST_F(SambaTest, AShareWhoseDirectoryServesAnotherImageIsNotPublished) {
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2"});
    sandbox::make_volume("HD_b2");
    sandbox::run("mkdir -p /mnt/HD/HD_b2/iso");
    const std::string secret = "/mnt/HD/HD_b2/iso/secret.img";
    sandbox::make_ext4_image(secret, {{"README.txt", "the secret disc\n"}});
    const auto commit = [](const isoMountNode &n) {
        auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
        isoMountNode copy = n;
        Insert_isoMountNode(list, &copy);
        EXPECT_TRUE(isomount::isoMount_commit(list));
        Free_isoMountList(list);
    };
    // Volume_2's "dup", open to alice only, mounted; then Volume_1's older "dup", open to all,
    // stored while Volume_2 was away.
    isoMountNode closed = share("dup", secret, "#alice#");
    put(closed.mount_path, "/mnt/isoMount/dup");
    commit(closed);
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/isoMount/dup && mount -o loop " + secret + " /mnt/isoMount/dup"), 0);
    ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.away"), 0);
    isoMountNode open = share("dup", image("open"), "");
    put(open.mount_path, "/mnt/isoMount/dup");
    commit(open);
    ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2.away /mnt/HD/HD_b2"), 0);

    std::string err;
    EXPECT_EQ(cifsconf(&err), 0) << err;
    EXPECT_NE(err.find("cifsconf: share 'dup' not published: "), std::string::npos) << err;
    for (const char *user : {"carol", "alice"}) {
        auto r = get("dup", user);
        EXPECT_FALSE(says(r, "secret")) << user << ": " << r.output;
        EXPECT_TRUE(says(r, "NT_STATUS_BAD_NETWORK_NAME")) << user << ": " << r.output;
    }
    // Once the directory serves the record's own image, the share is published again.
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/dup && mount -o loop " + std::string(open.path) + " /mnt/isoMount/dup"),
              0);
    EXPECT_EQ(cifsconf(&err), 0) << err;
    EXPECT_TRUE(says(get("dup", "carol"), kContent));

    sandbox::cleanup_mounts();
    auto *empty = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    isomount::isoMount_commit(empty);
    Free_isoMountList(empty);
    sandbox::run("rm -rf /mnt/HD/HD_b2");
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
}

// Every published share is in the list that clients get, through Samba's own client and through
// an independent one (a NetShareEnum call), for a user whether or not the share admits them, and
// for a second client after the first.
TEST_F(SambaTest, ClientsListEveryPublishedShare) {
    isoMountNode disc = share("disc", image("disc"), "#alice#");
    isoMountNode open = share("open", image("open"), "");
    ASSERT_EQ(isoMount__addShare(&disc), 1);
    ASSERT_EQ(isoMount__addShare(&open), 1);
    struct Case {
        const char *client;
        const char *user;
        const char *line_start;  // how the client prints a share's name
    } cases[] = {
        {"smbclient", "alice", "Disk|"}, {"impacket", "alice", "share|"},
        {"smbclient", "dave", "Disk|"},  {"impacket", "dave", "share|"},
    };
    for (const Case &c : cases) {
        const auto r = server_.list_shares(c.client, c.user, kPassword);
        SCOPED_TRACE(std::string(c.client) + " as " + c.user + ": " + r.output);
        EXPECT_EQ(r.status, 0);
        for (const char *name : {"disc", "open"})
            EXPECT_NE(("\n" + r.output).find(std::string("\n") + c.line_start + name + (c.line_start[0] == 'D' ? "|" : "\n")),
                      std::string::npos)
                << name;
    }
}

// Two publications overlap on a slow disk: an older run has read the records and is still
// writing when a modify narrows the read list. The modify's own run waits for it, so the newest
// records are what stays published, and carol is refused afterwards, not only for a moment.
TEST_F(SambaTest, OverlappingPublicationsOnASlowDiskLeaveTheNewestRecords) {
    isoMountNode doc = share("doc", image("doc"), "");
    ASSERT_EQ(isoMount__addShare(&doc), 1);
    ASSERT_TRUE(says(get("doc", "carol"), kContent));
    // A change stored and not yet published, so that the slow run has a new file to write.
    {
        isoMountList *list = isoMount__getInfo();
        ASSERT_NE(list, nullptr);
        put(list->head->comment, "first change");
        EXPECT_TRUE(isomount::isoMount_commit(list));
        Free_isoMountList(list);
    }

    // The slow run: every fsync takes a second.
    const pid_t slow = ::fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        // The leak check of a sanitizer build cannot run under ptrace; every other run of
        // cifsconf still has it.
        const char *asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
        ::execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                 "inject=fsync:delay_exit=1000000", "cifsconf", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // It has read the records once its temporary file exists; it is in the fsync delay then.
    bool writing = false;
    for (int i = 0; i < 400 && !writing; ++i) {
        std::string found;
        sandbox::run(std::string("ls -A ") + Server::kIncludeDir + " | grep '^\\.isoshares\\.conf\\.'", &found);
        writing = !found.empty();
        if (!writing) ::usleep(25000);
    }
    isoMountNode narrowed = share("doc", doc.path, "#alice#");
    const int modified = writing ? isoMount__modShare(&narrowed) : -1;
    const std::string why = isoMount_last_error();
    int status = -1;
    ASSERT_EQ(::waitpid(slow, &status, 0), slow);
    ASSERT_TRUE(writing) << "the slow run never wrote its file";
    EXPECT_EQ(modified, 1);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string published = sandbox::read_file(Server::kInclude);
    EXPECT_NE(published.find("\tvalid users = alice\n"), std::string::npos) << published;
    auto r = get("doc", "carol");
    EXPECT_TRUE(says(r, "NT_STATUS_ACCESS_DENIED")) << r.output;
    EXPECT_TRUE(says(get("doc", "alice"), kContent));
}

// The include file's file system is full: the modify is stored, but isoshare fails with the
// library's reason, and no section wider than its record stays (carol, whom the new read list
// leaves out, reads nothing). With room again, the next change publishes the share as recorded.
TEST_F(SambaTest, AFullIncludeFileSystemFailsTheOperationAndLeavesNothingWider) {
    isoMountNode doc = share("doc", image("doc"), "");
    ASSERT_EQ(isoMount__addShare(&doc), 1);
    ASSERT_TRUE(says(get("doc", "carol"), kContent));

    const std::string dir = Server::kIncludeDir;
    ASSERT_EQ(sandbox::run("cp " + dir + "/isoshares.conf /tmp/include.old && mount -t tmpfs -o size=4k,mode=700 full " + dir +
                           " && cp /tmp/include.old " + dir + "/isoshares.conf && (dd if=/dev/zero of=" + dir +
                           "/fill bs=1k count=64 2>/dev/null; true)"),
              0);
    auto t = tooltest::isoshare({"modify", "doc", "--read-list", "#alice#"});
    EXPECT_EQ(t.status, 1) << t;
    EXPECT_NE(t.err.find("isoshare modify: share 'doc': " ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status 1"),
              std::string::npos) << t;
    EXPECT_EQ(t.out.find("modified share"), std::string::npos) << t;
    EXPECT_NE(t.err.find("cifsconf: removed " + dir + "/isoshares.conf"), std::string::npos) << t;
    // The record is stored as asked.
    EXPECT_EQ(tooltest::parse_json(tooltest::isoshare({"show", "doc", "--json"}))["read_list"], "#alice#");
    auto r = get("doc", "carol");
    EXPECT_FALSE(says(r, kContent)) << r.output;
    EXPECT_TRUE(says(r, "NT_STATUS_BAD_NETWORK_NAME")) << r.output;

    ::unlink((dir + "/fill").c_str());
    t = tooltest::isoshare({"modify", "doc", "--comment", "room again"});
    EXPECT_EQ(t.status, 0) << t;
    EXPECT_TRUE(says(get("doc", "alice"), kContent));
    r = get("doc", "carol");
    EXPECT_TRUE(says(r, "NT_STATUS_ACCESS_DENIED")) << r.output;
}

// The renderer on its own, for what the library's loading never hands it: a read list that
// names nobody would become "valid users =" with no one, which Samba reads as everyone.
TEST(CifsconfRender, ReadListNamingNobodyIsNotPublishedAsOpen) {
    isoMountShareView v{};
    v.name = "sep";
    v.comment = "";
    v.path = "/x.img";
    v.mount_path = "/mnt/isoMount/sep";
    v.read_list = "#,#";
    v.invalid_users = "";
    v.available = "yes";
    cifsconf::Rendered r = cifsconf::render_shares({v});
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_NE(r.refused[0].find("names nobody"), std::string::npos) << r.refused[0];
    EXPECT_EQ(r.text.find("[sep]"), std::string::npos) << r.text;
}

// The state `isoshare status --json` gives the share `name` (from the shares, or from the entries
// after them, where a published share no record names stands), and its exit status.
std::pair<std::string, int> status_of(const std::string &name) {
    const tooltest::ToolResult t = tooltest::isoshare({"status", "--json"});
    const nlohmann::json doc = tooltest::parse_json(t);
    for (const char *part : {"shares", "orphans"})
        for (const auto &e : doc[part])
            if (e.contains("name") && e["name"] == name) return {e["state"].get<std::string>(), t.status};
    return {"", t.status};
}

// A process killed between its commit and its publication leaves the SMB service behind the
// records: status says how, and a restore publishes the records again. The kill is real: the
// cifsconf that the operation starts kills it (its parent) and publishes nothing.
TEST_F(SambaTest, AKillBetweenTheCommitAndThePublicationIsReportedAndTheRestoreMendsIt) {
    sandbox::write_file("/tmp/killing/cifsconf", "#!/bin/sh\nkill -KILL $PPID\n", 0755);
    const struct {
        const char *what;
        bool added_before;                 // the share exists, public, before the killed operation
        std::vector<std::string> killed;   // the isoshare command killed at its publication
        const char *state;                 // what status then says of the share
        bool carol_reads;                  // carol, whom no record names, still reads meanwhile
    } cases[] = {
        {"a read list narrowed to alice", true, {"modify", "doc", "--read-list", "#alice#"}, "published-wider", true},
        {"a delete", true, {"delete", "doc"}, "published-unrecorded", false},
        {"an add", false, {"add", "doc", "/mnt/HD/HD_a2/iso/doc.img", "--read-list", "#alice#"}, "not-published",
         false},
    };
    const std::string path = std::getenv("PATH");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = image("doc");
        if (c.added_before) {
            isoMountNode doc = share("doc", img, "");
            ASSERT_EQ(isoMount__addShare(&doc), 1);
            ASSERT_TRUE(says(get("doc", "carol"), kContent));
        }
        ASSERT_EQ(status_of("doc"), (std::pair<std::string, int>{c.added_before ? "mounted" : "", 0}));

        ::setenv("PATH", ("/tmp/killing:" + path).c_str(), 1);
        const tooltest::ToolResult k = tooltest::isoshare(c.killed);
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_NE(k.status, 0) << k;

        EXPECT_EQ(status_of("doc"), (std::pair<std::string, int>{c.state, 3}));
        EXPECT_EQ(says(get("doc", "carol"), kContent), c.carol_reads);

        const tooltest::ToolResult r = tooltest::isoshare({"restore"});
        EXPECT_EQ(r.status, 0) << r;
        const tooltest::ToolResult after = tooltest::isoshare({"status"});
        EXPECT_EQ(after.status, 0) << after;
        auto denied = get("doc", "carol");
        EXPECT_FALSE(says(denied, kContent)) << denied.output;
        if (c.killed[0] != "delete") {
            EXPECT_TRUE(says(get("doc", "alice"), kContent));
        }
        TearDown();
    }
}

// The include's file system is read-only and holds an old include that admits everyone: it can be
// neither replaced nor removed, so cifsconf closes the connections to its shares and fails, status
// calls the share published wider, and once the file system is writable a restore mends it.
TEST_F(SambaTest, AnIncludeThatCanNeitherBeReplacedNorRemovedClosesItsSharesAndIsAFault) {
    isoMountNode doc = share("doc", image("doc"), "");
    ASSERT_EQ(isoMount__addShare(&doc), 1);
    ASSERT_TRUE(says(get("doc", "carol"), kContent));
    const std::string dir = Server::kIncludeDir;
    ASSERT_EQ(sandbox::run("cp " + std::string(Server::kInclude) + " /tmp/include.old && mount -t tmpfs -o mode=700 ro " +
                           dir + " && cp /tmp/include.old " + Server::kInclude + " && mount -o remount,ro " + dir),
              0);

    auto t = tooltest::isoshare({"modify", "doc", "--read-list", "#alice#"});
    EXPECT_EQ(t.status, 1) << t;
    EXPECT_NE(t.err.find("isoshare modify: share 'doc': " ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status 1"),
              std::string::npos) << t;
    EXPECT_NE(t.err.find("cifsconf: " + std::string(Server::kInclude) + " cannot be removed either"), std::string::npos)
        << t;
    EXPECT_NE(t.err.find("cifsconf: closed the connections to share 'doc'"), std::string::npos) << t;
    EXPECT_EQ(status_of("doc"), (std::pair<std::string, int>{"published-wider", 3}));

    ASSERT_EQ(::umount2(dir.c_str(), 0), 0);
    const tooltest::ToolResult r = tooltest::isoshare({"restore"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(status_of("doc"), (std::pair<std::string, int>{"mounted", 0}));
    EXPECT_TRUE(says(get("doc", "alice"), kContent));
    auto denied = get("doc", "carol");
    EXPECT_FALSE(says(denied, kContent)) << denied.output;
}

}  // namespace
