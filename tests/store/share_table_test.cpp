// The share operations' compact table against the record list it stands in for: the same shares
// from the same files (access-list check included), the same bytes written back, and the same
// answers of insert, lookup and removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isomount.h"
#include "sandbox.hpp"
#include "share_fixtures.hpp"
#include "store/config_file.hpp"
#include "registry/registry.hpp"
#include "store/share_table.hpp"
#include "store/store.hpp"

using sharefx::config_xml;
using sharefx::ListPtr;
using sharefx::Share;
using sharefx::shares_of;

namespace {

std::string current_file(const std::string &dir) { return "/mnt/HD/" + dir + "/.systemfile/.iso_mount_merge.xml"; }

class ShareTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        sandbox::use_platform_commands();
        sandbox::set_users({{"alice", 1000}, {"bob", 1001}, {"carol", 1002}});
        sandbox::set_groups({{"staff", 100, {"alice", "bob"}}});
        sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2", "Volume_3 = HD_c2"});
        for (const char *dir : {"HD_a2", "HD_b2"}) sandbox::make_volume(dir);
    }

    // The table's shares as a list's, and its `changed` beside them.
    static std::vector<Share> table_shares(const isomount::ShareTable &table) {
        ListPtr list(isomount::list_of(table));
        EXPECT_NE(list, nullptr);
        return list ? shares_of(list.get()) : std::vector<Share>{};
    }
};

// Files of two volumes, each case written as it stands: the table must hold exactly what
// isoMount__getInfo hands out, and say `changed` when it does.
TEST_F(ShareTableTest, LoadsWhatTheRecordListLoads) {
    const std::string plain_b = config_xml({{.name = "b1", .path = "/mnt/HD/HD_b2/b1.iso"}});
    const std::string items =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><iso_mount><count>3</count>"
        "<item><name>old</name><comment>c &amp;amp; d</comment><path>/mnt/HD/HD_x2/old.iso</path>"
        "<mount_path>/mnt/isoMount/old</mount_path><read_list>#alice#</read_list><invalid_users/>"
        "<media_flag>7</media_flag></item>"
        "<item><name/><comment/><path>/mnt/HD/HD_a2/e.iso</path><mount_path/><read_list/><invalid_users/>"
        "<media_flag>0</media_flag></item>"
        "<item><name>flags</name><comment/><path>/mnt/HD/HD_a2/f.iso</path><mount_path/><read_list/>"
        "<invalid_users/><media_flag>-3</media_flag><remote_access>5</remote_access>"
        "<share_access_locked>-1</share_access_locked><target_path>2</target_path><available>maybe</available>"
        "</item></iso_mount></config>\n";
    struct Case {
        const char *what;
        std::string a, b;  // files of HD_a2 and HD_b2 ("" for none)
        bool rewrites = false;  // the access-list check drops entries of missing groups
    } cases[] = {
        {"plain files and a name on both volumes",
         config_xml({{.name = "a1", .path = "/mnt/HD/HD_a2/a1.iso", .comment = "x < y & z"},
                     {.name = "b1", .path = "/mnt/HD/HD_a2/dup.iso"}}),
         plain_b},
        {"the older item form, an empty name, odd flags and words", items, plain_b},
        {"lists the check rewrites",
         config_xml({{.name = "acl", .path = "/mnt/HD/HD_a2/acl.iso", .read_list = "#alice#,#@gone#,#@staff#",
                      .invalid_users = "#carol#,#@gone2#"},
                     {.name = "deny-all", .path = "/mnt/HD/HD_a2/d.iso", .read_list = "#alice#,#eve#",
                      .invalid_users = "#nobody#,#@allaccount#"},
                     {.name = "emptied", .path = "/mnt/HD/HD_a2/e.iso", .read_list = "#@vanished#"}}),
         "", true},
        {"another encoding (read as a tree)",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<config><iso_mount><count>1</count><item>"
         "<name>caf\xe9</name><comment/><path>/mnt/HD/HD_a2/c.iso</path><mount_path/><read_list/>"
         "<invalid_users/><media_flag>0</media_flag></item></iso_mount></config>\n",
         plain_b},
        {"a document type with an entity (read as a tree)",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE config [<!ENTITY v \"HD_a2\">]>\n<config><iso_mount><count>1</count>"
         "<item><name>ent</name><comment>&v;</comment><path>/mnt/HD/&v;/e.iso</path><mount_path/><read_list/>"
         "<invalid_users/><media_flag>0</media_flag></item></iso_mount></config>\n",
         plain_b},
        {"a file that stops in the middle", config_xml({{.name = "cut", .path = "/mnt/HD/HD_a2/c.iso"}}).substr(0, 150),
         plain_b},
        {"a count of 0 hides the items", config_xml({{.name = "hidden", .path = "/mnt/HD/HD_a2/h.iso"}}, 0), plain_b},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::write_file(current_file("HD_a2"), c.a);
        if (c.b.empty()) {
            ::unlink(current_file("HD_b2").c_str());
        } else {
            sandbox::write_file(current_file("HD_b2"), c.b);
        }
        ListPtr list(isoMount__getInfo());
        ASSERT_NE(list, nullptr);
        isomount::ShareTable table;
        ASSERT_TRUE(isomount::load_shares(&table));
        EXPECT_FALSE(table.failed);
        EXPECT_EQ(table_shares(table), shares_of(list.get()));
        EXPECT_EQ(table.changed, list->changed);
        // The check did run over the loaded lists: the missing groups are gone from them.
        if (c.rewrites) {
            EXPECT_EQ(::testing::PrintToString(shares_of(list.get())).find("@gone"), std::string::npos);
        }
        // And what a commit would write of them, volume by volume: the list's records, except
        // that a volume whose record the list left out (its name taken on an earlier volume)
        // keeps every record of its file.
        for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
            bool hides = false;
            for (const isomount::Share &s : table.shares())
                if (s.hidden && isomount::on_volume(s.path, i)) hides = true;
            ListPtr alone(static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))));
            if (hides) isoMount__readXml(alone.get(), current_file(volumePoint[i] + 8).c_str(), volumePoint[i]);
            std::string from_table, from_list;
            ASSERT_TRUE(isomount::config_text(table, i, &from_table));
            ASSERT_TRUE(isomount::config_text(isomount::RecordShares(hides ? alone.get() : list.get()), i, &from_list));
            EXPECT_EQ(from_table, from_list) << "volume " << i;
        }
    }
}

