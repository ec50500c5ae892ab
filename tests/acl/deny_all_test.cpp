// The deny-all rule: group expansion, the rebuilt invalid-users list of a caller's record, and the
// load-time filtering of read lists, against real user and group databases.
#include "acl/acl.hpp"
#include "acl_fixture.hpp"

namespace {

using acltest::AclTest;
using acltest::make_names;
using acltest::names_of;
using acltest::NameListPtr;
using acltest::Shares;

// The deny-all rule acts on this exact text: the cases below leave a record alone when the two
// entries stand in the other order or the last "#" is missing. It may stand among other entries,
// as in "#x#,#nobody#,#@allaccount#,#y#", and the rebuilt list then replaces the whole field,
// "#x#" and "#y#" included.
const std::string kMarker = "#nobody#,#@allaccount#";

// rebuld_input_data on a record with these lists: its result and the record's lists afterwards.
struct Rebuilt {
    // 1 when the record is in order, also when there was nothing to rebuild; 0 for a null record
    // or a failed allocation; -1 when the new deny list does not fit its field.
    int result;
    std::string read_list, invalid_users;
};
// The record starts zeroed and lives only for this call, so both fields are copied into strings on
// return. The read list comes back too, because the tests check that a rebuild leaves it
// untouched.
Rebuilt rebuild(const std::string &read, const std::string &invalid = kMarker) {
    isoMountNode node{};
    sharefx::put(node.read_list, read);
    sharefx::put(node.invalid_users, invalid);
    int result = rebuld_input_data(&node);
    return {result, node.read_list, node.invalid_users};
}

// All entries go into one name list, one after the other, so the result shows their order and
// keeps duplicates: "@allaccount" followed by "bob" gives bob twice. names_of copies the names
// before the list is released.
std::vector<std::string> expand(const std::vector<std::string> &entries) {
    NameListPtr list(Init_Name_List());
    for (const auto &e : entries) retrieve_user_from_group(list.get(), e.c_str());
    return names_of(list.get());
}

// Only a leading "@" makes an entry a group: "x@staff" goes in whole as a user name. An unknown
// group, an empty group name and a doubled "@" each add nothing.
TEST_F(AclTest, ExpandsUserEntriesAndGroupMembers) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> names;
    } cases[] = {
        {{"alice"}, {"alice"}},
        {{"eve"}, {"eve"}},  // a user entry goes in as it is
        {{"@staff"}, {"bob", "carol"}},
        {{"@allaccount", "bob"}, {"alice", "bob", "carol", "dave", "bob"}},
        {{"@ghosts"}, {}},
        {{"@nogroup"}, {}},  // a group without members
        {{"@"}, {}},
        {{"@@staff"}, {}},
        {{"x@staff"}, {"x@staff"}},
    };
    for (const auto &c : cases) EXPECT_EQ(expand(c.entries), c.names) << c.entries[0];
}

TEST_F(AclTest, ExpansionCountsOnlyTheMemberList) {
    // erin's primary group is staff, but she is not on its member list.
    sandbox::set_users({{"bob", 1001, 50}, {"erin", 1004, 50}, {"carol", 1002}});
    // There is no group allaccount here, yet the rebuild below still works: the deny list is drawn
    // from the user database, and the marker is only text in the record.
    sandbox::set_groups({{"staff", 50, {"bob", "carol"}}});
    EXPECT_EQ(expand({"@staff"}), (std::vector<std::string>{"bob", "carol"}));

    // bob and carol are exempt as listed members. erin shares their group id 50 but is not on the
    // member list, so she is the one user left to deny.
    Rebuilt r = rebuild("#@staff#");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.invalid_users, "#erin#");
}

