// A process killed (SIGKILL) in the middle of an operation: at each step of a commit, chosen by
// the system call it is about to make (strace's fault injection), and at random system calls of a
// few hundred operations over a few hundred shares. After every kill each volume's file parses
// and is either the old or the new configuration, the lock is free again, and what is left of
// an add or a delete is a state that a mount or a record shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isomount.h"
#include "reliability_support.hpp"

namespace reltest {
namespace {

using tooltest::kImage;
using tooltest::ToolResult;
using Files = std::map<std::string, std::string>;

constexpr int kKilled = 128 + 9;  // the shell's status for a command killed by SIGKILL

// isoshare under strace, killed on entering its `when`th call of `syscall`.
ToolResult killed_at(const std::vector<std::string> &args, const std::string &syscall, int when) {
    return isoshare_at(args, "strace -o /dev/null -qq -e trace=" + syscall + " -e inject=" + syscall +
                                 ":signal=KILL:when=" + std::to_string(when));
}

// Which call of `syscall` (1-based) is the `nth` one whose arguments hold `needle`, in a run of
// isoshare with `args` that is not killed; 0 when there is none. The files are restored after.
int call_number(const std::vector<std::string> &args, const std::string &syscall, const std::string &needle,
                int nth = 1) {
    const Files before = stored();
    isoshare_at(args, "strace -qq -o /run/trace -e trace=" + syscall);
    restore(before);
    std::string trace;
    sandbox::run("cat /run/trace", &trace);
    int number = 0, seen = 0;
    for (std::size_t pos = 0; pos < trace.size();) {
        std::size_t nl = trace.find('\n', pos);
        if (nl == std::string::npos) nl = trace.size();
        const std::string line = trace.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind(syscall + "(", 0) != 0) continue;
        ++number;
        if (line.find(needle) != std::string::npos && ++seen == nth) return number;
    }
    return 0;
}

// Each file parses and equals the old or the new one.
void old_or_new(const Files &now, const Files &old_files, const Files &new_files) {
    for (const auto &[vol, text] : now) {
        EXPECT_TRUE(parses(text)) << vol << ":\n" << text;
        EXPECT_TRUE(text == old_files.at(vol) || text == new_files.at(vol)) << vol << " is neither old nor new:\n" << text;
    }
}

// Also the copies a store killed inside its work leaves: the next store removes such a copy once it
// is a few seconds old, so whether a run makes that extra unlink would depend on how fast the
// machine is, and a kill point counted in one run would fall elsewhere in the next.
void clean_temporaries() { sandbox::run("rm -rf /tmp/.isomount.* /mnt/HD/*/.systemfile/.store.*"); }

// Whether the tool runs through a user-mode emulator: a 32-bit ARM build whose shell reports
// another machine. strace there sees the emulator's own system calls, not the ARM program's, so a
// kill point chosen by name would land in the emulator; the ARM guest (tests/vm/arm-suite.sh)
// runs these tests on a 32-bit ARM kernel instead.
bool traced_through_emulator() {
#if defined(__arm__)
    std::string machine;
    sandbox::run("uname -m", &machine);
    return machine.rfind("arm", 0) != 0;
#else
    return false;
#endif
}

class Crash : public ReliabilityTest {
  protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        if (traced_through_emulator())
            GTEST_SKIP() << "strace would trace the user-mode emulator, not the ARM program; the ARM guest runs this";
        ASSERT_EQ(sandbox::run("command -v strace >/dev/null"), 0) << "strace is missing: scripts/install-deps.sh";
    }
    // The files after `args` ran to its end from `from`; `from` is stored again afterwards.
    Files outcome(const std::vector<std::string> &args, const Files &from) {
        restore(from);
        ToolResult r = isoshare_at(args);
        EXPECT_EQ(r.status, 0) << r;
        Files after = stored();
        restore(from);
        return after;
    }
};

