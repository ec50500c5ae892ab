// Several callers at once: parallel isoshare processes, and two processes using the C interface.
// The operation lock makes them take turns, so every operation that reports success is visible
// afterwards, no image stays mounted without a record, and each volume's file stays whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "isomount.h"
#include "reliability_support.hpp"

namespace reltest {
namespace {

using tooltest::kImage;

// Runs every command line at once in the background and returns their exit statuses in order.
std::vector<int> run_parallel(const std::vector<std::vector<std::string>> &commands) {
    // Each command becomes one subshell line ending in "&", so the shell starts it without waiting
    // for the one before. Command 3 leaves its output in /run/par-3.out and its exit status in
    // /run/par-3.rc; separate files keep the results of concurrent commands apart.
    std::string script;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::string cmd = quote(ISOSHARE_PATH);
        for (const auto &a : commands[i]) cmd += " " + quote(a);
        script += "(" + cmd + " >/run/par-" + std::to_string(i) + ".out 2>&1; echo $? >/run/par-" +
                  std::to_string(i) + ".rc) &\n";
    }
    // Without this the script would end while commands still run, and the loop below could read
    // result files that are missing or half done.
    script += "wait\n";
    sandbox::write_file("/tmp/parallel.sh", script, 0755);
    sandbox::run("sh /tmp/parallel.sh");
    std::vector<int> rcs;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::string rc;
        sandbox::run("cat /run/par-" + std::to_string(i) + ".rc", &rc);
        // An empty result counts as -1, which no exit status (0 to 255) can equal, so a command
        // that left no status cannot pass for a success. std::stoi stops at the newline that echo
        // added.
        rcs.push_back(rc.empty() ? -1 : std::stoi(rc));
        std::string out;
        sandbox::run("cat /run/par-" + std::to_string(i) + ".out", &out);
        if (rcs.back() != 0) std::printf("[%zu] %s", i, out.c_str());
    }
    // The numbering starts at 0 for each batch, so results left here could be taken for those of a
    // later one.
    sandbox::run("rm -f /run/par-*");
    return rcs;
}

// Image i on HD_a2, its file saying which one it is.
std::string numbered_image(int i) {
    const std::string path = "/mnt/HD/HD_a2/iso/disc" + std::to_string(i) + ".img";
    // The text inside the image is what lets a test tell, by reading the mounted hello.txt, which
    // image ended up under a name.
    sandbox::make_ext4_image(path, {{"hello.txt", "image " + std::to_string(i)}}, 1024);
    return path;
}

// The names of all volumes in one set. insert() reports false for a name already there, so a share
// recorded twice fails the check, whether within one volume's file or across two.
std::set<std::string> all_names() {
    std::set<std::string> names;
    for (const auto &[vol, text] : stored()) {
        EXPECT_TRUE(parses(text)) << vol << ":\n" << text;
        for (const std::string &n : names_in(text)) EXPECT_TRUE(names.insert(n).second) << "twice: " << n;
    }
    return names;
}

// Every directory mounted below /mnt/isoMount has a record of that name.
void no_mount_without_record(const std::set<std::string> &names) {
    std::string out;
    // Field 5 of a mountinfo line is the mount point. The slash at the end of the pattern leaves
    // out /mnt/isoMount itself, and "|| true" covers grep's status 1 when nothing is mounted
    // there.
    sandbox::run("awk '{print $5}' /proc/self/mountinfo | grep '^/mnt/isoMount/' || true", &out);
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        const std::string dir = out.substr(pos, nl - pos);
        pos = nl + 1;
        // Cutting off the prefix turns "/mnt/isoMount/s3" into the share name "s3", which is then
        // looked up in the records.
        EXPECT_EQ(names.count(dir.substr(std::string("/mnt/isoMount/").size())), 1u) << dir << " has no record";
    }
}

class Concurrency : public ReliabilityTest {};

TEST_F(Concurrency, TwentyAddsOfDifferentNamesAllLand) {
    std::vector<std::vector<std::string>> adds;
    // The images are made here one after another, so that the parallel part holds nothing but the
    // adds. They all lie on HD_a2.
    for (int i = 0; i < 20; ++i) adds.push_back({"add", "s" + std::to_string(i), numbered_image(i)});
    EXPECT_EQ(run_parallel(adds), std::vector<int>(20, 0));
    const std::set<std::string> names = all_names();
    // The size together with the lookups below proves the set is exactly s0 to s19. An add that
    // wrote back a file read before another add's change would drop that one's name.
    EXPECT_EQ(names.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::string dir = "/mnt/isoMount/s" + std::to_string(i);
        EXPECT_TRUE(names.count("s" + std::to_string(i))) << i;
        EXPECT_EQ(sandbox::read_file(dir + "/hello.txt"), "image " + std::to_string(i));
    }
    no_mount_without_record(names);
}

TEST_F(Concurrency, TenAddsOfOneNameLeaveTheWinnerMounted) {
    std::vector<std::vector<std::string>> adds;
    // The ten adds share a name but not an image, so the content of the mount later shows whose
    // add it came from.
    for (int i = 0; i < 10; ++i) adds.push_back({"add", "same", numbered_image(i)});
    const std::vector<int> rcs = run_parallel(adds);
    int winner = -1, wins = 0;
    for (int i = 0; i < 10; ++i)
        if (rcs[i] == 0) winner = i, ++wins;
    // Exactly one success makes `winner` a valid index and the sole candidate; the checks below
    // build the expected text and path from it, so the test stops here otherwise.
    ASSERT_EQ(wins, 1);
    // The losers' clean-up did not reach the winner's mount.
    EXPECT_EQ(sandbox::mount_count("/mnt/isoMount/same"), 1);
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/same/hello.txt"), "image " + std::to_string(winner));
    const std::string a = stored().at("HD_a2");
    // Mount and record are checked separately: the record must name the same image that is
    // mounted, not that of an add that failed.
    EXPECT_NE(a.find("<path>/mnt/HD/HD_a2/iso/disc" + std::to_string(winner) + ".img</path>"), std::string::npos) << a;
    no_mount_without_record(all_names());
}

