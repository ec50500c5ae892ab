// The commit, the deletion of the current files and the service notifications, against the
// recording fake platform and fake service commands.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "store/store.hpp"
#include "store_fixtures.hpp"

using store_test::ListPtr;
using store_test::make_list;
using store_test::Share;

namespace {

constexpr const char *kTmp = "/tmp/.iso_mount_merge.xml";
const std::string kSave = "saveDataToHiddenByVolume(/tmp/.iso_mount_merge.xml, ";

int count_of(const std::string &xml) {
    auto b = xml.find("<count>");
    auto e = xml.find("</count>");
    return b == std::string::npos || e == std::string::npos ? -1 : std::stoi(xml.substr(b + 7, e - b - 7));
}

class CommitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
        tools = std::make_unique<sandbox::FakeTools>();
        tools->add("sync");
    }
    void TearDown() override { EXPECT_FALSE(sandbox::exists(kTmp)) << "temporary file left behind"; }
    std::unique_ptr<sandbox::FakeTools> tools;
};

TEST_F(CommitTest, DeletesEveryCurrentFileThenStoresEachVolumeThenSyncs) {
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2"});
    for (const char *dir : {"HD_a2", "HD_b2", "HD_d2"}) sandbox::make_volume(dir);  // HD_c2 is absent
    fake_platform::set_hidden_paths("/mnt/HD/HD_a2", "/tmp/hA1,/tmp/hA2");
    fake_platform::set_hidden_paths("/mnt/HD/HD_b2", "/tmp/hB");
    for (const char *dir : {"/tmp/hA1", "/tmp/hA2", "/tmp/hB"}) {
        sandbox::write_file(std::string(dir) + "/.iso_mount_merge.xml", "old");
        sandbox::write_file(std::string(dir) + "/.iso_mount.xml", "older, kept");
    }
    // At every store: the old files are gone already and sync has not run yet.
    std::vector<std::string> at_store;
    fake_platform::on_save([&](const std::string &, const std::string &mp) {
        bool old_left = sandbox::exists("/tmp/hA1/.iso_mount_merge.xml") ||
                        sandbox::exists("/tmp/hA2/.iso_mount_merge.xml") || sandbox::exists("/tmp/hB/.iso_mount_merge.xml");
        at_store.push_back(mp + (old_left ? " old-left" : "") + (tools->calls().empty() ? "" : " synced"));
        return 0;
    });

    ListPtr list = make_list({{.name = "a1", .path = "/mnt/HD/HD_a2/a1.iso"},
                              {.name = "d1", .path = "/mnt/HD/HD_d2/d1.iso"},
                              {.name = "a2", .path = "/mnt/HD/HD_a2/a2.iso"}});
    isomount::isoMount_commit(list.get());

    EXPECT_EQ(fake_platform::call_lines(), (std::vector<std::string>{
                                               "getHiddenPathByVolume(/mnt/HD/HD_a2)",
                                               "getHiddenPathByVolume(/mnt/HD/HD_b2)",
                                               kSave + "/mnt/HD/HD_a2)",
                                               kSave + "/mnt/HD/HD_b2)",
                                               kSave + "/mnt/HD/HD_d2)",
                                           }));
    EXPECT_EQ(at_store, (std::vector<std::string>{"/mnt/HD/HD_a2", "/mnt/HD/HD_b2", "/mnt/HD/HD_d2"}));
    EXPECT_EQ(tools->calls(), (std::vector<std::vector<std::string>>{{"sync"}}));
    for (const char *dir : {"/tmp/hA1", "/tmp/hA2", "/tmp/hB"}) {
        EXPECT_FALSE(sandbox::exists(std::string(dir) + "/.iso_mount_merge.xml")) << dir;
        EXPECT_TRUE(sandbox::exists(std::string(dir) + "/.iso_mount.xml")) << dir;
    }

    // Each volume got its own shares in list order; a volume without shares gets count 0.
    auto saves = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(saves.size(), 3u);
    const std::string &a = saves[0].content, &b = saves[1].content, &d = saves[2].content;
    EXPECT_EQ(count_of(a), 2);
    EXPECT_LT(a.find("<name>a1</name>"), a.find("<name>a2</name>"));
    EXPECT_EQ(a.find("d1"), std::string::npos);
    EXPECT_EQ(count_of(b), 0);
    EXPECT_EQ(b.find("<item>"), std::string::npos);
    EXPECT_EQ(count_of(d), 1);
    EXPECT_NE(d.find("<name>d1</name>"), std::string::npos);
}

