// The share list: find, insert (with merge-mode numbering), the flag and availability rule,
// modify, copy, rename, remove, release and listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/text.hpp"
#include "share_fixtures.hpp"
#include "registry/registry.hpp"
#include "sandbox.hpp"

using sharefx::Names;
using sharefx::Share;

namespace {

// Each test builds its own list, changes it through the library calls and compares the names in
// list order. The global isoMerge_flag decides whether a taken name is refused or numbered, so a
// test that expects a refusal needs it to be 0.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

// Runs the calls with stdout captured and returns the printed text. Return values are checked
// inside the lambda, since only the output comes back.
std::string capture_of(const std::function<void()> &fn) {
    sandbox::StdoutCapture cap;
    fn();
    // Text printed through stdio may still sit in its buffer; without the flush it would miss the
    // capture and come out later.
    std::fflush(stdout);
    return cap.finish();
}

TEST_F(RegistryTest, FindsFirstRecordWithExactlyThatName) {
    auto list = sharefx::list_of({"disc", "Disc", "a b"});
    // The index counts from the head. "DISC" and "dis" show that neither another case nor a prefix
    // matches, and an empty or null name finds nothing.
    struct Row {
        const char *name;
        int index;  // -1: none
    } rows[] = {{"disc", 0}, {"Disc", 1}, {"a b", 2}, {"DISC", -1}, {"dis", -1}, {"", -1}, {nullptr, -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name ? row.name : "(null)");
        isoMountNode *want = nullptr;
        isoMountNode *r = list->head;
        // For index -1 the loop does not run and the expected record stays null.
        for (int i = 0; i < row.index; ++i) r = r->next;
        if (row.index >= 0) want = r;
        EXPECT_EQ(check_isoMountShareName(list.get(), row.name), want);
    }
    EXPECT_EQ(check_isoMountShareName(nullptr, "disc"), nullptr);
}

// Callers read and change published records in place. A record renamed by writing its name field
// is found by its new name only, and every name check of the list operations sees it so: no two
// records of one name, also after the edit.
TEST_F(RegistryTest, RecordsRenamedInPlaceAreSeenByEveryNameCheck) {
    auto list = sharefx::list_of({"a", "b", "c"});
    ASSERT_NE(check_isoMountShareName(list.get(), "a"), nullptr);  // looked up once before the edit
    isomount::copy_text(list->head->name, "z");  // the edit a caller makes in place
    EXPECT_EQ(check_isoMountShareName(list.get(), "z"), list->head);
    EXPECT_EQ(check_isoMountShareName(list.get(), "a"), nullptr);

    EXPECT_EQ(sharefx::insert(list.get(), Share{"z"}), 0);  // taken by the edited record
    EXPECT_EQ(sharefx::names(list.get()), (Names{"z", "b", "c"}));
    EXPECT_EQ(sharefx::insert(list.get(), Share{"a"}), 1);  // free again
    EXPECT_EQ(sharefx::names(list.get()), (Names{"z", "b", "c", "a"}));

    // Renames and modifies find the edited record; the merge numbering skips names made in place.
    auto changed = sharefx::node(Share{"z"});
    isomount::copy_text(changed->comment, "edited");
    // The source is matched by name, so "z" must reach the head record, which was inserted as "a".
    EXPECT_EQ(Modify_isoMountNode(list.get(), changed.get()), 1);
    EXPECT_STREQ(list->head->comment, "edited");
    // Refused because the edited head already holds "z"; merge mode is still off here.
    EXPECT_EQ(Rename_isoMountNode(list.get(), "b", "z"), 0);
    // The tail was inserted as "a"; writing "z_2" into it takes the first number the merge insert
    // below would try.
    isomount::copy_text(list->tail->name, "z_2");
    isoMerge_flag = 1;
    // "z" and "z_2" are both taken by edited records, so the new record becomes "z_3".
    capture_of([&] { sharefx::insert(list.get(), Share{"z"}); });
    isoMerge_flag = 0;
    EXPECT_EQ(sharefx::names(list.get()), (Names{"z", "b", "c", "z_2", "z_3"}));
    Remove_nodeByName(list.get(), "z");
    EXPECT_EQ(sharefx::names(list.get()), (Names{"b", "c", "z_2", "z_3"}));
}

TEST_F(RegistryTest, InsertAppendsACopyAtTheTail) {
    auto list = sharefx::new_list();
    Share s{"one"};
    s.comment = "first";
    s.read_list = "#alice#,#@staff#";
    s.invalid_users = "#bob#";
    s.mount_path = "/mnt/isoMount/one";
    auto caller = sharefx::node(s);
    // Inserted directly, so that the caller's record stays at hand to be changed afterwards and
    // compared with the stored one.
    EXPECT_EQ(Insert_isoMountNode(list.get(), caller.get()), 1);
    sharefx::insert(list.get(), Share{"two"});
    sharefx::insert(list.get(), Share{"three"});
    EXPECT_EQ(sharefx::names(list.get()), (Names{"one", "two", "three"}));

    // The list holds its own copy: the caller's record stays the caller's.
    isomount::copy_text(caller->comment, "changed");
    const isoMountNode *one = list->head;
    EXPECT_NE(one, caller.get());
    EXPECT_STREQ(one->comment, "first");
    EXPECT_STREQ(one->path, s.path.c_str());
    EXPECT_STREQ(one->mount_path, "/mnt/isoMount/one");
    EXPECT_STREQ(one->read_list, "#alice#,#@staff#");
    EXPECT_STREQ(one->invalid_users, "#bob#");
    // The last record must end the chain, because walks over the list stop at a null next.
    EXPECT_EQ(list->tail->next, nullptr);
}

TEST_F(RegistryTest, TakenOrEmptyNameIsRefusedQuietlyOutsideMergeMode) {
    // One name is already taken and the other is empty; with merge mode off both give 0.
    for (const char *name : {"disc", ""}) {
        SCOPED_TRACE(name);
        auto list = sharefx::list_of({"disc"});
        auto caller = sharefx::node(Share{name});
        // A copy of the entire record, so the comparison at the end would reveal a change to any
        // field, not just to the name.
        isoMountNode before = *caller;
        std::string out = capture_of([&] { EXPECT_EQ(Insert_isoMountNode(list.get(), caller.get()), 0); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(sharefx::names(list.get()), (Names{"disc"}));
        EXPECT_EQ(std::memcmp(&before, caller.get(), sizeof before), 0);
    }
}

// Numbering appends an underscore and the first free number, counting from 2. With "disc" and
// "disc_2" present the result is "disc_3". An empty name counts as a base of no characters and
// gives "_2", or "_3" when "_2" exists.
TEST_F(RegistryTest, MergeModeNumbersATakenOrEmptyNameAndSaysSo) {
    struct Row {
        Names existing;
        const char *name;
        const char *numbered;
    } rows[] = {
        {{"disc", "disc_2"}, "disc", "disc_3"},
        {{"disc_2"}, "disc_2", "disc_2_2"},  // a trailing number is not parsed
        {{}, "", "_2"},
        {{"_2"}, "", "_3"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.numbered);
        auto list = sharefx::list_of(row.existing);
        isoMerge_flag = 1;
        auto caller = sharefx::node(Share{row.name});
        std::string out = capture_of([&] { EXPECT_EQ(Insert_isoMountNode(list.get(), caller.get()), 1); });
        isoMerge_flag = 0;
        // Three lines are expected in this order: the name as asked for, the numbered name, and
        // the name finally inserted. The first must be printed before the caller's record is
        // renamed.
        EXPECT_EQ(out, std::string("pIsoMount_input->name:[") + row.name + "]\n" + "inc_iso_name-----[" +
                           row.numbered + "]\n" + "Insert_isoMountNode----share name:[" + row.numbered + "]\n");
        Names want = row.existing;
        want.push_back(row.numbered);
        EXPECT_EQ(sharefx::names(list.get()), want);
        EXPECT_STREQ(list->tail->name, row.numbered);
        EXPECT_STREQ(caller->name, row.numbered);  // the caller's record is renamed too
    }
}

// The rule as a new record (insert) and as an existing record whose word is "no" (modify, copy)
// receive it.
TEST_F(RegistryTest, FlagAndAvailabilityRule) {
    // An empty word becomes "yes", and exactly "yes" or "no" is taken over. Any other text leaves
    // the target's word alone: "YES" gives an empty word in a new record, but "no" in a record
    // that already said "no".
    struct Row {
        const char *available;  // exactly 8 bytes: fills the field without a terminator
        const char *as_new;
        const char *as_existing;
    } rows[] = {
        {"", "yes", "yes"},   {"yes", "yes", "yes"}, {"no", "no", "no"},       {"YES", "", "no"},
        {"y", "", "no"},      {"no ", "", "no"},     {"yesyesye", "", "no"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("[") + row.available + "]");
        auto src = sharefx::node(Share{"disc"});
        std::memset(src->available, 0, sizeof src->available);
        // Copied as raw bytes because "yesyesye" has to fill the field to its last byte, with no
        // terminator for the library to rely on.
        std::memcpy(src->available, row.available, std::strlen(row.available));

        auto list = sharefx::new_list();
        Insert_isoMountNode(list.get(), src.get());
        EXPECT_STREQ(list->head->available, row.as_new);

        // Puts the stored word back to "no" first; for the empty row the insert has just made it
        // "yes", which would hide whether the modify did anything.
        isomount::copy_text(list->head->available, "no");
        EXPECT_EQ(Modify_isoMountNode(list.get(), src.get()), 1);
        EXPECT_STREQ(list->head->available, row.as_existing);

        auto target = sharefx::node(Share{"other"});
        isomount::copy_text(target->available, "no");
        Dup_isoMountStruct(target.get(), src.get());
        EXPECT_STREQ(target->available, row.as_existing);
    }

    // In each pair the first entry is what the caller sets and the second what the list stores.
    // media_flag passes through unchanged, even as -5, while the other three become 0 or 1: 7, -1
    // and INT_MIN all turn into 1.
    struct Flags {
        int media, remote, locked, target;
    } flag_rows[][2] = {
        {{7, 7, -1, 0}, {7, 1, 1, 0}},
        {{-5, 0, INT_MIN, 1}, {-5, 0, 1, 1}},
    };
    for (const auto &row : flag_rows) {
        Share s{"disc"};
        s.media_flag = row[0].media;
        s.remote_access = row[0].remote;
        s.share_access_locked = row[0].locked;
        s.target_path = row[0].target;
        auto list = sharefx::new_list();
        sharefx::insert(list.get(), s);
        const isoMountNode *r = list->head;
        EXPECT_EQ(r->media_flag, row[1].media);
        EXPECT_EQ(r->remote_access, row[1].remote);
        EXPECT_EQ(r->share_access_locked, row[1].locked);
        EXPECT_EQ(r->target_path, row[1].target);
    }
}

TEST_F(RegistryTest, ModifyAppliesSettingsToTheRecordOfThatName) {
    auto list = sharefx::list_of({"a", "b", "c"});
    // Kept to show later that the modify worked on this very record and did not replace it with a
    // new one.
    isoMountNode *b = list->head->next;
    // Fills all but the last byte, which stays zero as the terminator.
    std::memset(b->read_list, 'r', sizeof b->read_list - 1);  // a long old list must vanish whole

    // The path and mount path differ from the stored ones on purpose of the checks below: a modify
    // must leave both as they were.
    Share s{"b"};
    s.path = "/mnt/HD/HD_b2/other.iso";
    s.mount_path = "/mnt/isoMount/other";
    s.comment = "new comment";
    s.read_list = "#alice#";
    s.remote_access = 0;
    auto src = sharefx::node(s);
    EXPECT_EQ(Modify_isoMountNode(list.get(), src.get()), 1);
    EXPECT_EQ(sharefx::names(list.get()), (Names{"a", "b", "c"}));
    EXPECT_EQ(list->head->next, b);
    EXPECT_STREQ(b->comment, "new comment");
    EXPECT_STREQ(b->read_list, "#alice#");
    // The bytes behind the new text must be zero right to the end of the field, so overwriting
    // only the start of the old list is not enough.
    for (std::size_t i = std::strlen("#alice#"); i < sizeof b->read_list; ++i) ASSERT_EQ(b->read_list[i], 0) << i;
    // Still the values from the insert; comment, lists and flags change, but where the image lies
    // and where it is mounted do not.
    EXPECT_STREQ(b->path, "/mnt/HD/HD_a2/iso/disc.iso");
    EXPECT_STREQ(b->mount_path, "/mnt/isoMount/b");
    EXPECT_EQ(b->remote_access, 0);

    auto missing = sharefx::node(Share{"nosuch"});
    EXPECT_EQ(Modify_isoMountNode(list.get(), missing.get()), 0);
    EXPECT_EQ(Modify_isoMountNode(nullptr, src.get()), 0);
}

TEST_F(RegistryTest, ModifyPutsNobodyInFrontOfTheDenyList) {
    // The stored text holds at most 4095 bytes and "#nobody#," uses 9 of them, which leaves 4086
    // for the source list.
    const std::string long_list(4095, 'x');
    // 4085 bytes and a two-byte character: the cut must not split the character.
    const std::string utf8_list = std::string(4085, 'x') + "\xc3\xa9";
    // The entry goes in front unconditionally, so a list that already has it gets it twice, and an
    // empty list gets no comma. In the last row 4085 bytes plus a two-byte character need 4087
    // where 4086 fit, so the character is dropped whole.
    struct Row {
        std::string source, stored;
    } rows[] = {
        {"", "#nobody#"},
        {"#bob#", "#nobody#,#bob#"},
        {"#nobody#", "#nobody#,#nobody#"},
        {long_list, "#nobody#," + long_list.substr(0, 4095 - 9)},
        {utf8_list, "#nobody#," + std::string(4085, 'x')},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.source.substr(0, 20));
        auto list = sharefx::list_of({"disc"});
        // An old deny list that appears in no expected result shows that the source's list
        // replaces it rather than being added to it.
        isomount::copy_text(list->head->invalid_users, "#old#,#older#");
        Share s{"disc"};
        s.invalid_users = row.source;
        auto src = sharefx::node(s);
        Modify_isoMountNode(list.get(), src.get());
        EXPECT_EQ(std::string(list->head->invalid_users), row.stored);
    }

    // The list's own record as the source keeps its lists.
    auto list = sharefx::list_of({"disc"});
    isomount::copy_text(list->head->invalid_users, "#bob#");
    isomount::copy_text(list->head->read_list, "#alice#");
    // Source and target are the same memory here, so the lists have to be read before the target's
    // fields are cleared or rewritten.
    Modify_isoMountNode(list.get(), list->head);
    EXPECT_STREQ(list->head->invalid_users, "#nobody#,#bob#");
    EXPECT_STREQ(list->head->read_list, "#alice#");
}

// Unlike a modify, this copy also takes over the name, path and mount path. The next pointer is
// the target's own link, and overwriting it would cut the target out of its chain.
TEST_F(RegistryTest, DupCopiesTextsAndLeavesNextAlone) {
    Share s{"src"};
    s.comment = "c";
    s.read_list = "#a#";
    s.invalid_users = "#b#";
    s.remote_access = 9;
    auto src = sharefx::node(s);
    auto target = sharefx::node(Share{"dst"});
    isoMountNode marker{};
    // A recognisable address to find again after the copy; the marker record itself is never
    // linked into a list.
    target->next = &marker;
    EXPECT_EQ(Dup_isoMountStruct(target.get(), src.get()), 1);
    EXPECT_STREQ(target->name, "src");
    EXPECT_STREQ(target->comment, "c");
    EXPECT_STREQ(target->path, src->path);
    EXPECT_STREQ(target->mount_path, "/mnt/isoMount/src");
    EXPECT_STREQ(target->read_list, "#a#");
    EXPECT_STREQ(target->invalid_users, "#b#");
    // The copy applies the same flag rule as an insert, so 9 arrives as 1.
    EXPECT_EQ(target->remote_access, 1);
    EXPECT_EQ(target->next, &marker);
}

TEST_F(RegistryTest, RenameMovesTheShareToTheEnd) {
    auto list = sharefx::new_list();
    Share a{"a"};
    a.comment = "keep me";
    a.media_flag = 5;
    sharefx::insert(list.get(), a);
    sharefx::insert(list.get(), Share{"b"});
    sharefx::insert(list.get(), Share{"c"});

    EXPECT_EQ(Rename_isoMountNode(list.get(), "a", "z"), 1);
    EXPECT_EQ(sharefx::names(list.get()), (Names{"b", "c", "z"}));
    const isoMountNode *z = list->tail;
    EXPECT_STREQ(z->comment, "keep me");
    EXPECT_STREQ(z->mount_path, "/mnt/isoMount/a");  // the mount directory keeps the old name
    EXPECT_EQ(z->media_flag, 5);

    // A record's own name does not count as taken against itself: the rename succeeds and still
    // moves the record to the end.
    EXPECT_EQ(Rename_isoMountNode(list.get(), "b", "b"), 1);
    EXPECT_EQ(sharefx::names(list.get()), (Names{"c", "z", "b"}));
}

TEST_F(RegistryTest, RefusedRenameLeavesTheListAsItWas) {
    // The first three rows fail on the current name, which is unknown, empty or null; the last
    // three on the new name, which is taken, empty or null.
    struct Row {
        const char *current, *new_name;
    } rows[] = {{"nosuch", "x"}, {"", "x"}, {nullptr, "x"}, {"a", "b"}, {"a", ""}, {"a", nullptr}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.current ? row.current : "(null)") + " -> " + (row.new_name ? row.new_name : "(null)"));
        auto list = sharefx::list_of({"a", "b", "c"});
        const isoMountNode *head = list->head;
        EXPECT_EQ(Rename_isoMountNode(list.get(), row.current, row.new_name), 0);
        EXPECT_EQ(sharefx::names(list.get()), (Names{"a", "b", "c"}));
        // The same address at the head shows that "a" was not taken out and added again on the way
        // to the refusal.
        EXPECT_EQ(list->head, head);
    }
}

