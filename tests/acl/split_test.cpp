// Splitting access lists, the entry tests, and validation into canonical form.
#include <cstdlib>

#include "acl/acl.hpp"
#include "acl_fixture.hpp"

namespace {

using acltest::AclTest;
using acltest::Shares;

// Every entry of one split, until the splitter says there is none.
std::vector<std::string> split_all(std::string &text) {
    std::vector<std::string> out;
    for (char *e = isoMount_strtok(text.data(), "#,"); e != nullptr; e = isoMount_strtok(nullptr, "#,")) {
        out.emplace_back(e);
        if (out.size() > text.size() + 1) break;  // a splitter that never ends
    }
    return out;
}

TEST(Split, EntriesOfATextInOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"#alice#,#@staff#", {"alice", "@staff"}},
        {"alice,,bob#", {"alice", "bob"}},
        {"##alice", {"alice"}},
        {"alice", {"alice"}},
        {"#,#", {""}},
        {"", {""}},
        {",,,,#,#,,#", {""}},
        {"alice, bob", {"alice", " bob"}},           // a blank is an ordinary byte
        {"a@b,@,@@x", {"a@b", "@", "@@x"}},          // "@" only marks a group at the start
        {"#x#,,,#,y##,z", {"x", "y", "z"}},
    };
    for (auto &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(split_all(text), c.entries) << "text [" << c.text << "]";
        // The split is over: further calls without a text find nothing.
        EXPECT_EQ(isoMount_strtok(nullptr, "#,"), nullptr) << c.text;
    }
}

TEST(Split, WritesNulOverEverySeparatorBehindAnEntry) {
    char text[] = "#alice#,#bob#";
    ASSERT_STREQ(isoMount_strtok(text, "#,"), "alice");
    ASSERT_STREQ(isoMount_strtok(nullptr, "#,"), "bob");
    ASSERT_EQ(isoMount_strtok(nullptr, "#,"), nullptr);
    const char expected[] = "#alice\0\0\0bob\0";  // the leading separator stays
    EXPECT_EQ(0, std::memcmp(text, expected, sizeof text));
}

TEST(Split, ReturnsPointersIntoTheText) {
    char text[] = ",,ab,,cd";
    char *a = isoMount_strtok(text, "#,");
    char *b = isoMount_strtok(nullptr, "#,");
    EXPECT_EQ(a, text + 2);
    EXPECT_EQ(b, text + 6);
    EXPECT_EQ(isoMount_strtok(nullptr, "#,"), nullptr);
}

TEST(Split, AGivenTextAbandonsTheSplitInProgress) {
    char first[] = "a,b,c";
    char second[] = "x#y";
    ASSERT_STREQ(isoMount_strtok(first, "#,"), "a");
    ASSERT_STREQ(isoMount_strtok(second, "#,"), "x");
    EXPECT_STREQ(isoMount_strtok(nullptr, "#,"), "y");
    EXPECT_EQ(isoMount_strtok(nullptr, "#,"), nullptr);
    EXPECT_EQ(isoMount_strtok(nullptr, "#,"), nullptr);
}

TEST(Split, OurOwnSplitsLeaveNoPositionBehind) {
    // run_check splits a copy in a buffer of its own; a position left pointing there would be
    // read by the next call without a text.
    char list[ISOMOUNT_LIST_SIZE] = "#alice#,#bob#";
    char mine[] = "p,q";
    ASSERT_STREQ(isoMount_strtok(mine, "#,"), "p");
    run_check(list);
    EXPECT_EQ(isoMount_strtok(nullptr, "#,"), nullptr);
}

TEST(ListWriter, StopsAtItsBufferAndAtTheField) {
    // "#ab#,#c#" and its terminator need exactly 9 bytes.
    for (size_t size : {9, 8}) {
        char buf[9];
        isomount::acl::ListWriter out(buf, size);
        out.add("ab");
        out.add("c");
        EXPECT_STREQ(out.text(), size == 9 ? "#ab#,#c#" : "#ab#") << size;
        EXPECT_EQ(out.overflowed(), size != 9) << size;
    }
    char buf[9];
    isomount::acl::ListWriter out(buf, sizeof buf);
    out.add("ab");
    out.add("c");
    out.add("");
    EXPECT_STREQ(out.text(), "#ab#,#c#");
    EXPECT_TRUE(out.overflowed());
    char field[ISOMOUNT_LIST_SIZE] = "old";
    EXPECT_FALSE(out.store(field));
    EXPECT_STREQ(field, "old");

    // In a work buffer the list may outgrow the field; it is then never stored.
    char work[isomount::acl::kWorkSize];
    isomount::acl::ListWriter big(work, sizeof work);
    const std::string e(4090, 'x');
    big.add(e.c_str());
    EXPECT_FALSE(big.overflowed());
    ASSERT_TRUE(big.store(field));
    EXPECT_EQ(std::string(field), "#" + e + "#");
    big.add("y");
    EXPECT_TRUE(big.overflowed());
    EXPECT_FALSE(big.store(field));
}

