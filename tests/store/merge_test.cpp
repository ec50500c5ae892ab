// The migration of a volume from its older files, against the recording fake platform and fake
// service commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "isomount.h"
#include "sandbox.hpp"
#include "share_fixtures.hpp"

using sharefx::config_xml;
using sharefx::ListPtr;
using sharefx::Share;

namespace {

constexpr const char *kCurrent = ".iso_mount_merge.xml";
constexpr const char *kLocal = ".iso_mount.xml";
constexpr const char *kAds = ".iso_mount_ads.xml";
constexpr const char *kAdsKey = "/system_mgr/samba/ads_enable";
const std::string kSave = "saveDataToHiddenByVolume(<tmp>/.iso_mount_merge.xml, ";

// What the store of volume `vol` asks before it hands the file over: the current file (to skip an
// unchanged one), and whether one stands there that cannot be read.
std::vector<std::string> store_lookups(const std::string &vol) {
    return {"getDataLocationByVolume(.iso_mount_merge.xml, " + vol + ")",
            "getDataLocationByVolume(.iso_mount_merge.xml, " + vol + ")", "getHiddenPathByVolume(" + vol + ")"};
}

// The platform calls up to the first store, with the store's private temporary directory shown
// as <tmp>; what follows the store (its confirmation) is the commit's business.
std::vector<std::string> calls_to_save() {
    std::vector<std::string> out;
    for (std::string line : fake_platform::call_lines()) {
        const bool save = line.rfind("saveDataToHiddenByVolume(", 0) == 0;
        const std::string tmp = "(/tmp/.isomount.";
        const std::size_t at = line.find(tmp);
        if (save && at != std::string::npos) line.replace(at + 1, line.find('/', at + tmp.size()) - at - 1, "<tmp>");
        out.push_back(line);
        if (save) break;
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string loc(const char *file, const std::string &vol) {
    return "getDataLocationByVolume(" + std::string(file) + ", " + vol + ")";
}

// The shares of a stored configuration, read back through the library's own reader.
std::vector<Share> shares_in(const std::string &xml, const char *volume_path) {
    sandbox::write_file("/tmp/readback.xml", xml);
    ListPtr list = sharefx::make_list({});
    int merge = isoMerge_flag;
    isoMerge_flag = 0;
    isoMount__readXml(list.get(), "/tmp/readback.xml", volume_path);
    isoMerge_flag = merge;
    return sharefx::shares_of(list.get());
}

std::vector<std::string> names(const std::vector<Share> &shares) {
    std::vector<std::string> v;
    for (const auto &s : shares) v.push_back(s.name + " " + s.path + " " + s.comment);
    return v;
}

class MergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        fake_platform::reset();
        tools = std::make_unique<sandbox::FakeTools>();
        for (const char *t : {"iso_mount", "cifsconf", "sync"}) tools->add(t);
        tools->add("atalkconf", "", 3);
        for (const char *dir : {"HD_a2", "HD_b2", "HD_c2", "HD_d2"}) keep(sandbox::make_volume(dir));
    }
    // The store keeps what it is given, as the platform does, so that the merge can confirm it.
    static void keep(const std::string &point) {
        const std::string dir = "/tmp/kept" + point.substr(point.rfind('/'));
        sandbox::run("mkdir -p " + dir);
        fake_platform::keep_stores(point, dir);
    }
    static void old_file(const char *file, const std::string &vol, const std::string &path, const std::vector<Share> &s) {
        sandbox::write_file(path, config_xml(s));
        fake_platform::set_location(file, vol, path);
    }
    // Merges once with standard output captured; returns the result.
    int merge(std::string *printed = nullptr) {
        sandbox::StdoutCapture out;
        int rc = merge_ads_local_iso_xml();
        std::string text = out.finish();
        if (printed) *printed = text;
        return rc;
    }
    std::unique_ptr<sandbox::FakeTools> tools;
};

const std::vector<std::vector<std::string>> kServiceCommands = {{"iso_mount", "-o"}, {"cifsconf"}, {"atalkconf"}};

TEST_F(MergeTest, AdsFileFirstThenLocalWithNumberedNamesOnlyThisVolumeStored) {
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    fake_platform::set_int(kAdsKey, 1);
    old_file(kAds, "/mnt/HD/HD_a2", "/tmp/h/ads.xml",
             {{.name = "disc", .path = "/mnt/HD/HD_b2/ads.iso", .comment = "ads"}});
    old_file(kLocal, "/mnt/HD/HD_a2", "/tmp/h/local.xml",
             {{.name = "disc", .path = "/mnt/HD/HD_a2/local.iso", .comment = "local"},
              {.name = "other", .path = "/mnt/HD/HD_a2/other.iso"},
              {.name = "disc", .path = "/mnt/HD/HD_a2/again.iso", .comment = "again"}});

    std::string printed;
    EXPECT_EQ(merge(&printed), 3 << 8) << "the status of atalkconf";
    EXPECT_EQ(isoMerge_flag, 1);

    EXPECT_EQ(calls_to_save(), (std::vector<std::string>{
                                   loc(kCurrent, "/mnt/HD/HD_a2"),
                                   loc(kCurrent, "/mnt/HD/HD_a2"),
                                   "getHiddenPathByVolume(/mnt/HD/HD_a2)",
                                   "xml_get_int(/system_mgr/samba/ads_enable)",
                                   loc(kAds, "/mnt/HD/HD_a2"),
                                   loc(kLocal, "/mnt/HD/HD_a2"),
                               } + store_lookups("/mnt/HD/HD_a2") +
                                   std::vector<std::string>{kSave + "/mnt/HD/HD_a2)"}));
    // Commands after the store; no removal of current files and no sync.
    EXPECT_EQ(tools->calls(), kServiceCommands);
    auto saves = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(names(shares_in(saves[0].content, "/mnt/HD/HD_a2")),
              (std::vector<std::string>{"disc /mnt/HD/HD_a2/ads.iso ads", "disc_2 /mnt/HD/HD_a2/local.iso local",
                                        "other /mnt/HD/HD_a2/other.iso ", "disc_3 /mnt/HD/HD_a2/again.iso again"}));
    // The merged list is printed whatever the debug flag says.
    EXPECT_NE(printed.find("name                : [disc_2]\n"), std::string::npos) << printed;
    EXPECT_EQ(sandbox::run("ls -d /tmp/.isomount.* 2>/dev/null"), 2) << "temporary directory left behind";
}

TEST_F(MergeTest, AdsOffOrOverlongLocationsLeaveFilesUnread) {
    // A readable file whose location has 512 bytes, one more than the merge's buffer holds.
    std::string overlong = "/tmp/";
    while (overlong.size() < 400) overlong += std::string(99, 'l') + "/";
    overlong += std::string(512 - overlong.size() - 4, 'x') + ".xml";
    ASSERT_EQ(overlong.size(), 512u);
    struct Case {
        const char *what;
        int ads;
        std::string ads_path, local_path;
        std::vector<std::string> calls, shares;
    } cases[] = {
        {"ADS off: the ADS file is not even asked for", 0, "/tmp/h/ads.xml", "/tmp/h/local.xml",
         std::vector<std::string>{loc(kCurrent, "/mnt/HD/HD_a2"), loc(kCurrent, "/mnt/HD/HD_a2"),
                                  "getHiddenPathByVolume(/mnt/HD/HD_a2)", "xml_get_int(/system_mgr/samba/ads_enable)",
                                  loc(kLocal, "/mnt/HD/HD_a2")} +
             store_lookups("/mnt/HD/HD_a2") + std::vector<std::string>{kSave + "/mnt/HD/HD_a2)"},
         {"local /mnt/HD/HD_a2/l.iso "}},
        {"ADS location over 511 bytes is skipped", 1, overlong, "/tmp/h/local.xml",
         std::vector<std::string>{loc(kCurrent, "/mnt/HD/HD_a2"), loc(kCurrent, "/mnt/HD/HD_a2"),
                                  "getHiddenPathByVolume(/mnt/HD/HD_a2)", "xml_get_int(/system_mgr/samba/ads_enable)",
                                  loc(kAds, "/mnt/HD/HD_a2"), loc(kLocal, "/mnt/HD/HD_a2")} +
             store_lookups("/mnt/HD/HD_a2") + std::vector<std::string>{kSave + "/mnt/HD/HD_a2)"},
         {"local /mnt/HD/HD_a2/l.iso "}},
        {"local location over 511 bytes is skipped", 1, "/tmp/h/ads.xml", overlong,
         std::vector<std::string>{loc(kCurrent, "/mnt/HD/HD_a2"), loc(kCurrent, "/mnt/HD/HD_a2"),
                                  "getHiddenPathByVolume(/mnt/HD/HD_a2)", "xml_get_int(/system_mgr/samba/ads_enable)",
                                  loc(kAds, "/mnt/HD/HD_a2"), loc(kLocal, "/mnt/HD/HD_a2")} +
             store_lookups("/mnt/HD/HD_a2") + std::vector<std::string>{kSave + "/mnt/HD/HD_a2)"},
         {"ads /mnt/HD/HD_a2/a.iso "}},
    };
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_platform::reset();
        keep("/mnt/HD/HD_a2");
        tools->clear_log();
        fake_platform::set_int(kAdsKey, c.ads);
        // The files exist at both paths, so only the length decides.
        old_file(kAds, "/mnt/HD/HD_a2", c.ads_path, {{.name = "ads", .path = "/mnt/HD/HD_a2/a.iso"}});
        old_file(kLocal, "/mnt/HD/HD_a2", c.local_path, {{.name = "local", .path = "/mnt/HD/HD_a2/l.iso"}});

        EXPECT_EQ(merge(), 3 << 8);
        EXPECT_EQ(calls_to_save(), c.calls);
        auto saves = fake_platform::calls("saveDataToHiddenByVolume");
        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(names(shares_in(saves[0].content, "/mnt/HD/HD_a2")), c.shares);
        EXPECT_EQ(tools->calls(), kServiceCommands);
    }
}

