// The administrator account (user id 500) from the sandbox's /etc/passwd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.hpp"
#include "sysinfo_test_support.hpp"

namespace {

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

TEST_F(Admin, CommandThatCannotStartGivesTheEmptyText) {
    sandbox::set_users({{"admin", 500}});
    char *buffer = get_admin();
    ASSERT_STREQ(buffer, "admin");
    char *result;
    {
        sysinfo_test::NoNewDescriptors limit;  // popen cannot make its pipe
        result = get_admin();
    }
    EXPECT_STREQ(result, "");
    EXPECT_NE(result, buffer);
    EXPECT_STREQ(buffer, "admin");  // the name buffer itself is left alone
}

}  // namespace
