// Copying one file by path: content and permission bits of new files, overwriting in place, the
// exact messages and the order of checks, directories as destination, special files, links as
// destination, directories swapped between check and open, the unprivileged permission case and
// failures in the middle of a copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copy/copy.hpp"
#include "copy_support.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

using copytest::at;
using copytest::bytes;
using copytest::kDir;
using copytest::kNobody;
using copytest::mode_of;
using copytest::status_of;

// The output of `fn` (run in this process) and its result.
std::string printed(const std::function<int()> &fn, int *rc) {
    // The capture spans only the call, and the result goes out through rc because the return value
    // is the text. Checks on rc must therefore stand in a statement after the one that calls this
    // function.
    sandbox::StdoutCapture cap;
    *rc = fn();
    return cap.finish();
}

class CopyFileTest : public copytest::CopyTest {
  protected:
    // a/disc.iso (the usual source), b/ (a directory), b/disc.iso absent.
    void SetUp() override {
        // The base set-up has to come first: make_tree() asserts that its mkdir calls succeed, so
        // an "a" or "b" left from an earlier table row would fail it with EEXIST when fresh() runs
        // this again.
        CopyTest::SetUp();
        make_tree();
    }
    // A failed ASSERT here leaves only this helper. During the fixture's set-up the framework then
    // skips the test body, but after a call through fresh() the body goes on, with the failure
    // recorded.
    void make_tree() {
        ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
        sandbox::write_file(src(), source_content());
    }
    // A clean tree again, for tables whose rows change it.
    void fresh() { SetUp(); }
    static std::string src() { return at("a/disc.iso"); }
    // Built anew on each call, so comparisons rely on bytes() giving the same text for the same
    // arguments. The length matters too: it must stay above the 6000-byte file limit in
    // FailedCopyLeavesThePartialDestination.
    static std::string source_content() { return bytes(9000, 3); }
    void expect_source_untouched() { EXPECT_EQ(sandbox::read_file(src()), source_content()); }
};

// The expected mode is the source mode cut to its nine permission bits, less the umask. For 01777
// with mask 022 that is 0777 without 022, so 0755; for 0666 with mask 027 it is 0640.
TEST_F(CopyFileTest, NewDestinationGetsTheContentAndThePermissionBits) {
    struct Case {
        std::size_t size;
        unsigned mode;
        unsigned mask;
        unsigned expected;  // set-ID and sticky bits are never carried to the copy
    };
    const Case cases[] = {
        {0, 0644, 022, 0644},      {1, 0600, 022, 0600},    {4096, 0755, 022, 0755}, {4097, 04755, 022, 0755},
        {10000, 02750, 022, 0750}, {5, 01777, 022, 0755},  {3, 0666, 027, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, mode " << std::oct << c.mode);
        const std::string content = bytes(c.size, static_cast<unsigned>(c.size));
        sandbox::write_file(at("src"), content);
        // An explicit chmod is not filtered by the umask and can set the set-ID and sticky bits,
        // so the source has exactly the mode of the row.
        ASSERT_EQ(::chmod(at("src").c_str(), c.mode), 0);
        ::umask(c.mask);
        int rc = 1;
        // The umask belongs to the whole process, so the mask of the row is in force for this call
        // alone and 022 is set again before anything else creates a file.
        EXPECT_EQ(printed([&] { return copy_file(at("src").c_str(), at("dst").c_str()); }, &rc), "");
        ::umask(022);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(sandbox::read_file(at("dst")), content);
        EXPECT_EQ(mode_of(at("dst")), c.expected);
        ::unlink(at("dst").c_str());
    }
}

TEST_F(CopyFileTest, ExistingDestinationIsOverwrittenInPlace) {
    struct Case {
        std::size_t old_size, new_size;
    };
    // The three rows shrink, grow and empty the destination. With an empty source there is no data
    // to write, so the old 100 bytes disappear only if the file is truncated as a step of its own.
    for (const Case c : {Case{10000, 3000}, Case{10, 5000}, Case{100, 0}}) {
        SCOPED_TRACE(testing::Message() << c.old_size << " -> " << c.new_size);
        const std::string content = bytes(c.new_size, 11);
        sandbox::write_file(at("src"), content, 0644);
        sandbox::write_file(at("dst"), std::string(c.old_size, 'o'));
        ASSERT_EQ(::chmod(at("dst").c_str(), 0600), 0);
        // The owner and the mode 0600 both differ from what a newly created file would get here,
        // so a copy that removed and recreated the destination would show in the checks below, not
        // only in the inode number.
        ASSERT_EQ(::chown(at("dst").c_str(), kNobody, kNobody), 0);
        const ino_t ino = status_of(at("dst")).st_ino;

        EXPECT_EQ(cp(at("src").c_str(), at("dst").c_str()), 0);
        const struct stat st = status_of(at("dst"));
        EXPECT_EQ(sandbox::read_file(at("dst")), content);  // cut to the new length
        EXPECT_EQ(st.st_ino, ino);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, kNobody);
    }
}

