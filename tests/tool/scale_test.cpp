// Memory of the commands at thousands of shares: a command that reads or changes one share must
// not hold every share as a full record. Peak memory is a property of the run, not a timing.
#include <algorithm>
#include <cstdio>

#include "measured_run.hpp"
#include "share_fixtures.hpp"
#include "tool_support.hpp"

namespace tooltest {
namespace {

constexpr const char *kConfigA = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";

// `count` shares on the first volume, none of whose images exists.
void plant(int count) {
    std::vector<sharefx::Share> planted;
    for (int i = 0; i < count; ++i) {
        sharefx::Share s;
        s.name = "share" + std::to_string(i);
        s.path = "/mnt/HD/HD_a2/iso/disc" + std::to_string(i) + ".img";
        s.comment = "planted share " + std::to_string(i);
        s.read_list = "#alice#,#@discs#";
        planted.push_back(s);
    }
    sandbox::write_file(kConfigA, sharefx::config_xml(planted));
}

using ScaleTest = ToolTest;

TEST_F(ScaleTest, ListAddAndDeleteAtTenThousandSharesStayWithinTheirMemory) {
    constexpr int kShares = 10000;
    // The listing for scripts is written share by share, laid out as the whole document would be.
    const auto expect_whole_document = [](const ToolResult &r) {
        EXPECT_EQ(r.out, parse_json(r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    };
    expect_whole_document(isoshare({"list", "--json"}));
    plant(kShares);
    const long budget_kb = 16 * 1024 + kShares + 1;

    // A child starts with the resident size of this process at the fork as its peak, so every
    // command is measured before this process holds the outputs it checks.
    const long self_kb = resident_kb();
    MeasuredRun list = run_measured({"list"});
    MeasuredRun json = run_measured({"list", "--json"});
    MeasuredRun add = run_measured({"add", "disc", kImage});
    MeasuredRun taken = run_measured({"add", "share42", kImage});
    MeasuredRun del = run_measured({"delete", "disc"});
    // No planted image exists: every share is checked, none can be mounted.
    MeasuredRun status = run_measured({"status"});
    MeasuredRun restore = run_measured({"restore"});

    ASSERT_EQ(list.result.status, 0) << list.result;
    EXPECT_EQ(std::count(list.result.out.begin(), list.result.out.end(), '\n'), kShares + 1);
    EXPECT_NE(list.result.out.find("\nshare9999 "), std::string::npos);
    ASSERT_EQ(json.result.status, 0) << json.result;
    expect_whole_document(json.result);
    ASSERT_EQ(add.result.status, 0) << add.result;
    EXPECT_EQ(add.result.out, "added share 'disc': '/mnt/HD/HD_a2/iso/disc.img' mounted on '/mnt/isoMount/disc'\n");
    EXPECT_EQ(taken.result.status, 1) << taken.result;
    EXPECT_EQ(taken.result.err, "isoshare add: a share named 'share42' exists already (on /mnt/HD/HD_a2)\n");
    ASSERT_EQ(del.result.status, 0) << del.result;
    EXPECT_EQ(shares().size(), static_cast<std::size_t>(kShares));
    EXPECT_EQ(status.result.status, 3) << status.result.err;
    EXPECT_NE(status.result.out.find("\nshare9999  image-missing  /mnt/isoMount/share9999"), std::string::npos);
    EXPECT_NE(status.result.out.find("\n10000 of 10000 entries not in order\n"), std::string::npos);
    EXPECT_EQ(restore.result.status, 3) << restore.result.err;
    EXPECT_EQ(restore.result.out, "0 restored, 0 already mounted, 10000 could not be restored\n");
    EXPECT_NE(restore.result.err.find("could not restore share 'share9999' on '/mnt/isoMount/share9999': the image "
                                      "does not exist\n"),
              std::string::npos);

    if (!measured_natively()) GTEST_SKIP() << "peak memory is measured only for a native build without sanitizers";
    // Far below the budget, or the measure would say nothing of the tool.
    ASSERT_GT(self_kb, 0);
    ASSERT_LT(self_kb, budget_kb / 2) << "this test's own resident size";
    for (const auto &[what, run] : {std::pair{"list", &list}, std::pair{"list --json", &json}, std::pair{"add", &add}, std::pair{"taken add", &taken},
                                    std::pair{"delete", &del}, std::pair{"status", &status}, std::pair{"restore", &restore}}) {
        std::printf("%s at %d shares: peak %ld KB (budget %ld KB)\n", what, kShares, run->peak_kb, budget_kb);
        EXPECT_GT(run->peak_kb, 0) << what;
        EXPECT_LE(run->peak_kb, budget_kb) << what << ": peak " << run->peak_kb << " KB";
    }
}

// The published health report takes 12,816 bytes a share, 257 MB at 21,000 shares: status and
// restore check and restore that many through the lean report, and restore changes no record.
TEST_F(ScaleTest, StatusAndRestoreCheckMoreSharesThanAPublishedReportCouldHold) {
    add("disc");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/disc"), 0);
    const std::string planted_config = [] {
        plant(21000);
        return sandbox::read_file(kConfigA);
    }();
    ToolResult status = isoshare({"status", "--json"});
    EXPECT_EQ(status.status, 3) << status.err;
    const nlohmann::json doc = parse_json(status);
    EXPECT_EQ(doc["problems"], 21000);
    ASSERT_EQ(doc["shares"].size(), 21000u);
    EXPECT_EQ(doc["shares"][20999]["name"], "share20999");
    EXPECT_EQ(doc["shares"][20999]["state"], "image-missing");
    // The directory the add left is no record's any more: nothing is mounted there, so no orphan.
    EXPECT_EQ(doc["orphans"].size(), 0u);

    ToolResult restore = isoshare({"restore"});
    EXPECT_EQ(restore.status, 3) << restore.err;
    EXPECT_EQ(restore.out, "0 restored, 0 already mounted, 21000 could not be restored\n");
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/disc"));
    EXPECT_EQ(sandbox::read_file(kConfigA), planted_config);
}

}  // namespace
}  // namespace tooltest