TEST_F(AclTest, LongNamesAndHugeMemberLists) {
    const std::string long_group(600, 'g');
    // 511 bytes is the longest name a node takes along with its terminator; 512 is the first
    // length that must be skipped.
    const std::string name511(511, 'm'), name512(512, 'n');
    std::vector<std::string> many;
    // The names are up to 10 bytes long, so this group's entry runs to more than 50,000 bytes. A
    // reader with a small fixed buffer would lose members, and the comparison with the full list
    // below would show it.
    for (int i = 0; i < 5000; ++i) many.push_back("member" + std::to_string(i));
    sandbox::set_groups({{long_group, 70, {"alice", name512, name511}}, {"many", 71, many}});

    // A long group name is compared whole; a member that no node can hold is skipped, not cut.
    EXPECT_EQ(expand({"@" + long_group}), (std::vector<std::string>{"alice", name511}));
    // The first 511 bytes of the 600-byte group name must match nothing. A comparison cut at the
    // node's size would take the two for the same group.
    EXPECT_EQ(expand({"@" + long_group.substr(0, 511)}), std::vector<std::string>{});
    EXPECT_EQ(expand({"@many"}), many);
    // The 600-byte user entry is left out without ending the expansion: bob, who comes after it,
    // still goes in.
    EXPECT_EQ(expand({std::string(600, 'u'), "bob"}), std::vector<std::string>{"bob"});
}

// In the first case the read list exempts alice and, through staff, bob and carol. Of the eight
// users in the database root, nobody, ftp and sshd are never listed, which leaves "#dave#". An
// empty read list exempts nobody and keeps the marker as it is, while one naming every ordinary
// user leaves an empty deny list.
TEST_F(AclTest, RebuildsTheDenyListOfACallersRecord) {
    struct Case {
        std::string read, invalid, expected_invalid;
    } cases[] = {
        {"#alice#,#@staff#", kMarker, "#dave#"},
        {"alice,,@staff", kMarker, "#dave#"},  // the read list is read, not validated
        {"", kMarker, kMarker},
        {"#alice#", "#nobody#", "#nobody#"},
        {"#alice#", "#@allaccount#,#nobody#", "#@allaccount#,#nobody#"},
        {"#alice#", "#nobody#,#@allaccount", "#nobody#,#@allaccount"},
        {"#alice#,#bob#,#carol#,#dave#", kMarker, ""},
        {"#alice#", "#x#," + kMarker + ",#y#", "#bob#,#carol#,#dave#"},
        {"#@ghosts#", kMarker, "#alice#,#bob#,#carol#,#dave#"},
        {"#@staff#", kMarker, "#alice#,#dave#"},
        {"#root#,#@allaccount#", kMarker, ""},
        {"#,#", kMarker, "#alice#,#bob#,#carol#,#dave#"},
        // An entry no name list can hold exempts nobody, and is no reason to refuse the change.
        {"#" + std::string(600, 'u') + "#,#alice#", kMarker, "#bob#,#carol#,#dave#"},
    };
    for (const auto &c : cases) {
        Rebuilt r = rebuild(c.read, c.invalid);
        EXPECT_EQ(r.result, 1) << c.read;
        EXPECT_EQ(r.invalid_users, c.expected_invalid) << c.read << " / " << c.invalid;
        // The read list must come back byte for byte, even "alice,,@staff". Rewriting it in
        // canonical form belongs to the load-time check, not to this function.
        EXPECT_EQ(r.read_list, c.read);
    }
    EXPECT_EQ(rebuld_input_data(nullptr), 0);
}

TEST_F(AclTest, ServiceAccountsNeverLandOnADenyList) {
    sandbox::set_users({{"root", 0}, {"nobody", 65534}, {"ftp", 21}, {"sshd", 22}, {"squeezecenter", 105},
                        {"messagebus", 104}, {"Root", 1000}, {"sshd2", 1001}});
    // An empty name list exempts nobody, so a user missing from the result below can only have
    // been left out as a service account.
    NameListPtr none(Init_Name_List());
    char list[ISOMOUNT_LIST_SIZE] = "#nobody#,#@allaccount#";
    // The field is rewritten in place and its own address is returned; the null result is kept for
    // a list that does not fit.
    EXPECT_EQ(rebuild_user_list_except_input(none.get(), list), list);
    EXPECT_STREQ(list, "#Root#,#sshd2#");  // compared exactly, byte for byte
}