TEST_F(CopyFileTest, RefusalsPrintTheirMessageAndTouchNothing) {
    ASSERT_EQ(::symlink("a/disc.iso", at("link").c_str()), 0);
    // A link that points to itself makes stat fail with ELOOP. That is a different case from a
    // missing destination, which is allowed and simply gets created.
    ASSERT_EQ(::symlink("loop", at("loop").c_str()), 0);
    // The target is absolute because a relative one would be resolved from b, where the link lies,
    // and "a/disc.iso" would lead nowhere.
    ASSERT_EQ(::symlink(src().c_str(), at("b/tosrc").c_str()), 0);
    ASSERT_EQ(::link(src().c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(::mkdir(at("b/disc.iso").c_str(), 0755), 0);
    using Fn = int (*)(const char *, const char *);
    struct Case {
        const char *name;
        Fn fn;
        std::string source, dest;
        const char *message;
    };
    const std::string S = src();
    // Two kinds of bad destination differ in their message. Below a file (ENOTDIR) or in a link
    // loop (ELOOP) the stat itself fails for good; in a missing directory it only reports ENOENT,
    // as for any new file, so the refusal comes later, when the file cannot be created. The "same"
    // rows use different path strings for one inode, so comparing strings would not catch them,
    // and opening such a destination with truncation would empty the source.
    const Case cases[] = {
        {"missing source", copy_file, at("none"), at("out"), "CP: cant' stat source\n"},
        {"directory source", copy_file, at("b"), at("out"), "CP: source can't be directory\n"},
        {"link source", copy_file, at("link"), at("out"), "CP: source can't be a link\n"},
        {"destination below a file", copy_file, S, S + "/x", "CP: can't stat dest\n"},
        {"destination link loop", copy_file, S, at("loop"), "CP: can't stat dest\n"},
        {"same path", copy_file, S, S, "CP: source & dest can't be the same\n"},
        {"hard link", copy_file, S, at("hard"), "CP: source & dest can't be the same\n"},
        {"link to the source", copy_file, S, at("b/tosrc"), "CP: source & dest can't be the same\n"},
        {"other spelling", copy_file, S, at("a/../a/disc.iso"), "CP: source & dest can't be the same\n"},
        {"existing directory", copy_file, S, at("b"), "CP: dest file exist and can't remove\n"},
        {"missing directory", copy_file, S, at("nodir/out"), "CP: dest file exist and can't remove\n"},
        {"cp same path", cp, S, S, "CP: source & dest can't be the same\n"},
        {"cp hard link", cp, S, at("hard"), "CP: source & dest can't be the same\n"},
        {"cp directory of the same name", cp, S, at("b/disc.iso"), "CP: dest file exist and can't remove\n"},
        {"cp into a missing directory", cp, S, at("nodir/out"), "CP: dest file exist and can't remove\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at the success value, so the -1 checked below must come from the call itself.
        int rc = 0;
        EXPECT_EQ(printed([&] { return c.fn(c.source.c_str(), c.dest.c_str()); }, &rc), c.message);
        EXPECT_EQ(rc, -1);
        expect_source_untouched();
        EXPECT_FALSE(sandbox::exists(at("out")));
        EXPECT_FALSE(sandbox::exists(at("nodir")));
    }
    // The refusals that say "can't remove" must have left the directory standing, and the link to
    // the source must still be a link, not a file put in its place.
    EXPECT_TRUE(S_ISDIR(status_of(at("b/disc.iso")).st_mode));
    EXPECT_TRUE(S_ISLNK(status_of(at("b/tosrc")).st_mode));

    // Null arguments are tested outside the table because its paths are std::string, which cannot
    // hold a null pointer. They give the messages of a missing source and of a failed stat on the
    // destination.
    int rc = 0;
    EXPECT_EQ(printed([] { return copy_file(nullptr, at("out").c_str()); }, &rc), "CP: cant' stat source\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed([&] { return copy_file(S.c_str(), nullptr); }, &rc), "CP: can't stat dest\n");
    EXPECT_EQ(rc, -1);
}

// For a missing, directory or link source and for a destination below a file, copy_file prints a
// message, while cp returns -1 without a word. A caller of cp cannot count on output to explain
// these failures.
TEST_F(CopyFileTest, CpRefusesSilently) {
    ASSERT_EQ(::symlink("a/disc.iso", at("link").c_str()), 0);
    const std::string S = src();
    // The length is the directory, one slash and the fill: with the 6 bytes of "/tmp/c" that makes
    // 6 + 1 + 1017 = 1024, one byte more than cp accepts.
    const std::string long_dest = at(std::string(1024 - std::string(kDir).size() - 1, 'x'));
    ASSERT_EQ(long_dest.size(), 1024u);
    struct Case {
        const char *name;
        // Plain pointers let a row pass null. Some of them point into S and long_dest, so both
        // strings must stay alive and unchanged while the table is in use.
        const char *source, *dest;
    };
    // The rows spell out /tmp/c while the checks go through at(), so the literals have to be
    // changed together with kDir.
    const Case cases[] = {
        {"no source", nullptr, "/tmp/c/out"},
        {"no destination", S.c_str(), nullptr},
        {"empty source", "", "/tmp/c/out"},
        {"empty destination", S.c_str(), ""},
        {"missing source", "/tmp/c/none", "/tmp/c/out"},
        {"directory source", "/tmp/c/b", "/tmp/c/out"},
        {"link source", "/tmp/c/link", "/tmp/c/out"},
        {"destination of 1024 bytes", S.c_str(), long_dest.c_str()},
        {"destination below a file", S.c_str(), "/tmp/c/a/disc.iso/out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        EXPECT_EQ(printed([&] { return cp(c.source, c.dest); }, &rc), "");
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(sandbox::exists(at("out")));
        EXPECT_FALSE(sandbox::exists(long_dest));
        expect_source_untouched();
    }
}

TEST_F(CopyFileTest, CpPathsUpTo1023BytesAndNoMore) {
    // A directory whose path is 810 bytes long leaves room for a name of 212 bytes.
    std::string deep = kDir;
    for (int i = 0; i < 4; ++i) {
        // Each round adds a slash and 200 letters, which gives 6 + 4 * 201 = 810 bytes. The path
        // is split over four levels because a single name is limited to 255 bytes on the usual
        // Linux file systems.
        deep += "/" + std::string(200, static_cast<char>('p' + i));
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(deep.size(), 810u);
    auto name = [](char c, std::size_t n) { return std::string(n, c); };
    // With the slash, 810 + 1 + 212 is 1023, the longest path accepted, and 213 letters make 1024.
    // The text in each file names its role and length, so a copy taken from the wrong file would
    // be noticed.
    for (std::size_t n : {212, 213}) {
        sandbox::write_file(at("a/" + name('j', n)), "joined " + std::to_string(n));
        sandbox::write_file(deep + "/" + name('s', n), "source " + std::to_string(n));
    }
    struct Case {
        const char *name;
        std::string source, dest, created;  // created: "" when the call must fail
    };
    // In the first two rows the destination as passed is only 810 bytes long. The limit is hit by
    // the path that results from joining the source's name to it, so checking the arguments alone
    // would not be enough.
    const Case cases[] = {
        {"joined target of 1023 bytes", at("a/" + name('j', 212)), deep, deep + "/" + name('j', 212)},
        {"joined target of 1024 bytes", at("a/" + name('j', 213)), deep, ""},
        {"source of 1023 bytes", deep + "/" + name('s', 212), at("out"), at("out")},
        {"source of 1024 bytes", deep + "/" + name('s', 213), at("out"), ""},
        {"destination of 1023 bytes", src(), deep + "/" + name('m', 212), deep + "/" + name('m', 212)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        EXPECT_EQ(printed([&] { return cp(c.source.c_str(), c.dest.c_str()); }, &rc), "");
        EXPECT_EQ(rc, c.created.empty() ? -1 : 0);
        if (!c.created.empty()) {
            EXPECT_EQ(sandbox::read_file(c.created), sandbox::read_file(c.source));
            ::unlink(c.created.c_str());
        }
        EXPECT_FALSE(sandbox::exists(at("out")));
        // A joined path of 1024 bytes cut to 1023 would end in exactly this 212-letter name, so
        // the check also rules out a silently shortened target. In the row that rightly creates
        // the file it was removed just above.
        EXPECT_FALSE(sandbox::exists(deep + "/" + name('j', 212)));
        EXPECT_FALSE(sandbox::exists(deep + "/" + name('j', 213)));
    }
}

TEST_F(CopyFileTest, CpIntoDirectories) {
    ASSERT_EQ(::symlink("b", at("dirlink").c_str()), 0);
    // Longer than the 9000 bytes of the source, so the row that overwrites it passes only if the
    // rest is cut off.
    sandbox::write_file(at("b/existing.txt"), std::string(20000, 'e'));
    struct Case {
        const char *dest;
        const char *written;
    };
    const Case cases[] = {
        {"/tmp/c/b", "/tmp/c/b/disc.iso"},
        {"/tmp/c/b/", "/tmp/c/b/disc.iso"},
        {"/tmp/c/b/new.iso", "/tmp/c/b/new.iso"},
        {"/tmp/c/b/existing.txt", "/tmp/c/b/existing.txt"},
        {"/tmp/c/dirlink", "/tmp/c/b/disc.iso"},
        {"/tmp/c/dirlink/", "/tmp/c/b/disc.iso"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dest);
        ::unlink("/tmp/c/b/disc.iso");
        // The unlink before the call makes sure that a disc.iso from the previous row cannot pass
        // for the result of this one.
        EXPECT_EQ(cp(src().c_str(), c.dest), 0);
        EXPECT_EQ(sandbox::read_file(c.written), source_content());
    }

    // Relative paths join the same way.
    ::unlink("/tmp/c/b/disc.iso");
    ASSERT_EQ(::chdir(kDir), 0);
    // The result is kept and checked only after the return to "/", because the working directory
    // belongs to the process and would carry over into later tests.
    const int rc = cp("a/disc.iso", "b");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sandbox::read_file("/tmp/c/b/disc.iso"), source_content());
}

// A pipe or a device as source counts as success: 0 is returned, nothing is printed and no
// destination appears. A return of 0 therefore does not prove that a file was written.
TEST_F(CopyFileTest, SpecialFilesCopyNothing) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    using Fn = int (*)(const char *, const char *);
    for (const char *source : {"/tmp/c/fifo", "/dev/null"}) {
        for (Fn fn : {Fn{copy_file}, Fn{cp}}) {
            SCOPED_TRACE(source);
            int rc = 1;
            // Opening the pipe would block without a writer; nothing may be opened at all.
            EXPECT_EQ(printed([&] { return fn(source, "/tmp/c/out"); }, &rc), "");
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(sandbox::exists(at("out")));
        }
    }
}

TEST_F(CopyFileTest, DestinationLinks) {
    // A link is written through where nobody else could have planted or swapped it; in a
    // world-writable directory without the sticky bit, or in a sticky one when it belongs to a
    // stranger, it is replaced by the new file instead.
    struct Case {
        const char *name;
        unsigned dir_mode;
        uid_t dir_owner, link_owner;
        const char *target;
        bool followed;
    };
    // The dangling row shows that a private directory alone is not enough: a link without an
    // existing target is replaced, and its target is not created. In a sticky directory a link is
    // followed when it belongs to the caller or to the directory's owner, which the last two rows
    // tell apart by changing only dir_owner.
    const Case cases[] = {
        {"private directory", 0755, 0, 0, "/tmp/c/outside", true},
        {"private directory, dangling", 0755, 0, 0, "/tmp/c/nowhere", false},
        {"world-writable directory", 0777, 0, 0, "/tmp/c/outside", false},
        {"sticky directory, own link", 01777, 0, 0, "/tmp/c/outside", true},
        {"sticky directory, stranger's link", 01777, 0, kNobody, "/tmp/c/outside", false},
        {"sticky directory, its owner's link", 01777, kNobody, kNobody, "/tmp/c/outside", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sandbox::write_file("/tmp/c/outside", "old");
        const std::string dir = at("d"), link = dir + "/dst";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, 0), 0);
        // The mode is set by chmod because mkdir applies the umask: with 022 a requested 0777
        // would come out as 0755, and the row would test a private directory.
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
        // lchown changes the owner of the link itself; chown would follow it to the target, and
        // fail for the dangling one.
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);

        int rc = 1;
        EXPECT_EQ(printed([&] { return copy_file(src().c_str(), link.c_str()); }, &rc), "");
        EXPECT_EQ(rc, 0);
        if (c.followed) {
            EXPECT_TRUE(S_ISLNK(status_of(link).st_mode));
            EXPECT_EQ(sandbox::read_file(c.target), source_content());
        } else {
            EXPECT_TRUE(S_ISREG(status_of(link).st_mode));
            EXPECT_EQ(sandbox::read_file(link), source_content());
            EXPECT_EQ(sandbox::read_file("/tmp/c/outside"), "old");
            EXPECT_FALSE(sandbox::exists("/tmp/c/nowhere"));
        }
    }
}

TEST_F(CopyFileTest, CpDoesNotEnterADirectoryLinkInAWorldWritableDirectory) {
    struct Case {
        const char *dir;
        const char *dest;
        int rc;
        const char *message;
        bool into_b;     // the copy landed in the linked directory b
        bool link_kept;  // else the link was replaced by the copy
    };
    // Without the trailing slash, the link in the world-writable directory is treated as a plain
    // destination entry and replaced by the copy. With the slash the path can only mean a
    // directory, so cp neither enters nor replaces the link and fails.
    const Case cases[] = {
        {"priv", "/tmp/c/priv/d", 0, "", true, true},
        {"pub", "/tmp/c/pub/d", 0, "", false, false},
        {"pub", "/tmp/c/pub/d/", -1, "CP: dest file exist and can't remove\n", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dest);
        fresh();
        const std::string dir = at(c.dir), link = dir + "/d";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), std::string(c.dir) == "pub" ? 0777 : 0755), 0);
        ASSERT_EQ(::symlink("/tmp/c/b", link.c_str()), 0);

        int rc = 1;
        EXPECT_EQ(printed([&] { return cp(src().c_str(), c.dest); }, &rc), c.message);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(sandbox::exists("/tmp/c/b/disc.iso"), c.into_b);
        EXPECT_EQ(S_ISLNK(status_of(link).st_mode), c.link_kept);
        if (!c.link_kept) {
            EXPECT_EQ(sandbox::read_file(link), source_content());
        }
    }
}

