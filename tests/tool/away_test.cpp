// A volume of the volume table that is away for a while (its directory missing, or its disk not
// mounted): listing and status say so, its live mounts are no orphans, an add that cannot see its
// shares is allowed, and when it is back the duplicate name is a fault that a delete resolves
// without losing the other volume's record once it is told which volume's to take.
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.hpp"

namespace tooltest {
namespace {

using AwayTest = ToolTest;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

constexpr const char *kConfigB = "/mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml";

TEST_F(AwayTest, AVolumeAwayLosesNothingAndItsDuplicateIsResolvedWhenItIsBack) {
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_b2/iso && cp " + std::string(kImage) + " /mnt/HD/HD_b2/iso/live.img && cp " +
                           kImage + " /mnt/HD/HD_b2/iso/dup.img && cp " + kImage + " /mnt/HD/HD_a2/iso/dup.img"),
              0);
    add("a1");
    add("live", {}, "/mnt/HD/HD_b2/iso/live.img");
    add("dup", {}, "/mnt/HD/HD_b2/iso/dup.img");
    // HD_b2 goes away with "live" still mounted (its loop device keeps the image open) and "dup"
    // not mounted, as after a boot that has not mounted the disk yet.
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/dup && rmdir /mnt/isoMount/dup && mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.away"),
              0);
    const std::string away = "isoshare: warning: Volume_2 (/mnt/HD/HD_b2) is away (its directory is missing): its "
                             "shares are not shown\n";

    ToolResult list = isoshare({"list"});
    EXPECT_EQ(list.status, 1) << list;
    EXPECT_TRUE(contains(list.out, "\na1 ")) << list;
    EXPECT_FALSE(contains(list.out, "live")) << list;
    EXPECT_EQ(list.err, away) << list;

    ToolResult status = isoshare({"status", "--json"});
    EXPECT_EQ(status.status, 3) << status;
    nlohmann::json doc = parse_json(status);
    ASSERT_EQ(doc["orphans"].size(), 1u) << doc;
    EXPECT_EQ(doc["orphans"][0]["mount_path"], "/mnt/isoMount/live");
    EXPECT_EQ(doc["orphans"][0]["state"], "away-volume");
    EXPECT_EQ(status.err, away) << status;
    ToolResult text = isoshare({"status"});
    EXPECT_EQ(text.status, 3) << text;
    EXPECT_FALSE(contains(text.out, "orphan")) << text;

    ToolResult restore = isoshare({"restore", "--unmount-orphans"});
    EXPECT_TRUE(contains(restore.out, "mount '/mnt/isoMount/live' left alone: ")) << restore;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/live"));

    // The name "dup" on the away volume cannot be seen: the add goes ahead.
    add("dup", {}, "/mnt/HD/HD_a2/iso/dup.img");

    ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2.away /mnt/HD/HD_b2"), 0);
    const std::string stored_b = sandbox::read_file(kConfigB);
    EXPECT_TRUE(contains(stored_b, "<count>2</count>")) << stored_b;
    ToolResult back = isoshare({"status"});
    EXPECT_EQ(back.status, 3) << back;
    EXPECT_TRUE(contains(back.out, "share 'dup': another record of this name comes first")) << back;
    EXPECT_EQ(back.err, "") << back;

    // An edit cannot tell the two records apart ...
    ToolResult edit = isoshare({"modify", "dup", "--comment", "which?"});
    EXPECT_EQ(edit.status, 1) << edit;
    EXPECT_TRUE(contains(edit.err, "share 'dup' is recorded 2 times (on /mnt/HD/HD_a2 and /mnt/HD/HD_b2)")) << edit;
    // ... nor can a delete: which record is mounted does not decide.
    ToolResult refused = isoshare({"delete", "dup"});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(sandbox::read_file(kConfigB), stored_b);
    // Told the volume, it takes exactly that record, and HD_b2's file keeps its own.
    ToolResult del = isoshare({"delete", "dup", "--volume", "1"});
    EXPECT_EQ(del.status, 0) << del;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(sandbox::read_file(kConfigB), stored_b);
    nlohmann::json left = shares();
    ASSERT_EQ(left.size(), 3u) << left;
    EXPECT_EQ(left[2]["name"], "dup");
    EXPECT_EQ(left[2]["path"], "/mnt/HD/HD_b2/iso/dup.img");
}

