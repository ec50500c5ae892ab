// isoMount__mountAction against a fake "mount": every text gives its code, the first matching
// text decides, and output without a decision counts only when a new filesystem really appeared
// (the fake then mounts a tmpfs itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isomount.h"
#include "mount_test_support.hpp"
#include "sandbox.hpp"

namespace {

using Calls = std::vector<std::vector<std::string>>;
using mount_test::MountEngineTest;

// A fake mount that prints `output` and, when asked, mounts a tmpfs on its last argument.
void fake_mount(sandbox::FakeTools &tools, const std::string &output, bool really_mounts) {
    // The text travels through a file and cat, so quotes, control bytes, a NUL or a 10,000-byte
    // line reach the caller without passing through shell quoting in the script.
    sandbox::write_file("/tmp/mount.out", output);
    std::string body = "cat /tmp/mount.out\n";
    // The tool is called as "mount -o loop,ro IMAGE DIR", which makes the directory $4. The full
    // path reaches the real mount; a bare "mount" could find this script again. Exit code 99 marks
    // a real mount that failed.
    if (really_mounts) body += "/usr/bin/mount -t tmpfs share-fs \"$4\" || exit 99\n";
    tools.add_script("mount", body);
}

class FakeMount : public MountEngineTest {};

// Rows vary two things independently: what the fake prints and whether a filesystem appears. That
// separates results decided by a text from results decided by the mount check.
TEST_F(FakeMount, TextsDecideInTheirOrderAndSilenceNeedsANewMount) {
    const std::string dir = "/mnt/isoMount/x";
    const std::string image = "/mnt/HD/HD_a2/disc.iso";
    const std::string long_line(10000, 'L');
    // The codes are -1 for the filesystem type text, -2 for "mount failed" and for anything
    // undecided without a new mount, -3 for "is not a directory" and -4 for "is busy". Lines are
    // judged in order: "is busy" on a line before "mount failed" gives -4. Within one line the
    // text order counts: "mount failed: /dev/loop0 is busy" gives -2. The NUL row passes its
    // length, 18, because a plain literal would end at the NUL.
    struct Row {
        const char *name;
        std::string output;
        bool really_mounts;
        int code;
    } rows[] = {
        {"filesystem type", "mount: you must specify the filesystem type\n", false, -1},
        {"mount failed", "mount: mounting /dev/loop0 on /mnt/isoMount/x failed: mount failed\n", false, -2},
        {"not a directory", "mount: /mnt/isoMount/x: mount point is not a directory.\n", false, -3},
        {"is busy", "mount: /dev/loop0 is busy\n", false, -4},
        {"two texts on one line", "mount failed: /dev/loop0 is busy\n", false, -2},
        {"first deciding line wins", "note\nmount: /dev/loop0 is busy\nmount failed\n", false, -4},
        {"text beats a mount that appeared", "mount: /mnt/isoMount/x is busy\n", true, -4},
        {"decision without final newline", "mount: is not a directory", false, -3},
        {"decision after a 10,000-byte line", long_line + "\nmount failed\n", false, -2},
        {"decision before a NUL byte", std::string("mount failed\0rest\n", 18), false, -2},
        {"the platform's unknown filesystem text",
         "mount: /mnt/isoMount/x: unknown filesystem type 'iso9660'.\n"
         "       dmesg(1) may have more information after failed mount system call.\n",
         false, -2},
        {"silent and nothing mounted", "", false, -2},
        {"silent and mounted", "", true, 0},
        {"warning only and mounted", "mount: /mnt/isoMount/x: WARNING: source write-protected, mounted read-only.\n",
         true, 0},
        {"long undecided output and mounted", long_line + "\r\n" + long_line, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rows that really mount leave a tmpfs on the directory, so each row starts by removing
        // what the one before it left.
        sandbox::cleanup_mounts();
        mount_test::make_dirs(dir);
        sandbox::FakeTools tools;
        tools.clear_log();
        fake_mount(tools, r.output, r.really_mounts);
        EXPECT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), r.code);
        // Comparing the whole list also proves that mount ran exactly once, with image and
        // directory as separate arguments.
        EXPECT_EQ(tools.calls("mount"), (Calls{{"-o", "loop,ro", image, dir}}));
        EXPECT_EQ(tools.names(), (std::vector<std::string>{"mount"}));
    }
}