TEST_F(AclTest, AGroupListedTwiceContributesAllItsMembers) {
    sandbox::set_groups({{"staff", 50, {"bob"}},
                         {"allaccount", 1000, {"alice", "bob"}},
                         {"other", 60, {"dave"}},
                         {"staff", 51, {"carol"}},
                         {"allaccount", 1001, {"carol"}}});
    // The search has to go on after the first group called staff, or carol from the second one
    // would be lost.
    EXPECT_EQ(expand({"@staff"}), (std::vector<std::string>{"bob", "carol"}));

    Rebuilt r = rebuild("#@staff#");
    EXPECT_EQ(r.result, 1);
    // The users are still those of SetUp. With bob and carol exempt through the two staff groups,
    // alice and dave remain.
    EXPECT_EQ(r.invalid_users, "#alice#,#dave#");

    // Both groups named allaccount are refused at load time, with and without debug output.
    for (int dbg : {0, 1}) {
        Shares shares;
        // The two allaccount groups together hold alice, bob and carol. Stopping at the first
        // would leave carol on the read list beside dave.
        shares.add("#alice#,#bob#,#carol#,#dave#", kMarker);
        isoMount_dbg_flag = dbg;
        sandbox::StdoutCapture quiet;
        check_user_group(shares.list());
        quiet.finish();
        EXPECT_STREQ(shares[0].read_list, "#dave#") << "debug " << dbg;
    }
}

TEST_F(AclTest, ADenyListThatDoesNotFitIsNeverStored) {
    // Entries "#u0000#" are 8 bytes with their comma: 512 of them make exactly 4095 bytes.
    auto users = [](int n, bool one_longer) {
        std::vector<sandbox::User> v;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "u%04d", i);
            v.push_back({name, static_cast<unsigned>(2000 + i)});
        }
        // The longer last name, "u0511x", brings 512 users to 4096 bytes, one more than the
        // longest list that is stored.
        if (one_longer) v.back().name += "x";
        return v;
    };
    struct Case {
        int users;
        bool one_longer;
        int result;
        size_t length;
    } cases[] = {
        {512, false, 1, 4095},
        {512, true, -1, 0},
        {3000, false, -1, 0},
    };
    for (const auto &c : cases) {
        sandbox::set_users(users(c.users, c.one_longer));
        // "someone" is not in the database, so nobody is exempt and each generated user needs an
        // entry. 512 entries of 8 bytes, less the comma the last one lacks, make 4095.
        Rebuilt r = rebuild("#someone#");
        EXPECT_EQ(r.result, c.result) << c.users;
        if (c.result == 1) {
            EXPECT_EQ(r.invalid_users.size(), c.length);
            EXPECT_EQ(r.invalid_users.substr(0, 16), "#u0000#,#u0001#,");
        } else {
            // On failure the marker has to stay: a cut list would let in the users missing from
            // its end.
            EXPECT_EQ(r.invalid_users, kMarker);
            NameListPtr none(Init_Name_List());
            char field[ISOMOUNT_LIST_SIZE];
            sharefx::put(field, kMarker);
            // The function underneath reports the same failure with a null pointer, and it too
            // must leave the caller's field unchanged.
            EXPECT_EQ(rebuild_user_list_except_input(none.get(), field), nullptr);
            EXPECT_EQ(std::string(field), kMarker);
        }
        EXPECT_EQ(r.read_list, "#someone#");
        // The user enumeration must be closed on the failing path as well as on the good one, or
        // the program's next getpwent would start in the middle.
        EXPECT_EQ(acltest::first_user_of_next_enumeration(), "u0000");
    }
}