// Between the checks and the open that relies on them (the seam of the copy), the directory "d"
// is moved to "d.moved" and a link to "other" put in its place.
struct DirectorySwap {
    isomount::copy::Checked stage;
    bool done = false;
};
// Global because the hook is a plain function that receives only the stage. CheckedHook resets it
// for each row.
DirectorySwap g_swap{isomount::copy::Checked::source};

void swap_directory(isomount::copy::Checked stage) {
    // The swap happens once, at the chosen stage. A second run would find the link under the name
    // "d" and try to move that instead of the directory.
    if (stage != g_swap.stage || g_swap.done) return;
    // The link is made only if the rename worked, and done records that both did. "other" is
    // relative and so resolves beside "d".
    g_swap.done = ::rename(at("d").c_str(), at("d.moved").c_str()) == 0 && ::symlink("other", at("d").c_str()) == 0;
}

struct CheckedHook {
    explicit CheckedHook(isomount::copy::Checked stage) {
        g_swap = DirectorySwap{stage};
        isomount::copy::set_checked_hook_for_tests(swap_directory);
    }
    // Removing the hook in the destructor covers early exits too: a failing ASSERT returns from
    // the test, and later tests must not have their directories swapped.
    ~CheckedHook() { isomount::copy::set_checked_hook_for_tests(nullptr); }
};