TEST_F(Crash, KilledAtEachStepOfACommit) {
    seed(10);
    // A share of volume HD_b2 denies a group that is gone: the load's list check drops it, and
    // the commit stores that with the operation's own change, so the operation changes both
    // volumes and there is a moment between the two.
    std::string b = sandbox::read_file(config_path("HD_b2"));
    const std::size_t deny = b.find("<invalid_users/>");
    ASSERT_NE(deny, std::string::npos) << b;
    b.replace(deny, std::strlen("<invalid_users/>"), "<invalid_users>#bob#,#@gone#</invalid_users>");
    sandbox::write_file(config_path("HD_b2"), b);
    const Files old_files = stored();
    const std::vector<std::string> op = {"remote", "a3", "off"};
    const Files new_files = outcome(op, old_files);
    ASSERT_NE(new_files.at("HD_a2"), old_files.at("HD_a2"));
    ASSERT_NE(new_files.at("HD_b2"), old_files.at("HD_b2"));

    const std::string a_hidden = "/mnt/HD/HD_a2/.systemfile", b_final = config_path("HD_b2");
    const struct {
        const char *step;
        std::string syscall, needle;
        int nth;
        const char *a_state, *b_state;  // "old" or "new"
    } steps[] = {
        {"temporary file written, store not begun", "mkdir", a_hidden, 1, "old", "old"},
        {"inside the store, its copy written", "fsync", "", 1, "old", "old"},
        {"at the store's rename", "rename", config_path("HD_a2"), 1, "old", "old"},
        {"stored and confirmed, temporary file not yet removed", "unlink", "/tmp/.isomount.", 1, "new", "old"},
        {"between the two volumes", "rmdir", "/tmp/.isomount.", 1, "new", "old"},
        {"at the second volume's rename", "rename", b_final, 1, "new", "old"},
        {"second volume stored", "rmdir", "/tmp/.isomount.", 2, "new", "new"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        restore(old_files);
        clean_temporaries();
        const int when = call_number(op, s.syscall, s.needle, s.nth);
        ASSERT_GT(when, 0) << "no such call";
        ToolResult r = killed_at(op, s.syscall, when);
        EXPECT_EQ(r.status, kKilled) << "the kill did not happen" << r;
        const Files now = stored();
        old_or_new(now, old_files, new_files);
        EXPECT_EQ(now.at("HD_a2"), std::string(s.a_state) == "old" ? old_files.at("HD_a2") : new_files.at("HD_a2"));
        EXPECT_EQ(now.at("HD_b2"), std::string(s.b_state) == "old" ? old_files.at("HD_b2") : new_files.at("HD_b2"));
    }

    // The store killed inside its work left its temporary copy; once old, the next store removes
    // it. And the lock died with the killed process: the next operation runs.
    restore(old_files);
    ASSERT_EQ(killed_at(op, "fsync", 1).status, kKilled);
    std::string left;
    sandbox::run("ls -A /mnt/HD/HD_a2/.systemfile | grep '^.store.'", &left);
    ASSERT_FALSE(left.empty());
    sandbox::run("touch -d '1 minute ago' /mnt/HD/HD_a2/.systemfile/.store.*");
    ToolResult next = isoshare_at({"remote", "a4", "off"});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_EQ(sandbox::run("ls -A /mnt/HD/HD_a2/.systemfile | grep -q '^.store.'"), 1) << "stale copy kept";
    clean_temporaries();
}

// The entry of `key` (a share's name, or an orphan's mount path) in a status or restore document.
nlohmann::json entry_of(const ToolResult &r, const std::string &key) {
    nlohmann::json doc = tooltest::parse_json(r);
    for (const char *part : {"shares", "orphans"})
        if (doc.is_object() && doc.contains(part))
            for (const auto &e : doc[part])
                if (e.value("name", "") == key || e["mount_path"] == key) return e;
    ADD_FAILURE() << "no entry " << key << ":" << r;
    return nlohmann::json::object();
}

TEST_F(Crash, WhatAKilledAddOrDeleteLeavesIsSeen) {
    seed(3);
    // An add killed at its store: the image is mounted under /mnt/isoMount, the record is not
    // there; the mount shows it.
    const std::vector<std::string> add_args = {"add", "new1", kImage};
    const int add_rename = call_number(add_args, "rename", config_path("HD_a2"));
    sandbox::cleanup_mounts();
    ASSERT_GT(add_rename, 0);
    ToolResult add = killed_at(add_args, "rename", add_rename);
    EXPECT_EQ(add.status, kKilled) << add;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/new1"));
    EXPECT_EQ(names_in(stored().at("HD_a2")), (std::vector<std::string>{"a0", "a1", "a2"}));
    // The status sees that mount as an orphan, and the restore takes it down when asked.
    EXPECT_EQ(entry_of(isoshare_at({"status", "--json"}), "/mnt/isoMount/new1")["state"], "orphan");
    EXPECT_EQ(entry_of(isoshare_at({"restore", "--json", "--unmount-orphans"}), "/mnt/isoMount/new1")["action"],
              "unmounted");
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/new1"));
    sandbox::cleanup_mounts();

    // A delete killed at its store after the unmount: the record stays, its image is not mounted;
    // the record shows it.
    ASSERT_EQ(isoshare_at({"add", "del1", kImage}).status, 0);
    // The delete is counted on a record whose directory is mounted (a second mount of the same
    // image: the delete takes down only a mount of the record's own image), and then killed for
    // real.
    const std::vector<std::string> del_args = {"delete", "del1"};
    const Files with_del1 = stored();
    ASSERT_EQ(sandbox::run(std::string("mkdir -p /mnt/isoMount/cnt && mount -o loop,ro ") + kImage +
                           " /mnt/isoMount/cnt"),
              0);
    std::string counted = with_del1.at("HD_a2");
    counted.replace(counted.find("<mount_path>/mnt/isoMount/del1<"), 31, "<mount_path>/mnt/isoMount/cnt<");
    restore({{"HD_a2", counted}, {"HD_b2", with_del1.at("HD_b2")}});
    const int del_rename = call_number(del_args, "rename", config_path("HD_a2"));
    restore(with_del1);
    ASSERT_GT(del_rename, 0);
    ToolResult del = killed_at(del_args, "rename", del_rename);
    EXPECT_EQ(del.status, kKilled) << del;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/del1"));
    const std::vector<std::string> names = names_in(stored().at("HD_a2"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "del1"), 1);
    // The status sees the record without its mount, and the restore mounts it again.
    const std::string seen = entry_of(isoshare_at({"status", "--json"}), "del1")["state"];
    EXPECT_TRUE(seen == "not-mounted" || seen == "directory-missing") << seen;
    EXPECT_EQ(entry_of(isoshare_at({"restore", "--json"}), "del1")["action"], "restored");
    EXPECT_EQ(sandbox::read_file("/mnt/isoMount/del1/" + std::string(tooltest::kImageFile)), tooltest::kImageText);
    clean_temporaries();
}

TEST_F(Crash, HundredsOfRandomKillsOverHundredsOfShares) {
    seed(150);
    std::mt19937 rng(12345);  // fixed: a failure can be replayed
    // The kinds of call a kill may land on, by each architecture's names: 64-bit machines stat with
    // newfstatat and seek with lseek, 32-bit ARM's C library uses statx or fstatat64 and _llseek,
    // and a C library may rename or unlink through the *at forms. strace counts them all with
    // "?name", which leaves out the names this architecture lacks; a kill names only what was
    // counted, so it is always a call the program itself made.
    const std::vector<std::string> syscalls = {
        "openat", "open",  "read",  "write",  "close",     "rename", "renameat", "renameat2", "unlink",
        "unlinkat", "mkdir", "mkdirat", "rmdir", "fsync", "newfstatat", "fstatat64", "statx", "flock",
        "lseek",  "_llseek"};
    auto pick = [&](const std::vector<std::string> &from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // How often one run of an operation makes each system call, once per kind of operation.
    std::map<std::string, std::map<std::string, int>> counts;
    auto calls_of = [&](const std::string &kind, const std::vector<std::string> &args) {
        auto &c = counts[kind];
        if (!c.empty()) return c;
        const Files before = stored();
        isoshare_at(args, "strace -qq -c -o /run/strace-count -e trace=" + [&] {
            std::string all;
            for (const auto &s : syscalls) all += (all.empty() ? "?" : ",?") + s;
            return all;
        }());
        restore(before);
        std::string table;
        sandbox::run("cat /run/strace-count", &table);
        for (const auto &s : syscalls) {
            const std::size_t at = table.find(" " + s + "\n");
            if (at == std::string::npos) continue;
            // "% time seconds usecs/call calls [errors] syscall": the calls column, possibly
            // followed by errors, before the name.
            std::string line = table.substr(table.rfind('\n', at) + 1, at - table.rfind('\n', at) - 1);
            std::vector<std::string> cols;
            for (std::size_t p = 0; p < line.size();) {
                while (p < line.size() && line[p] == ' ') ++p;
                std::size_t e = line.find(' ', p);
                if (e == std::string::npos) e = line.size();
                if (e > p) cols.push_back(line.substr(p, e - p));
                p = e;
            }
            if (cols.size() >= 4) c[s] = std::stoi(cols[3]);
        }
        return c;
    };

    int kills = 0;
    std::set<std::pair<std::string, int>> points;  // (call, its number) where a kill landed
    // ISOMOUNT_CRASH_TRIALS lowers the count where each trial is slow (the ARM guest, which
    // emulates its CPU); a count it cannot read keeps the full one.
    int trials = 240;
    if (const char *set = std::getenv("ISOMOUNT_CRASH_TRIALS"); set != nullptr && std::atoi(set) >= 20)
        trials = std::atoi(set);
    for (int t = 0; t < trials; ++t) {
        const Files current = stored();
        std::vector<std::string> a_names = names_in(current.at("HD_a2")), b_names = names_in(current.at("HD_b2"));
        ASSERT_FALSE(a_names.empty());
        ASSERT_FALSE(b_names.empty());
        const std::string n = std::to_string(t);
        std::vector<std::string> args;
        std::string kind;
        switch (t % 5) {
        case 0: kind = "modify", args = {"modify", pick(a_names), "--comment", "trial " + n}; break;
        case 1: kind = "remote", args = {"remote", pick(b_names), t % 2 ? "on" : "off"}; break;
        case 2: kind = "rename", args = {"rename", pick(a_names), "t" + n}; break;
        case 3: kind = "public", args = {"public", pick(b_names)}; break;
        default: kind = "delete", args = {"delete", pick(t % 2 ? a_names : b_names), "--keep-mount"}; break;
        }
        SCOPED_TRACE("trial " + n + ": " + args[0] + " " + args[1]);
        const Files new_files = outcome(args, current);
        const auto &c = calls_of(kind, args);
        std::vector<std::string> made;
        for (const auto &[s, k] : c)
            if (k > 0) made.push_back(s);
        ASSERT_FALSE(made.empty());
        const std::string syscall = pick(made);
        const int when = std::uniform_int_distribution<int>(1, c.at(syscall))(rng);
        ToolResult r = killed_at(args, syscall, when);
        if (r.status == kKilled) ++kills, points.emplace(syscall, when);
        old_or_new(stored(), current, new_files);
        if (HasFailure()) break;
        clean_temporaries();
    }
    // Nearly every trial is a kill; a call made fewer times in one run than counted is not.
    EXPECT_GE(kills, trials * 3 / 4);
    // And they landed all over the program's work, not on a few calls of its start-up.
    EXPECT_GE(points.size(), static_cast<std::size_t>(kills) / 4);
    std::printf("%d of %d trials killed, at %zu distinct kill points\n", kills, trials, points.size());
}

}  // namespace
}  // namespace reltest
