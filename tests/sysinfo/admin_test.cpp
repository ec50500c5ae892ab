// The administrator account (user id 500) from the sandbox's /etc/passwd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "sysinfo/sysinfo.hpp"
#include "sysinfo_test_support.hpp"

namespace {

// Checks the lookup of the account name at two levels: get_admin over the password file that
// sandbox::set_users fills, and read_admin_names over a stream and a buffer the test supplies.
// Successive get_admin calls hand back one shared buffer, so a result has to be compared before
// the next call. The fixture resets the sandbox before each of its tests; the stream cases never
// touch the sandbox and so stand outside it.
class Admin : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

TEST_F(Admin, NameOfTheAccountWithId500) {
    // In this order on purpose: the account-less case comes after one that found a name, so a
    // leftover from the earlier call would show.
    const struct {
        const char *name;
        std::vector<sandbox::User> users;
        const char *expected;
    } cases[] = {
        {"one account", {{"root", 0}, {"admin", 500}, {"guest", 501}}, "admin"},
        {"no account", {{"root", 0}, {"guest", 501}, {"u5000", 5000}}, ""},
        {"two accounts run together", {{"alice", 500}, {"root", 0}, {"bob", 500}}, "alicebob"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::set_users(c.users);
        EXPECT_STREQ(get_admin(), c.expected);
    }
}

TEST_F(Admin, SameBufferEveryCall) {
    sandbox::set_users({{"root", 0}, {"admin", 500}});
    char *first = get_admin();
    char *second = get_admin();
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "admin");
}

// The successful lookup runs first, so the shared buffer already holds a name when the failing
// call is made. The failure must then show as a different address, not as a cleared buffer.
TEST_F(Admin, CommandThatCannotStartGivesTheEmptyText) {
    sandbox::set_users({{"admin", 500}});
    char *buffer = get_admin();
    ASSERT_STREQ(buffer, "admin");
    char *result;
    {
        // The inner block ends the limit's lifetime right after this one call, before the checks
        // below run.
        sysinfo_test::NoNewDescriptors limit;  // popen cannot make its pipe
        result = get_admin();
    }
    EXPECT_STREQ(result, "");
    EXPECT_NE(result, buffer);
    EXPECT_STREQ(buffer, "admin");  // the name buffer itself is left alone
}

// The password file's own lines, read as the account lookup reads them.
TEST(AdminNames, FromThePasswordFileText) {
    const std::string long_gecos(5000, 'g');
    // The 300 characters are taken in pieces of 255, the buffer's room beside its terminator:
    // first the a's, then the 45 b's, which replace them.
    const std::string name_300 = std::string(255, 'a') + std::string(45, 'b');
    const std::string name_255(255, 'c');
    const struct {
        const char *name;
        std::string passwd;
        std::string expected;
    } cases[] = {
        {"the account with id 500", "root:x:0:0::/root:/bin/sh\nadmin:x:500:500::/home/admin:/bin/sh\n", "admin"},
        {"the id compared as a number", "a:x:0500:1::/:\nb:x: 500 :1::/:\nc:x:500.0:1::/:\nd:x:5e2:1::/:\n", "abcd"},
        {"ids that are not 500", "a:x:5000:1\nb:x:50:1\nc:x::1\nd:x:500x:1\ne:x:0x1f4:1\nf:x:-500:1\n", ""},
        {"a line without an id field", "admin:x\nadmin\n\n", ""},
        {"the last line without its newline", "root:x:0:0\nadmin:x:500:500", "admin"},
        {"a per cent sign in a name is no format", "a%sb%%:x:500:500::/:\n", "a%sb%%"},
        {"a line longer than any buffer", "x:x:0:0:" + long_gecos + ":/:\nadmin:x:500:1:" + long_gecos + ":/:\n", "admin"},
        {"names run together", "alice:x:500:1\nroot:x:0:0\nbob:x:500:1\n", "alicebob"},
        {"a name of the buffer's size keeps its last piece", name_300 + ":x:500:1\n", std::string(45, 'b')},
        {"a name that fills the buffer exactly", name_255 + ":x:500:1\n", name_255},
        {"trailing control bytes stripped", "adm\r:x:500:1\n", "adm"},
        {"an empty file", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Mode "r" only reads the text, which is what permits casting its const away.
        std::FILE *in = ::fmemopen(const_cast<char *>(c.passwd.data()), c.passwd.size(), "r");
        // fmemopen may refuse a length of zero, so the empty case reads /dev/null.
        if (c.passwd.empty()) in = std::fopen("/dev/null", "r");
        ASSERT_NE(in, nullptr);
        char out[isomount::sysinfo::kAdminSize];
        // Starting without a terminator, the cases that expect empty text pass only if the reader
        // stores one itself.
        std::memset(out, 'z', sizeof out);
        isomount::sysinfo::read_admin_names(in, out);
        std::fclose(in);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

}  // namespace