// The codes say little ("mount failed" for most of what the tools print now): the last error
// carries the tool's own words, as util-linux and BusyBox print them.
TEST_F(FakeMount, AFailureSaysWhyInTheToolsOwnWords) {
    const std::string dir = "/mnt/isoMount/x";
    const std::string image = "/mnt/HD/HD_a2/disc.iso";
    // This hint follows some failures on a line of its own; no expected reason below contains it.
    const std::string dmesg = "       dmesg(1) may have more information after failed mount system call.\n";
    // The reason is the printed text without its leading "mount: " and, where present, the
    // directory and colon after it. Two remaining lines are joined with "; ", and control bytes
    // such as ESC and tab each become "?". BusyBox text names the directory later in the sentence,
    // so there only "mount: " goes.
    struct Row {
        const char *name;
        std::string output;
        int code;
        std::string why;
    } rows[] = {
        {"no filesystem",
         "mount: " + dir + ": wrong fs type, bad option, bad superblock on /dev/loop0, missing codepage or helper "
                           "program, or other error.\n" + dmesg,
         -2, "wrong fs type, bad option, bad superblock on /dev/loop0, missing codepage or helper program, or other error."},
        {"zero-length image", "mount: " + dir + ": can't read superblock on /dev/loop0.\n" + dmesg, -2,
         "can't read superblock on /dev/loop0."},
        {"no iso9660 driver", "mount: " + dir + ": unknown filesystem type 'iso9660'.\n" + dmesg, -2,
         "unknown filesystem type 'iso9660'."},
        {"image missing", "mount: " + dir + ": failed to setup loop device for /path/nosuch.img.\n", -2,
         "failed to setup loop device for /path/nosuch.img."},
        {"dangling link as mount point", "mount: " + dir + ": mount point is a symbolic link to nowhere.\n", -2,
         "mount point is a symbolic link to nowhere."},
        {"mount point is a file", "mount: " + dir + ": mount point is not a directory.\n", -3,
         "mount point is not a directory."},
        {"already mounted", "mount: " + dir + ": " + image + " is already mounted.\n", -2,
         image + " is already mounted."},
        {"BusyBox", "mount: mounting /dev/loop0 on " + dir + " failed: Invalid argument\n", -2,
         "mounting /dev/loop0 on " + dir + " failed: Invalid argument"},
        {"a warning, then the failure",
         "mount: " + dir + ": WARNING: source write-protected, mounted read-only.\nmount: " + dir +
             ": can't read superblock on /dev/loop0.\n",
         -2, "WARNING: source write-protected, mounted read-only.; can't read superblock on /dev/loop0."},
        {"old tools' text decides", "mount: you must specify the filesystem type\n", -1,
         "you must specify the filesystem type"},
        {"control bytes are not passed on", "mount: \x1b[2Jnot a \ttext\n", -2, "?[2Jnot a ?text"},
        {"silent", "", -2, "the mount tool printed nothing, and nothing new is mounted there"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mount_test::make_dirs(dir);
        sandbox::FakeTools tools;
        // No row mounts anything, so silence is a failure too and needs a reason of its own.
        fake_mount(tools, r.output, false);
        EXPECT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), r.code);
        EXPECT_EQ(std::string(isoMount_last_error()), "mounting '" + image + "' on '" + dir + "' failed: " + r.why);
    }
    // A text too long for one message is cut, not written past the reason's buffer.
    sandbox::FakeTools tools;
    fake_mount(tools, "mount: " + std::string(3000, 'w') + "\n", false);
    EXPECT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), -2);
    const std::string cut = isoMount_last_error();
    EXPECT_LT(cut.size(), 1024u);
    // The cut falls in the tool's words at the end, so both paths and the start of the reason
    // survive.
    EXPECT_EQ(cut.find("mounting '" + image + "' on '" + dir + "' failed: www"), 0u) << cut;
}

TEST_F(FakeMount, AFilesystemMountedBeforeDoesNotCount) {
    const std::string dir = "/mnt/isoMount/busy";
    mount_test::mount_tmpfs(dir);
    {
        sandbox::FakeTools tools;
        // Nothing new appears here, so the tmpfs already on the directory must not turn silence
        // into success.
        fake_mount(tools, "", false);
        EXPECT_EQ(isoMount__mountAction("/tmp/a.iso", dir.c_str()), -2);
    }
    {
        sandbox::FakeTools tools;
        fake_mount(tools, "", true);  // mounted on top of the first one
        EXPECT_EQ(isoMount__mountAction("/tmp/a.iso", dir.c_str()), 0);
        // Two stacked mounts on one directory show that success came with an additional mount, not
        // merely from the directory being a mount point.
        EXPECT_EQ(sandbox::mount_count(dir), 2);
    }
}

