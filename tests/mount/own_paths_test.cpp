// The caller's own side with real loop mounts: a directory or image path that holds a decision
// text never decides (the tools print the paths in their messages), a failure reported while a
// new filesystem sits on the directory takes it down, a link is never acted on, and the force
// unmount refuses instead of letting "fuser -k" kill its own process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isomount.h"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using mount_test::FakeToolsTest;

// Gives the path in the form the engine puts on a command line. The encoder's result is heap
// memory, freed here once copied; a null result becomes an empty string.
std::string escaped(const std::string &path) {
    char *e = shell_string_encode(path.c_str());
    std::string s = e != nullptr ? e : "";
    std::free(e);
    return s;
}

// Text for a shell script's single-quoted word.
std::string sq(const std::string &text) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the word, adds an
    // escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The fake tools here do the real work but can print a chosen text, so what the kernel did and
// what the caller reads can be set against each other.
class OwnPaths : public FakeToolsTest {
  protected:
    // The base set-up comes first because it resets the sandbox, which would undo the steps after
    // it.
    void SetUp() override {
        FakeToolsTest::SetUp();
        sandbox::use_platform_commands();
        image_ = sandbox::make_ext4_image("/tmp/disc.ext4", {{"f", "data"}});
    }
    // "mount" that really mounts, then prints `text`.
    void mount_printing(const std::string &text) {
        // The real tool's output is dropped, and since printf runs last the script exits with 0
        // even if the mount failed. The text goes in as an argument to '%s\n', so a percent sign
        // in it stays literal.
        tools().add_script("mount", "/usr/bin/mount \"$@\" >/dev/null 2>&1\nprintf '%s\\n' " + sq(text));
    }
    void umount_printing(const std::string &text) {
        tools().add_script("umount", "/usr/bin/umount \"$@\" >/dev/null 2>&1\nprintf '%s\\n' " + sq(text));
    }
    // Logs the call, then becomes the real tool, so its output and exit status reach the caller
    // unchanged.
    void real(const std::string &tool) { tools().add_script(tool, "exec /usr/bin/" + tool + " \"$@\""); }
    std::string image_;
};

TEST_F(OwnPaths, ADecisionTextInAPathNeverDecidesTheMount) {
    // Each row pairs a message with the return code and the state the kernel must show afterwards.
    // `output` is a function because the messages are built from the row's own paths.
    struct Row {
        const char *what;
        std::string dir, image_name;
        std::function<std::string(const std::string &dir, const std::string &img)> output;
        int code;
        bool mounted;
    } rows[] = {
        {"busy in the directory, read-only warning", "/mnt/isoMount/disc is busy", "/tmp/disc.img",
         [](const std::string &d, const std::string &) {
             return "mount: " + d + ": WARNING: source write-protected, mounted read-only.";
         },
         0, true},
        {"decision texts in the image path", "/mnt/isoMount/x", "/tmp/mount failed; is busy.img",
         [](const std::string &d, const std::string &i) { return "mount: " + d + ": " + i + " mounted read-only."; },
         0, true},
        {"the directory as escaped", "/mnt/isoMount/is not a directory", "/tmp/disc.img",
         [](const std::string &d, const std::string &) { return "mount: " + escaped(d) + ": mounted."; }, 0, true},
        {"the directory as the kernel resolves it", "/mnt/isoMount//is busy/", "/tmp/disc.img",
         [](const std::string &, const std::string &) { return "mount: /mnt/isoMount/is busy: mounted."; }, 0, true},
        // The tool's own words still decide, and the mount it made anyway is taken down.
        {"busy said by the tool", "/mnt/isoMount/x", "/tmp/disc.img",
         [](const std::string &d, const std::string &) { return "mount: " + d + " is busy"; }, -4, false},
        {"failure said by the tool", "/mnt/isoMount/is busy", "/tmp/disc.img",
         [](const std::string &, const std::string &) { return "mount: mounting /dev/loop0 failed: mount failed"; },
         -2, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        mount_test::make_dirs(r.dir);
        // The one image is renamed for each row and renamed back at the end, so the next row finds
        // it under `image_` again.
        ASSERT_EQ(::rename(image_.c_str(), r.image_name.c_str()), 0);
        mount_printing(r.output(r.dir, r.image_name));
        EXPECT_EQ(isoMount__mountAction(r.image_name.c_str(), r.dir.c_str()), r.code);
        // The kernel lists the resolved path: "/mnt/isoMount//is busy/" appears as
        // "/mnt/isoMount/is busy". realpath allocates the result, which is freed below.
        char *canonical = ::realpath(r.dir.c_str(), nullptr);
        ASSERT_NE(canonical, nullptr);
        EXPECT_EQ(sandbox::is_mounted(canonical), r.mounted);
        std::free(canonical);
        // A mount taken down must give back its loop device too; in the other rows the device is
        // still in use.
        if (!r.mounted) {
            EXPECT_EQ(sandbox::sandbox_loop_devices_left(), std::vector<std::string>{});
        }
        // Some rows share a directory, such as "/mnt/isoMount/x"; a mount left from an earlier row
        // would make the later check for "not mounted" fail.
        sandbox::cleanup_mounts();
        ASSERT_EQ(::rename(r.image_name.c_str(), image_.c_str()), 0);
    }
}

TEST_F(OwnPaths, ADecisionTextInThePathNeverDecidesTheUnmount) {
    const std::string dir = "/mnt/isoMount/device is busy";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image_.c_str(), dir.c_str()), 0);
    real("fuser");
    // The only "device is busy" in this message comes from the directory's name, so the unmount
    // must count as done.
    umount_printing("umount: " + dir + " unmounted");
    EXPECT_EQ(isoMount__umountAction(dir.c_str()), 0);
    EXPECT_FALSE(sandbox::is_mounted(dir));
    // A successful unmount also removes the directory.
    EXPECT_FALSE(sandbox::exists(dir));
}

