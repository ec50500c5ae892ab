// The health check and the restore of the shares' mounts, with real loop mounts taken down behind
// the library's back (umount, losetup -d) as a reboot or a crash leaves them.
#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../ops/ops_fixture.hpp"
#include "lock/lock.hpp"
#include "ops/health.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

struct HealthFree {
    void operator()(isoMountHealth *r) const { Free_isoMountHealth(r); }
};
using Health = std::unique_ptr<isoMountHealth, HealthFree>;

// One entry of a report as a comparable row: mount path, state, action.
struct Row {
    std::string mount_path;
    int state;
    int action;
    bool operator==(const Row &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.mount_path << " state " << r.state << " action " << r.action << "}";
}

std::vector<Row> rows(const isoMountHealth *r) {
    std::vector<Row> v;
    if (r == nullptr) {
        ADD_FAILURE() << "no report";
        return v;
    }
    for (int32_t i = 0; i < r->count; ++i) v.push_back({r->entry[i].mount_path, r->entry[i].state, r->entry[i].action});
    return v;
}

const isoMountShareStatus *entry(const isoMountHealth *r, const std::string &mount_path) {
    for (int32_t i = 0; r && i < r->count; ++i)
        if (mount_path == r->entry[i].mount_path) return &r->entry[i];
    return nullptr;
}

// The source (e.g. "/dev/loop3") of the mount on `dir`.
std::string mount_source(const std::string &dir) {
    std::string out;
    sandbox::run("findmnt -n -o SOURCE --mountpoint '" + dir + "'", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

constexpr int M = ISOMOUNT_STATE_MOUNTED;
constexpr int NONE = ISOMOUNT_ACTION_NONE;
constexpr int RESTORED = ISOMOUNT_ACTION_RESTORED;
constexpr int FAILED = ISOMOUNT_ACTION_FAILED;

class RestoreTest : public OpsTest {
  protected:
    // The image of share `name` on HD_a2 holding "<name> inside".
    std::string disc(const std::string &name) { return image("/mnt/HD/HD_a2/iso/" + name + ".img", name + " inside"); }
};

TEST_F(RestoreTest, BringsBackEveryShareTakenDownBehindTheLibrarysBack) {
    for (const char *n : {"plain", "detached", "gone dir"}) add_real(n, std::string(n) + " inside");
    const std::string config_before = config_identity("HD_a2");

    // A reboot, three ways: unmounted; loop device detached and then unmounted; and the mount
    // directory gone as well.
    ASSERT_EQ(sandbox::run("umount '/mnt/isoMount/plain'"), 0);
    const std::string loop = mount_source("/mnt/isoMount/detached");
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
    ASSERT_EQ(sandbox::run("losetup -d " + loop + " && umount /mnt/isoMount/detached"), 0);
    ASSERT_EQ(sandbox::run("umount '/mnt/isoMount/gone dir' && rmdir '/mnt/isoMount/gone dir'"), 0);
    EXPECT_EQ(sandbox::sandbox_loop_devices_left(), Lines{});

    Health before(isoMount__healthCheck());
    EXPECT_EQ(rows(before.get()), (std::vector<Row>{{"/mnt/isoMount/plain", ISOMOUNT_STATE_NOT_MOUNTED, NONE},
                                                    {"/mnt/isoMount/detached", ISOMOUNT_STATE_NOT_MOUNTED, NONE},
                                                    {"/mnt/isoMount/gone dir", ISOMOUNT_STATE_DIR_MISSING, NONE}}));
    EXPECT_EQ(before->problems, 3);
    clear_logs();

    Health done(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(done.get()), (std::vector<Row>{{"/mnt/isoMount/plain", M, RESTORED},
                                                  {"/mnt/isoMount/detached", M, RESTORED},
                                                  {"/mnt/isoMount/gone dir", M, RESTORED}}));
    EXPECT_EQ(done->problems, 0);
    EXPECT_EQ(done->failed, 0);
    for (const char *n : {"plain", "detached", "gone dir"})
        EXPECT_EQ(sandbox::read_file(std::string("/mnt/isoMount/") + n + "/hello.txt"), std::string(n) + " inside");

    // Nothing about the shares changed: no commit; the only service command is the publication
    // that every restore makes.
    EXPECT_EQ(config_identity("HD_a2"), config_before);
    EXPECT_EQ(sandbox::service_log(), Lines{"cifsconf"});

    Health after(isoMount__healthCheck());
    EXPECT_EQ(after->problems, 0);
    ASSERT_NE(entry(after.get(), "/mnt/isoMount/plain"), nullptr);
    EXPECT_STREQ(entry(after.get(), "/mnt/isoMount/plain")->source, "/mnt/HD/HD_a2/iso/plain.img");

    // A second run changes nothing: no mount is stacked on another.
    Health again(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(again.get()), (std::vector<Row>{{"/mnt/isoMount/plain", M, NONE},
                                                   {"/mnt/isoMount/detached", M, NONE},
                                                   {"/mnt/isoMount/gone dir", M, NONE}}));
    for (const char *n : {"plain", "detached", "gone dir"}) EXPECT_EQ(sandbox::mount_count(std::string("/mnt/isoMount/") + n), 1) << n;
}

TEST_F(RestoreTest, ReportsWhatItCannotRestoreAndRestoresTheRest) {
    const std::string other = image("/mnt/HD/HD_b2/other.img", "another disc");
    ASSERT_EQ(::mkdir("/mnt/elsewhere", 0755), 0);
    ASSERT_EQ(::symlink("/mnt/elsewhere", "/mnt/isoMount/linked"), 0);
    sandbox::write_file("/mnt/HD/HD_a2/iso/zeros.img", std::string(1 << 20, '\0'));
    ASSERT_EQ(::mkdir("/mnt/isoMount/occupied", 0755), 0);
    ASSERT_EQ(sandbox::run("mount -o loop,ro " + other + " /mnt/isoMount/occupied"), 0);
    seed("HD_a2", {share_on("HD_a2", "first"),
                   {.name = "missing", .path = "/mnt/HD/HD_a2/iso/missing.img", .mount_path = "/mnt/isoMount/missing"},
                   {.name = "zeros", .path = "/mnt/HD/HD_a2/iso/zeros.img", .mount_path = "/mnt/isoMount/zeros"},
                   {.name = "occupied", .path = disc("occupied"), .mount_path = "/mnt/isoMount/occupied"},
                   {.name = "volume", .path = disc("volume"), .mount_path = "/mnt/HD/HD_a2"},
                   {.name = "nested", .path = disc("nested"), .mount_path = "/mnt/isoMount/a/b"},
                   {.name = "linked", .path = disc("linked"), .mount_path = "/mnt/isoMount/linked"},
                   share_on("HD_a2", "last")});
    disc("first");
    disc("last");

    Health r(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(r.get()), (std::vector<Row>{{"/mnt/isoMount/first", M, RESTORED},
                                               {"/mnt/isoMount/missing", ISOMOUNT_STATE_IMAGE_MISSING, FAILED},
                                               {"/mnt/isoMount/zeros", ISOMOUNT_STATE_DIR_MISSING, FAILED},
                                               {"/mnt/isoMount/occupied", ISOMOUNT_STATE_OTHER_IMAGE, FAILED},
                                               {"/mnt/HD/HD_a2", ISOMOUNT_STATE_BAD_MOUNT_PATH, FAILED},
                                               {"/mnt/isoMount/a/b", ISOMOUNT_STATE_BAD_MOUNT_PATH, FAILED},
                                               {"/mnt/isoMount/linked", ISOMOUNT_STATE_BAD_MOUNT_PATH, FAILED},
                                               {"/mnt/isoMount/last", M, RESTORED}}));
    EXPECT_EQ(r->failed, 6);
    EXPECT_EQ(r->problems, 6);
    EXPECT_NE(entry(r.get(), "/mnt/isoMount/zeros")->mount_result, 0);
    EXPECT_STREQ(entry(r.get(), "/mnt/isoMount/occupied")->source, other.c_str());

    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/first/hello.txt"), "first inside");
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/last/hello.txt"), "last inside");
    // The other image still holds its directory alone; nothing went through the link or onto the
    // volume; the directories the restore made for failed mounts are gone again.
    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/occupied"), 1);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/occupied/hello.txt"), "another disc");
    EXPECT_EQ(entries("/mnt/elsewhere"), Lines{});
    EXPECT_FALSE(sandbox::is_mounted("/mnt/HD/HD_a2"));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/a"));
    auto left = entries("/mnt/isoMount");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (Lines{"first", "last", "linked", "occupied"}));
}

