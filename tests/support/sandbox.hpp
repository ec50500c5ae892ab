// Test sandbox: every test program runs in a private mount namespace with a tmpfs on /mnt and
// /tmp and a private, writable copy of /etc (see main.cpp), and in a private PID namespace with
// its own /proc (sandbox_parts.hpp: also the trees kept below /tmp and the ISO 9660 helper). The helpers below write fixtures
// there; each checks first that it really is inside the sandbox and refuses otherwise, so a slip
// in the set-up can never write to the host's /etc.
//
// The pieces: sandbox_entry.cpp enters the sandbox and checks it (sandbox_parts.cpp: the PID
// namespace, the kept trees, the ISO helper), sandbox_fixtures.cpp writes the fixtures and resets
// them, sandbox_fake_tools.cpp holds the fake tools and the service-command stand-ins,
// sandbox_images.cpp the images, mounts and loop devices.
//
// Typical use:
//   class MyTest : public ::testing::Test { void SetUp() override { sandbox::reset(); } };
//   sandbox::set_users({{"alice", 1000}, {"bob", 1001}});
//   sandbox::set_shared_name({"Volume_1 = HD_a2"});
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sandbox {

// Enters the sandbox; called once by main() before any thread exists. Aborts when it cannot.
void enter();

// Aborts the test program unless it is inside its own sandbox (mount namespace other than PID
// 1's, tmpfs on /mnt and /tmp, /etc the private copy).
void require();

// Back to a clean state: unmounts everything below /mnt (and detaches loop devices of images in
// the sandbox), empties /mnt and /tmp (a checkout or build tree kept there excepted), restores /etc/passwd, /etc/group and /etc/mtab (a link to
// /proc/self/mounts), removes /etc/shared_name and the platform configuration, clears PATH
// changes made by FakeTools, and sets isoMount_dbg_flag and isoMerge_flag to 0.
void reset();

// Whole-file fixture writers (absolute paths; only below /etc, /mnt or /tmp).
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string read_file(const std::string &path);  // "" when missing
bool exists(const std::string &path);

struct User {
    std::string name;
    unsigned uid;
    unsigned gid = 100;
};
struct Group {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};
// Rewrites /etc/passwd (in this order) and /etc/group.
void set_users(const std::vector<User> &users);
void set_groups(const std::vector<Group> &groups);

// Makes the group database fail for every lookup, root's included (file permissions would not
// stop root): /etc/group becomes a link to itself (the files module then fails with ELOOP) or,
// with `as_directory`, a directory (EISDIR). reset() and set_groups() restore a file.
void break_group_database(bool as_directory = false);

// Writes /etc/shared_name from lines (joined with "\n", or "\r\n" when crlf).
void set_shared_name(const std::vector<std::string> &lines, bool crlf = false);

// Creates /mnt/HD/<dir> (e.g. "HD_a2") and returns its path.
std::string make_volume(const std::string &dir);

// /etc/mtab as a regular file with this content (fake-tool tests) or as the link to
// /proc/self/mounts (real-tool tests; the default after reset()).
void set_mtab_file(const std::string &content);
void set_mtab_link();

// The platform configuration database of the stand-in (/etc/isomount/config.xml).
void set_ads_enable(int value);

// Fake command-line tools on a per-test PATH directory. Each prints its given output, exits with
// its given status and logs its argv (one argument per field, hex-encoded so blanks, quotes and
// newlines survive) to a shared log.
class FakeTools {
  public:
    FakeTools();   // creates /tmp/fake-bin and puts it first on PATH
    ~FakeTools();  // restores PATH

    // Tool `name` prints `output` (as is) and exits with `status`.
    void add(const std::string &name, const std::string &output = "", int status = 0);
    // Tool `name` runs the given shell body (after logging), e.g. "cat /tmp/x; exit 3".
    void add_script(const std::string &name, const std::string &body);
    // Every call in order: argv[0] (base name) followed by the arguments.
    std::vector<std::vector<std::string>> calls() const;
    // Calls of one tool only (arguments without argv[0]).
    std::vector<std::vector<std::string>> calls(const std::string &name) const;
    // Base names of the tools called, in order.
    std::vector<std::string> names() const;
    void clear_log();
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::string log_;
    std::string old_path_;
};

// Puts the platform service-command stand-ins (cifsconf, atalkconf, usagestat, mediactl, iso_mount)
// on PATH, logging into /tmp/isoplatform-commands.log; returns that log's lines with service_log().
void use_platform_commands();
std::vector<std::string> service_log();

// Builds a small ext4 image (mkfs.ext4 -d) holding the given files (relative path -> content).
std::string make_ext4_image(const std::string &image_path, const std::map<std::string, std::string> &files,
                            unsigned size_kib = 4096);
// Builds a squashfs image of the given files.
std::string make_squashfs_image(const std::string &image_path, const std::map<std::string, std::string> &files);

// Mount-table helpers on /proc/self/mountinfo.
bool is_mounted(const std::string &dir);
int mount_count(const std::string &dir);
// Loop devices whose backing file lies in the sandbox (/mnt or /tmp).
std::vector<std::string> sandbox_loop_devices();
// The sandbox's loop devices once the kernel has cleared those that are going (up to 3 s): the
// kernel clears an auto-clearing device only when its last opener closes it, and any process
// may hold it open for a moment (the query above opens every loop device, also in tests that
// run beside this one). Empty when every device went.
std::vector<std::string> sandbox_loop_devices_left();
// Unmounts everything below /mnt and detaches every sandbox loop device.
void cleanup_mounts();

// Runs a shell command line, returns its exit status; captures standard output when out != nullptr.
int run(const std::string &cmd, std::string *out = nullptr);

// Captures what the code under test prints to standard output (file descriptor 1) meanwhile.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();  // stops capturing, returns the text

  private:
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
};

}  // namespace sandbox