TEST_F(OwnPaths, TheUnmountRefusesWhenItsOwnProcessUsesTheShare) {
    const std::string dir = "/mnt/isoMount/mine";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image_.c_str(), dir.c_str()), 0);
    real("fuser");
    real("umount");
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

    // Each `start` begins one kind of use and returns the function that ends it, so the loop can
    // treat all three alike.
    struct Use {
        const char *what;
        std::function<std::function<void()>()> start;  // returns how to stop
    } uses[] = {
        {"working directory",
         [&] {
             EXPECT_EQ(::chdir(dir.c_str()), 0);
             return std::function<void()>([&] { EXPECT_EQ(::chdir(cwd), 0); });
         }},
        {"open file",
         [&] {
             // O_CLOEXEC keeps the tools the engine starts from inheriting the file, so this
             // process alone is its user.
             int fd = ::open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             // The descriptor is captured by value, as the local variable is gone when the stop
             // function runs.
             return std::function<void()>([fd] { ::close(fd); });
         }},
        {"mapped file",
         [&] {
             int fd = ::open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC);
             void *map = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
             EXPECT_NE(map, MAP_FAILED);
             ::close(fd);  // the mapping alone keeps the file in use
             return std::function<void()>([map] { ::munmap(map, 4); });
         }},
    };
    for (const Use &u : uses) {
        SCOPED_TRACE(u.what);
        std::function<void()> stop = u.start();
        tools().clear_log();
        // The engine answers with the busy code, -4, as when the tool itself reports a busy
        // target.
        EXPECT_EQ(isoMount__umountAction(dir.c_str()), -4);
        stop();
        // Not even fuser ran: "fuser -k" would have killed this test process.
        EXPECT_EQ(tools().calls(), (std::vector<std::vector<std::string>>{}));
        EXPECT_TRUE(sandbox::is_mounted(dir));
    }
    // Once this process lets go, the unmount runs as before.
    EXPECT_EQ(isoMount__umountAction(dir.c_str()), 0);
    // The last round cleared the log and then ran nothing, so this one call belongs to the unmount
    // that succeeded.
    EXPECT_EQ(tools().calls("fuser").size(), 1u);
    EXPECT_FALSE(sandbox::is_mounted(dir));
}

TEST_F(OwnPaths, NoLinkIsFollowedByTheUnmountOrTheRemoval) {
    const std::string dir = "/mnt/isoMount/real";
    mount_test::make_dirs(dir);
    ASSERT_EQ(isoMount__mountAction(image_.c_str(), dir.c_str()), 0);
    // One link leads to a mounted share and the other, below, to ordinary data: following the
    // first would unmount the share, following the second could delete the data.
    ASSERT_EQ(::symlink(dir.c_str(), "/mnt/isoMount/evil"), 0);
    mount_test::make_dirs("/mnt/HD/HD_a2/data");
    sandbox::write_file("/mnt/HD/HD_a2/data/keep", "x");
    ASSERT_EQ(::symlink("/mnt/HD/HD_a2/data", "/mnt/isoMount/tovolume"), 0);
    // A mount table that lists the link's path, as a stale "/etc/mtab" could.
    sandbox::set_mtab_file("/dev/loop0 /mnt/isoMount/evil ext4 ro 0 0\n/dev/sda1 /mnt/isoMount/tovolume ext4 rw 0 0\n");
    real("fuser");
    real("umount");
    for (const char *link : {"/mnt/isoMount/evil", "/mnt/isoMount/tovolume"}) {
        SCOPED_TRACE(link);
        // A link gets -1, the answer for a directory that is not mounted, even though the table
        // lists it.
        EXPECT_EQ(isoMount__umountAction(link), -1);
        EXPECT_EQ(isomount::mount::remove_dir_if_unmounted(link), false);
        EXPECT_TRUE(sandbox::exists(link));
    }
    EXPECT_EQ(tools().calls(), (std::vector<std::vector<std::string>>{}));
    EXPECT_TRUE(sandbox::is_mounted(dir));
    // rm has no fake in this test, so the empty call log says nothing about it; the files behind
    // both links show that nothing was removed.
    EXPECT_EQ(sandbox::read_file(dir + "/f"), "data");
    EXPECT_EQ(sandbox::read_file("/mnt/HD/HD_a2/data/keep"), "x");
}

}  // namespace