TEST_F(MergeTest, OneVolumePerCallUntilNoneIsLeft) {
    // Volume 1 (HD_a2) already has its configuration; volumes 2 (HD_b2) and 4 (HD_d2) have not.
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_4 = HD_d2"});
    fake_platform::set_location(kCurrent, "/mnt/HD/HD_a2", "/tmp/h/a-current.xml");
    old_file(kLocal, "/mnt/HD/HD_b2", "/tmp/h/b.xml", {{.name = "b", .path = "/mnt/HD/HD_b2/b.iso"}});
    old_file(kLocal, "/mnt/HD/HD_d2", "/tmp/h/d.xml", {{.name = "d", .path = "/mnt/HD/HD_b2/d.iso"}});
    // A store makes the volume's configuration current, as the platform does.
    fake_platform::on_save([](const std::string &, const std::string &mp) {
        fake_platform::set_location(kCurrent, mp, "/tmp/h/stored.xml");
        return 0;
    });

    EXPECT_EQ(merge(), 3 << 8);
    auto first = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].args[1], "/mnt/HD/HD_b2");
    EXPECT_EQ(names(shares_in(first[0].content, "/mnt/HD/HD_b2")), (std::vector<std::string>{"b /mnt/HD/HD_b2/b.iso "}));

    fake_platform::clear_calls();
    EXPECT_EQ(merge(), 3 << 8);
    auto second = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].args[1], "/mnt/HD/HD_d2");
    // Read for volume 4, the share is written for volume 4 whatever its old path said.
    EXPECT_EQ(names(shares_in(second[0].content, "/mnt/HD/HD_d2")), (std::vector<std::string>{"d /mnt/HD/HD_d2/d.iso "}));

    // Nothing left to merge: no store, no command.
    fake_platform::clear_calls();
    tools->clear_log();
    EXPECT_EQ(merge(), 0);
    EXPECT_EQ(fake_platform::call_lines(), (std::vector<std::string>{loc(kCurrent, "/mnt/HD/HD_a2"),
                                                                     loc(kCurrent, "/mnt/HD/HD_b2"),
                                                                     loc(kCurrent, "/mnt/HD/HD_d2")}));
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_EQ(isoMerge_flag, 1);
}