TEST_F(RegistryTest, RenameInMergeModeNumbersATakenName) {
    auto list = sharefx::list_of({"a", "b", "c"});
    isoMerge_flag = 1;
    // "b" is taken, so the renamed record ends up as "b_2" at the tail, with the same three
    // printed lines as a merge insert.
    std::string out = capture_of([&] { EXPECT_EQ(Rename_isoMountNode(list.get(), "a", "b"), 1); });
    EXPECT_EQ(sharefx::names(list.get()), (Names{"b", "c", "b_2"}));
    EXPECT_EQ(out, "pIsoMount_input->name:[b]\ninc_iso_name-----[b_2]\nInsert_isoMountNode----share name:[b_2]\n");
}

TEST_F(RegistryTest, RenameWithDebugPrintsFindAndTheList) {
    auto list = sharefx::list_of({"a"});
    isoMount_dbg_flag = 1;
    std::string out = capture_of([&] { Rename_isoMountNode(list.get(), "a", "z"); });
    // rfind with position 0 can match only at the start of the text, so this is a prefix test. The
    // record is already listed as "z", which means the list is printed after the rename.
    EXPECT_EQ(out.rfind("find\nname                : [z]\n", 0), 0u) << out;
    EXPECT_NE(out.find("available           : [yes]\n"), std::string::npos) << out;
}

