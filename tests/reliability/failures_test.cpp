// Failures on the way to the disk: a full /tmp, a full or read-only volume, a volume file that
// cannot be read, paths planted by another user, and the operation lock held by someone else.
// Each one fails the operation with its reason and leaves every stored file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "isomount.h"
#include "lock/lock.hpp"
#include "reliability_support.hpp"

namespace reltest {
namespace {

using tooltest::kImage;
using tooltest::ToolResult;

// `what` labels the trace. `args` is the command line after the program name: args[0] is the
// subcommand and args[1] the share's name, and the tests build the expected messages from these
// positions.
struct Operation {
    const char *what;
    std::vector<std::string> args;
};

// One change of a share on volume HD_a2 for every changing subcommand.
const std::vector<Operation> kOperationsOnA = {
    {"add", {"add", "new1", kImage}},
    {"modify", {"modify", "a3", "--comment", "changed"}},
    {"public", {"public", "a4"}},
    {"remote", {"remote", "a5", "off"}},
    {"rename", {"rename", "a6", "renamed"}},
    {"delete --keep-mount", {"delete", "a7", "--keep-mount"}},
};

class StorageFailures : public ReliabilityTest {};

// A tmpfs of its own on volume HD_a2 with the image and 20 seeded shares per volume.
void small_volume() {
    // The mount comes first because it hides whatever the directory held before; the iso
    // directory, the image and the seeded records must be created on the new file system to be
    // part of the test.
    ASSERT_EQ(sandbox::run("mount -t tmpfs -o size=8m sandbox-vol /mnt/HD/HD_a2 && mkdir /mnt/HD/HD_a2/iso"), 0);
    sandbox::make_ext4_image(kImage, {{tooltest::kImageFile, tooltest::kImageText}}, 2048);
    seed(20);
}

void fill(const std::string &dir) {
    // dd has no count, so it writes until the device refuses. The first run takes whole 4 KiB
    // blocks, and the second, byte by byte, takes what is left below that size. After this even a
    // small store finds no room.
    sandbox::run("dd if=/dev/zero of=" + dir + "/.fill bs=4k 2>/dev/null; dd if=/dev/zero of=" + dir +
                 "/.fill2 bs=1 2>/dev/null; sync");
}

TEST_F(StorageFailures, EveryOperationFailsWithItsReasonAndTheFilesStayAsTheyWere) {
    const struct {
        const char *what;
        std::function<void()> break_it, mend_it;
        const char *reason;
    } cases[] = {
        {"/tmp full",
         [] {
             // Seeding and measuring come before the squeeze, while /tmp still has room.
             seed(20);
             std::string used;
             sandbox::run("df -k --output=used /tmp | tail -1", &used);
             // The new limit is the present use plus 512 KiB, for instance 3000 used gives 3512.
             // It has to lie above the use, as a tmpfs cannot be shrunk below what it holds, and
             // close to it, so that filling takes little memory.
             const long kib = std::atol(used.c_str()) + 512;
             ASSERT_EQ(sandbox::run("mount -o remount,size=" + std::to_string(kib) + "k /tmp"), 0);
             fill("/tmp");
         },
         [] { sandbox::run("rm -f /tmp/.fill /tmp/.fill2; mount -o remount,size=50% /tmp"); },
         "No space left on device"},
        {"volume full", [] { small_volume(); fill("/mnt/HD/HD_a2"); }, [] {}, "No space left on device"},
        {"volume read-only",
         [] {
             // The records have to be written before the remount, since nothing can be stored on
             // the volume afterwards.
             small_volume();
             ASSERT_EQ(sandbox::run("mount -o remount,ro /mnt/HD/HD_a2"), 0);
         },
         [] {}, "Read-only file system"},
    };
    for (const auto &c : cases) {
        for (const Operation &op : kOperationsOnA) {
            SCOPED_TRACE(std::string(c.what) + ": " + op.what);
            // Every pairing of a failure with an operation, 3 * 6 = 18 in all, starts from a fresh
            // state. The framework calls SetUp just once per test, so the loop calls it again,
            // after the previous round's mounts are gone.
            sandbox::cleanup_mounts();
            SetUp();
            c.break_it();
            // Taken after the failure is set up, because break_it also seeds the shares.
            const auto before = stored();
            ToolResult r = isoshare_at(op.args);
            // The result is already held in `r`, so the cause can be removed before the checks,
            // which then run with a usable /tmp even when one of them fails.
            c.mend_it();
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(r.err.find("volume /mnt/HD/HD_a2: "), std::string::npos) << r;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r;
            // The reason names the share that was asked for.
            EXPECT_NE(r.err.find("share '" + op.args[1] + "'"), std::string::npos) << r;
            EXPECT_EQ(stored(), before);
            // No mount is left that no record names (the add's own unmount tells the media service),
            // and no service was told of a change.
            EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/new1"));
            std::vector<std::string> told = sandbox::service_log();
            // Erased for the add alone. For any other operation the same line in the log would be
            // a notification about a change that did not happen, and the comparison with the empty
            // list below fails.
            if (op.args[0] == "add") std::erase(told, "mediactl -c");
            EXPECT_EQ(told, std::vector<std::string>{});
        }
    }
}

TEST_F(StorageFailures, ADeleteWhoseRecordCannotBeStoredSaysItWasUnmounted) {
    small_volume();
    // The add needs room for its record, so it runs before the volume is filled; the delete then
    // fails at storing, after its unmount has been done.
    ASSERT_EQ(isoshare_at({"add", "m1", kImage}).status, 0);
    ASSERT_TRUE(sandbox::is_mounted("/mnt/isoMount/m1"));
    // (A volume holding a loop-mounted image cannot be made read-only; a full one fails alike.)
    fill("/mnt/HD/HD_a2");
    const auto before = stored();
    ToolResult r = isoshare_at({"delete", "m1"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("share 'm1' was unmounted, but its record could not be removed: volume /mnt/HD/HD_a2: "),
              std::string::npos)
        << r;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r;
    // The record stays (a record whose image is not mounted, which the restore can see).
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/m1"));
    EXPECT_EQ(stored(), before);
    const std::vector<std::string> names = names_in(before.at("HD_a2"));
    // Since the files equal `before`, finding m1 once in `before` proves that the surviving record
    // is the one of the deleted share, and not merely that nothing changed.
    EXPECT_EQ(std::count(names.begin(), names.end(), "m1"), 1);
}

class UnreadableFile : public ReliabilityTest {};

TEST_F(UnreadableFile, IsKeptByEveryChangeAndReportedByListAndShow) {
    const std::string a = config_path("HD_a2");
    const struct {
        const char *what;
        std::function<void()> spoil;
    } cases[] = {
        {"a bad byte in a comment",
         [&] {
             std::string text = sandbox::read_file(a);
             // The byte 0xFF occurs nowhere in valid UTF-8. It sits in a comment ahead of the root
             // element, so all records are still intact and the file is unreadable for its
             // encoding alone.
             text.insert(text.find("<config>"), "<!-- \xff -->\n");
             sandbox::write_file(a, text);
         }},
        {"cut short", [&] { sandbox::write_file(a, sandbox::read_file(a).substr(0, 700)); }},
        {"a count that is no number",
         [&] {
             std::string text = sandbox::read_file(a);
             // 16 is the length of "<count>5</count>" (7 + 1 + 8). The 5 matches seed(5) below;
             // with another seed the text would not be found and replace() would throw. The XML
             // stays well formed, so this is refused for its value and not for its syntax.
             text.replace(text.find("<count>5</count>"), 16, "<count>five</count>");
             sandbox::write_file(a, text);
         }},
        {"a directory in its place", [&] {
             ::unlink(a.c_str());
             // The file inside makes the directory recognisable later: the checks test for it, as
             // a directory has no text to compare.
             sandbox::write_file(a + "/inside", "kept");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils the file in its own way, so it needs newly seeded files to start from.
        SetUp();
        seed(5);
        c.spoil();
        // "<dir>" stands for the directory case, in which `unchanged` then checks that the inner
        // file still exists. In the other cases the text itself must stay the same byte for byte.
        const std::string spoiled = sandbox::exists(a + "/inside") ? "<dir>" : sandbox::read_file(a);
        auto unchanged = [&] {
            EXPECT_EQ(sandbox::exists(a + "/inside") ? "<dir>" : sandbox::read_file(a), spoiled);
        };

        ToolResult list = isoshare_at({"list", "--json"});
        // The status is 1 although a list is printed: a caller learns that it is incomplete, and
        // still gets the five shares b0 to b4.
        EXPECT_EQ(list.status, 1) << list;
        EXPECT_NE(list.err.find("Volume_1 (/mnt/HD/HD_a2): its configuration file '" + a + "' cannot be read"),
                  std::string::npos)
            << list;
        EXPECT_EQ(tooltest::parse_json(list)["count"], 5) << "the other volume's shares are listed";
        ToolResult show = isoshare_at({"show", "b1"});
        // b1 lies on the readable volume, yet the command reports the unreadable one through its
        // status and message.
        EXPECT_EQ(show.status, 1) << show;
        EXPECT_NE(show.err.find("cannot be read"), std::string::npos) << show;

        char *bad = isoMount_unreadable_config(1);
        // The null case is turned into text because building a std::string from a null pointer is
        // undefined; a wrong result then shows as a failed comparison and not as a crash.
        EXPECT_EQ(bad != nullptr ? std::string(bad) : "<null>", a);
        // The returned string belongs to the caller. free() accepts null, so no check is needed.
        std::free(bad);
        EXPECT_EQ(isoMount_unreadable_config(2), nullptr);
        EXPECT_EQ(isoMount_unreadable_config(3), nullptr) << "not listed";

        // A change on the other volume works and leaves the file alone.
        ToolResult mod = isoshare_at({"modify", "b2", "--comment", "changed"});
        // This change concerns HD_b2, so the spoiled file of HD_a2 must neither stop it nor be
        // rewritten along the way.
        EXPECT_EQ(mod.status, 0) << mod;
        unchanged();
        // A change that needs the volume fails, says why, and takes its mount down again.
        ToolResult add = isoshare_at({"add", "new1", kImage});
        EXPECT_EQ(add.status, 1) << add;
        EXPECT_NE(add.err.find(a + " cannot be read; it is kept as it is"), std::string::npos) << add;
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/new1"));
        unchanged();
        // Removes a file and a directory alike; a directory left here would stand where the next
        // case has to write its file.
        sandbox::run("rm -rf " + a);
    }
}

class PlantedPaths : public ReliabilityTest {};

// Runs a shell line as the unprivileged user nobody.
int as_nobody(const std::string &line) {
    // quote() keeps the line one argument, so its redirections and links are carried out by the
    // inner shell as nobody. Unquoted, a ">" would be handled by the outer shell, and the planted
    // file would belong to the wrong user.
    return sandbox::run("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + quote(line));
}

TEST_F(PlantedPaths, WhatNobodyPlantsAtTheOldTemporaryPathsIsNeitherUsedNorFollowed) {
    const std::string target = config_path("HD_b2");
    const struct {
        const char *what;
        std::string plant;  // %s: the path
    } plants[] = {
        {"directory", "mkdir %s && touch %s/x"},
        {"fifo", "mkfifo %s"},
        {"file", "echo '<config/>' > %s"},
        {"link to a volume file", "ln -s " + target + " %s"},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        SetUp();
        seed(10);
        for (const char *old : {"/tmp/.iso_mount_merge.xml", "/tmp/mtab"}) {
            std::string line = p.plant;
            // A plant may name the path twice, as the directory one does, so the search repeats
            // until no %s is left. It ends because the inserted paths contain none.
            for (std::size_t at; (at = line.find("%s")) != std::string::npos;) line.replace(at, 2, old);
            ASSERT_EQ(as_nobody(line), 0) << line;
        }
        // The three changes cover both volumes, and none of them adds or removes a share, so both
        // files must still hold ten names afterwards.
        EXPECT_EQ(isoshare_at({"modify", "a1", "--comment", "x"}).status, 0);
        EXPECT_EQ(isoshare_at({"remote", "b1", "off"}).status, 0);
        EXPECT_EQ(isoshare_at({"rename", "a2", "a2new"}).status, 0);
        EXPECT_EQ(names_in(sandbox::read_file(config_path("HD_a2"))).size(), 10u);
        EXPECT_EQ(names_in(sandbox::read_file(target)).size(), 10u);
        for (const char *old : {"/tmp/.iso_mount_merge.xml", "/tmp/mtab"}) {
            // lstat looks at the link itself. With stat the link case would report the owner of
            // the volume file it points to, and a fifo or directory would look the same either
            // way.
            struct stat st {};
            ASSERT_EQ(::lstat(old, &st), 0) << old;
            EXPECT_EQ(st.st_uid, 65534u) << old << ": still nobody's, untouched";
        }
    }
}

TEST_F(PlantedPaths, ALinkReplantedInALoopLosesNoRecord) {
    seed(10);
    // Re-plants a link (and in turn a directory) at the old path as fast as it can, until killed.
    const std::string loop = "while :; do rm -rf /tmp/.iso_mount_merge.xml; ln -s " + config_path("HD_b2") +
                             " /tmp/.iso_mount_merge.xml; rm -f /tmp/.iso_mount_merge.xml; mkdir "
                             "/tmp/.iso_mount_merge.xml; done";
    std::string pid;
    // "$!" is the process id of the background job, needed to stop it later. The loop's own output
    // is discarded so that the id is all that gets captured.
    ASSERT_EQ(sandbox::run("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + quote(loop) +
                               " >/dev/null 2>&1 & echo $!",
                           &pid),
              0);
    // Twenty rounds over ten shares change each share twice: a9 gets "round 9" and then "round
    // 19", the last text written, which is looked for below. The many rounds give the loop many
    // different moments to swap the path during a store.
    for (int i = 0; i < 20; ++i) {
        ToolResult r = isoshare_at({"modify", "a" + std::to_string(i % 10), "--comment", "round " + std::to_string(i)});
        EXPECT_EQ(r.status, 0) << r;
    }
    sandbox::run("kill " + pid);
    const std::string a = sandbox::read_file(config_path("HD_a2"));
    EXPECT_EQ(names_in(a).size(), 10u);
    EXPECT_NE(a.find("<comment>round 19</comment>"), std::string::npos);
    // This is the file the planted link points to, so writing through the link would show here as
    // lost or foreign records.
    EXPECT_EQ(names_in(sandbox::read_file(config_path("HD_b2"))).size(), 10u);
}

class LockHeldElsewhere : public ReliabilityTest {
  protected:
    // The wait limit outlives the test that set it. TearDown also runs when an ASSERT has ended
    // the test early, so later tests in this process do not inherit the short wait.
    void TearDown() override {
        isomount::lock::set_wait_limit_ms(0);
        ReliabilityTest::TearDown();
    }
};

TEST_F(LockHeldElsewhere, EveryChangingOperationFailsWithoutChangingAnything) {
    seed(5);
    // The holder keeps the lock until it is told to go, so a call could wait for it without end;
    // 200 ms makes every refused call return soon. It is set before the fork and so applies to the
    // child as well.
    isomount::lock::set_wait_limit_ms(200);
    // `up` carries the child's answer whether it has the lock, `down` the parent's word that it
    // may end. The pipes replace sleeps, so the order of events does not depend on timing.
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        isomount::OperationLock lock;
        char c = lock ? 'y' : 'n';
        // The child reports and then blocks in read(), still holding the lock. _exit runs no
        // destructor, so it is the end of the process that gives the lock up.
        if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) < 0) ::_exit(2);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried for the lock. Calls made before that could succeed and
    // change the files.
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const auto before = stored();

    auto node = std::make_unique<isoMountNode>();
    std::snprintf(node->name, sizeof node->name, "%s", "new1");
    std::snprintf(node->path, sizeof node->path, "%s", kImage);
    std::snprintf(node->available, sizeof node->available, "%s", "yes");
    // A copy with another name: the add needs a new share, the modify one that exists, since
    // otherwise it could fail for a reason other than the lock.
    auto mod = std::make_unique<isoMountNode>(*node);
    std::snprintf(mod->name, sizeof mod->name, "%s", "a1");
    // The refused value differs by function: 0 for most, a code of its own for the two deletes,
    // and -1 for the merge.
    const struct {
        const char *what;
        std::function<int()> call;
        int refused;
    } calls[] = {
        {"add", [&] { return isoMount__addShare(node.get()); }, 0},
        {"modify", [&] { return isoMount__modShare(mod.get()); }, 0},
        {"public", [] { return isoMount__publicOn("a2"); }, 0},
        {"remote", [] { return isoMount__remote("a3", 0); }, 0},
        {"rename", [] { return isoMount_rename("a4", "other"); }, 0},
        {"user rename", [] { return isoMount_user_rename("alice", "alicia", 1); }, 0},
        {"delete", [] { return isoMount__delShare("b1"); }, ISOMOUNT_DEL_LOCKED},
        {"delete from the list", [] { return isoMount__delShareList("b2"); }, ISOMOUNT_DEL_LOCKED},
        {"merge", [] { return merge_ads_local_iso_xml(); }, -1},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.what);
        EXPECT_EQ(call.call(), call.refused);
        // The return value alone does not prove the cause, as 0 could stand for another failure.
        // The message is read right after the call, before a further one can replace it.
        EXPECT_NE(std::string(isoMount_last_error()).find("operation lock"), std::string::npos) << isoMount_last_error();
        EXPECT_EQ(stored(), before);
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/new1"));
        EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{});
    }
    // Reading takes no lock.
    isoMountList *list = isoMount__getInfo();
    ASSERT_NE(list, nullptr);
    // Five seeded shares on each of the two volumes, read in full while the other process still
    // holds the lock.
    EXPECT_EQ(list->count, 10);
    Free_isoMountList(list);

    // Any byte will do; it ends the child's read. Waiting for the child before the last call makes
    // sure that the lock is free by then.
    ASSERT_EQ(::write(down[1], &c, 1), 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(isoMount__remote("a3", 0), 1) << "free again once the holder is gone";
}

}  // namespace
}  // namespace reltest
