// The command line itself: usage errors, help, version, the debug switch and the JSON output
// staying clean while the library talks.
#include <algorithm>
#include <regex>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using CliTest = ToolTest;

// Each row pairs a command line with the start of the message it must print. All rows share one
// contract, checked in the loop: status 2, a single line on standard error that ends in a pointer
// to the help, and nothing on standard output.
TEST_F(CliTest, UsageErrorsExit2WithAOneLineHintAndDoNothing) {
    // 512 bytes is one more than the longest name the tool takes (511), so the row that uses it
    // fails on length alone.
    const std::string long_name(512, 'n');
    struct Case {
        std::vector<std::string> args;
        // Compared as a prefix only, so a row may stop before the end of the line, as
        // "--media-flag needs a whole number" does.
        std::string message;
    } cases[] = {
        {{}, "isoshare: missing COMMAND"},
        {{"frobnicate"}, "isoshare: unknown command 'frobnicate'"},
        {{"--bogus", "list"}, "isoshare: unknown option '--bogus'"},
        {{"list", "--bogus"}, "isoshare list: unknown option '--bogus'"},
        {{"list", "-x"}, "isoshare list: unknown option '-x'"},
        {{"list", "--json=yes"}, "isoshare list: unknown option '--json=yes'"},
        {{"--version=2"}, "isoshare: unknown option '--version=2'"},
        {{"list", "extra"}, "isoshare list: unexpected argument 'extra'"},
        {{"show"}, "isoshare show: missing NAME"},
        {{"add", "disc"}, "isoshare add: missing IMAGE"},
        {{"rename", "a", "b", "c"}, "isoshare rename: unexpected argument 'c'"},
        {{"add", "disc", kImage, "--comment"}, "isoshare add: option '--comment' needs a value"},
        {{"add", "disc", kImage, "--remote", "2"}, "isoshare add: --remote is on or off (also yes/no, 1/0), not '2'"},
        {{"add", "disc", kImage, "--locked", "ja"}, "isoshare add: --locked is on or off (also yes/no, 1/0), not 'ja'"},
        {{"add", "disc", kImage, "--media-flag", "12abc"}, "isoshare add: --media-flag needs a whole number"},
        {{"add", "disc", kImage, "--media-flag", "4294967296"}, "isoshare add: --media-flag needs a whole number"},
        {{"add", "disc", kImage, "--available", "YES"}, "isoshare add: --available is on or off (also yes/no, 1/0)"},
        {{"add", long_name, kImage}, "isoshare add: NAME is too long (512 bytes, at most 511)"},
        {{"modify", "disc", "--comment", std::string(512, 'c')}, "isoshare modify: --comment is too long"},
        {{"remote", "disc", "maybe"}, "isoshare remote: remote access is on or off (also yes/no, 1/0), not 'maybe'"},
        {{"modify", "disc", "--volume", "7"}, "isoshare modify: --volume takes a volume number (1 to 4) or a volume's"},
        {{"show", "disc", "--volume", "HD_b2"}, "isoshare show: --volume takes a volume number (1 to 4)"},
        {{"delete", "--keep-mount", "disc", "x"}, "isoshare delete: unexpected argument 'x'"},
    };
    for (const auto &c : cases) {
        std::string joined;
        // Arguments are cut to 20 characters for the trace, so the 512-byte name and comment don't
        // flood a failure report. The brackets keep the argument boundaries visible: "isoshare
        // [add] [disc]".
        for (const auto &a : c.args) joined += " [" + a.substr(0, 20) + "]";
        SCOPED_TRACE("isoshare" + joined);
        ToolResult r = isoshare(c.args);
        EXPECT_EQ(r.status, 2) << r;
        // rfind with position 0 can match only at the very start: it gives 0 when the line begins
        // with the message and npos otherwise, even if the message stands further along.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r;
        // One newline means that message and hint share a line; a usage text printed after the
        // error would add more and fail here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
        EXPECT_NE(r.err.find("--help')"), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << r;
    }
    // None of them reached the library.
    EXPECT_TRUE(sandbox::service_log().empty());
    // Several rows are an add of "disc" with one bad option. Its directory would show that such an
    // add had gone ahead in spite of the error.
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc"));
}

// A user other than root who tries a change is told to be root, before anything is loaded or
// locked, and nothing changes; reading is still theirs.
TEST_F(CliTest, ChangesAsAnotherUserSayMustBeRunAsRoot) {
    // The share has to exist: the refusals below then can't come from a missing name, and there is
    // a record that a change could damage.
    add("disc");
    ::unlink("/tmp/isoplatform-commands.log");  // the add's own service commands
    const std::vector<std::vector<std::string>> changes = {
        {"add", "other", kImage},      {"modify", "disc", "--comment", "x"}, {"public", "disc"},
        {"remote", "disc", "on"},      {"rename", "disc", "renamed"},        {"delete", "disc"},
        {"delete", "disc", "--keep-mount"}, {"user-rename", "alice", "alicia"}, {"restore"},
        {"merge"},
    };
    for (const auto &args : changes) {
        const ToolResult r = isoshare_as(1000, args);
        SCOPED_TRACE(args[0]);
        // A restore that cannot run checked nothing: 4, as every check that cannot run.
        EXPECT_EQ(r.status, args[0] == "restore" ? 4 : 1) << r;
        // The whole of standard error is compared, so a warning or a library line ahead of the
        // refusal fails too.
        EXPECT_EQ(r.err, "isoshare " + args[0] + ": must be run as root\n") << r;
        EXPECT_EQ(r.out, "") << r;
    }
    // The log was removed after the add, so an entry in it now could come only from one of the
    // refused commands.
    EXPECT_EQ(sandbox::service_log(), std::vector<std::string>{}) << "a service command ran";
    // One record, still named "disc" and with an empty comment, rules out that the add, the
    // rename, a delete or the modify took effect.
    const nlohmann::json list = shares();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "disc");
    EXPECT_EQ(list[0]["comment"], "");
    EXPECT_EQ(isoshare_as(1000, {"list"}).status, 0);
}