// The rows take out the head, a middle record and the tail, then try an absent and a null name,
// which must change nothing.
TEST_F(RegistryTest, RemoveTakesOutTheFirstMatchAndKeepsTheTail) {
    struct Row {
        const char *name;
        Names left;
    } rows[] = {
        {"a", {"b", "c"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}, {"x", {"a", "b", "c"}}, {nullptr, {"a", "b", "c"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name ? row.name : "(null)");
        auto list = sharefx::list_of({"a", "b", "c"});
        Remove_nodeByName(list.get(), row.name);
        EXPECT_EQ(sharefx::names(list.get()), row.left);
        // A following insert links after the (possibly new) tail.
        sharefx::insert(list.get(), Share{"d"});
        // Taking out "c" must make "b" the tail; with a stale tail the new "d" would hang on a
        // released record and be missing from the walk.
        Names want = row.left;
        want.push_back("d");
        EXPECT_EQ(sharefx::names(list.get()), want);
    }

    auto list = sharefx::list_of({"only"});
    Remove_nodeByName(list.get(), "only");
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->head, nullptr);
    Remove_nodeByName(list.get(), "only");  // empty list: nothing to do
    sharefx::insert(list.get(), Share{"new"});
    EXPECT_EQ(list->count, 1);
    // After the list has been emptied, an insert has to set both ends again, not only link behind
    // the old tail.
    EXPECT_EQ(list->head, list->tail);
    EXPECT_STREQ(list->head->name, "new");
}

TEST_F(RegistryTest, NumberedNamesOfALongBaseStayWithinTheFieldAndDistinct) {
    // 511 bytes is the longest name the field holds with its terminator, so every numbered name
    // must give up part of its stem.
    const std::string base(511, 'n');
    auto list = sharefx::new_list();
    isoMerge_flag = 1;
    std::string out = capture_of([&] {
        // The first insert stores the base itself and the ten that follow get the numbers 2 to 11.
        for (int i = 0; i < 11; ++i) sharefx::insert(list.get(), Share{base});
    });
    Names names = sharefx::names(list.get());  // also checks they are distinct
    ASSERT_EQ(names.size(), 11u);
    // The stem is cut by the length of the suffix: "_2" leaves 511 - 2 = 509 bytes of it, and
    // "_11" leaves 508.
    EXPECT_EQ(names[1], base.substr(0, 509) + "_2");
    EXPECT_EQ(names[10], base.substr(0, 508) + "_11");
    for (const auto &n : names) EXPECT_LE(n.size(), 511u);

    // The stem is shortened to a character boundary, and the line prints without debug output.
    isoMerge_flag = 0;
    // The base is 508 + 2 + 1 = 511 bytes long. Making room for "_2" would cut at byte 509, in the
    // middle of the two-byte character, so the stem goes back to 508.
    const std::string utf8_base = std::string(508, 'a') + "\xc3\xa9" + "b";
    auto empty = sharefx::new_list();
    auto rec = sharefx::node(Share{"x"});
    // The return value is the number used. The list is empty, so the base is not taken, yet the
    // name is numbered from 2 all the same.
    out = capture_of([&] { EXPECT_EQ(inc_iso_name(utf8_base.c_str(), rec.get(), empty.get()), 2); });
    EXPECT_EQ(std::string(rec->name), std::string(508, 'a') + "_2");
    EXPECT_EQ(out, "inc_iso_name-----[" + std::string(508, 'a') + "_2]\n");

    // The base may be the record's own name.
    auto discs = sharefx::list_of({"disc"});
    auto own = sharefx::node(Share{"disc"});
    // The base pointer and the name being written are the same buffer, so the stem has to be read
    // before the record's name is overwritten.
    capture_of([&] { inc_iso_name(own->name, own.get(), discs.get()); });
    EXPECT_STREQ(own->name, "disc_2");
}

TEST_F(RegistryTest, FreeReleasesExactlyCountRecords) {
    auto list = sharefx::list_of({"a", "b", "c"});
    isoMountNode *third = list->tail;
    list->count = 2;  // a record hangs on beyond count: it is not the list's to release
    // release() gives up the pointer, so the list is freed by this call alone and not again by the
    // smart pointer.
    Free_isoMountList(list.release());
    EXPECT_STREQ(third->name, "c");  // still ours (a sanitizer build reports a release here)
    // The lowered count kept this record out of the release, so the test has to free it.
    std::free(third);
    Free_isoMountList(nullptr);
}

TEST_F(RegistryTest, ListPrintsElevenLinesPerRecord) {
    auto list = sharefx::new_list();
    Share s{"disc"};
    s.comment = "a & b";
    s.read_list = "#alice#";
    s.invalid_users = "#nobody#";
    s.media_flag = -3;
    s.share_access_locked = 1;
    sharefx::insert(list.get(), s);
    sharefx::insert(list.get(), Share{"second"});
    int printed = 0;
    // The call returns the number of records printed, not the number of lines.
    std::string out = capture_of([&] { printed = List_isoMountNode(list.get()); });
    EXPECT_EQ(printed, 2);
    const std::string first =
        "name                : [disc]\n"
        "comment             : [a & b]\n"
        "path                : [/mnt/HD/HD_a2/iso/disc.iso]\n"
        "mount path          : [/mnt/isoMount/disc]\n"
        "read_list           : [#alice#]\n"
        "invalid_users       : [#nobody#]\n"
        "media_flag          : [-3]\n"
        "remote_access       : [1]\n"
        "share_access_locked : [1]\n"
        "target_path         : [0]\n"
        "available           : [yes]\n";
    EXPECT_EQ(out.substr(0, first.size()), first);
    // The label and separator take 22 characters, "[second]" 8 and the line break 1, which makes
    // 31.
    EXPECT_EQ(out.substr(first.size(), 31), "name                : [second]\n");
    // Two records of eleven lines each, with no extra line before, between or after them.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 22);
}

TEST_F(RegistryTest, IsListEmptyLooksAtTheCountOnly) {
    auto one = sharefx::list_of({"a"});
    auto many = sharefx::list_of({"a", "b", "c"});
    auto none = sharefx::new_list();
    EXPECT_EQ(Is_ListEmpty(none.get()), 1);
    EXPECT_EQ(Is_ListEmpty(one.get()), 0);
    EXPECT_EQ(Is_ListEmpty(many.get()), 0);
    EXPECT_EQ(Is_ListEmpty(nullptr), 1);
    // Only a count of exactly 0 means empty, so a negative count reads as not empty even though
    // the list has no records.
    none->count = -1;
    EXPECT_EQ(Is_ListEmpty(none.get()), 0);
    // Put back before the list is freed, because the release goes by the count.
    none->count = 0;
}

}  // namespace