TEST_F(MergeTest, VolumeWithoutOlderFilesStillGetsAnEmptyConfiguration) {
    // An unmerged volume without older files (or where the mount point is missing): the merge
    // stores what it has, deletes the temporary file and notifies.
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    EXPECT_EQ(merge(), 3 << 8);
    auto saves = fake_platform::calls("saveDataToHiddenByVolume");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_NE(saves[0].content.find("<count>0</count>"), std::string::npos) << saves[0].content;
    EXPECT_EQ(tools->calls(), kServiceCommands);

    fake_platform::reset();
    tools->clear_log();
    sandbox::run("rm -rf /mnt/HD/HD_a2");
    EXPECT_EQ(merge(), 3 << 8);
    EXPECT_TRUE(fake_platform::calls("saveDataToHiddenByVolume").empty());
    EXPECT_EQ(tools->calls(), kServiceCommands);
}

TEST_F(MergeTest, AStoreThatFailsRunsNoCommandAndSaysSo) {
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    old_file(kLocal, "/mnt/HD/HD_a2", "/tmp/h/local.xml", {{.name = "l", .path = "/mnt/HD/HD_a2/l.iso"}});
    fake_platform::set_save_result("/mnt/HD/HD_a2", -1);
    EXPECT_EQ(merge(), -1);
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_NE(std::string(isoMount_last_error()).find("volume /mnt/HD/HD_a2: the hidden-data store refused"),
              std::string::npos)
        << isoMount_last_error();
}

// The merged volume's file is chosen by the volume's own directory: a volume listed as "HD_a2x"
// holds the text "/mnt/HD/HD_a2" without being that volume, and its merged shares must not
// replace the configuration of HD_a2 (whose own shares the merge never read).
TEST_F(MergeTest, AVolumeWhoseNameOnlyBeginsWithAnotherOneStoresNothingOnIt) {
    sandbox::set_shared_name({"Volume_1 = HD_a2x"});
    keep(sandbox::make_volume("HD_a2x"));
    old_file(kLocal, "/mnt/HD/HD_a2x", "/tmp/h/local.xml", {{.name = "l", .path = "/mnt/HD/HD_a2x/l.iso"}});
    merge();
    EXPECT_TRUE(fake_platform::calls("saveDataToHiddenByVolume").empty());
}

}  // namespace
