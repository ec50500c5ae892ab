// What root does on a record's behalf stays within that record: a delete takes down only a mount
// of the record's own image, a command that never ends cannot hold an operation (and the lock)
// for good, and a restore's progress callback cannot change the shares under the restore.
#include <chrono>
#include <csignal>
#include <functional>

#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class OwnMountTest : public OpsTest {
  protected:
    // Every tool of a delete logs its arguments and runs for real.
    void log_delete_tools() {
        for (const char *tool : {"mount", "umount", "fuser", "rm"}) log_real(tool);
    }
};

// A record planted on another volume names the directory of the real share "doc": the delete of
// the planted record must neither unmount doc nor change any record, whatever image it names.
TEST_F(OwnMountTest, ADeleteTakesDownOnlyAMountOfTheRecordsOwnImage) {
    const std::string doc_img = add_real("doc", "doc inside");
    const std::string evil_img = image("/mnt/HD/HD_b2/iso/evil.img", "evil inside");
    log_delete_tools();
    ASSERT_EQ(::mkdir("/mnt/isoMount/plain", 0755), 0);
    ASSERT_EQ(sandbox::run("mount -t tmpfs planted-fs /mnt/isoMount/plain"), 0);
    const struct {
        const char *what;
        Share planted;
        const char *why;
    } cases[] = {
        {"its own image", {.name = "evil", .path = evil_img, .mount_path = "/mnt/isoMount/doc"},
         "could not delete share 'evil': the mount on '/mnt/isoMount/doc' belongs to share 'doc' (it serves '"},
        {"a missing image", {.name = "evil", .path = "/mnt/HD/HD_b2/iso/none.img", .mount_path = "/mnt/isoMount/doc"},
         "could not delete share 'evil': the mount on '/mnt/isoMount/doc' belongs to share 'doc'"},
        // The same image on the same directory: which record is the real one cannot be told.
        {"doc's own image", {.name = "evil", .path = doc_img, .mount_path = "/mnt/isoMount/doc"},
         "could not delete share 'evil': the mount on '/mnt/isoMount/doc' belongs to share 'doc'"},
        {"a mount of no share", {.name = "evil", .path = evil_img, .mount_path = "/mnt/isoMount/plain"},
         "could not delete share 'evil': the mount on '/mnt/isoMount/plain' serves 'planted-fs', not this share's "
         "image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seed("HD_b2", {c.planted});
        const std::string a2 = config_identity("HD_a2"), b2 = config_identity("HD_b2");
        clear_logs();
        EXPECT_EQ(isoMount__delShare("evil"), ISOMOUNT_UMOUNT_NOT_MOUNTED);
        EXPECT_TRUE(contains(isoMount_last_error(), c.why)) << isoMount_last_error();
        EXPECT_TRUE(contains(isoMount_last_error(), "nothing was unmounted and the share stays registered"))
            << isoMount_last_error();
        EXPECT_EQ(tools_->names(), Lines{});
        EXPECT_EQ(sandbox::read_file("/mnt/isoMount/doc/hello.txt"), "doc inside");
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/plain"));
        EXPECT_EQ(config_identity("HD_a2"), a2);
        EXPECT_EQ(config_identity("HD_b2"), b2);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
    // Without the planted record doc's own delete takes its mount down.
    seed("HD_b2", {});
    ASSERT_EQ(isoMount__delShare("doc"), 0) << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/doc"));
    EXPECT_EQ(names(load()), Lines{});
}

// The staging directory must be root's and closed to everyone else: a directory that a user could
// enter or change, or a link, is never mounted on, and the add says why.
TEST_F(OwnMountTest, AStagingDirectoryOthersCouldReachIsNeverUsed) {
    const std::string img = image("/mnt/HD/HD_a2/iso/disc.img", "disc inside");
    ASSERT_EQ(sandbox::run("mkdir -p /run/isomount && chmod 0700 /run/isomount && rm -rf /run/isomount/staging"), 0);
    const struct {
        const char *what;
        const char *make;
    } cases[] = {
        {"open to others", "mkdir -m 0755 /run/isomount/staging"},
        {"a user's", "mkdir -m 0700 /run/isomount/staging && chown 65534 /run/isomount/staging"},
        {"a link", "mkdir -m 0700 /tmp/elsewhere && ln -s /tmp/elsewhere /run/isomount/staging"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sandbox::run(c.make), 0);
        auto rec = record("disc", img);
        EXPECT_EQ(isoMount__addShare(rec.get()), 0);
        EXPECT_TRUE(contains(isoMount_last_error(),
                             "/run/isomount/staging is not a directory of root's that only root may enter (mode 0700)"))
            << isoMount_last_error();
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
        EXPECT_EQ(sandbox::run("grep -q ' /run/isomount/staging' /proc/self/mountinfo"), 1);
        EXPECT_EQ(names(load()), Lines{});
        ASSERT_EQ(sandbox::run("rm -rf /run/isomount/staging /tmp/elsewhere"), 0);
    }
    // Made afresh by the next add, as it must be.
    auto rec = record("disc", img);
    EXPECT_EQ(isoMount__addShare(rec.get()), 1) << isoMount_last_error();
    EXPECT_EQ(sandbox::run("stat -c %a:%u /run/isomount/staging | grep -qx 700:0"), 0);
}

// An image removed while mounted is still the record's own: its share can be deleted.
TEST_F(OwnMountTest, AShareWhoseImageWasRemovedCanStillBeDeleted) {
    const std::string img = add_real("gone", "gone inside");
    ASSERT_EQ(::unlink(img.c_str()), 0);
    ASSERT_EQ(isoMount__delShare("gone"), 0) << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/gone"));
    EXPECT_EQ(names(load()), Lines{});
}

// Each tool of an add or a delete, and the SMB publisher, hanging for good: the operation ends
// soon after the time limit, names the tool, and leaves the state it reports. What the tool
// started goes with it.
TEST_F(OwnMountTest, ACommandThatNeverEndsEndsTheOperationWithItsName) {
    sandbox::write_file("/etc/isomount/config.xml",
                        "<?xml version=\"1.0\"?>\n<system_mgr><isomount><command_time_limit>1</command_time_limit>"
                        "</isomount></system_mgr>\n");
    const std::string hang = "sleep 1000 & echo $! > /tmp/hung.child; wait";
    const struct {
        const char *tool;
        bool delete_share;  // else an add of "new"
        int result;
        bool stored;        // the record of the share is there afterwards
        bool mounted;       // its mount is there afterwards
        const char *why;
    } cases[] = {
        {"mount", false, 0, false, false, "mount did not end within its time limit of 1 second"},
        {"fuser", true, ISOMOUNT_MOUNT_BUSY, true, true,
         "could not delete share 'busy': fuser did not end within its time limit of 1 second"},
        {"umount", true, ISOMOUNT_MOUNT_BUSY, true, true,
         "could not delete share 'busy': umount did not end within its time limit of 1 second"},
        {"cifsconf", false, 1, true, true,
         ISOMOUNT_SMB_NOT_UPDATED "cifsconf did not end within its time limit of 1 second"},
    };
    const std::string new_img = image("/mnt/HD/HD_a2/iso/new.img", "new inside");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        sandbox::cleanup_mounts();
        seed("HD_a2", {});
        seed("HD_b2", {});
        tools_->add_script("cifsconf", "exit 0");
        for (const char *tool : {"mount", "umount", "fuser"}) log_real(tool);
        if (c.delete_share) add_real("busy", "busy inside");
        ::unlink("/tmp/hung.child");
        tools_->add_script(c.tool, hang);
        const std::string name = c.delete_share ? "busy" : "new";
        const auto started = std::chrono::steady_clock::now();
        int result = 0;
        if (c.delete_share) {
            result = isoMount__delShare("busy");
        } else {
            auto rec = record("new", new_img);
            result = isoMount__addShare(rec.get());
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(contains(isoMount_last_error(), c.why)) << isoMount_last_error();
        // One limit and the stop's grace, not the hung tool's thousand seconds.
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_EQ(names(load()), c.stored ? Lines{name} : Lines{});
        EXPECT_EQ(sandbox::is_mounted("/mnt/isoMount/" + name), c.mounted);
        const std::string child = sandbox::read_file("/tmp/hung.child");
        ASSERT_FALSE(child.empty());
        // Gone, or a zombie of our PID namespace, once the signal has reached it.
        const std::string stat_path = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
        std::string stat = sandbox::read_file(stat_path);
        for (int i = 0; i < 200 && !stat.empty() && !contains(stat, ") Z "); ++i) {
            ::usleep(10 * 1000);
            stat = sandbox::read_file(stat_path);
        }
        EXPECT_TRUE(stat.empty() || contains(stat, ") Z ")) << stat;
    }
}

// A restore's progress callback that calls share operations: each is refused with its reason
// and changes nothing, and the restore reports what it did.
struct CallbackCalls {
    std::vector<int> results;
    std::vector<std::string> errors;
};

TEST_F(OwnMountTest, AShareOperationFromARestoreCallbackIsRefused) {
    image("/mnt/HD/HD_a2/iso/one.img", "one inside");
    image("/mnt/HD/HD_a2/iso/two.img", "two inside");
    const std::string three = image("/mnt/HD/HD_a2/iso/three.img", "three inside");
    seed("HD_a2", {share_on("HD_a2", "one"), share_on("HD_a2", "two")});
    const std::string stored = config_identity("HD_a2");
    CallbackCalls calls;
    auto progress = [](int32_t, int32_t, const isoMountShareStatus *, void *ctx) {
        auto *c = static_cast<CallbackCalls *>(ctx);
        auto note = [c](int r) {
            c->results.push_back(r);
            c->errors.emplace_back(isoMount_last_error());
        };
        note(isoMount__delShare("two"));
        note(isoMount__delShareList("one"));
        auto rec = record("three", "/mnt/HD/HD_a2/iso/three.img");
        note(isoMount__addShare(rec.get()));
        note(isoMount_rename("one", "renamed"));
        isoMountHealth *nested = isoMount__restore(0, nullptr, nullptr);
        note(nested == nullptr ? -1 : 0);
        Free_isoMountHealth(nested);
    };
    isoMountHealth *r = isoMount__restore(0, progress, &calls);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->failed, 0);
    EXPECT_EQ(r->problems, 0);
    Free_isoMountHealth(r);
    // Two shares restored, five refused calls each.
    EXPECT_EQ(calls.results, (std::vector<int>{ISOMOUNT_DEL_LOCKED, ISOMOUNT_DEL_LOCKED, 0, 0, -1,
                                               ISOMOUNT_DEL_LOCKED, ISOMOUNT_DEL_LOCKED, 0, 0, -1}));
    for (const std::string &e : calls.errors)
        EXPECT_TRUE(contains(e, "called from inside a restore's progress callback: refused, nothing done")) << e;
    EXPECT_EQ(config_identity("HD_a2"), stored);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/one/hello.txt"), "one inside");
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/two/hello.txt"), "two inside");
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/three"));
    // Only the restore's own publication ran: none of the refused calls got as far as a command.
    EXPECT_EQ(sandbox::service_log(), Lines{"cifsconf"});
    // Once the restore is over the same calls work again.
    auto rec = record("three", three);
    EXPECT_EQ(isoMount__addShare(rec.get()), 1) << isoMount_last_error();
}

}  // namespace
}  // namespace ops_test