// While another process holds the operation lock (an add in progress), the restore does nothing.
TEST_F(RestoreTest, WaitsForTheOperationLockAndGivesUpWithoutDoingAnything) {
    add_real("disc", "inside");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc"), 0);
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        isomount::OperationLock lock;
        char c = lock ? 'y' : 'n';
        if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    isomount::lock::set_wait_limit_ms(200);
    Health refused(isoMount__restore(0, nullptr, nullptr));
    isomount::lock::set_wait_limit_ms(0);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(std::string(isoMount_last_error()).find("lock"), std::string::npos) << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));

    ASSERT_EQ(::write(down[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    Health done(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(done.get()), (std::vector<Row>{{"/mnt/isoMount/disc", M, RESTORED}}));
}

// Runs `operation` in a child process that is killed (SIGKILL) right after the real `tool` has
// done its work: what a crash at that instant leaves behind.
void killed_after(sandbox::FakeTools &tools, const std::string &tool, const std::function<void()> &operation) {
    tools.add_script(tool, "/usr/bin/" + tool + " \"$@\"; kill -9 $CRASH_PID");
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("CRASH_PID", std::to_string(::getpid()).c_str(), 1);
        operation();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
    tools.add_script(tool, "exec /usr/bin/" + tool + " \"$@\"");
}

TEST_F(RestoreTest, WhatACrashedAddOrDeleteLeavesIsSeenAndRepaired) {
    add_real("deleted", "deleted inside");
    const std::string img = disc("added");
    // An add killed after its mount, before the mount was verified and moved into place: the
    // mount stays in the root-only staging directory, where nobody reaches it.
    killed_after(*tools_, "mount", [&] {
        auto rec = record("added", img);
        isoMount__addShare(rec.get());
    });
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/added"));
    EXPECT_EQ(sandbox::run("grep -q ' /run/isomount/staging/mount\\.' /proc/self/mountinfo"), 0);
    // A delete killed after its unmount: a record whose image is no longer mounted.
    killed_after(*tools_, "umount", [] { isoMount__delShare("deleted"); });

    Health seen(isoMount__healthCheck());
    EXPECT_EQ(rows(seen.get()), (std::vector<Row>{{"/mnt/isoMount/deleted", ISOMOUNT_STATE_NOT_MOUNTED, NONE}}));

    // The restore mounts the share again and takes the left-over staged mount down.
    Health repaired(isoMount__restore(ISOMOUNT_RESTORE_UNMOUNT_ORPHANS, nullptr, nullptr));
    EXPECT_EQ(rows(repaired.get()), (std::vector<Row>{{"/mnt/isoMount/deleted", M, RESTORED}}));
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/deleted/hello.txt"), "deleted inside");
    EXPECT_NE(sandbox::run("grep -q ' /run/isomount/staging/mount\\.' /proc/self/mountinfo"), 0);
    EXPECT_EQ(sandbox::run("ls -A /run/isomount/staging | grep -q ."), 1);
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/added"));
    Health after(isoMount__healthCheck());
    EXPECT_EQ(after->problems, 0);
}

TEST_F(RestoreTest, ALeftOverDirectoryIsKeptWhenTheMountFails) {
    // A directory that existed before is not the restore's to remove: its content stays.
    sandbox::write_file("/mnt/HD/HD_a2/iso/zeros.img", std::string(1 << 20, '\0'));
    ASSERT_EQ(::mkdir("/mnt/isoMount/zeros", 0755), 0);
    sandbox::write_file("/mnt/isoMount/zeros/note", "kept");
    seed("HD_a2", {{.name = "zeros", .path = "/mnt/HD/HD_a2/iso/zeros.img", .mount_path = "/mnt/isoMount/zeros"}});
    Health r(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(r.get()), (std::vector<Row>{{"/mnt/isoMount/zeros", ISOMOUNT_STATE_NOT_MOUNTED, FAILED}}));
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/zeros/note"), "kept");
}

// Root reads every file, so an image unreadable to the caller shows with a caller of another uid.
TEST_F(RestoreTest, AnImageTheCallerCannotReadIsReportedAsSuch) {
    const std::string img = disc("locked");
    ASSERT_EQ(::chmod(img.c_str(), 0600), 0);
    seed("HD_a2", {share_on("HD_a2", "locked")});
    ASSERT_EQ(::setresuid(65534, 65534, 0), 0);
    Health r(isoMount__healthCheck());
    ASSERT_EQ(::setresuid(0, 0, 0), 0);
    EXPECT_EQ(rows(r.get()), (std::vector<Row>{{"/mnt/isoMount/locked", ISOMOUNT_STATE_IMAGE_UNREADABLE, NONE}}));
}

// The mount tool opens the image by its path after every check has passed. A mount tool that
// puts a link to a root-only image in the image's place right before it mounts stands for a user
// who wins that race: what it mounted is not the file checked, so it is taken down again, by the
// restore and by the add alike.
TEST_F(RestoreTest, AnImageReplacedBetweenTheCheckAndTheMountIsTakenDownAgain) {
    ASSERT_EQ(sandbox::run("mkdir -m 0700 /mnt/HD/HD_a2/private"), 0);
    const std::string secret = image("/mnt/HD/HD_a2/private/secret.img", "secret");
    const std::string raced = disc("raced");
    const std::string plain = sandbox::read_file(raced);
    tools_->add_script("mount", "ln -sf " + secret + " " + raced + "; exec /usr/bin/mount \"$@\"");

    seed("HD_a2", {share_on("HD_a2", "raced")});
    Health r(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(rows(r.get()), (std::vector<Row>{{"/mnt/isoMount/raced", ISOMOUNT_STATE_IMAGE_LINK, FAILED}}));
    EXPECT_NE(std::string(isoMount_last_error()).find("was replaced while it was being mounted"), std::string::npos)
        << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/raced"));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/raced"));  // made by this restore, so removed again

    // The add of the same image, put back as it was.
    ASSERT_EQ(::unlink(raced.c_str()), 0);
    sandbox::write_file(raced, plain);
    seed("HD_a2", {});
    auto rec = record("added", raced);
    EXPECT_EQ(isoMount__addShare(rec.get()), 0);
    EXPECT_NE(std::string(isoMount_last_error()).find("was replaced while it was being mounted"), std::string::npos)
        << isoMount_last_error();
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/added"));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/added"));
    EXPECT_EQ(load(), std::vector<Share>{});
    EXPECT_EQ(sandbox::sandbox_loop_devices_left(), Lines{});
}