TEST_F(FakeMount, EveryPathArrivesAsOneArgument) {
    const std::string name = mount_test::every_byte_name();
    const std::string dirs[] = {"/mnt/isoMount/" + name, "/mnt/isoMount/a b;'q'\n$(x)"};
    // The second image holds a leading "-", spaces, a tilde, backquotes and double quotes, each of
    // which a shell or the tool could take as something other than part of a path.
    const std::string images[] = {"/mnt/HD/HD_a2/" + name + ".iso", "-o remount ~/`id` \"x\".iso"};
    for (const std::string &dir : dirs)
        for (const std::string &image : images) {
            // Each of the four combinations really mounts, so the previous one has to go before
            // the next counts as new.
            sandbox::cleanup_mounts();
            mount_test::make_dirs(dir);
            sandbox::FakeTools tools;
            tools.clear_log();
            fake_mount(tools, "", true);
            EXPECT_EQ(isoMount__mountAction(image.c_str(), dir.c_str()), 0);
            // A path that begins with "-" reaches the tool as "./-..." so it cannot be an option.
            const std::string image_arg = image[0] == '-' ? "./" + image : image;
            EXPECT_EQ(tools.calls("mount"), (Calls{{"-o", "loop,ro", image_arg, dir}}));
            EXPECT_TRUE(sandbox::is_mounted(dir));
        }
}

TEST_F(FakeMount, LinesThatCannotBeBuiltAreNeverRun) {
    sandbox::FakeTools tools;
    fake_mount(tools, "", true);
    const std::string dir = "/mnt/isoMount/x";
    mount_test::make_dirs(dir);
    // "mount -o loop,ro " + image + " " + dir + " 2>&1" is 38 bytes plus the image.
    const std::string fits(2047 - 38, 'i'), too_long(2048 - 38, 'i');
    // Unescaped, this line would be 1100 + 38 = 1138 bytes and fit; it is refused because the
    // limit applies to the escaped text.
    const std::string escaped_too_long(1100, ' ');  // 1100 bytes, 2200 once escaped
    const std::string deep = mount_test::long_dir(4095);
    // The directory really exists, so its row is not refused merely for a missing mount point.
    mount_test::make_dirs(deep);
    // Plain pointers let the last two rows pass null; the strings they point into outlive the
    // table.
    struct Row {
        const char *name;
        const char *image, *dir;
    } rows[] = {
        {"too long by one byte", too_long.c_str(), dir.c_str()},
        {"too long once escaped", escaped_too_long.c_str(), dir.c_str()},
        {"4095-byte directory", "/tmp/a.iso", deep.c_str()},
        {"empty image", "", dir.c_str()},
        {"empty directory", "/tmp/a.iso", ""},
        {"no image", nullptr, dir.c_str()},
        {"no directory", "/tmp/a.iso", nullptr},
    };
    for (const Row &r : rows) EXPECT_EQ(isoMount__mountAction(r.image, r.dir), -2) << r.name;
    // The fake would have mounted and given 0, so an empty log shows that the refusals came before
    // any tool was started.
    EXPECT_TRUE(tools.calls().empty());
    {
        isoMount_dbg_flag = 1;  // the refusal is told in the debug output
        sandbox::StdoutCapture cap;
        EXPECT_EQ(isoMount__mountAction(too_long.c_str(), dir.c_str()), -2);
        EXPECT_NE(cap.finish().find("command line longer than 2047 bytes: not run"), std::string::npos);
        // The flag is global and would otherwise stay on for the calls that follow.
        isoMount_dbg_flag = 0;
    }
    EXPECT_FALSE(sandbox::is_mounted(dir));

    // The image has 2009 bytes, and 2009 + 38 = 2047 is the longest line that still runs. One byte
    // more was refused above.
    EXPECT_EQ(isoMount__mountAction(fits.c_str(), dir.c_str()), 0);
    // The log was not cleared since the refusals, so this single entry covers them and the debug
    // run as well.
    EXPECT_EQ(tools.calls("mount"), (Calls{{"-o", "loop,ro", fits, dir}}));
}

TEST_F(FakeMount, MountThatCannotBeStartedIsAFailure) {
    sandbox::FakeTools tools;
    // This fake would succeed if started, so the -2 below can only come from failing to start it.
    fake_mount(tools, "", true);
    mount_test::make_dirs("/mnt/isoMount/x");
    // Capturing needs a descriptor of its own, so it begins before the limit applies and is read
    // after the limit's block has ended.
    testing::internal::CaptureStderr();
    int code;
    {
        mount_test::DescriptorLimit limit;
        code = isoMount__mountAction("/tmp/a.iso", "/mnt/isoMount/x");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, -2);
    EXPECT_NE(err.find("popen: "), std::string::npos) << err;
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
