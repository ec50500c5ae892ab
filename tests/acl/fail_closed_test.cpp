// Access lists fail closed: only the database's answer "no such group" removes a group entry; a
// lookup that fails (here the real C library over a group file that cannot be read, for root
// too) keeps it, and a read list is never validated into the empty list that lets everybody in.
#include "acl/acl.hpp"
#include "acl_fixture.hpp"

namespace acltest {
namespace {

using FailClosedTest = AclTest;

struct ListCase {
    const char *read, *invalid;
    const char *read_after, *invalid_after;
};

// Runs the load-time check on one share and compares both lists.
void expect_load_check(const ListCase &c, const char *label) {
    Shares shares;
    shares.add(c.read, c.invalid);
    check_user_group(shares.list());
    EXPECT_STREQ(shares[0].read_list, c.read_after) << label << ": " << c.read << " / " << c.invalid;
    EXPECT_STREQ(shares[0].invalid_users, c.invalid_after) << label << ": " << c.read << " / " << c.invalid;
}

TEST_F(FailClosedTest, GroupsThatDoNotExistGoButAReadListNeverEmpties) {
    const ListCase cases[] = {
        {"#alice#,#@ghosts#", "", "#alice#", ""},
        // All entries gone: the empty list would be public, so the stored list stays.
        {"#@ghosts#", "", "#@ghosts#", ""},
        {"#@ghosts#,#@phantoms#", "#@ghosts#", "#@ghosts#,#@phantoms#", ""},
        // Narrowing a deny list to what exists is fine: a group without members refuses nobody.
        {"#@staff#", "#bob#,#@ghosts#", "#@staff#", "#bob#"},
    };
    for (const ListCase &c : cases) expect_load_check(c, "database answers");
}

TEST_F(FailClosedTest, AFailedGroupLookupKeepsEveryGroupEntry) {
    const ListCase cases[] = {
        {"#alice#,#@staff#", "#@ghosts#,#bob#", "#alice#,#@staff#", "#@ghosts#,#bob#"},
        {"#@discs#", "", "#@discs#", ""},
        {"alice,@discs", "@ghosts", "#alice#,#@discs#", "#@ghosts#"},
    };
    for (bool as_directory : {false, true}) {
        sandbox::break_group_database(as_directory);
        const char *label = as_directory ? "group file is a directory" : "group file is a link loop";
        // The lookup itself reports the failure (not "no such group").
        EXPECT_EQ(isomount::acl::look_up_group("staff"), isomount::acl::GroupLookup::failed) << label;
        EXPECT_EQ(check_group("staff"), 0) << label;
        for (const ListCase &c : cases) {
            expect_load_check(c, label);
            char list[ISOMOUNT_LIST_SIZE] = {};
            std::snprintf(list, sizeof list, "%s", c.read);
            run_check(list);
            EXPECT_STREQ(list, c.read_after) << label << ": run_check " << c.read;
        }
        isomount::acl::LiveGroups live;
        EXPECT_FALSE(isomount::acl::validation_empties("#@ghosts#", live)) << label;
        write_team_database();
    }
    // With the database back, the same lookups answer again.
    EXPECT_EQ(isomount::acl::look_up_group("staff"), isomount::acl::GroupLookup::found);
    EXPECT_EQ(isomount::acl::look_up_group("ghosts"), isomount::acl::GroupLookup::missing);
    isomount::acl::LiveGroups live;
    EXPECT_TRUE(isomount::acl::validation_empties("#@ghosts#,,#@phantoms#", live));
    EXPECT_FALSE(isomount::acl::validation_empties("#@ghosts#,#alice#", live));
    EXPECT_FALSE(isomount::acl::validation_empties("", live));
}

TEST_F(FailClosedTest, AGroupOfThousandsOfMembersIsFoundNotTakenForAFailure) {
    // Larger than the C library's first buffer: the lookup must grow it, not give up.
    std::vector<std::string> members;
    for (int i = 0; i < 3000; ++i) members.push_back("member-with-a-long-name-" + std::to_string(i));
    sandbox::set_groups({{"big", 4000, members}});
    EXPECT_EQ(isomount::acl::look_up_group("big"), isomount::acl::GroupLookup::found);
    EXPECT_EQ(check_group("big"), 1);
}

}  // namespace
}  // namespace acltest