TEST_F(CommitTest, FailingStoresAndMissingAnswersDoNotStopIt) {
    // No shared_name at all: nothing to delete, every existing mount point is still stored.
    for (const char *dir : {"HD_a2", "HD_b2", "HD_c2", "HD_d2"}) sandbox::make_volume(dir);
    fake_platform::set_save_result("/mnt/HD/HD_a2", -1);
    fake_platform::set_save_result("/mnt/HD/HD_c2", -1);
    ListPtr list = make_list({});

    sandbox::StdoutCapture out;
    isomount::isoMount_commit(list.get());
    out.finish();

    EXPECT_EQ(fake_platform::call_lines(), (std::vector<std::string>{
                                               kSave + "/mnt/HD/HD_a2)",
                                               kSave + "/mnt/HD/HD_b2)",
                                               kSave + "/mnt/HD/HD_c2)",
                                               kSave + "/mnt/HD/HD_d2)",
                                           }));
    for (const auto &save : fake_platform::calls("saveDataToHiddenByVolume")) EXPECT_EQ(count_of(save.content), 0);
    EXPECT_EQ(tools->names(), (std::vector<std::string>{"sync"}));
}

TEST_F(CommitTest, APlantedLinkIsNeitherFollowedNorStored) {
    sandbox::make_volume("HD_a2");
    sandbox::write_file("/tmp/victim", "secret");
    ASSERT_EQ(::symlink("/tmp/victim", kTmp), 0);
    ListPtr list = make_list({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}});

    sandbox::StdoutCapture out;
    isomount::isoMount_commit(list.get());
    out.finish();

    EXPECT_EQ(sandbox::read_file("/tmp/victim"), "secret");
    auto saves = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_NE(saves[0].content.find("<name>disc</name>"), std::string::npos) << saves[0].content;
}

TEST_F(CommitTest, WhatIsNotOurRegularFileIsNeverHandedToTheStore) {
    // A directory in place of the temporary file: the writer cannot create it, and the directory
    // (with whatever it holds) is not stored as a configuration.
    sandbox::make_volume("HD_a2");
    sandbox::write_file(std::string(kTmp) + "/x", "planted");
    ListPtr list = make_list({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}});

    sandbox::StdoutCapture out;
    isomount::isoMount_commit(list.get());
    out.finish();

    EXPECT_TRUE(fake_platform::calls("saveDataToHiddenByVolume").empty());
    EXPECT_EQ(tools->names(), (std::vector<std::string>{"sync"}));
    sandbox::run(std::string("rm -rf ") + kTmp);
}

