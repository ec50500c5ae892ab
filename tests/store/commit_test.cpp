// The commit, the deletion of the current files and the service notifications, against the
// recording fake platform and fake service commands.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "registry/registry.hpp"
#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "sandbox_parts.hpp"
#include "store/store.hpp"
#include "share_fixtures.hpp"

using sharefx::ListPtr;
using sharefx::make_list;
using sharefx::Share;

namespace {

constexpr const char *kOldTmp = "/tmp/.iso_mount_merge.xml";

int count_of(const std::string &xml) {
    auto b = xml.find("<count>");
    auto e = xml.find("</count>");
    return b == std::string::npos || e == std::string::npos ? -1 : std::stoi(xml.substr(b + 7, e - b - 7));
}

// Entries of /tmp that a commit may have left behind (the sandbox's /tmp starts empty).
std::vector<std::string> tmp_leftovers() {
    std::string out;
    sandbox::run("ls -A /tmp | grep -v -e '^h' -e '^fake-bin' -e '^isoplatform' -e '^stdout' -e '^victim$' || true", &out);
    std::vector<std::string> v;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        if (nl > pos) v.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // A checkout or build tree below /tmp stays visible in the sandbox; it is no leftover.
    for (const std::string &kept : sandbox::parts::kept_entries("/tmp")) std::erase(v, kept);
    return v;
}

class CommitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tools.reset();
        sandbox::reset();
        fake_platform::reset();
        tools = std::make_unique<sandbox::FakeTools>();
        tools->add("sync");
    }
    void TearDown() override { EXPECT_EQ(tmp_leftovers(), std::vector<std::string>{}) << "temporary files left behind"; }

    // Volume `dir` ("HD_a2") exists, and its store keeps files in /tmp/h<dir>.
    static std::string kept_volume(const std::string &dir) {
        // The commit writes only volumes of the volume table.
        if (!sandbox::exists("/etc/shared_name"))
            sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2", "Volume_4 = HD_d2"});
        const std::string point = sandbox::make_volume(dir), hidden = "/tmp/h" + dir;
        sandbox::run("mkdir -p " + hidden);
        fake_platform::keep_stores(point, hidden);
        fake_platform::set_hidden_paths(point, hidden);
        return point;
    }
    std::unique_ptr<sandbox::FakeTools> tools;
};

