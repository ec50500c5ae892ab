// Name lists: order, duplicates, release, the length limit of a node, and their debug print.
#include "acl_fixture.hpp"

namespace {

using acltest::AclTest;
using acltest::make_names;
using acltest::names_of;
using acltest::NameListPtr;

TEST(NameList, KeepsInsertionOrderAndDuplicates) {
    NameListPtr list(Init_Name_List());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(Is_Name_Empty(list.get()), 1);

    NameNode *first = Insert_Name_Node(list.get(), "carol");
    ASSERT_NE(first, nullptr);
    // The first node is head and tail at once. Later inserts go in behind it, so the tail moves
    // with each one and the names come out in the order of the calls.
    EXPECT_EQ(list->head, first);
    EXPECT_EQ(list->tail, first);
    Insert_Name_Node(list.get(), "alice");
    NameNode *last = Insert_Name_Node(list.get(), "carol");
    EXPECT_EQ(list->tail, last);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(Is_Name_Empty(list.get()), 0);
    EXPECT_EQ(names_of(list.get()), (std::vector<std::string>{"carol", "alice", "carol"}));
}

TEST(NameList, NamesLongerThanANodeHoldsAreRefusedNotCut) {
    NameListPtr list(Init_Name_List());
    // With its terminator the first text takes 512 bytes and the second 513, so these are the
    // longest name accepted and the shortest one refused. The last check of the test shows that
    // the refused calls added nothing to the list.
    const std::string fits(511, 'a'), too_long(512, 'b');
    EXPECT_NE(Insert_Name_Node(list.get(), fits.c_str()), nullptr);
    EXPECT_EQ(Insert_Name_Node(list.get(), too_long.c_str()), nullptr);
    EXPECT_EQ(Insert_Name_Node(list.get(), nullptr), nullptr);
    EXPECT_EQ(Insert_Name_Node(nullptr, "x"), nullptr);
    EXPECT_EQ(names_of(list.get()), std::vector<std::string>{fits});
}

TEST(NameList, ReleasesEmptyAndFullLists) {
    // Under the sanitizers a leak or a double free of any node fails here.
    Free_Name_List(Init_Name_List());
    auto list = make_names({"a", "b", "c"});
    // release() gives up ownership first; without it the smart pointer would free the same list
    // again at the end of the test.
    Free_Name_List(list.release());
    Free_Name_List(nullptr);
    EXPECT_EQ(Is_Name_Empty(nullptr), 1);
}

TEST_F(AclTest, PrintNameListOnlyWhileDebugging) {
    auto list = make_names({"alice", "bob"});
    for (int dbg : {0, 1, 2}) {
        isoMount_dbg_flag = dbg;
        sandbox::StdoutCapture out;
        // The count is stored before finish() ends the capture, so the call runs while its output
        // is still being collected.
        int printed = Print_Name_List(list.get());
        EXPECT_EQ(out.finish(), dbg ? "Name = alice\nName = bob\n" : "") << dbg;
        EXPECT_EQ(printed, dbg ? 2 : 0);
    }
}

}  // namespace