namespace {

// The first record of that name, found by walking the list: what every name check must agree with.
const isoMountNode *walk_find(const isoMountList *list, const std::string &name) {
    // Uses nothing but head and next, so the result does not depend on the lookup it is compared
    // with.
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next)
        if (name == r->name) return r;
    return nullptr;
}

}  // namespace

// A freed numbered name is the first free one again, so the next numbering takes it.
TEST_F(RegistryTest, NumberingAfterARemovalReusesTheFreedNumber) {
    auto list = sharefx::list_of({"disc"});
    isoMerge_flag = 1;
    capture_of([&] {
        // Gives disc and disc_2 to disc_5. The freed 3 is reused at the tail, and renaming disc_2
        // to "other" moves it to the end and frees the 2. The last two inserts therefore get
        // disc_2 and then, with 3 to 5 taken, disc_6.
        for (int i = 0; i < 4; ++i) sharefx::insert(list.get(), Share{"disc"});  // disc_2 .. disc_5
        Remove_nodeByName(list.get(), "disc_3");
        sharefx::insert(list.get(), Share{"disc"});
        Rename_isoMountNode(list.get(), "disc_2", "other");
        sharefx::insert(list.get(), Share{"disc"});
        sharefx::insert(list.get(), Share{"disc"});
    });
    isoMerge_flag = 0;
    EXPECT_EQ(sharefx::names(list.get()),
              (Names{"disc", "disc_4", "disc_5", "disc_3", "other", "disc_2", "disc_6"}));
}