TEST_F(CliTest, HelpForTheToolAndEveryCommand) {
    ToolResult top = isoshare({"--help"});
    ASSERT_EQ(top.status, 0) << top;
    // Each command is paired with one option that its own help text has to mention.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"list", "--json"},          {"show", "--json"},      {"add", "--invalid-users LIST"},
        {"modify", "--available"},   {"public", "--debug"},   {"remote", "--debug"},
        {"rename", "--debug"},       {"delete", "--keep-mount"}, {"user-rename", "--notify"},
        {"merge", "--debug"},        {"probe", "--json"},     {"admin", "--debug"},
        {"copy", "--debug"},
    };
    for (const auto &[name, option] : commands) {
        SCOPED_TRACE(name);
        // The newline, the indent and the trailing blank pin the name to an entry of the command
        // list. Without them "rename" would also be found inside "user-rename".
        EXPECT_NE(top.out.find("\n  " + name + " "), std::string::npos) << top;
        for (const char *flag : {"--help", "-h"}) {
            ToolResult r = isoshare({name, flag});
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.out.rfind("Usage: isoshare [--debug] " + name, 0), 0u) << r;
            EXPECT_NE(r.out.find(option), std::string::npos) << r;
            EXPECT_EQ(r.err, "") << r;
        }
    }
    // Help wins over missing operands and runs nothing.
    ToolResult r = isoshare({"add", "--help"});
    EXPECT_EQ(r.status, 0) << r;
    // This test adds no share, so the log needs no clearing first: an entry would mean that a help
    // call had run something.
    EXPECT_TRUE(sandbox::service_log().empty());

    ToolResult v = isoshare({"--version"});
    EXPECT_EQ(v.status, 0) << v;
    // regex_match has to cover the entire output, so text before the tool's name or after the
    // version's newline fails.
    EXPECT_TRUE(std::regex_match(v.out, std::regex("isoshare [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v;
}

TEST_F(CliTest, DebugSwitchReachesTheLibraryButNotTheToolsOutput) {
    const std::string banner = "*********** isoMount__getInfo *************";
    add("disc");

    ToolResult quiet = isoshare({"list"});
    ASSERT_EQ(quiet.status, 0) << quiet;
    EXPECT_EQ(quiet.err.find(banner), std::string::npos) << quiet;
    // The table printed without debugging is the reference: the debug runs below must give the
    // same bytes on standard output.
    const std::string table = quiet.out;

    // Before the command or among its options: both set the library's debug switch. The library's
    // lines go to standard error; standard output is the tool's table or document alone.
    for (const auto &args : {std::vector<std::string>{"--debug", "list"}, std::vector<std::string>{"list", "--debug"}}) {
        ToolResult loud = isoshare(args);
        ASSERT_EQ(loud.status, 0) << loud;
        EXPECT_NE(loud.err.find(banner), std::string::npos) << loud;
        EXPECT_EQ(loud.out, table) << loud;
    }
    ToolResult json = isoshare({"--debug", "list", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    // The banner must appear here as well. Otherwise a clean document would prove nothing, since
    // debugging might simply not have been on.
    EXPECT_NE(json.err.find(banner), std::string::npos) << json;
    nlohmann::json doc = parse_json(json);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["count"], 1);
    EXPECT_EQ(doc["shares"][0]["name"], "disc");
}

// The library says "Can not read /etc/shared_name" on its caller's standard output; the tool's own
// standard output never holds it, whatever the command.
TEST_F(CliTest, WithoutAVolumeTableTheLibrarysLineGoesToStandardError) {
    // Done before any command runs, so both calls below meet a system without the table and must
    // end with status 1.
    ASSERT_EQ(::unlink("/etc/shared_name"), 0);
    const std::string line = "Can not read /etc/shared_name";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"show", "disc", "--json"}, 1},
        {{"show", "disc"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolResult r = isoshare(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.err.find(line), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << r;
    }
    EXPECT_FALSE(sandbox::exists("/mnt/isoMount/disc"));
}

// Every switch takes each of the three spellings, and each reaches the record the same way.
TEST_F(CliTest, EverySwitchTakesOnOffYesNoAndOneZero) {
    add("disc");
    struct Case {
        std::string word;
        int value;
    } cases[] = {{"on", 1}, {"off", 0}, {"yes", 1}, {"no", 0}, {"1", 1}, {"0", 0}};
    // The values alternate between 1 and 0, so from the second row on each word must flip what the
    // row before stored. A spelling that was accepted but ignored would leave the old value and
    // fail.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        ToolResult m = isoshare({"modify", "disc", "--remote", c.word, "--locked", c.word, "--target-path", c.word,
                                 "--available", c.word});
        ASSERT_EQ(m.status, 0) << m;
        nlohmann::json s = share("disc");
        EXPECT_EQ(s["remote_access"], c.value);
        EXPECT_EQ(s["share_access_locked"], c.value);
        EXPECT_EQ(s["target_path"], c.value);
        // This field is kept as the word "yes" or "no", whichever spelling was given, while the
        // three above are the numbers 1 and 0.
        EXPECT_EQ(s["available"], c.value ? "yes" : "no");

        ToolResult r = isoshare({"remote", "disc", c.word});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, std::string("remote access of share 'disc' is ") + (c.value ? "on" : "off") + "\n");
        EXPECT_EQ(share("disc")["remote_access"], c.value);
        // The list shows both switches in one form.
        ToolResult list = isoshare({"list"});
        const std::string word = c.value ? "on" : "off";
        // The padding makes the column 11 characters wide for either word: "on" plus 9 blanks,
        // "off" plus 8. For "yes" the text sought is a line that starts with "disc", two blanks,
        // "on", 9 blanks and "on" again, one word for each switch.
        EXPECT_NE(list.out.find("\ndisc  " + word + std::string(c.value ? 9 : 8, ' ') + word + " "),
                  std::string::npos) << list;
    }
}

TEST_F(CliTest, EmptyShareListPrintsANoteAndAnEmptyDocument) {
    ToolResult r = isoshare({"list"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "no ISO shares\n");
    // With no shares the JSON side still gives an array, an empty one and not null, so a reader
    // can loop over it without a special case.
    EXPECT_EQ(shares(), nlohmann::json::array());
}

}  // namespace
}  // namespace tooltest