TEST_F(AclTest, EntryTests) {
    struct Case {
        const char *name;
        int user, group;
    } cases[] = {
        {"alice", 1, 0},
        {"eve", 1, 0},  // not in the database: user entries stay anyway
        {"staff", 1, 1},
        {"allaccount", 1, 1},
        {"ghosts", 1, 0},
        {" bob", 1, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check_user(c.name), c.user) << c.name;
        EXPECT_EQ(check_group(c.name), c.group) << c.name;
    }
    EXPECT_EQ(check_user(nullptr), 0);
    EXPECT_EQ(check_group(nullptr), 0);
}

// `entry` n times, joined with `sep`
std::string join(const std::string &entry, size_t n, const std::string &sep = ",") {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + entry;
    return out;
}

TEST_F(AclTest, RunCheckRewritesInCanonicalForm) {
    const std::string e600(600, 'x');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"alice,@staff", "#alice#,#@staff#"},
        {"#alice#,#@staff#", "#alice#,#@staff#"},
        {"##alice##,,#@staff", "#alice#,#@staff#"},
        {"#alice#,#@ghosts#", "#alice#"},
        {"#@ghosts#", ""},
        {"#bob#,#bob#", "#bob#,#bob#"},
        {"#nobody#,#@allaccount#", "#nobody#,#@allaccount#"},
        {"#eve#", "#eve#"},
        {"alice, bob", "#alice#,# bob#"},
        {"@", ""},
        {"#@#,#alice#", "#alice#"},
        {"#,#", ""},  // never the stray "##,"
        // Near the canonical form, but not in it: rewritten.
        {"#alice#,#bob", "#alice#,#bob#"},
        {"#alice##bob#", "#alice#,#bob#"},
        {"#alice#,,#bob#", "#alice#,#bob#"},
        {"#alice#,", "#alice#"},
        {",#alice#", "#alice#"},
        {"#a,b#", "#a#,#b#"},
        {"#alice#,##", "#alice#"},
        {"#@staff#,#@ghosts#,#bob#", "#@staff#,#bob#"},
        {std::string(4095, '#'), ""},
        {std::string(2047, ',') + std::string(2048, '#'), ""},
        {"#" + e600 + "#,#@staff#", "#" + e600 + "#,#@staff#"},
        // 1024 one-byte entries grow from 2047 bytes to exactly 4095: still fits.
        {join("x", 1024), join("#x#", 1024)},
    };
    for (const auto &c : cases) {
        char list[ISOMOUNT_LIST_SIZE];
        sharefx::put(list, c.in);
        EXPECT_EQ(run_check(list), list);
        EXPECT_EQ(std::string(list), c.out) << "list [" << c.in.substr(0, 80) << "]";
    }
    EXPECT_EQ(run_check(nullptr), nullptr);
}

TEST_F(AclTest, RunCheckLeavesAListThatWouldNotFitUnchanged) {
    const std::string cases[] = {
        join("x", 1023) + ",yy",    // canonical form 4096 bytes: one too many
        join("a", 2048),            // 4095 bytes growing to 8191
    };
    for (const auto &in : cases) {
        char list[ISOMOUNT_LIST_SIZE];
        sharefx::put(list, in);
        run_check(list);
        EXPECT_EQ(std::string(list), in);
    }
}

TEST_F(AclTest, RunCheckWithoutTheAllaccountGroupLosesTheMarker) {
    sandbox::set_groups({{"staff", 50, {"bob", "carol"}}});
    char list[ISOMOUNT_LIST_SIZE] = "#nobody#,#@allaccount#";
    run_check(list);
    EXPECT_STREQ(list, "#nobody#");
}

TEST_F(AclTest, RunCheckKnowsGroupsWithVeryLongNames) {
    const std::string long_name(600, 'g');
    sandbox::set_groups({{long_name, 70, {"alice"}}});
    char list[ISOMOUNT_LIST_SIZE];
    sharefx::put(list, "@" + long_name + ",@" + long_name.substr(1));
    run_check(list);
    EXPECT_EQ(std::string(list), "#@" + long_name + "#");
}

TEST_F(AclTest, RunCheckNeverReadsPastAnUnterminatedField) {
    // A heap block of exactly the field's size, so that the sanitizers see any read beyond it.
    char *field = static_cast<char *>(std::malloc(ISOMOUNT_LIST_SIZE));
    ASSERT_NE(field, nullptr);
    std::memset(field, 'a', ISOMOUNT_LIST_SIZE);
    run_check(field);
    // "#aaa...#" would need 4098 bytes: the field keeps what it had.
    EXPECT_EQ(std::string(field, ISOMOUNT_LIST_SIZE), std::string(ISOMOUNT_LIST_SIZE, 'a'));
    std::free(field);
}

}  // namespace
