// A volume of the volume table that is away for a while (its directory missing, or its disk not
// mounted): listing and status say so, its live mounts are no orphans, an add that cannot see its
// shares is allowed, and when it is back the duplicate name is a fault that a delete resolves
// without losing the other volume's record.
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
    // ... the delete takes exactly the one it unmounts, and HD_b2's file keeps its record.
    ToolResult del = isoshare({"delete", "dup"});
    EXPECT_EQ(del.status, 0) << del;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/dup"));
    EXPECT_EQ(sandbox::read_file(kConfigB), stored_b);
    nlohmann::json left = shares();
    ASSERT_EQ(left.size(), 3u) << left;
    EXPECT_EQ(left[2]["name"], "dup");
    EXPECT_EQ(left[2]["path"], "/mnt/HD/HD_b2/iso/dup.img");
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