TEST_F(AclTest, EveryEnumerationIsClosedForTheNextOne) {
    // This one call reads both databases, the groups to expand "@staff" and the users to build the
    // deny list, so both enumerations are checked after it.
    ASSERT_EQ(rebuild("#alice#,#@staff#").result, 1);
    EXPECT_EQ(acltest::first_user_of_next_enumeration(), "root");
    EXPECT_EQ(acltest::first_group_of_next_enumeration(), "root");

    expand({"@staff"});
    EXPECT_EQ(acltest::first_group_of_next_enumeration(), "root");

    Shares shares;
    shares.add("#alice#,#@staff#", kMarker);
    check_user_group(shares.list());
    EXPECT_EQ(acltest::first_group_of_next_enumeration(), "root");
}

TEST_F(AclTest, AnEnumerationLeftOpenByTheCallerDoesNotHideTheFirstEntries) {
    sandbox::set_users({{"alice", 1000}, {"bob", 1001}});
    sandbox::set_groups({{"staff", 50, {"bob"}}, {"team", 51, {"alice"}}});
    // The calling program read one user and one group and stopped there.
    ASSERT_NE(getpwent(), nullptr);
    ASSERT_NE(getgrent(), nullptr);

    // Both positions now stand behind the first entry. Without a rewind the rebuild would miss
    // staff and alice, find nobody exempt and deny bob; starting from the beginning it exempts bob
    // and denies alice.
    Rebuilt r = rebuild("#@staff#");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.invalid_users, "#alice#");
    endpwent();
    endgrent();
}

TEST_F(AclTest, FiltersReadListsUnderTheDenyAllMarker) {
    // eve is new here and belongs to no group, so the marker does not refuse her. She is the entry
    // that survives in most of the cases below.
    sandbox::set_users({{"root", 0},
                        {"nobody", 65534},
                        {"alice", 1000},
                        {"bob", 1001},
                        {"carol", 1002},
                        {"dave", 1003},
                        {"eve", 1005}});
    // Entries are compared as text, without expanding the read list: "#@staff#" stays although its
    // members are refused. Validation comes before the rule, so removing "#@ghosts#" from between
    // "#nobody#" and "#@allaccount#" brings the marker together and the rule then applies.
    struct Case {
        std::string read, invalid, expected_read, expected_invalid;
        // Whether the rule removed an entry, which is what sets the list's changed flag. A
        // vanished group taken out by validation, or a rewrite in canonical form, does not count.
        bool dropped;
    } cases[] = {
        {"#alice#,#eve#,#@staff#", kMarker, "#eve#,#@staff#", kMarker, true},
        {"#nobody#,#eve#", kMarker, "#eve#", kMarker, true},
        {"alice,eve", kMarker, "#eve#", kMarker, true},
        {"#eve#,#@ghosts#", kMarker, "#eve#", kMarker, false},
        // Every entry refused: kept as stored, since the empty list would let everybody in.
        {"#alice#,#eve#", "#nobody#,#@allaccount#,#@staff#,#eve#", "#alice#,#eve#",
         "#nobody#,#@allaccount#,#@staff#,#eve#", false},
        {"alice,eve", "#nobody#,#@allaccount#,#eve#", "alice,eve", "#nobody#,#@allaccount#,#eve#", false},
        {"#alice#,#eve#", "#nobody#,#@ghosts#,#@allaccount#", "#eve#", "#nobody#,#@allaccount#", true},
        {"#alice#,#bob#", "#alice#,#@staff#", "#alice#,#bob#", "#alice#,#@staff#", false},  // no marker
        {"#alice#,#bob#", "#@allaccount#,#nobody#", "#alice#,#bob#", "#@allaccount#,#nobody#", false},
        {"#bob#,#bob#,#eve#,#eve#", kMarker, "#eve#,#eve#", kMarker, true},
        {"", kMarker, "", kMarker, false},
    };
    for (int dbg : {0, 1}) {
        for (const auto &c : cases) {
            Shares shares;
            shares.add(c.read, c.invalid);
            isoMount_dbg_flag = dbg;
            sandbox::StdoutCapture quiet;
            check_user_group(shares.list());
            quiet.finish();
            isoMount_dbg_flag = 0;
            EXPECT_EQ(std::string(shares[0].read_list), c.expected_read) << c.read << " / " << c.invalid << " debug " << dbg;
            EXPECT_EQ(std::string(shares[0].invalid_users), c.expected_invalid) << c.read << " debug " << dbg;
            EXPECT_EQ(shares.list()->changed, c.dropped ? 1 : 0) << c.read << " debug " << dbg;
        }
    }
}