TEST_F(Concurrency, AMixedBurstLosesNothing) {
    seed(20);
    std::vector<std::vector<std::string>> ops;
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        // The six commands of a round touch different shares, and so do the rounds: a0-a4 are
        // modified, a5-a9 renamed, a10-a14 made public, b0-b4 switched, b5-b9 deleted and n0-n4
        // added. The result therefore does not depend on the order in which the thirty commands
        // get their turn.
        ops.push_back({"modify", "a" + n, "--comment", "modified " + n});
        ops.push_back({"rename", "a" + std::to_string(i + 5), "r" + std::to_string(i + 5)});
        ops.push_back({"remote", "b" + n, "off"});
        ops.push_back({"delete", "b" + std::to_string(i + 5), "--keep-mount"});
        ops.push_back({"public", "a" + std::to_string(i + 10)});
        ops.push_back({"add", "n" + n, numbered_image(i)});
    }
    EXPECT_EQ(run_parallel(ops), std::vector<int>(ops.size(), 0));

    const std::set<std::string> names = all_names();
    std::set<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        // For i = 7 this expects r7 in place of a7, and no b7 because it was deleted; for i = 12
        // it expects a12 and b12. With the five new names that makes 20 + 15 + 5 = 40.
        expected.insert(i >= 5 && i < 10 ? "r" + n : "a" + n);
        if (i < 5 || i >= 10) expected.insert("b" + n);
    }
    for (int i = 0; i < 5; ++i) expected.insert("n" + std::to_string(i));
    EXPECT_EQ(names, expected);
    const std::string a = stored().at("HD_a2"), b = stored().at("HD_b2");
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(a.find("<comment>modified " + std::to_string(i) + "</comment>"), std::string::npos) << i;
        EXPECT_EQ(sandbox::read_file("/mnt/isoMount/n" + std::to_string(i) + "/hello.txt"), "image " + std::to_string(i));
    }
    EXPECT_EQ(b.find("<remote_access>0</remote_access>") != std::string::npos, true);
    no_mount_without_record(names);
}

TEST_F(Concurrency, TwoProcessesThroughTheCInterface) {
    seed(20);
    std::vector<std::string> images;
    for (int i = 0; i < 6; ++i) images.push_back(numbered_image(i));
    // Text still buffered at the fork would be copied into both children and printed again by
    // their own flush.
    std::fflush(nullptr);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        // The parent goes on to start the next child. A child falls through to the work below and
        // leaves by _exit, so it does not come back to this loop.
        if (children[k] != 0) continue;
        // Child k: renames and remote switches on its own volume's shares, and three adds.
        const char prefix = k == 0 ? 'a' : 'b';
        // A failed expectation in a child would stay in the child's copy of the test state, so
        // failures are counted and handed over as the exit status. At most 10 * 2 + 3 = 23 can
        // occur, well within the 8 bits a status has.
        int failures = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string old_name = std::string(1, prefix) + std::to_string(i);
            const std::string new_name = std::string(1, prefix) + "x" + std::to_string(i);
            if (isoMount_rename(old_name.c_str(), new_name.c_str()) != 1) ++failures;
            // Shares 0 to 9 are renamed and 10 to 19 switched, so neither call depends on the
            // other's result.
            if (isoMount__remote((std::string(1, prefix) + std::to_string(i + 10)).c_str(), 0) != 1) ++failures;
        }
        for (int i = 0; i < 3; ++i) {
            isoMountNode node{};
            std::snprintf(node.name, sizeof node.name, "c%d_%d", k, i);
            // Child 0 takes images 0 to 2 and child 1 takes images 3 to 5, so no image is added
            // twice.
            std::snprintf(node.path, sizeof node.path, "%s", images[static_cast<std::size_t>(k * 3 + i)].c_str());
            std::snprintf(node.available, sizeof node.available, "yes");
            if (isoMount__addShare(&node) != 1) ++failures;
        }
        // _exit writes out no stdio buffers, hence the flush. It is used because a normal exit
        // would run the exit handlers inherited from the test process.
        std::fflush(nullptr);
        ::_exit(failures);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed operations in a child";
    }
    const std::set<std::string> names = all_names();
    // The seed gives 2 * 20 shares and the children add 2 * 3; renames leave the count alone, so
    // 46 means none was lost or doubled.
    EXPECT_EQ(names.size(), 46u);
    for (char prefix : {'a', 'b'})
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(names.count(std::string(1, prefix) + "x" + std::to_string(i)));
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(names.count("c" + std::to_string(k) + "_" + std::to_string(i)));
    const std::string b = stored().at("HD_b2");
    std::size_t offs = 0;
    for (std::size_t at = b.find("<remote_access>0<"); at != std::string::npos; at = b.find("<remote_access>0<", at + 1))
        ++offs;
    // These are b10 to b19, switched off by child 1. A smaller count means that a later store
    // brought back an older state of the file.
    EXPECT_EQ(offs, 10u);
    no_mount_without_record(names);
}

}  // namespace
}  // namespace reltest