// The copy goes into the directory that was checked, and its content comes from the file that was
// checked: nothing in the directory put in their place is written or read.
TEST_F(CopyFileTest, DirectorySwappedAfterTheCheckIsNotUsed) {
    using isomount::copy::Checked;
    using Fn = int (*)(const char *, const char *);
    struct Case {
        const char *name;
        Checked stage;
        Fn fn;
        std::string source, dest;
        const char *message;
        std::string written;  // "": nothing may be written
    };
    // The first two rows succeed, and the file turns up in d.moved because that is the checked
    // directory under its new name. In the source row the path now leads to another file of the
    // same name, and the copy must fail rather than take its content.
    const Case cases[] = {
        {"destination's directory", Checked::destination, copy_file, src(), at("d/out"), "", at("d.moved/out")},
        {"cp into a directory", Checked::destination, cp, src(), at("d"), "", at("d.moved/disc.iso")},
        {"source's directory", Checked::source, copy_file, at("d/disc.iso"), at("out"), "CP: src fd open error\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(at("other").c_str(), 0755), 0);
        if (c.stage == Checked::source) sandbox::write_file(at("d/disc.iso"), source_content());
        // Both names exist in the replacement directory, so a copy that went there would overwrite
        // "foreign", and one that read from there would succeed with the wrong content.
        for (const char *name : {"out", "disc.iso"}) sandbox::write_file(at("other/") + name, "foreign");

        CheckedHook hook(c.stage);
        int rc = 1;
        EXPECT_EQ(printed([&] { return c.fn(c.source.c_str(), c.dest.c_str()); }, &rc), c.message);
        // Proves that the hook ran and both steps worked; otherwise the checks below would be
        // judging an ordinary copy.
        ASSERT_TRUE(g_swap.done);
        EXPECT_TRUE(S_ISLNK(status_of(at("d")).st_mode));
        EXPECT_EQ(rc, c.written.empty() ? -1 : 0);
        if (!c.written.empty()) {
            // Comparing inside EXPECT_TRUE keeps two 9000-byte strings out of the failure output.
            EXPECT_TRUE(sandbox::read_file(c.written) == source_content()) << c.written << " is not the copy";
        }
        EXPECT_EQ(sandbox::read_file(at("other/out")), "foreign");
        EXPECT_EQ(sandbox::read_file(at("other/disc.iso")), "foreign");
        EXPECT_FALSE(sandbox::exists(at("out")));
    }
}

// Root passes every permission check, so these run as an ordinary user.
TEST_F(CopyFileTest, UnprivilegedCaller) {
    // The ordinary user owns "own" and may create and remove entries there. In "rootdir", mode
    // 0755 lets that user look up files but not add or remove any.
    const std::string own = at("own"), root_dir = at("rootdir");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir(root_dir.c_str(), 0755), 0);
    const std::string content = bytes(7000, 5);
    auto owned_file = [](const std::string &path, const std::string &text, unsigned mode, uid_t uid) {
        sandbox::write_file(path, text);
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    struct Case {
        const char *name;
        std::string source, dest;
        const char *message;
        int rc;
    };
    // Removing a file depends on write permission for its directory, not for the file. That is why
    // the read-only destination in "own" can be replaced while the one in "rootdir" cannot. The
    // unreadable source passes stat and fails only at open.
    const Case cases[] = {
        // Not writable, but removable from its directory: replaced by a new file.
        {"read-only destination", own + "/src", own + "/dst", "", 0},
        {"destination that cannot be removed", own + "/src", root_dir + "/dst",
         "CP: dest file exist and can't remove\n", -1},
        {"directory that cannot be written", own + "/src", root_dir + "/new",
         "CP: dest file exist and can't remove\n", -1},
        {"unreadable source", root_dir + "/secret", own + "/out", "CP: src fd open error\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All four files are set up again for each row, since the first row replaces own/dst with
        // a new file of another mode.
        owned_file(own + "/src", content, 0640, kNobody);
        owned_file(own + "/dst", std::string(9000, 'o'), 0444, kNobody);
        owned_file(root_dir + "/dst", "root's", 0644, 0);
        owned_file(root_dir + "/secret", "secret", 0600, 0);
        ::unlink((own + "/out").c_str());
        const ino_t old_ino = status_of(own + "/dst").st_ino;

        // Opened before the child starts and finished after it ends, so it holds what the child
        // printed.
        sandbox::StdoutCapture cap;
        const std::string source = c.source, dest = c.dest;
        int rc = copytest::in_child(
            [&] {
                // The control: this caller really cannot open the read-only destination.
                int fd = ::open((own + "/dst").c_str(), O_WRONLY | O_CLOEXEC);
                // 100 is neither of the results the table expects, so a set-up in which the open
                // works, or fails for another reason, shows up as a failure of its own.
                if (fd >= 0 || errno != EACCES) return 100;
                return cp(source.c_str(), dest.c_str());
            },
            true);
        EXPECT_EQ(cap.finish(), c.message);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            const struct stat st = status_of(dest);
            EXPECT_EQ(sandbox::read_file(dest), content);
            EXPECT_EQ(st.st_mode & 07777, 0640u);  // the source's bits, not the old 0444
            EXPECT_NE(st.st_ino, old_ino);  // created anew
            EXPECT_EQ(st.st_uid, kNobody);
        }
        EXPECT_EQ(sandbox::read_file(root_dir + "/dst"), "root's");
        EXPECT_FALSE(sandbox::exists(root_dir + "/new"));
        EXPECT_FALSE(sandbox::exists(own + "/out"));
    }
}

// The lowest free descriptor numbers come in order, so a descriptor limit just above them lets
// exactly `opens` more opens succeed.
int with_descriptor_room(int opens, const std::function<int()> &fn) {
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return 101;
    ::close(probe);
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one above the highest number allowed. If the probe got 5, a room of 0 sets the
    // limit to 5 and no open succeeds; a room of 1 sets it to 6, so 5 can still be opened and 6
    // cannot.
    lim.rlim_cur = static_cast<rlim_t>(probe + opens);
    // The lowered limit stays with the process, so this function belongs in a child. Its codes 101
    // and 102 cannot be mistaken for the 0 or -1 of a copy.
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 102;
    return fn();
}

TEST_F(CopyFileTest, OpenFailures) {
    struct Case {
        const char *name;
        int opens;
        bool dest_present;
        const char *message;
    };
    // With room for one open, the source takes it and the destination fails. What follows depends
    // on whether there is an old entry: if so it is removed and a second attempt fails; if not
    // there is nothing to remove, and the other message appears.
    const Case cases[] = {
        {"source", 0, false, "CP: src fd open error\n"},
        // The first open failed for a reason other than the entry; removing it worked.
        {"destination, second attempt", 1, true, "CP: dest fd open error\n"},
        {"destination absent", 1, false, "CP: dest file exist and can't remove\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(at("dst").c_str());
        if (c.dest_present) sandbox::write_file(at("dst"), "old");
        sandbox::StdoutCapture cap;
        int rc = copytest::in_child(
            [&] { return with_descriptor_room(c.opens, [] { return copy_file(src().c_str(), at("dst").c_str()); }); });
        EXPECT_EQ(cap.finish(), c.message);
        EXPECT_EQ(rc, -1);
        // This holds for the row with an old destination as well: it was removed before the second
        // attempt, so a failed copy can cost the previous file.
        EXPECT_FALSE(sandbox::exists(at("dst")));
    }
}

TEST_F(CopyFileTest, FailedCopyLeavesThePartialDestination) {
    sandbox::StdoutCapture cap;
    int rc = copytest::in_child([] {
        // Writing past the file size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it leaves write to fail with EFBIG, which the copy can report.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        ::getrlimit(RLIMIT_FSIZE, &lim);
        // Below the 9000 bytes of the source, so the copy starts normally and fails part of the
        // way through. The child keeps the limit away from the other tests.
        lim.rlim_cur = 6000;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 102;
        return cp(src().c_str(), at("b").c_str());
    });
    EXPECT_EQ(cap.finish(), "CP: file copy error\n");
    EXPECT_EQ(rc, -1);
    // The first 6000 bytes stay under the final name, so after a -1 a caller may find an
    // incomplete file there and cannot take its existence as success.
    EXPECT_EQ(sandbox::read_file(at("b/disc.iso")), source_content().substr(0, 6000));
}

}  // namespace