TEST_F(RestoreTest, SeesAnImageReplacedUnderAMountedShare) {
    add_real("disc", "first version");
    // The image file is replaced while the old one stays mounted: the share no longer shows it.
    const std::string img = "/mnt/HD/HD_a2/iso/disc.img";
    image("/mnt/HD/HD_a2/iso/new.img", "second version");
    ASSERT_EQ(std::rename("/mnt/HD/HD_a2/iso/new.img", img.c_str()), 0);
    Health r(isoMount__healthCheck());
    EXPECT_EQ(rows(r.get()), (std::vector<Row>{{"/mnt/isoMount/disc", ISOMOUNT_STATE_OTHER_IMAGE, NONE}}));
    EXPECT_EQ(r->problems, 1);
}

TEST_F(RestoreTest, OrphanMountsAreListedAndTakenDownOnlyOnRequest) {
    add_real("kept", "kept inside");
    // What an add killed after its mount leaves: a mount that no record names. Mounts outside
    // the mount root, or whose path only starts like it, are none of the restore's business.
    const std::string stray = disc("stray");
    for (const char *d : {"/mnt/isoMount/stray", "/mnt/isoMountX", "/mnt/other"}) {
        ASSERT_EQ(::mkdir(d, 0755), 0);
        ASSERT_EQ(sandbox::run("mount -o loop " + stray + " " + d), 0) << d;
    }
    // A mount inside the orphan comes off first.
    ASSERT_EQ(sandbox::run("mount -t tmpfs none /mnt/isoMount/stray/lost+found"), 0);

    Health status(isoMount__healthCheck());
    EXPECT_EQ(rows(status.get()), (std::vector<Row>{{"/mnt/isoMount/kept", M, NONE},
                                                    {"/mnt/isoMount/stray", ISOMOUNT_STATE_ORPHAN, NONE},
                                                    {"/mnt/isoMount/stray/lost+found", ISOMOUNT_STATE_ORPHAN, NONE}}));
    EXPECT_EQ(status->shares, 1);
    EXPECT_STREQ(entry(status.get(), "/mnt/isoMount/stray")->source, stray.c_str());
    EXPECT_STREQ(entry(status.get(), "/mnt/isoMount/stray")->name, "");

    Health left(isoMount__restore(0, nullptr, nullptr));
    EXPECT_EQ(left->problems, 2);
    EXPECT_EQ(left->failed, 0);
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/stray"));

    Health taken(isoMount__restore(ISOMOUNT_RESTORE_UNMOUNT_ORPHANS, nullptr, nullptr));
    EXPECT_EQ(rows(taken.get()),
              (std::vector<Row>{{"/mnt/isoMount/kept", M, NONE},
                                {"/mnt/isoMount/stray", ISOMOUNT_STATE_UNMOUNTED, ISOMOUNT_ACTION_UNMOUNTED},
                                {"/mnt/isoMount/stray/lost+found", ISOMOUNT_STATE_UNMOUNTED, ISOMOUNT_ACTION_UNMOUNTED}}));
    EXPECT_EQ(taken->problems, 0);
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/stray"));
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/stray"));
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/kept"));
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMountX"));
    EXPECT_TRUE(sandbox::is_mounted("/mnt/other"));

    Health clean(isoMount__healthCheck());
    EXPECT_EQ(rows(clean.get()), (std::vector<Row>{{"/mnt/isoMount/kept", M, NONE}}));
}