TEST_F(AclTest, ChecksEveryShareOfTheList) {
    Shares shares;
    // No marker here, so this share is only validated: "@ghosts" goes from both lists and the rest
    // is written with its "#" signs. alice stays, since she is not in staff and no rule applies.
    shares.add("alice,@ghosts", "#@staff#,#@ghosts#");
    shares.add("#alice#,#bob#,#eve#", kMarker);
    shares.add("#dave#", "#nobody#");
    // Stored in canonical form, with a group that has gone.
    shares.add("#alice#,#@ghosts#", "#@ghosts#");
    check_user_group(shares.list());
    EXPECT_STREQ(shares[0].read_list, "#alice#");
    EXPECT_STREQ(shares[0].invalid_users, "#@staff#");
    EXPECT_STREQ(shares[1].read_list, "#eve#");
    EXPECT_STREQ(shares[2].read_list, "#dave#");
    EXPECT_STREQ(shares[3].read_list, "#alice#");
    EXPECT_STREQ(shares[3].invalid_users, "");
    // The flag comes from the second share alone, where alice and bob were dropped. The other
    // shares lost only groups that do not exist, or nothing.
    EXPECT_EQ(shares.list()->changed, 1);

    // Without the group allaccount validation takes the marker away, and nothing is dropped.
    sandbox::set_groups({{"staff", 50, {"bob", "carol"}}});
    Shares again;
    again.add("#alice#,#bob#", kMarker);
    check_user_group(again.list());
    EXPECT_STREQ(again[0].read_list, "#alice#,#bob#");
    EXPECT_STREQ(again[0].invalid_users, "#nobody#");
    EXPECT_EQ(again.list()->changed, 0);

    // A null list must simply be accepted.
    check_user_group(nullptr);
}

TEST_F(AclTest, LoadTimeCheckWithThousandsOfMembers) {
    std::vector<sandbox::User> users;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("user" + std::to_string(i));
        users.push_back({names.back(), static_cast<unsigned>(2000 + i)});
    }
    sandbox::set_users(users);
    sandbox::set_groups({{"allaccount", 1000, names}});
    Shares shares;
    // user5 and user2999 lie near the two ends of the 3000 members, so a member list read only in
    // part would leave one of them behind. "stranger" is no member and has to stay in all twenty
    // shares.
    for (int i = 0; i < 20; ++i) shares.add("#user5#,#stranger#,#user2999#", kMarker);
    check_user_group(shares.list());
    for (int i = 0; i < 20; ++i) EXPECT_STREQ(shares[i].read_list, "#stranger#") << i;
}

