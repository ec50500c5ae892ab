// Editing registered shares: modify, make public, remote access, rename. No mount is involved,
// so the shares are seeded as configuration files.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "ops_fixture.hpp"

namespace ops_test {
namespace {

using Lines = std::vector<std::string>;

// Stores three shares on two volumes, runs edits through the library's calls and compares the
// reloaded list, the stored files and the log of the service commands with what is expected. SetUp
// keeps the seeded records in alpha, beta and gamma; a test copies one, changes in the copy what
// the operation should change, and compares the whole list with load(), so an unwanted change to
// another field or share, or to the order, fails it too. Edits arrive in two ways: as a complete
// record or single call, and as an edit handle that carries just the fields set. Where a test goes
// through several rows on the same stored state, it either seeds again or relies on the earlier
// rows having changed nothing.
class EditTest : public OpsTest {
  protected:
    void SetUp() override {
        OpsTest::SetUp();
        // Alpha has both lists filled and a deny list without the "#nobody#," prefix that a modify
        // puts in front. A test can therefore tell a list that was left as stored from one that
        // was written anew.
        alpha = share_on("HD_a2", "alpha");
        alpha.comment = "first";
        alpha.read_list = "#alice#,#@staff#";
        alpha.invalid_users = "#bob#";
        alpha.media_flag = 5;
        alpha.remote_access = 1;
        alpha.share_access_locked = 1;
        alpha.target_path = 1;
        alpha.available = "no";
        beta = share_on("HD_a2", "beta");
        gamma = share_on("HD_b2", "gamma");
        // The order matters to the comparisons: load() gives volume 1's file first and each file
        // in its stored order, hence alpha, beta, gamma.
        seed("HD_a2", {alpha, beta});
        seed("HD_b2", {gamma});
    }
    Share alpha, beta, gamma;
};

// The commands that follow a stored change, in the order they must run, since the log is compared
// line by line. The 3 is the number of shares seeded on both volumes together; a rename or modify
// leaves it at 3.
const Lines kWithCount = {"sync", "usagestat --iso-share-num 3", "cifsconf", "atalkconf"};
// Making a share public and switching its remote access do not report the share count.
const Lines kWithoutCount = {"sync", "cifsconf", "atalkconf"};

TEST_F(EditTest, ModifyReplacesTheSettingsButKeepsNamePathsAndPlace) {
    // The image path and mount path handed in differ from the stored ones on purpose: the expected
    // record starts as a copy of beta, so the test fails if either of them is taken over.
    auto rec = record("beta", "/somewhere/else.img");
    put(rec->mount_path, "/mnt/isoMount/elsewhere");
    put(rec->comment, "changed");
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#bob#");
    rec->media_flag = 9;
    rec->remote_access = 3;
    rec->share_access_locked = 0;
    rec->target_path = 2;
    put(rec->available, "no");

    ASSERT_EQ(isoMount__modShare(rec.get()), 1);

    Share want = beta;
    want.comment = "changed";
    want.read_list = "#alice#";
    // The deny list is stored behind "#nobody#,", so the "#bob#" handed in comes back longer. The
    // 3 given for remote_access and the 2 given for target_path are both expected as 1.
    want.invalid_users = "#nobody#,#bob#";
    want.media_flag = 9;
    want.remote_access = 1;
    want.share_access_locked = 0;
    want.target_path = 1;
    want.available = "no";
    // Beta must still stand between alpha and gamma: a modify replaces the record where it is,
    // while a rename moves it to the end of its volume.
    EXPECT_EQ(load(), (std::vector<Share>{alpha, want, gamma}));
    EXPECT_EQ(sandbox::service_log(), kWithCount);
}

// A "cifsconf" that fails after the change was stored: the result stays 1 and the record is
// stored, but the caller learns that the SMB service may still serve the share as it was; the
// AFP service is still told.
TEST_F(EditTest, AFailedSmbPublicationIsReportedWithoutUndoingTheStoredChange) {
    // The shell reports a command killed by a signal as 128 plus the signal number, so "kill -9"
    // gives 128 + 9 = 137. The succeeding row comes last and expects an empty message, which shows
    // that the failure reported by the rows before it does not linger.
    const struct {
        const char *what;
        const char *end;  // how the fake cifsconf ends, after logging its line
        const char *why;  // isoMount_last_error after the modify
    } cases[] = {
        {"exit 1", "exit 1", ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status 1 (its reason is on standard error)"},
        // Reported as the shell reports a killed command.
        {"killed", "kill -9 $$", ISOMOUNT_SMB_NOT_UPDATED "cifsconf ended with status 137 (its reason is on standard error)"},
        {"succeeds", "exit 0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_logs();
        // The fake logs its line before it ends. The log therefore shows the call even when the
        // command fails, and "atalkconf" behind it shows that the sequence went on.
        tools_->add_script("cifsconf", "echo cifsconf >> '" + kServiceLog + "'; " + c.end);
        auto rec = record("beta", "");
        put(rec->comment, c.what);
        EXPECT_EQ(isoMount__modShare(rec.get()), 1);
        EXPECT_STREQ(isoMount_last_error(), c.why);
        Share want = beta;
        want.comment = c.what;
        // The record handed in has an empty deny list, which is stored as the bare "#nobody#", and
        // a remote_access of 0, which replaces the stored value. A modify takes over the settings
        // of the record as they are, also those the caller left empty.
        want.invalid_users = "#nobody#";
        want.remote_access = 0;
        EXPECT_EQ(load(), (std::vector<Share>{alpha, want, gamma}));
        EXPECT_EQ(sandbox::service_log(), kWithCount);
    }
    // Not found at all: the same report, for the shell's status 127.
    tools_->add_script("cifsconf", "exit 127");
    // The script exits with 127 itself, which is the status a shell gives for a command it cannot
    // find, so the two cannot be told apart. It logs nothing, so the service log is not compared
    // here.
    EXPECT_EQ(isoMount__publicOn("beta"), 1);
    EXPECT_STREQ(isoMount_last_error(), ISOMOUNT_SMB_NOT_UPDATED "cifsconf was not found or could not be run");
}

TEST_F(EditTest, ModifyExpandsADenyAllListForTheCallerAndTheStore) {
    // The marker "#@allaccount#" is replaced by the accounts that the read list does not cover:
    // with alice allowed, bob is left. The result is written back into the caller's record without
    // the prefix, as "#bob#", while the stored text is "#nobody#,#bob#".
    auto rec = record("beta", "");
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#nobody#,#@allaccount#");
    ASSERT_EQ(isoMount__modShare(rec.get()), 1);
    EXPECT_STREQ(rec->invalid_users, "#bob#");
    EXPECT_EQ(load()[1].invalid_users, "#nobody#,#bob#");
}

TEST_F(EditTest, PublicOnEmptiesBothListsAndNothingElse) {
    // Alpha is used because both of its lists hold entries. The deny list must end up truly empty
    // here, not as the "#nobody#" that a modify with an empty list stores.
    ASSERT_EQ(isoMount__publicOn("alpha"), 1);
    Share want = alpha;
    want.read_list = "";
    want.invalid_users = "";
    EXPECT_EQ(load(), (std::vector<Share>{want, beta, gamma}));
    EXPECT_EQ(sandbox::service_log(), kWithoutCount);
}

TEST_F(EditTest, RemoteStoresTheSwitchAsZeroOrOne) {
    const struct {
        int on;
        int stored;
    } cases[] = {{0, 0}, {7, 1}, {-1, 1}, {0, 0}};
    // Any value but 0 counts as on, so 7 and -1 are both stored as 1. The second 0 follows a
    // stored 1 and shows that the switch goes back as well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on);
        ASSERT_EQ(isoMount__remote("alpha", c.on), 1);
        Share want = alpha;
        want.remote_access = c.stored;
        EXPECT_EQ(load(), (std::vector<Share>{want, beta, gamma}));
    }
    // The log is not cleared between the rows, so it holds four runs of three commands, 12 lines
    // in all.
    EXPECT_EQ(sandbox::service_log().size(), 4 * kWithoutCount.size());
}

TEST_F(EditTest, RenameMovesTheShareToTheEndAndKeepsItsMountDirectory) {
    ASSERT_EQ(isoMount_rename("alpha", "delta"), 1);
    // Apart from the name, the expected record is alpha unchanged, so its image path and mount
    // directory keep the old name.
    Share want = alpha;
    want.name = "delta";
    // Within its volume the renamed share comes last; volume 1 is still read before volume 2.
    EXPECT_EQ(load(), (std::vector<Share>{beta, want, gamma}));
    EXPECT_EQ(sandbox::service_log(), kWithCount);

    // A rename to the share's own name is accepted and not taken for a clash with itself. It still
    // moves the share: the volume goes from beta, delta to delta, beta.
    ASSERT_EQ(isoMount_rename("beta", "beta"), 1);
    EXPECT_EQ(names(load()), (Lines{"delta", "beta", "gamma"}));
}

TEST_F(EditTest, RenameOntoATakenNameNumbersItOnlyWhileMerging) {
    // The refused call must leave alpha in place, because the same call is repeated with the flag
    // set. It then succeeds with the first free numbered name, "beta_2", and the share moves
    // behind beta.
    ASSERT_EQ(isoMount_rename("alpha", "beta"), 0);
    EXPECT_EQ(names(load()), (Lines{"alpha", "beta", "gamma"}));
    isoMerge_flag = 1;
    ASSERT_EQ(isoMount_rename("alpha", "beta"), 1);
    EXPECT_EQ(names(load()), (Lines{"beta", "beta_2", "gamma"}));
}

// Each operation stores only the files that hold a record it changed: the other volume's file
// stays the very file it was, even where a commit of it would write other bytes (here a comment
// that the writer leaves out), and the changed volume's file holds the change.
TEST_F(EditTest, AnOperationLeavesTheFileOfAnotherVolumeAlone) {
    // The expected result is kept per row because the calls differ in what success is: 1 for the
    // edits, but 0 for a delete from the list.
    const struct {
        const char *what;
        std::function<int()> op;
        int ok;
    } cases[] = {
        {"modify", [] {
             auto rec = record("beta", "");
             put(rec->comment, "changed");
             return isoMount__modShare(rec.get());
         }, 1},
        {"public", [] { return isoMount__publicOn("alpha"); }, 1},
        {"remote", [] { return isoMount__remote("beta", 0); }, 1},
        {"rename", [] { return isoMount_rename("beta", "delta"); }, 1},
        {"delete from the list", [] { return isoMount__delShareList("beta"); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows rename beta or change it, so volume 1 is seeded afresh for each row. Volume
        // 2 is not, and gets one more trailing comment per row; both identities must therefore be
        // read after these writes and before the operation.
        seed("HD_a2", {alpha, beta});
        sandbox::write_file(config_path("HD_b2"), config("HD_b2") + "<!-- kept by hand -->\n");
        const std::string other = config_identity("HD_b2"), own = config_identity("HD_a2");
        ASSERT_EQ(c.op(), c.ok);
        EXPECT_EQ(config_identity("HD_b2"), other);
        // Without this check an operation that stored nothing at all would also pass the
        // comparison of the other volume's file.
        EXPECT_NE(config_identity("HD_a2"), own);
        EXPECT_EQ(load().size(), std::string(c.what) == "delete from the list" ? 2u : 3u);
    }
}

TEST_F(EditTest, DebugMessagesOfNothingToDo) {
    isoMount_dbg_flag = 1;
    const struct {
        std::function<int()> op;
        const char *message;
    } cases[] = {
        {[] { return isoMount__publicOn("nope"); }, "not find nope\n"},
        {[] { return isoMount__remote("nope", 1); }, "not find nope\n"},
        {[] { return isoMount_rename("nope", "x"); }, "ISO_Name is not exist\n"},
        {[] { return isoMount__delShareList("nope"); }, "not find nope\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        sandbox::StdoutCapture out;
        EXPECT_EQ(c.op(), 0);
        const std::string text = out.finish();
        // The load prints the list in debug mode first; the message is the last line.
        ASSERT_GE(text.size(), std::strlen(c.message));
        // Compares just the tail: "not find nope\n" is 14 characters, so of a 60-character output
        // the part from position 46 is taken. The length check before it keeps the subtraction
        // from wrapping below zero.
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.message)), c.message);
    }
    auto rec = record("", "");
    sandbox::StdoutCapture out;
    EXPECT_EQ(isoMount__modShare(rec.get()), 0);
    // Here the whole output is compared, not its tail: the empty name is turned down before the
    // list is loaded and printed.
    EXPECT_EQ(out.finish(), "input data error! []\n");
}

// Every operation that finds nothing to do, or refuses, leaves the list, the stored files and
// the services alone.
TEST_F(EditTest, NothingToDoOrRefusedChangesNothing) {
    // Builds the operation of a row, which runs later in the loop. The closure captures by value
    // because the name and the change passed in are gone by then; a null change leaves the record
    // as record() made it.
    auto modify = [](const std::string &name, std::function<void(isoMountNode &)> change) {
        return [=] {
            auto rec = record(name, "");
            if (change) change(*rec);
            return isoMount__modShare(rec.get());
        };
    };
    // One byte more than the longest name accepted, 511 bytes.
    const std::string long_name(512, 'n');
    // A result of 0 does not prove a refusal for the list delete, which also returns 0 when it
    // succeeds. That is why the loop compares the list, both files and the log as well.
    const struct {
        const char *what;
        std::function<int()> op;
        int result;
    } cases[] = {
        {"modify NULL", [] { return isoMount__modShare(nullptr); }, 0},
        {"modify unknown", modify("nope", nullptr), 0},
        {"modify empty name", modify("", nullptr), 0},
        {"modify unterminated comment",
         modify("beta", [](isoMountNode &n) { std::memset(n.comment, 'c', sizeof n.comment); }), 0},
        {"modify unterminated name", modify("beta", [](isoMountNode &n) { std::memset(n.name, 'b', sizeof n.name); }),
         0},
        {"modify deny list without room for #nobody#",
         modify("beta", [](isoMountNode &n) { put(n.invalid_users, "#" + std::string(4088, 'x') + "#"); }), 0},
        {"public NULL", [] { return isoMount__publicOn(nullptr); }, 0},
        {"public empty", [] { return isoMount__publicOn(""); }, 0},
        {"public unknown", [] { return isoMount__publicOn("nope"); }, 0},
        {"remote unknown", [] { return isoMount__remote("nope", 1); }, 0},
        {"remote NULL", [] { return isoMount__remote(nullptr, 0); }, 0},
        {"rename unknown", [] { return isoMount_rename("nope", "x"); }, 0},
        {"rename NULL", [] { return isoMount_rename(nullptr, "x"); }, 0},
        {"rename empty", [] { return isoMount_rename("", "x"); }, 0},
        {"rename to NULL", [] { return isoMount_rename("alpha", nullptr); }, 0},
        {"rename to empty", [] { return isoMount_rename("alpha", ""); }, 0},
        {"rename to a name longer than 511 bytes", [&] { return isoMount_rename("alpha", long_name.c_str()); }, 0},
        {"rename to another share's name", [] { return isoMount_rename("gamma", "alpha"); }, 0},
        // Texts the configuration file cannot hold would drop the share from its volume.
        {"rename to a name with an escape byte", [] { return isoMount_rename("alpha", "al\x1bpha"); }, 0},
        {"modify with a comment that is not UTF-8",
         modify("beta", [](isoMountNode &n) { put(n.comment, "caf\xe9"); }), 0},
        {"delete unknown", [] { return isoMount__delShare("nope"); }, 0},
        {"delete NULL", [] { return isoMount__delShare(nullptr); }, 0},
        {"delete empty", [] { return isoMount__delShare(""); }, 0},
        {"delete from list unknown", [] { return isoMount__delShareList("nope"); }, 0},
        {"delete from list NULL", [] { return isoMount__delShareList(nullptr); }, 0},
    };
    // Taken once, before the loop: as no row may change anything, they all share this state. A row
    // that did change something would make the rows after it fail too.
    const auto shares = load();
    const std::string a2 = config_identity("HD_a2"), b2 = config_identity("HD_b2");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), c.result);
        EXPECT_EQ(load(), shares);
        EXPECT_EQ(config_identity("HD_a2"), a2);
        EXPECT_EQ(config_identity("HD_b2"), b2);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
}

TEST_F(EditTest, ModifyRefusesADenyListThatDoesNotFitWhenRebuilt) {
    std::vector<sandbox::User> users{{"root", 0, 0}, {"alice", 1000}};
    // Each entry such as "#user_1000#" takes 11 bytes, so 400 of them with 399 commas need 4799
    // bytes. The marker handed in is short and fits its field, so the length can be judged only
    // after it has been expanded.
    for (unsigned i = 0; i < 400; ++i) users.push_back({"user_" + std::to_string(1000 + i), 2000 + i});
    sandbox::set_users(users);
    const std::string stored = config_identity("HD_a2");
    auto rec = record("beta", "");
    put(rec->read_list, "#alice#");
    put(rec->invalid_users, "#nobody#,#@allaccount#");

    EXPECT_EQ(isoMount__modShare(rec.get()), 0);
    EXPECT_EQ(config_identity("HD_a2"), stored);
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

// The edit of one share by the fields it sets; each argument that is given is set.
struct Fields {
    // A field without a value is not touched by the edit, which differs from an empty text: an
    // empty deny list is set and stored as "#nobody#".
    std::optional<std::string> comment = {}, read_list = {}, invalid_users = {}, available = {};
    std::optional<std::int32_t> remote_access = {};
};

// Returns the result of the commit, or -100 when no edit could be opened and -101 when a setter
// refused a value, so a test can tell at which step it ended. Volume 0 names no volume, which is
// enough while the share's name is recorded once.
int commit_edit(const char *name, const Fields &f) {
    isoMountEdit *e = isoMount_edit_open(name, 0);
    if (e == nullptr) return -100;
    const std::pair<const char *, const std::optional<std::string> *> texts[] = {
        {"comment", &f.comment}, {"read_list", &f.read_list}, {"invalid_users", &f.invalid_users},
        {"available", &f.available}};
    bool set = true;
    // After the first refused value no further setter runs and nothing is committed, so the last
    // error still speaks of that value.
    for (const auto &[field, value] : texts)
        if (value->has_value()) set = set && isoMount_edit_set_text(e, field, (*value)->c_str()) == 1;
    if (f.remote_access) set = set && isoMount_edit_set_number(e, "remote_access", *f.remote_access) == 1;
    const int r = set ? isoMount_edit_commit(e) : -101;
    isoMount_edit_free(e);
    return r;
}

// What the modify refuses, the edit refuses with the same words: the modify is handed the record
// with the row's settings (the others empty), the edit sets the row's settings alone.
TEST_F(EditTest, TheEditRefusesWhatTheModifyRefusesInItsWords) {
    // The list is 4090 bytes long and the prefix "#nobody#," adds 9, making 4099, which is more
    // than the field holds.
    const std::string too_long_deny = "#" + std::string(4088, 'x') + "#";
    // The comment with the control byte is written as two literals because a hex escape takes in
    // all hex digits that follow: "\x01b" would be read as the single byte 0x1b.
    const struct {
        const char *what;
        std::string name;
        Fields set;
        const char *why;
    } cases[] = {
        {"empty name", "", {.comment = "x"}, "the share name is empty: nothing changed"},
        {"no such share", "nope", {.comment = "x"}, "no share named 'nope'"},
        {"control byte in the comment", "beta", {.comment = "a\x01" "b"},
         "a setting holds a control byte or is not valid UTF-8 (or does not end within its field); the "
         "configuration file cannot keep it"},
        {"comment not UTF-8", "beta", {.comment = "caf\xe9"},
         "a setting holds a control byte or is not valid UTF-8 (or does not end within its field); the "
         "configuration file cannot keep it"},
        {"comment longer than its field", "beta", {.comment = std::string(512, 'c')},
         "a setting holds a control byte or is not valid UTF-8 (or does not end within its field); the "
         "configuration file cannot keep it"},
        {"read list of groups that do not exist", "beta", {.read_list = "#@gone#"},
         "no entry of the read list '#@gone#' would stay: its groups do not exist (an empty read list opens the "
         "share to everybody)"},
        {"read-list entry SMB cannot hold", "beta", {.read_list = "#al;ice#"},
         "the read list entry 'al;ice' cannot be given to the SMB service (it holds ';')"},
        {"deny-list entry SMB cannot hold", "beta", {.invalid_users = "#b%ob#"},
         "the deny list entry 'b%ob' cannot be given to the SMB service (it holds '%', which Samba expands)"},
        {"deny list without room for the prefix", "beta", {.invalid_users = too_long_deny},
         "the invalid-users list of share 'beta' does not fit its field behind '#nobody#,': nothing changed"},
    };
    const auto shares = load();
    const std::string a2 = config_identity("HD_a2"), b2 = config_identity("HD_b2");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = record(c.name, "");
        if (c.set.comment && c.set.comment->size() >= sizeof rec->comment)
            std::memset(rec->comment, 'c', sizeof rec->comment);  // the field filled, no terminator
        else
            put(rec->comment, c.set.comment.value_or(""));
        put(rec->read_list, c.set.read_list.value_or(""));
        put(rec->invalid_users, c.set.invalid_users.value_or(""));
        EXPECT_EQ(isoMount__modShare(rec.get()), 0);
        // Copied before the edit runs, because the edit sets the last error anew and the two texts
        // are compared afterwards.
        const std::string modify_why = isoMount_last_error();
        EXPECT_EQ(modify_why, c.why);
        // The 0 comes from the commit, not -100 or -101 from an earlier step: even an empty or
        // unknown name can be opened and the bad texts can be set, and the refusal follows at the
        // commit. The message is read after the edit was freed, so freeing must not clear it.
        EXPECT_EQ(commit_edit(c.name.c_str(), c.set), 0);
        EXPECT_EQ(std::string(isoMount_last_error()), modify_why);
        EXPECT_EQ(load(), shares);
        EXPECT_EQ(config_identity("HD_a2"), a2);
        EXPECT_EQ(config_identity("HD_b2"), b2);
        EXPECT_EQ(sandbox::service_log(), Lines{});
    }
    // What only an edit can be asked: a field that no edit sets, an unknown availability word.
    isoMountEdit *e = isoMount_edit_open("beta", 0);
    EXPECT_EQ(isoMount_edit_set_text(e, "path", "/elsewhere.img"), 0);
    EXPECT_STREQ(isoMount_last_error(), "an edit sets no text field 'path'");
    EXPECT_EQ(isoMount_edit_set_text(e, "mount_path", "/mnt/isoMount/x"), 0);
    // Each setter takes fields of its own kind: remote_access is a number and refuses a text, even
    // "1", and comment is a text and refuses a number.
    EXPECT_EQ(isoMount_edit_set_text(e, "remote_access", "1"), 0);
    EXPECT_EQ(isoMount_edit_set_number(e, "comment", 1), 0);
    // Unlike the texts in the rows above, an unknown availability word is refused when it is set,
    // before any commit.
    EXPECT_EQ(isoMount_edit_set_text(e, "available", "maybe"), 0);
    EXPECT_STREQ(isoMount_last_error(), "available is 'yes' or 'no', not 'maybe'");
    EXPECT_EQ(isoMount_edit_text(e, "name"), nullptr);  // nothing stored or read yet
    isoMount_edit_free(e);
    // A null name gives no edit at all, whereas an empty name is opened and refused at the commit.
    EXPECT_EQ(isoMount_edit_open(nullptr, 0), nullptr);
    EXPECT_EQ(sandbox::service_log(), Lines{});
}

// An edit changes what it sets and nothing else: the fields not set stay as stored (alpha's deny
// list "#bob#" too, which a whole record handed back would have stored as "#nobody#,#bob#").
TEST_F(EditTest, AnEditKeepsEveryFieldItDoesNotSet) {
    const struct {
        const char *what;
        Fields set;
        std::function<void(Share &)> want;
        Lines log;
    } cases[] = {
        {"comment", {.comment = "second"}, [](Share &s) { s.comment = "second"; }, kWithCount},
        {"read list", {.read_list = "#alice#"}, [](Share &s) { s.read_list = "#alice#"; }, kWithCount},
        {"deny list, stored behind the prefix", {.invalid_users = "#bob#"},
         [](Share &s) { s.invalid_users = "#nobody#,#bob#"; }, kWithCount},
        {"empty deny list", {.invalid_users = ""}, [](Share &s) { s.invalid_users = "#nobody#"; }, kWithCount},
        // alice and staff's bob are on the stored read list: nobody else is left to refuse.
        {"deny-all marker, over the stored read list", {.invalid_users = "#nobody#,#@allaccount#"},
         [](Share &s) { s.invalid_users = "#nobody#"; }, kWithCount},
        {"availability", {.available = "yes"}, [](Share &s) { s.available = "yes"; }, kWithCount},
        {"remote access alone, without the count as the remote switch", {.remote_access = 0},
         [](Share &s) { s.remote_access = 0; }, kWithoutCount},
    };
    // Alpha is seeded again for each row so that the changes do not add up, and the log is cleared
    // to hold the commands of that one commit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seed("HD_a2", {alpha, beta});
        clear_logs();
        ASSERT_EQ(commit_edit("alpha", c.set), 1) << isoMount_last_error();
        Share want = alpha;
        c.want(want);
        EXPECT_EQ(load(), (std::vector<Share>{want, beta, gamma}));
        EXPECT_EQ(sandbox::service_log(), c.log);
    }
    // A stored deny-all marker follows a new read list given alone.
    Share open = beta;
    // Seeding writes the marker into the file unexpanded, which a modify would not do. The commit
    // sets just the read list, yet the stored marker is worked out against it: with bob allowed,
    // alice is the account left to deny.
    open.invalid_users = "#nobody#,#@allaccount#";
    seed("HD_a2", {alpha, open});
    ASSERT_EQ(commit_edit("beta", {.read_list = "#bob#"}), 1) << isoMount_last_error();
    EXPECT_EQ(load()[1].invalid_users, "#nobody#,#alice#");
}

}  // namespace
}  // namespace ops_test