// A name recorded on both volumes (the second was away while the first got a share of that
// name): every command that names a share refuses it and says how to pick one; with --volume it
// acts on exactly that volume's record, and the other volume's file is not rewritten.
class DuplicateTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_b2/iso && cp " + std::string(kImage) +
                               " /mnt/HD/HD_b2/iso/dup.img && cp " + kImage + " /mnt/HD/HD_a2/iso/dup.img"),
                  0);
        add("dup", {"--comment", "on b"}, "/mnt/HD/HD_b2/iso/dup.img");
        ASSERT_EQ(sandbox::run("umount /mnt/isoMount/dup && rmdir /mnt/isoMount/dup && "
                               "mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.away"),
                  0);
        add("dup", {"--comment", "on a", "--read-list", "#alice#"}, "/mnt/HD/HD_a2/iso/dup.img");
        ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2.away /mnt/HD/HD_b2"), 0);
        config_a_ = sandbox::read_file(kConfigA);
    }
    // The record of volume 2 as `show --volume 2 --json` gives it.
    nlohmann::json second() {
        ToolResult r = isoshare({"show", "dup", "--volume", "2", "--json"});
        EXPECT_EQ(r.status, 0) << r;
        return parse_json(r);
    }
    static constexpr const char *kConfigA = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";
    std::string config_a_;
};

TEST_F(DuplicateTest, StatusNamesTheCommandThatResolvesIt) {
    ToolResult status = isoshare({"status"});
    EXPECT_EQ(status.status, 3) << status;
    EXPECT_TRUE(contains(status.out, "('isoshare delete dup --volume 2' deletes this one, 'isoshare rename dup NEW "
                                     "--volume 2' serves it under a name of its own)"))
        << status;
    EXPECT_EQ(second()["comment"], "on b");
    EXPECT_EQ(share("dup")["comment"], "on a");
}

TEST_F(DuplicateTest, EveryCommandThatNamesTheShareTakesTheVolume) {
    const struct {
        std::vector<std::string> args;  // the command, without and then with "--volume 2"
        const char *field;
        nlohmann::json second;  // the field of volume 2's record afterwards
    } cases[] = {
        {{"modify", "dup", "--comment", "changed"}, "comment", "changed"},
        {{"modify", "dup", "--read-list", "#bob#"}, "read_list", "#bob#"},
        {{"remote", "dup", "off"}, "remote_access", 0},
        {{"public", "dup"}, "read_list", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2 % c.args.size()]);
        ToolResult refused = isoshare(c.args);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_TRUE(contains(refused.err, "is recorded 2 times (on /mnt/HD/HD_a2 and /mnt/HD/HD_b2)")) << refused;
        EXPECT_TRUE(contains(refused.err, "(--volume N picks the record of volume N)")) << refused;
        std::vector<std::string> picked = c.args;
        picked.insert(picked.end(), {"--volume", "2"});
        ToolResult done = isoshare(picked);
        EXPECT_EQ(done.status, 0) << done;
        EXPECT_EQ(second()[c.field], c.second);
        EXPECT_EQ(sandbox::read_file(kConfigA), config_a_);
    }
    // By the volume's path too; a rename gives the second record a name of its own.
    ToolResult renamed = isoshare({"rename", "dup", "dup-b", "--volume", "/mnt/HD/HD_b2/"});
    EXPECT_EQ(renamed.status, 0) << renamed;
    EXPECT_EQ(renamed.out, "renamed share 'dup' to 'dup-b' (still mounted on '/mnt/isoMount/dup')\n") << renamed;
    EXPECT_EQ(sandbox::read_file(kConfigA), config_a_);
    EXPECT_EQ(share("dup-b")["path"], "/mnt/HD/HD_b2/iso/dup.img");
    // No longer a duplicate (its directory, named after the former name, serves the other image).
    ToolResult status = isoshare({"status"});
    EXPECT_FALSE(contains(status.out, "comes first")) << status;
}