// The list is written back in canonical form even when nothing is dropped: "alice,bob" becomes
// "#alice#,#bob#" with the changed flag still 0. Unlike check_user_group, this function may leave
// the list empty, so a caller that must not store an empty read list has to see to that itself.
TEST_F(AclTest, ListItemCompareDropsWholeEntriesOnly) {
    struct Case {
        std::vector<std::string> names;
        std::string read, expected;
        bool dropped;
    } cases[] = {
        {{"bob"}, "#alice#,#bob#,#@staff#", "#alice#,#@staff#", true},
        {{"bob", "staff"}, "#@staff#,#@bob#", "#@staff#,#@bob#", false},  // "@" is part of the entry
        {{"@staff"}, "#@staff#,#bob#", "#bob#", true},
        {{"alice", "bob"}, "#alice#,#bob#,#alice#", "", true},
        {{}, "alice,bob", "#alice#,#bob#", false},
        {{"bo"}, "#bob#", "#bob#", false},
        {{"bob"}, "", "", false},
    };
    for (const auto &c : cases) {
        isoMountList list{};
        auto names = make_names(c.names);
        char read[ISOMOUNT_LIST_SIZE];
        sharefx::put(read, c.read);
        EXPECT_EQ(list_item_compare(&list, names.get(), read), read);
        EXPECT_EQ(std::string(read), c.expected) << c.read;
        EXPECT_EQ(list.changed, c.dropped ? 1 : 0) << c.read;
    }
}

// What each function prints at debug levels 0, 1 and 2: some lines only at exactly 1.
TEST_F(AclTest, DebugLines) {
    // Each candidate is compared with the exempt names in order until one matches: alice after one
    // step, bob after two, carol after three. dave matches none of the three and is written out.
    // root, nobody, ftp and sshd print no line, as they are passed over before the comparison.
    const std::string rebuild_trace =
        "group name = [staff]\nbob\ncarol\n"
        "$$$list[#nobody#,#@allaccount#]\n"
        "###[alice][alice]\n"
        "###[alice][bob]\n###[bob][bob]\n"
        "###[alice][carol]\n###[bob][carol]\n###[carol][carol]\n"
        "###[alice][dave]\n###[bob][dave]\n###[carol][dave]\n"
        "$$$[#dave#]\n";
    // The refused names are nobody, from the marker's first half, followed by the members of
    // allaccount. Each read-list entry is then printed before it is filtered, so alice appears
    // here but not in the result.
    const std::string check_trace =
        "group name = [allaccount]\nalice\nbob\ncarol\ndave\n"
        "Name = nobody\nName = alice\nName = bob\nName = carol\nName = dave\n"
        " read from LIST = alice\n read from LIST = eve\n read from LIST = @staff\n"
        "$$$[#eve#,#@staff#]\n";
    struct Case {
        int dbg;
        std::string rebuild, check, null_record, empty_read;
    } cases[] = {
        {0, "", "", "", ""},
        {1, rebuild_trace, check_trace, "rebuld_input_data node ptr NULL \n", "rebuld_input_data node return \n"},
        {2, "group name = [staff]\nbob\ncarol\n",
         "group name = [allaccount]\nalice\nbob\ncarol\ndave\n"
         "Name = nobody\nName = alice\nName = bob\nName = carol\nName = dave\n"
         " read from LIST = alice\n read from LIST = eve\n read from LIST = @staff\n",
         "rebuld_input_data node ptr NULL \n", "rebuld_input_data node return \n"},
    };
    for (const auto &c : cases) {
        isoMount_dbg_flag = c.dbg;
        isoMountNode node{};
        sharefx::put(node.read_list, "#alice#,#@staff#");
        sharefx::put(node.invalid_users, kMarker);
        sandbox::StdoutCapture rebuild;
        rebuld_input_data(&node);
        EXPECT_EQ(rebuild.finish(), c.rebuild) << "debug " << c.dbg;

        Shares shares;
        shares.add("#alice#,#eve#,#@staff#", kMarker);
        sandbox::StdoutCapture check;
        check_user_group(shares.list());
        EXPECT_EQ(check.finish(), c.check) << "debug " << c.dbg;

        sandbox::StdoutCapture null_record;
        rebuld_input_data(nullptr);
        EXPECT_EQ(null_record.finish(), c.null_record) << "debug " << c.dbg;

        sharefx::put(node.read_list, "");
        // The first rebuild turned this field into "#dave#", so the marker is put back before the
        // record is used again.
        sharefx::put(node.invalid_users, kMarker);
        sandbox::StdoutCapture empty_read;
        rebuld_input_data(&node);
        EXPECT_EQ(empty_read.finish(), c.empty_read) << "debug " << c.dbg;
    }
}