// Random inserts (plain and merge mode), removals, renames and lists changed by hand: after each
// step every name check agrees with a walk of the list, and the invariants hold.
TEST_F(RegistryTest, NameChecksAgreeWithTheListThroughAnySequenceOfChanges) {
    // Names such as "a_2" are in the pool so that plain inserts and renames occupy numbers that
    // merge mode would otherwise hand out; the empty name exercises refusal and numbering from
    // nothing.
    const char *const pool[] = {"a", "b", "c", "a_2", "a_3", "b_2", "", "d"};
    std::vector<std::string> probes(std::begin(pool), std::end(pool));
    // These names are not in the pool, so only numbering can bring them into the list.
    for (const char *p : {"a_4", "a_5", "_2", "_3", "c_2", "d_2"}) probes.emplace_back(p);
    // A fixed seed repeats the same sequence in each run, so the round and step in a failure
    // message lead back to the same state.
    unsigned seed = 17;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits because the low bits of such a generator repeat after a short
        // period; the unsigned multiplication wraps without undefined behaviour.
        return (seed >> 16) % n;
    };
    sandbox::StdoutCapture cap;  // merge mode prints its lines
    for (int round = 0; round < 30; ++round) {
        auto list = sharefx::new_list();
        for (int step = 0; step < 60; ++step) {
            const std::string name = pool[rnd(8)];
            // Plain inserts own two of the six cases, which lets lists grow against the removals.
            switch (rnd(6)) {
                case 0:
                case 1:
                    sharefx::insert(list.get(), Share{name});
                    break;
                case 2:
                    isoMerge_flag = 1;
                    sharefx::insert(list.get(), Share{name});
                    isoMerge_flag = 0;
                    break;
                case 3:
                    Remove_nodeByName(list.get(), name.c_str());
                    break;
                case 4:
                    // The new name is drawn separately, so it may be taken, empty or equal to the
                    // current one.
                    Rename_isoMountNode(list.get(), name.c_str(), pool[rnd(8)]);
                    break;
                case 5: {
                    // A caller appends a record of its own name by hand, or unlinks the head.
                    if (rnd(2) == 0 && !name.empty() && walk_find(list.get(), name) == nullptr) {
                        // Reached only with a non-empty name not yet in the list, which keeps
                        // names unique; otherwise the head is unlinked if there is one. calloc
                        // gives a null next and empty texts, and the record can later be released
                        // with free like the list's own.
                        auto *rec = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
                        std::snprintf(rec->name, sizeof rec->name, "%s", name.c_str());
                        // An empty list has no tail to link from, so the record becomes the head;
                        // tail and count have to follow by hand in both cases.
                        if (list->count == 0) list->head = rec; else list->tail->next = rec;
                        list->tail = rec;
                        ++list->count;
                    } else if (list->count > 0) {
                        isoMountNode *old = list->head;
                        list->head = old->next;
                        // With the last record gone the tail must be cleared too, or it would keep
                        // pointing at the record freed on the next line.
                        if (--list->count == 0) list->tail = nullptr;
                        std::free(old);
                    }
                    break;
                }
            }
            // Called for its invariant checks after the step; the returned names are not needed.
            sharefx::names(list.get());
            for (const auto &p : probes) {
                // For the empty probe the walk looks for "\x01", which no record carries, so the
                // expected answer is null: an empty name must find nothing.
                ASSERT_EQ(check_isoMountShareName(list.get(), p.c_str()), walk_find(list.get(), p.empty() ? "\x01" : p))
                    << "round " << round << " step " << step << " name [" << p << "]";
            }
        }
    }
    cap.finish();
}
