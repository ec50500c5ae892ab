// A planted store: configuration files of 400,000 items, written straight into the volumes as a
// damaged or foreign device could hold them, not through the library. Every command must end,
// working or refusing with a clear message, within the device's memory. Wall times are printed
// for the record, never asserted.
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "measured_run.hpp"
#include "share_fixtures.hpp"
#include "tool_support.hpp"

namespace tooltest {
namespace {

constexpr int kVolumes = 2;
constexpr int kPerVolume = 200000;
constexpr long kBudgetKb = 1024L * 1024;  // 1 GB
// The documents of every share (status --json) and the publication (cifsconf) are written as they
// go: within 16 MB + 1 KB a share.
constexpr long kPerShareBudgetKb = 16L * 1024 + kVolumes * kPerVolume;

std::string planted_name(int volume, int i) { return "planted-" + std::to_string(volume) + "-" + std::to_string(i); }

// Writes the files in a child, so that the texts built for them never count in this process's
// resident size, which every measured child starts from.
void plant_store() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char *dirs[kVolumes] = {"HD_a2", "HD_b2"};
        for (int v = 0; v < kVolumes; ++v) {
            std::vector<sharefx::Share> shares(kPerVolume);
            for (int i = 0; i < kPerVolume; ++i) {
                sharefx::Share &s = shares[i];
                s.name = planted_name(v, i);
                s.path = std::string("/mnt/HD/") + dirs[v] + "/iso/" + s.name + ".iso";
                s.comment = "planted item " + std::to_string(i);
                s.read_list = "#alice#,#@staff#";
            }
            sandbox::write_file(std::string("/mnt/HD/") + dirs[v] + "/.systemfile/.iso_mount_merge.xml",
                                sharefx::config_xml(shares));
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The start of a text, to name it in a failure without flooding the log.
std::string head(const std::string &text) { return text.substr(0, 600); }

using PlantedStoreTest = ToolTest;

TEST_F(PlantedStoreTest, EveryCommandEndsWithinTheDevicesMemory) {
    if (!measured_natively())
        GTEST_SKIP() << "400,000 items are run and measured only natively without sanitizers (an emulator or "
                        "sanitizer takes many times as long and measures its own memory)";
    plant_store();
    const std::string total = std::to_string(kVolumes * kPerVolume);
    const std::string last = planted_name(1, kPerVolume - 1);
    const long self_kb = resident_kb();
    ASSERT_GT(self_kb, 0);
    ASSERT_LT(self_kb, kBudgetKb / 8) << "this test's own resident size";

    // What each command must show: its exit status and a text that proves it did its work (or
    // said why it would not).
    struct Step {
        const char *what;
        std::vector<std::string> args;  // empty: the real cifsconf
        int status;
        std::string expect;             // in standard output, or in standard error when `on_err`
        bool on_err = false;
        long budget_kb = kBudgetKb;
    };
    const std::vector<Step> steps = {
        {"list", {"list"}, 0, "\n" + last + " "},
        {"show", {"show", last}, 0, "/mnt/HD/HD_b2/iso/" + last + ".iso"},
        // No planted image exists: every share is a fault, and none can be mounted.
        {"status", {"status"}, 3, "\n" + total + " of " + total + " entries not in order\n"},
        {"status json", {"status", "--json"}, 3, "\"problems\": " + total + ",\n", false, kPerShareBudgetKb},
        {"restore", {"restore"}, 3, "0 restored, 0 already mounted, " + total + " could not be restored\n"},
        {"add", {"add", "disc", kImage}, 0, "added share 'disc'"},
        {"taken add", {"add", last, kImage}, 1, "isoshare add: a share named '" + last + "' exists already", true},
        {"modify", {"modify", "disc", "--comment", "changed"}, 0, ""},
        {"public", {"public", "disc"}, 0, ""},
        {"remote", {"remote", "disc", "off"}, 0, ""},
        {"rename", {"rename", "disc", "renamed"}, 0, ""},
        {"cifsconf", {}, 0, "", false, kPerShareBudgetKb},
        {"delete", {"delete", "renamed"}, 0, ""},
    };
    std::vector<MeasuredRun> runs;
    for (const Step &s : steps)
        runs.push_back(s.args.empty() ? run_measured_command(PLANTED_CIFSCONF) : run_measured(s.args));

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const MeasuredRun &r = runs[i];
        std::printf("%-10s %7.2f s  peak %7ld KB  exit %d\n", s.what, r.seconds, r.peak_kb, r.result.status);
        EXPECT_EQ(r.result.status, s.status) << s.what << ": " << head(r.result.err);
        const std::string &said = s.on_err ? r.result.err : r.result.out;
        if (!s.expect.empty()) {
            EXPECT_NE(said.find(s.expect), std::string::npos) << s.what << ": " << head(said);
        }
        EXPECT_GT(r.peak_kb, 0) << s.what;
        EXPECT_LE(r.peak_kb, s.budget_kb) << s.what << ": peak " << r.peak_kb << " KB";
    }
    // The changes were stored beside the planted items, and nothing planted was lost.
    const MeasuredRun after = run_measured({"list"});
    EXPECT_EQ(after.result.status, 0) << head(after.result.err);
    EXPECT_EQ(std::count(after.result.out.begin(), after.result.out.end(), '\n'), kVolumes * kPerVolume + 1);
    EXPECT_EQ(after.result.out.find("\nrenamed "), std::string::npos);
}

}  // namespace
}  // namespace tooltest