// Allocation failures, through the allocator seam of the name lists.
int g_allocations_left = 0;
// Grants g_allocations_left more requests, then refuses each one after that, so a test can choose
// which allocation fails.
void *failing_calloc(size_t count, size_t size) {
    if (g_allocations_left <= 0) return nullptr;
    --g_allocations_left;
    return std::calloc(count, size);
}

class AclNoMemoryTest : public AclTest {
  protected:
    // Runs after a failed assertion as well, so that a later test does not inherit the failing
    // allocator.
    void TearDown() override { isomount::acl::set_allocator_for_tests(nullptr); }
    void allow(int allocations) {
        g_allocations_left = allocations;
        isomount::acl::set_allocator_for_tests(failing_calloc);
    }
};

TEST_F(AclNoMemoryTest, RebuildRefusesRatherThanDenyAReadListUser) {
    // 0: no name list at all; 2: the list and alice, but not bob.
    for (int allowed : {0, 2}) {
        allow(allowed);
        // With two allocations alice is exempt but bob's node fails. Going on would put bob on the
        // deny list although the read list admits him, so the call returns 0 and leaves the record
        // as it was.
        Rebuilt r = rebuild("#alice#,#@staff#");
        isomount::acl::set_allocator_for_tests(nullptr);
        EXPECT_EQ(r.result, 0) << allowed;
        EXPECT_EQ(r.invalid_users, kMarker) << allowed;
        EXPECT_EQ(r.read_list, "#alice#,#@staff#");
    }
}

TEST_F(AclNoMemoryTest, LoadTimeCheckGoesOnWithTheNextShare) {
    // While the group database cannot be read the rule goes through name lists; without a list
    // that share keeps its validated read list, and the next share is still checked.
    sandbox::break_group_database();
    Shares shares;
    shares.add("alice,bob", kMarker);
    shares.add("bob,@ghosts", "#@staff#");
    // Set only now, although the order does not matter to the shares: they come from make_unique,
    // not from the allocator being replaced.
    allow(0);
    sandbox::StdoutCapture quiet;
    check_user_group(shares.list());
    quiet.finish();
    // The marker is there, yet alice and bob stay, because without a name list the refused names
    // cannot be gathered. Only the canonical form is new.
    EXPECT_STREQ(shares[0].read_list, "#alice#,#bob#");
    // Validated (written in canonical form); a group that cannot be looked up is kept.
    EXPECT_STREQ(shares[1].read_list, "#bob#,#@ghosts#");
    EXPECT_EQ(shares.list()->changed, 0);
}

// Debug output only adds lines: the rule gives the same lists with it as without it.
TEST_F(AclTest, DebugOutputChoosesNoOtherRule) {
    std::vector<std::string> results[2];
    for (int debug : {0, 1}) {
        isoMount_dbg_flag = debug;
        Shares shares;
        shares.add("alice,bob,@staff", kMarker);
        // Here "#@staff#" stands between the two halves of the marker, so the comparison also
        // covers a list in which they are not adjacent.
        shares.add("#@allaccount#", "#nobody#,#@staff#,#@allaccount#");
        sandbox::StdoutCapture quiet;
        check_user_group(shares.list());
        const std::string said = quiet.finish();
        // Output must be absent at level 0 and present at level 1. This shows that the two passes
        // really ran with different debug settings before their results are compared.
        EXPECT_EQ(said.empty(), debug == 0) << said;
        for (int i = 0; i < 2; ++i)
            results[debug].push_back(std::string(shares[i].read_list) + "|" + shares[i].invalid_users);
    }
    isoMount_dbg_flag = 0;
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