TEST_F(CommitTest, StoresEachVolumeBeforeRemovingAnythingThenConfirmsAndSyncs) {
    for (const char *dir : {"HD_a2", "HD_b2", "HD_d2"}) kept_volume(dir);  // HD_c2 is absent
    // Volume a2 has a second hidden directory holding a stale copy, and an older file that stays.
    fake_platform::set_hidden_paths("/mnt/HD/HD_a2", "/tmp/hHD_a2,/tmp/hA2");
    sandbox::write_file("/tmp/hHD_a2/.iso_mount_merge.xml", sharefx::config_xml({}));
    fake_platform::set_location(".iso_mount_merge.xml", "/mnt/HD/HD_a2", "/tmp/hHD_a2/.iso_mount_merge.xml");
    sandbox::write_file("/tmp/hA2/.iso_mount_merge.xml", "stale");
    sandbox::write_file("/tmp/hA2/.iso_mount.xml", "older, kept");

    // At every store: the current and the stale file are still there, sync has not run, and the
    // file handed over lies alone in a private directory of /tmp under the configuration's name.
    std::vector<std::string> at_store;
    fake_platform::on_save([&](const std::string &file, const std::string &mp) {
        struct stat dir {};
        const std::string parent = file.substr(0, file.rfind('/'));
        const bool private_dir = ::lstat(parent.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
                                 (dir.st_mode & 07777) == 0700 && parent.rfind("/tmp/", 0) == 0 &&
                                 parent.find('/', 5) == std::string::npos;
        const bool named = file.substr(file.rfind('/')) == "/.iso_mount_merge.xml";
        at_store.push_back(mp + (private_dir && named ? "" : " bad-temp") +
                           (sandbox::exists("/tmp/hHD_a2/.iso_mount_merge.xml") ? "" : " deleted-first") +
                           (sandbox::exists("/tmp/hA2/.iso_mount_merge.xml") ? "" : " stale-gone") +
                           (tools->calls().empty() ? "" : " synced"));
        return 0;
    });

    ListPtr list = make_list({{.name = "a1", .path = "/mnt/HD/HD_a2/a1.iso"},
                              {.name = "d1", .path = "/mnt/HD/HD_d2/d1.iso"},
                              {.name = "a2", .path = "/mnt/HD/HD_a2/a2.iso"}});
    EXPECT_TRUE(isomount::isoMount_commit(list.get()));

    EXPECT_EQ(at_store, (std::vector<std::string>{"/mnt/HD/HD_a2", "/mnt/HD/HD_b2 stale-gone",
                                                  "/mnt/HD/HD_d2 stale-gone"}));
    EXPECT_EQ(tools->calls(), (std::vector<std::vector<std::string>>{{"sync"}}));
    EXPECT_FALSE(sandbox::exists("/tmp/hA2/.iso_mount_merge.xml"));
    EXPECT_EQ(sandbox::read_file("/tmp/hA2/.iso_mount.xml"), "older, kept");

    // Each volume got its own shares in list order; a volume without shares gets count 0.
    const std::string a = sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml");
    const std::string b = sandbox::read_file("/tmp/hHD_b2/.iso_mount_merge.xml");
    const std::string d = sandbox::read_file("/tmp/hHD_d2/.iso_mount_merge.xml");
    EXPECT_EQ(count_of(a), 2);
    EXPECT_LT(a.find("<name>a1</name>"), a.find("<name>a2</name>"));
    EXPECT_EQ(a.find("d1"), std::string::npos);
    EXPECT_EQ(count_of(b), 0);
    EXPECT_EQ(b.find("<item>"), std::string::npos);
    EXPECT_EQ(count_of(d), 1);
    EXPECT_NE(d.find("<name>d1</name>"), std::string::npos);

    // The same list again changes no volume: nothing is handed to the store.
    fake_platform::clear_calls();
    EXPECT_TRUE(isomount::isoMount_commit(list.get()));
    EXPECT_TRUE(fake_platform::calls("saveDataToHiddenByVolume").empty());
}

TEST_F(CommitTest, AStoreNotConfirmedFailsAndKeepsTheOldFile) {
    const std::string old = sharefx::config_xml({{.name = "old", .path = "/mnt/HD/HD_a2/old.iso"}});
    struct Case {
        const char *what;
        std::function<void()> script;
    } cases[] = {
        {"store refused", [] { fake_platform::set_save_result("/mnt/HD/HD_a2", -1); }},
        // The store says done but keeps nothing of it: the load would still find the old file.
        {"store keeps nothing", [] { fake_platform::keep_stores("/mnt/HD/HD_a2", "/tmp/nowhere-made"); }},
        {"store keeps other bytes",
         [] {
             fake_platform::on_save([](const std::string &, const std::string &) {
                 sandbox::write_file("/tmp/hHD_a2/other.xml", "<config/>");
                 fake_platform::set_location(".iso_mount_merge.xml", "/mnt/HD/HD_a2", "/tmp/hHD_a2/other.xml");
                 return 0;
             });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tools.reset();
        sandbox::reset();
        fake_platform::reset();
        tools = std::make_unique<sandbox::FakeTools>();
        tools->add("sync");
        sandbox::make_volume("HD_a2");
        kept_volume("HD_b2");
        sandbox::write_file("/tmp/hHD_a2/.iso_mount_merge.xml", old);
        fake_platform::set_hidden_paths("/mnt/HD/HD_a2", "/tmp/hHD_a2,/tmp/hA2");
        sandbox::write_file("/tmp/hA2/.iso_mount_merge.xml", "stale, kept while nothing is confirmed");
        fake_platform::set_location(".iso_mount_merge.xml", "/mnt/HD/HD_a2", "/tmp/hHD_a2/.iso_mount_merge.xml");
        c.script();

        ListPtr list = make_list({{.name = "new", .path = "/mnt/HD/HD_a2/new.iso"},
                                  {.name = "b", .path = "/mnt/HD/HD_b2/b.iso"}});
        sandbox::StdoutCapture out;
        EXPECT_FALSE(isomount::isoMount_commit(list.get()));
        out.finish();

        EXPECT_EQ(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml"), old);
        EXPECT_TRUE(sandbox::exists("/tmp/hA2/.iso_mount_merge.xml"));
        EXPECT_NE(std::string(isoMount_last_error()).find("volume /mnt/HD/HD_a2: "), std::string::npos)
            << isoMount_last_error();
        // The other volume is stored all the same, and sync still runs.
        EXPECT_NE(sandbox::read_file("/tmp/hHD_b2/.iso_mount_merge.xml").find("<name>b</name>"), std::string::npos);
        EXPECT_EQ(tools->names(), (std::vector<std::string>{"sync"}));
        EXPECT_EQ(tmp_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(CommitTest, AStoreThatCannotBeReadBackIsStoredButNotConfirmed) {
    kept_volume("HD_b2");
    sandbox::make_volume("HD_a2");
    // The store keeps the file, but the location it then names cannot be opened.
    fake_platform::on_save([](const std::string &file, const std::string &point) {
        if (point != "/mnt/HD/HD_a2") return 0;
        sandbox::write_file("/tmp/hHD_a2/.iso_mount_merge.xml", sandbox::read_file(file));
        fake_platform::set_location(".iso_mount_merge.xml", "/mnt/HD/HD_a2", "/tmp/hHD_a2/.iso_mount_merge.xml/x");
        return 0;
    });
    ListPtr list = make_list({{.name = "new", .path = "/mnt/HD/HD_a2/new.iso"}});
    sandbox::StdoutCapture out;
    EXPECT_FALSE(isomount::isoMount_commit(list.get()));
    out.finish();
    const std::string why = isoMount_last_error();
    EXPECT_NE(why.find("volume /mnt/HD/HD_a2: stored, but not confirmed: "), std::string::npos) << why;
    EXPECT_EQ(why.find("does not hold"), std::string::npos) << why;
    EXPECT_NE(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml").find("<name>new</name>"), std::string::npos);
}

TEST_F(CommitTest, AnUnreadableFileIsKeptAndOnlyAChangeForItsVolumeFails) {
    const std::string valid = sharefx::config_xml({{.name = "x", .path = "/mnt/HD/HD_a2/x.iso"}});
    const struct {
        const char *what;
        std::string content;
    } bad_files[] = {
        {"bad byte in a comment", "<?xml version=\"1.0\"?>\n<!-- \xff -->" + valid.substr(valid.find("<config>"))},
        {"cut short", valid.substr(0, valid.size() / 2)},
        {"not XML", "hello"},
        {"count not a number", "<config><iso_mount><count>many</count><item/></iso_mount></config>"},
    };
    for (const auto &bad : bad_files) {
        SCOPED_TRACE(bad.what);
        tools.reset();
        sandbox::reset();
        fake_platform::reset();
        tools = std::make_unique<sandbox::FakeTools>();
        tools->add("sync");
        const std::string point = kept_volume("HD_a2");
        kept_volume("HD_b2");
        sandbox::write_file("/tmp/hHD_a2/.iso_mount_merge.xml", bad.content);
        fake_platform::set_location(".iso_mount_merge.xml", point, "/tmp/hHD_a2/.iso_mount_merge.xml");

        // A change on the other volume goes through and leaves the file as it is.
        ListPtr other = make_list({{.name = "b", .path = "/mnt/HD/HD_b2/b.iso"}});
        EXPECT_TRUE(isomount::isoMount_commit(other.get()));
        EXPECT_EQ(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml"), bad.content);

        // A change that needs the volume fails and names the file.
        ListPtr mine = make_list({{.name = "a", .path = "/mnt/HD/HD_a2/a.iso"}});
        sandbox::StdoutCapture out;
        EXPECT_FALSE(isomount::isoMount_commit(mine.get()));
        out.finish();
        EXPECT_EQ(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml"), bad.content);
        EXPECT_NE(std::string(isoMount_last_error()).find("/tmp/hHD_a2/.iso_mount_merge.xml cannot be read"),
                  std::string::npos)
            << isoMount_last_error();
    }
}

// Whether a change needs a volume is judged by the rule that files shares into the volumes'
// files: a share of HD_b2 whose path merely holds HD_a2's mount point further on is HD_b2's, and
// HD_a2's unreadable file does not stop its change.
TEST_F(CommitTest, AChangeNeedsOnlyTheVolumesWhoseFilesHoldItsShares) {
    tools->add("sync");
    const std::string point = kept_volume("HD_a2");
    kept_volume("HD_b2");
    sandbox::write_file("/tmp/hHD_a2/.iso_mount_merge.xml", "hello");
    fake_platform::set_location(".iso_mount_merge.xml", point, "/tmp/hHD_a2/.iso_mount_merge.xml");

    ListPtr nested = make_list({{.name = "n", .path = "/mnt/HD/HD_b2/mnt/HD/HD_a2/n.iso"}});
    EXPECT_TRUE(isomount::isoMount_commit(nested.get())) << isoMount_last_error();
    EXPECT_EQ(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml"), "hello");
}

TEST_F(CommitTest, AFileSpoiledAfterTheLoadReadItIsStillFoundUnreadable) {
    // The commit trusts the load's reading of a file only while the file is the same one.
    const std::string point = kept_volume("HD_a2");
    const std::string file = "/tmp/hHD_a2/.iso_mount_merge.xml";
    const std::string good = sharefx::config_xml({{.name = "x", .path = "/mnt/HD/HD_a2/x.iso"}});
    sandbox::write_file(file, good);
    fake_platform::set_location(".iso_mount_merge.xml", point, file);
    ListPtr loaded = make_list({});
    isoMount__readXml(loaded.get(), file.c_str(), point.c_str());
    ASSERT_EQ(loaded->count, 1);

    std::string spoiled = good;
    spoiled[spoiled.find("<count>")] = '(';  // same size, no longer XML
    sandbox::write_file(file, spoiled);
    ListPtr list = make_list({{.name = "x", .path = "/mnt/HD/HD_a2/x.iso"}, {.name = "y", .path = "/mnt/HD/HD_a2/y.iso"}});
    sandbox::StdoutCapture out;
    EXPECT_FALSE(isomount::isoMount_commit(list.get()));
    out.finish();
    EXPECT_EQ(sandbox::read_file(file), spoiled);
}

TEST_F(CommitTest, WhatIsPlantedAtTheOldTemporaryPathChangesNothing) {
    sandbox::write_file("/tmp/victim", "secret");
    const struct {
        const char *what;
        std::function<void()> plant;
    } plants[] = {
        {"link", [] { ASSERT_EQ(::symlink("/tmp/victim", kOldTmp), 0); }},
        {"directory", [] { sandbox::write_file(std::string(kOldTmp) + "/x", "planted"); }},
        {"fifo", [] { ASSERT_EQ(::mkfifo(kOldTmp, 0666), 0); }},
        {"foreign file", [] {
             sandbox::write_file(kOldTmp, "<config/>");
             ASSERT_EQ(::chown(kOldTmp, 65534, 65534), 0);
         }},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        fake_platform::reset();
        kept_volume("HD_a2");
        p.plant();
        ListPtr list = make_list({{.name = "disc", .path = "/mnt/HD/HD_a2/disc.iso"}});
        EXPECT_TRUE(isomount::isoMount_commit(list.get()));
        EXPECT_NE(sandbox::read_file("/tmp/hHD_a2/.iso_mount_merge.xml").find("<name>disc</name>"), std::string::npos);
        EXPECT_EQ(sandbox::read_file("/tmp/victim"), "secret");
        struct stat st {};
        EXPECT_EQ(::lstat(kOldTmp, &st), 0) << "the planted entry is not ours to remove";
        sandbox::run(std::string("rm -rf ") + kOldTmp + " /tmp/hHD_a2");
    }
}

TEST_F(CommitTest, NullListCommitsNothing) {
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    sandbox::make_volume("HD_a2");
    fake_platform::set_hidden_paths("/mnt/HD/HD_a2", "/tmp/hA");
    sandbox::write_file("/tmp/hA/.iso_mount_merge.xml", "current");
    EXPECT_FALSE(isomount::isoMount_commit(nullptr));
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