TEST_F(DuplicateTest, DeleteTakesTheRecordOfTheVolumeNamed) {
    const std::string config_b = sandbox::read_file(kConfigB);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"delete", "dup"}, std::vector<std::string>{"delete", "dup", "--keep-mount"}}) {
        ToolResult refused = isoshare(args);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_TRUE(contains(refused.err, "(--volume N picks the record of volume N)")) << refused;
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/dup"));
    }
    ToolResult bad = isoshare({"delete", "dup", "--volume", "9"});
    EXPECT_EQ(bad.status, 2) << bad;
    ToolResult nowhere = isoshare({"delete", "dup", "--volume", "/mnt/HD/HD_c2"});
    EXPECT_EQ(nowhere.status, 1) << nowhere;
    EXPECT_EQ(nowhere.err, "isoshare delete: no volume of the volume table is at '/mnt/HD/HD_c2'\n") << nowhere;

    // The second volume's record alone; the first volume's share stays mounted and served.
    ToolResult del = isoshare({"delete", "dup", "--keep-mount", "--volume", "2"});
    EXPECT_EQ(del.status, 0) << del;
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(sandbox::read_file(kConfigA), config_a_);
    EXPECT_FALSE(contains(sandbox::read_file(kConfigB), "<name>dup</name>"));
    EXPECT_EQ(share("dup")["read_list"], "#alice#");
    EXPECT_NE(sandbox::read_file(kConfigB), config_b);
    EXPECT_EQ(isoshare({"status"}).status, 0);
}

// A name that SMB folds into one on the away volume cannot be checked either: once the volume is
// back, neither share is offered over SMB, and status calls both a fault (a restore still mounts
// them) until one of them is renamed.
TEST_F(AwayTest, ANameThatFoldsIntoOneOnAnAwayVolumeIsAFaultWhenItIsBack) {
    ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_b2/iso && cp " + std::string(kImage) + " /mnt/HD/HD_b2/iso/ipxe.img"), 0);
    add("ipxe", {}, "/mnt/HD/HD_b2/iso/ipxe.img");
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/ipxe && mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.away"), 0);
    add("IPXE");
    ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2.away /mnt/HD/HD_b2"), 0);

    ToolResult restore = isoshare({"restore"});
    EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/ipxe")) << restore;
    ToolResult status = isoshare({"status", "--json"});
    EXPECT_EQ(status.status, 3) << status;
    nlohmann::json doc = parse_json(status);
    std::map<std::string, std::string> states;
    for (const auto &e : doc["shares"]) states[e["name"]] = e["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"IPXE", "name-clash"}, {"ipxe", "name-clash"}})) << doc;
    ToolResult text = isoshare({"status"});
    EXPECT_EQ(text.status, 3) << text;
    EXPECT_TRUE(contains(text.out, "share 'ipxe': SMB clients cannot tell its name apart from another share's")) << text;

    ToolResult renamed = isoshare({"rename", "IPXE", "ipxe-a"});
    EXPECT_EQ(renamed.status, 0) << renamed;
    EXPECT_EQ(isoshare({"status"}).status, 0);
}

TEST_F(AwayTest, AVolumeWhoseDiskIsNotMountedIsAwayAndNothingIsWrittenIntoItsBareDirectory) {
    add("a1");
    // HD_a2 a mount point of its own; HD_b2 an empty directory, as below a disk not yet mounted.
    ASSERT_EQ(sandbox::run("mount --bind /mnt/HD/HD_a2 /mnt/HD/HD_a2 && rm -r /mnt/HD/HD_b2 && mkdir /mnt/HD/HD_b2"), 0);
    ToolResult list = isoshare({"list"});
    EXPECT_EQ(list.status, 1) << list;
    EXPECT_EQ(list.err, "isoshare: warning: Volume_2 (/mnt/HD/HD_b2) is away (its disk is not mounted): its shares "
                        "are not shown\n")
        << list;
    ToolResult remote = isoshare({"remote", "a1", "on"});
    EXPECT_EQ(remote.status, 0) << remote;
    EXPECT_FALSE(sandbox::exists("/mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml"));
    ASSERT_EQ(sandbox::run("umount /mnt/HD/HD_a2"), 0);
    EXPECT_EQ(share("a1")["remote_access"], 1);
}

}  // namespace
}  // namespace tooltest