TEST_F(RestoreTest, ProgressCountsTheSharesThatNeededWork) {
    seed("HD_a2", {share_on("HD_a2", "one"), share_on("HD_a2", "two"),
                   {.name = "missing", .path = "/mnt/HD/HD_a2/iso/missing.img", .mount_path = "/mnt/isoMount/missing"}});
    disc("one");
    disc("two");
    std::vector<std::string> seen;
    auto cb = [](int32_t done, int32_t total, const isoMountShareStatus *e, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(done) + "/" + std::to_string(total) +
                                                                " " + e->name);
    };
    Health r(isoMount__restore(0, cb, &seen));
    EXPECT_EQ(seen, (Lines{"1/2 one", "2/2 two"}));
}

struct StatusFree {
    void operator()(isoMountStatusReport *r) const { isoMount_status_free(r); }
};
using Status = std::unique_ptr<isoMountStatusReport, StatusFree>;

// Every field of every entry of either report, as text, for a comparison that names what differs.
template <class Report>
std::vector<std::string> fields(const Report *r) {
    std::vector<std::string> v;
    for (int32_t i = 0; r != nullptr && i < r->count; ++i) {
        const auto &e = r->entry[i];
        v.push_back(std::string(e.name) + "|" + e.path + "|" + e.mount_path + "|" + e.source + "|" +
                    std::to_string(e.state) + "|" + std::to_string(e.action) + "|" + std::to_string(e.mount_result) +
                    "|" + std::to_string(e.sys_errno));
    }
    return v;
}