TEST_F(CommitTest, OnlyOurOwnRegularFileCountsAsTheTemporaryFile) {
    // The writer always removes what lies at the path first, so these cases (another user's file
    // created in between, a link) can only be shown on the check itself.
    sandbox::write_file("/tmp/own", "ours");
    sandbox::write_file("/tmp/foreign", "theirs");
    ASSERT_EQ(::chown("/tmp/foreign", 1234, 1234), 0);
    ASSERT_EQ(::symlink("/tmp/own", "/tmp/link-to-own"), 0);
    ASSERT_EQ(::mkdir("/tmp/dir", 0755), 0);
    ASSERT_EQ(::mkfifo("/tmp/fifo", 0644), 0);
    const struct {
        const char *path;
        bool ours;
    } cases[] = {
        {"/tmp/own", true},  {"/tmp/foreign", false}, {"/tmp/link-to-own", false},
        {"/tmp/dir", false}, {"/tmp/fifo", false},    {"/tmp/missing", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isomount::store::is_own_regular_file(c.path), c.ours) << c.path;
}

TEST_F(CommitTest, NullListCommitsNothing) {
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    sandbox::make_volume("HD_a2");
    fake_platform::set_hidden_paths("/mnt/HD/HD_a2", "/tmp/hA");
    sandbox::write_file("/tmp/hA/.iso_mount_merge.xml", "current");
    isomount::isoMount_commit(nullptr);
    EXPECT_TRUE(fake_platform::calls().empty());
    EXPECT_EQ(sandbox::read_file("/tmp/hA/.iso_mount_merge.xml"), "current");
    EXPECT_TRUE(tools->calls().empty());
}

TEST_F(CommitTest, RemoveConfigFileDeletesInEveryListedDirectory) {
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2"});
    const std::string too_long = "/tmp/" + std::string(4090, 'x');
    // Empty entries are skipped; a directory whose file path would not fit is left alone;
    // volume 2 answers nothing.
    fake_platform::set_hidden_paths("/mnt/HD/HD_a2", ",/tmp/h1,,/tmp/h2,");
    fake_platform::set_hidden_paths("/mnt/HD/HD_c2", too_long + ",/tmp/h3");
    for (const char *dir : {"/tmp/h1", "/tmp/h2", "/tmp/h3"}) sandbox::write_file(std::string(dir) + "/.iso_mount_merge.xml", "x");
    sandbox::write_file("/tmp/h1/.iso_mount_ads.xml", "kept");

    removeConfigFileinHidden();

    EXPECT_EQ(fake_platform::call_lines(), (std::vector<std::string>{
                                               "getHiddenPathByVolume(/mnt/HD/HD_a2)",
                                               "getHiddenPathByVolume(/mnt/HD/HD_b2)",
                                               "getHiddenPathByVolume(/mnt/HD/HD_c2)",
                                           }));
    for (const char *dir : {"/tmp/h1", "/tmp/h2", "/tmp/h3"})
        EXPECT_FALSE(sandbox::exists(std::string(dir) + "/.iso_mount_merge.xml")) << dir;
    EXPECT_TRUE(sandbox::exists("/tmp/h1/.iso_mount_ads.xml"));
}

TEST_F(CommitTest, NotificationsRunTheirCommandLinesAndReturnTheStatus) {
    tools->add("cifsconf", "", 4);
    tools->add("usagestat", "", 2);
    EXPECT_EQ(run_cifsconf(), 4 << 8);

    struct Case {
        const char *what;
        std::vector<Share> shares;
        int forged_count;  // -1: leave the count as the list keeps it
        const char *number;
    } cases[] = {
        {"empty list", {}, -1, "0"},
        {"three shares", {{.name = "a"}, {.name = "b"}, {.name = "c"}}, -1, "3"},
        // The records are counted, not the header's count.
        {"header count ignored", {{.name = "a"}, {.name = "b"}}, 7, "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ListPtr list = make_list(c.shares);
        if (c.forged_count >= 0) list->count = c.forged_count;
        tools->clear_log();
        EXPECT_EQ(isoMount_usagestat(list.get()), 2 << 8);
        EXPECT_EQ(tools->calls(), (std::vector<std::vector<std::string>>{{"usagestat", "--iso-share-num", c.number}}));
        if (c.forged_count >= 0) list->count = static_cast<int32_t>(c.shares.size());
    }
    tools->clear_log();
    EXPECT_EQ(isoMount_usagestat(nullptr), -1);
    EXPECT_TRUE(tools->calls().empty());
}

}  // namespace