// A record that reaches the insert the way callers hand records in: fields filled to the last
// byte, names that the cut empties or makes equal to a taken one, words the flag rule rewrites.
TEST_F(ShareTableTest, InsertFindAndRemoveAnswerAsTheListDoes) {
    const std::string long_name = std::string(510, 'n') + "\xc3\xa9";  // the cut drops the split character
    auto record = [](const std::string &name, const char *available, int flag) {
        auto rec = std::make_unique<isoMountNode>();
        std::memset(rec.get(), 0, sizeof *rec);
        std::memcpy(rec->name, name.data(), std::min(name.size(), sizeof rec->name));
        std::snprintf(rec->path, sizeof rec->path, "/mnt/HD/HD_a2/%s.iso", name.substr(0, 20).c_str());
        std::memcpy(rec->available, available, std::min(std::strlen(available), sizeof rec->available));
        rec->remote_access = flag;
        rec->share_access_locked = -flag;
        rec->target_path = flag * 3;
        rec->media_flag = flag * 7;
        std::memset(rec->comment, 'c', sizeof rec->comment);  // no terminator at all
        return rec;
    };
    std::vector<std::unique_ptr<isoMountNode>> inputs;
    inputs.push_back(record("disc", "yes", 1));
    inputs.push_back(record("disc", "no", 0));                // taken
    inputs.push_back(record("", "yes", 0));                   // empty
    inputs.push_back(record("other", "no", 2));
    inputs.push_back(record("odd word", "maybe", -4));
    inputs.push_back(record("full word", "12345678", 1));     // fills the field
    inputs.push_back(record(long_name, "", 0));
    inputs.push_back(record(std::string(512, 'm'), "yes", 0));  // no terminator in the name
    inputs.push_back(record(std::string(511, 'm'), "yes", 0));  // the same name after the cut

    ListPtr list = sharefx::new_list();
    isomount::ShareTable table;
    for (const auto &rec : inputs) {
        SCOPED_TRACE(std::string(rec->name, strnlen(rec->name, 40)));
        const int listed = Insert_isoMountNode(list.get(), rec.get());
        EXPECT_EQ(table.insert(isomount::share_from_record(*rec)), listed == 1);
    }
    EXPECT_EQ(table_shares(table), shares_of(list.get()));

    const std::string cut_long = std::string(510, 'n');
    for (const std::string &name : {std::string("disc"), std::string("dis"), std::string("other"), cut_long,
                                    std::string(511, 'm'), std::string("nope")}) {
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_EQ(table.find(name.c_str()) != nullptr, check_isoMountShareName(list.get(), name.c_str()) != nullptr);
    }
    for (const char *name : {"other", "nope", "disc"}) {
        Remove_nodeByName(list.get(), name);
        table.remove(name);
        EXPECT_EQ(table_shares(table), shares_of(list.get())) << "after removing " << name;
    }
}

// The operations commit the table: the bytes stored are those the list's commit stores.
TEST_F(ShareTableTest, CommitStoresTheListsBytes) {
    auto set_up = [] {
        sandbox::write_file(current_file("HD_a2"),
                            config_xml({{.name = "a", .path = "/mnt/HD/HD_a2/a.iso", .read_list = "#alice#,#@gone#"},
                                        {.name = "USBDisk1", .path = "/mnt/HD/HD_a2/u.iso"}}));
        sandbox::write_file(current_file("HD_b2"),
                            config_xml({{.name = "b", .path = "/mnt/HD/HD_b2/b.iso", .comment = "on b"}}));
    };
    set_up();
    ListPtr list(isoMount__getInfo());
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(isomount::isoMount_commit(list.get()));
    const std::string a_by_list = sandbox::read_file(current_file("HD_a2"));
    const std::string b_by_list = sandbox::read_file(current_file("HD_b2"));

    set_up();
    isomount::ShareTable table;
    ASSERT_TRUE(isomount::load_shares(&table));
    ASSERT_TRUE(isomount::commit_shares(table));
    EXPECT_EQ(sandbox::read_file(current_file("HD_a2")), a_by_list);
    EXPECT_EQ(sandbox::read_file(current_file("HD_b2")), b_by_list);
    // The check's rewrite is what gets stored; the platform's own share is counted but not written.
    EXPECT_NE(a_by_list.find("<read_list>#alice#</read_list>"), std::string::npos);
    EXPECT_NE(a_by_list.find("<count>2</count>"), std::string::npos);
    EXPECT_EQ(a_by_list.find("USBDisk1"), std::string::npos);
    EXPECT_NE(b_by_list.find("on b"), std::string::npos);
}

}  // namespace