template <class A, class B>
void expect_same_counts(const A *a, const B *b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->count, b->count);
    EXPECT_EQ(a->shares, b->shares);
    EXPECT_EQ(a->problems, b->problems);
    EXPECT_EQ(a->failed, b->failed);
}

// The lean report is the published one in other clothes: every kind of entry (mounted, missing
// image, a record hidden by an earlier one of its name, an orphan) reads the same in both, before
// and after a restore, and the progress calls see the same entries.
TEST_F(RestoreTest, TheLeanReportHoldsWhatThePublishedOneHolds) {
    add_real("kept", "kept inside");
    add_real("down", "down inside");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/down"), 0);
    seed("HD_b2", {share_on("HD_b2", "kept"),
                   {.name = "missing", .path = "/mnt/HD/HD_b2/iso/missing.img", .mount_path = "/mnt/isoMount/missing"}});
    const std::string stray = disc("stray");
    ASSERT_EQ(::mkdir("/mnt/isoMount/stray", 0755), 0);
    ASSERT_EQ(sandbox::run("mount -o loop " + stray + " /mnt/isoMount/stray"), 0);

    Health published(isoMount__healthCheck());
    Status lean(isoMount_status_check());
    expect_same_counts(published.get(), lean.get());
    EXPECT_EQ(fields(lean.get()), fields(published.get()));
    EXPECT_EQ(rows(published.get()), (std::vector<Row>{{"/mnt/isoMount/kept", M, NONE},
                                                       {"/mnt/isoMount/down", ISOMOUNT_STATE_NOT_MOUNTED, NONE},
                                                       {"/mnt/isoMount/missing", ISOMOUNT_STATE_IMAGE_MISSING, NONE},
                                                       {"/mnt/isoMount/kept", ISOMOUNT_STATE_DUPLICATE, NONE},
                                                       {"/mnt/isoMount/stray", ISOMOUNT_STATE_ORPHAN, NONE}}));

    using Seen = std::vector<std::string>;
    auto lean_cb = [](int32_t done, int32_t total, const isoMountStatusView *e, void *ctx) {
        static_cast<Seen *>(ctx)->push_back(std::to_string(done) + "/" + std::to_string(total) + " " + e->mount_path +
                                            " " + std::to_string(e->action) + " " + e->source);
    };
    Seen lean_seen;
    Status restored(isoMount_status_restore(ISOMOUNT_RESTORE_UNMOUNT_ORPHANS, lean_cb, &lean_seen));
    ASSERT_NE(restored, nullptr) << isoMount_last_error();
    EXPECT_EQ(lean_seen, (Seen{"1/2 /mnt/isoMount/down 1 /mnt/HD/HD_a2/iso/down.img", "2/2 /mnt/isoMount/stray 2 "}));
    EXPECT_EQ(restored->failed, 2);  // the missing image, and the record no load hands out
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/down/hello.txt"), "down inside");
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/stray"));

    // The published restore, on what the lean one left, says the same as a lean one.
    Health published_again(isoMount__restore(0, nullptr, nullptr));
    Status lean_again(isoMount_status_restore(0, nullptr, nullptr));
    expect_same_counts(published_again.get(), lean_again.get());
    EXPECT_EQ(fields(lean_again.get()), fields(published_again.get()));
}

// The mount table as the kernel writes it: escaped blanks, optional fields of any number, and
// lines that are no mountinfo lines at all.
TEST(MountinfoTest, ReadsMountPointsAndSourcesOfEveryLine) {
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "90 22 7:3 / /mnt/isoMount/disc\\040one rw,relatime - ext4 /dev/loop3 rw\n"
        "91 22 7:4 / /mnt/isoMount/a\\134b\\011c rw master:3 propagate_from:2 - squashfs /dev/loop4 ro\n"
        "92 22 0:50 / /mnt/isoMount/fuse rw - fuse.iso /mnt/HD/HD_a2/x\\040y.iso rw\n"
        "garbage\n"
        "93 22 0:51 / /mnt/no-dash rw shared:4\n"
        "94 22 0:52 / /mnt/t rw - tmpfs none rw\n";
    std::FILE *in = ::fmemopen(const_cast<char *>(table.data()), table.size(), "r");
    ASSERT_NE(in, nullptr);
    std::vector<isomount::ops::KernelMount> mounts;
    EXPECT_TRUE(isomount::ops::read_mountinfo(in, mounts));
    std::fclose(in);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &m : mounts) got.emplace_back(m.mount_point, m.source);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"/", "/dev/sda1"},
                                                                     {"/mnt/isoMount/disc one", "/dev/loop3"},
                                                                     {"/mnt/isoMount/a\\b\tc", "/dev/loop4"},
                                                                     {"/mnt/isoMount/fuse", "/mnt/HD/HD_a2/x y.iso"},
                                                                     {"/mnt/t", "none"}}));
}

// Where the loop device cannot be asked, the backing file's name decides; only "loopN" names are
// looked up, and a source that is no loop device is its own origin.
TEST(MountOriginTest, ReadsTheBackingFileOfLoopDevicesOnly) {
    sandbox::require();
    sandbox::write_file("/tmp/sys/loop7/loop/backing_file", "/mnt/HD/HD_a2/iso/disc.img\n");
    sandbox::write_file("/tmp/sys/loopx/loop/backing_file", "/secret\n");
    struct Case {
        std::string source;
        std::string text;
        bool loop;
    };
    const Case cases[] = {
        {"/dev/loop7", "/mnt/HD/HD_a2/iso/disc.img", true},
        {"/dev/loopx", "/dev/loopx", false},
        {"/dev/loop99", "", true},
        {"/mnt/HD/HD_a2/x.iso", "/mnt/HD/HD_a2/x.iso", false},
        {"/dev/../tmp/sys/loop7", "/dev/../tmp/sys/loop7", false},
    };
    for (const Case &c : cases) {
        const auto o = isomount::ops::mount_origin(c.source, "/tmp/sys/");
        EXPECT_EQ(o.text, c.text) << c.source;
        EXPECT_EQ(o.loop, c.loop) << c.source;
    }
    isomount::ops::MountOrigin by_name{.text = "/mnt/HD/HD_a2/iso/disc.img", .loop = true};
    EXPECT_TRUE(isomount::ops::origin_is_image(by_name, "/mnt/HD/HD_a2/iso/disc.img"));
    EXPECT_FALSE(isomount::ops::origin_is_image(by_name, "/mnt/HD/HD_a2/iso/other.img"));
    isomount::ops::MountOrigin none{.text = "", .loop = true};
    EXPECT_FALSE(isomount::ops::origin_is_image(none, ""));
}

}  // namespace
}  // namespace ops_test
