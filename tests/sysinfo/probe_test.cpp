// The disk and RAID probe over captured mount tables, SCSI lists and RAID status files, the two
// disk-map decisions, its debug summary, and bad input.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "sysinfo_test_support.hpp"

using sysinfo_test::fixture;
using sysinfo_test::nonzero_members;
using sysinfo_test::ScriptedDevice;

namespace {

// Compares what the probe makes of a mount table, a SCSI list and a RAID status file, by turning
// the nonzero integer members of the record into one string. Most tests call probe_files with
// chosen paths; the exported get_hd_raid_info takes no paths, so it runs in a child process under
// a /proc built for it. The disk-map decisions are also called directly on records filled by hand.
// A ScriptedDevice::Use stands in for the serial device and has to be alive while a probe_files
// test runs.
class Probe : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }

    // Runs the probe on a record full of leftovers, so every member it does not set must come
    // out cleared.
    static hd_raid_info probe(const std::string &mtab, const std::string &scsi, const std::string &mdstat) {
        hd_raid_info info;
        std::memset(&info, 0x5A, sizeof info);
        isomount::sysinfo::probe_files(info, mtab.c_str(), scsi.c_str(), mdstat.c_str());
        return info;
    }
};

struct ProbeCase {
    const char *name;
    const char *mtab, *scsi, *mdstat;  // fixture names; "" for a missing file
    // One string for the whole record means that a member set unexpectedly fails the case just as
    // a missing one does. The text must follow the order in which nonzero_members lists them.
    const char *expected;              // every nonzero integer member
};

// The map values follow from the other members. In the second case raid1_degrade=2 with one disk
// puts HD_a2 on disk 2; in the third, two disks with both hidden partitions mounted put it on disk
// 1. volume_b2_map_disk is 2 even when no source can be read, so it appears in cases that have no
// second volume.
const ProbeCase kProbeCases[] = {
    {"raid1 on two disks, both volumes", "mtab_two_volumes", "scsi_two_disks", "mdstat_raid1",
     "raid_type_0=3 hd_num=2 volume_num=2 volume_a2_exist=1 volume_b2_exist=1 hidden_a4_exist=1 "
     "hidden_b4_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2 scsi_0_exist=1 scsi_1_exist=1"},
    {"raid1 left with sdb2 on one disk", "mtab_two_volumes", "scsi_disk1_only", "mdstat_raid1_sdb2",
     "raid_type_0=3 hd_num=1 volume_num=2 raid1_degrade=2 volume_a2_exist=1 volume_b2_exist=1 "
     "hidden_a4_exist=1 hidden_b4_exist=1 volume_a2_map_disk=2 volume_b2_map_disk=2 scsi_1_exist=1"},
    {"raid1 left with sda2 on two disks", "mtab_raid_a2", "scsi_two_disks", "mdstat_raid1_sda2",
     "raid_type_0=3 hd_num=2 volume_num=1 raid1_degrade=1 volume_a2_exist=1 hidden_a4_exist=1 "
     "hidden_b4_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2 scsi_0_exist=1 scsi_1_exist=1"},
    {"two disks without raid, HD_a2 beside HD_b4", "mtab_a2_hidden_b4", "scsi_two_disks", "",
     "hd_num=2 volume_num=1 volume_a2_exist=1 hidden_b4_exist=1 volume_a2_map_disk=2 volume_b2_map_disk=2 "
     "scsi_0_exist=1 scsi_1_exist=1"},
    {"linear md1 and linear md2", "mtab_raid_a2", "scsi_two_disks", "mdstat_linear",
     "raid_type_0=1 raid_type_1=1 hd_num=2 volume_num=1 volume_a2_exist=1 hidden_a4_exist=1 "
     "hidden_b4_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2 scsi_0_exist=1 scsi_1_exist=1"},
    {"raid0 with one disk seen", "mtab_raid_a2", "scsi_disk1_only", "mdstat_raid0",
     "raid_type_0=2 hd_num=1 volume_num=1 volume_a2_exist=1 hidden_a4_exist=1 hidden_b4_exist=1 "
     "volume_b2_map_disk=2 scsi_1_exist=1"},
    {"HD_b2 alone beside HD_a4", "mtab_b2_hidden_a4", "scsi_disk1_only", "",
     "hd_num=1 volume_num=1 volume_b2_exist=1 hidden_a4_exist=1 volume_b2_map_disk=1 scsi_1_exist=1"},
    {"a mount below HD_a2 counts as a volume", "mtab_nested", "scsi_two_disks", "",
     "hd_num=2 volume_num=2 volume_a2_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2 scsi_0_exist=1 "
     "scsi_1_exist=1"},
    {"USB partitions vfat, ntfs, ext4, sdc16, sdc1x", "mtab_usb_parts", "scsi_two_disks_usb", "",
     "hd_num=2 volume_num=1 volume_a2_exist=1 volume_b2_map_disk=2 scsi_0_exist=1 scsi_1_exist=1 "
     "scsi_x_exist=1 usb_part_mounted[0]=1 usb_part_mounted[1]=1 usb_part_mounted[11]=1 "
     "usb_part_not_ntfs[0]=1 usb_part_not_ntfs[11]=1"},
    {"whole USB disk as ntfs", "mtab_usb_disk_ntfs", "", "", "volume_b2_map_disk=2 usb_disk_mounted=1"},
    {"whole USB disk as vfat", "mtab_usb_disk_vfat", "", "",
     "volume_b2_map_disk=2 usb_disk_mounted=1 usb_disk_not_ntfs=1"},
    {"host scsi10 is USB, array md10 is taken for md1", "mtab_raid_a2", "scsi_host10", "mdstat_md10",
     "raid_type_0=3 hd_num=1 volume_num=1 raid1_degrade=1 volume_a2_exist=1 hidden_a4_exist=1 "
     "hidden_b4_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2 scsi_0_exist=1 scsi_x_exist=1"},
    {"no source readable", "", "", "", "volume_b2_map_disk=2"},
};

TEST_F(Probe, FixtureLayouts) {
    ScriptedDevice::Use device("", "", /*ok=*/false);  // a driver that does not answer
    for (const ProbeCase &c : kProbeCases) {
        SCOPED_TRACE(c.name);
        hd_raid_info info = probe(fixture(c.mtab), fixture(c.scsi), fixture(c.mdstat));
        EXPECT_EQ(nonzero_members(info), c.expected);
        // Cleared by the probe, never filled by it.
        EXPECT_STREQ(info.share_name_a2, "");
        EXPECT_STREQ(info.share_name_b2, "");
        EXPECT_STREQ(info.share_name_c, "");
        EXPECT_STREQ(info.share_name_c_part[14], "");
        // An unanswered request leaves only the query in the buffer: no serial number.
        EXPECT_STREQ(info.serial_0, "");
        EXPECT_STREQ(info.serial_1, "");
    }
}

TEST_F(Probe, ReadsBothSerialsAndPrintsTheSummaryOnlyInDebugMode) {
    // The device's text comes out reversed and without its blanks: "  9876543210KJIHGFED" becomes
    // "DEFGHIJK0123456789". The second serial fills all 20 characters, so it is reversed with
    // nothing to drop.
    ScriptedDevice::Use device("  9876543210KJIHGFED", "1A2B3C4D5E6F7G8H9I0J");
    const std::string expected =
        "Found USB storage\n"
        "0 [DEFGHIJK0123456789]\n"
        "1 [J0I9H8G7F6E5D4C3B2A1]\n"
        "volume num=2\nhd num=2\n0 raid type=3\n1 raid type=0\n\n"
        "0 [DEFGHIJK0123456789]\n1 [J0I9H8G7F6E5D4C3B2A1]\n"
        "raid1_degrade=0\nvolume_a2_exist=1\nvolume_b2_exist=1\nhidden_a4_exist=1\nhidden_b4_exist=1\n"
        "scsi_0_exist=1\nscsi_1_exist=1\nscsi_x_exist=1\n\n"
        "volume_a2_map_disk=1\nvolume_b2_map_disk=2\n\n";
    // The flag is global, so the quiet round comes last and leaves debug printing off for the
    // tests that follow.
    for (int flag : {1, 0}) {
        SCOPED_TRACE(flag);
        isoMount_dbg_flag = flag;
        // The capture has to start before the probe, which prints while it runs.
        sandbox::StdoutCapture out;
        hd_raid_info info = probe(fixture("mtab_two_volumes"), fixture("scsi_two_disks_usb"), fixture("mdstat_raid1"));
        EXPECT_EQ(out.finish(), flag ? expected : "");
        EXPECT_STREQ(info.serial_0, "DEFGHIJK0123456789");
        EXPECT_STREQ(info.serial_1, "J0I9H8G7F6E5D4C3B2A1");
    }
    // A count of 4 also shows that the quiet probe still asks both disks for their serials.
    EXPECT_EQ(ScriptedDevice::calls, 4);  // both disks, in each of the two probes
}

// What the exported probe (fixed paths, the real serial device) returns in a child process whose
// /proc holds only the given SCSI list and RAID status (fixture names; "" leaves the file out) and
// the child's own entries, so that /etc/mtab, a link to /proc/self/mounts, still shows the
// sandbox's mount table; the child has a network namespace of its own, so no device "egiga0"
// either. Whatever disks, arrays or interfaces the host has do not matter.
struct ExportedProbe {
    // The members are text because they cross a pipe from the child. When the child cannot be set
    // up, rc carries the error message instead of a number, so the caller's comparison prints it.
    std::string rc, members, serial_0, serial_1;
};

ExportedProbe exported_probe_with_proc(const std::string &scsi, const std::string &mdstat) {
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed", "", "", ""};
    // The namespaces and mounts are changed in a child because unshare acts on the calling
    // process; the test process keeps its own /proc and network.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // Leaves through _exit, so the child neither returns into the test runner nor flushes
        // output buffers inherited from the parent. The message goes into the pipe, where the
        // parent picks it up.
        auto fail = [&](const char *what) {
            const std::string msg = std::string("child: ") + what + ": " + std::strerror(errno) + "\n";
            (void)!::write(out[1], msg.data(), msg.size());
            ::_exit(1);
        };
        // A writable array, since mkdtemp replaces the X's in place.
        char dir[] = "/tmp/probe-proc.XXXXXX";
        if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
        const std::string stage = dir;
        // The new mount namespace starts as a copy of the sandbox's, which is why volumes mounted
        // by the test remain visible to the child.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare");
        // Without this, mounts made below could propagate back to the parent's namespace, and the
        // kernel refuses to move a mount whose parent mount is shared.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
        // The replacement /proc is assembled on a staging directory first, because the real one is
        // still needed for the child's own entries.
        if (::mount("probe-proc", stage.c_str(), "tmpfs", 0, "mode=755") != 0) fail("tmpfs on stage");
        if (!scsi.empty()) {
            if (::mkdir((stage + "/scsi").c_str(), 0555) != 0) fail("mkdir scsi");
            if (sandbox::run("cp '" + fixture(scsi) + "' " + stage + "/scsi/scsi") != 0) fail("copy scsi");
        }
        if (!mdstat.empty() && sandbox::run("cp '" + fixture(mdstat) + "' " + stage + "/mdstat") != 0)
            fail("copy mdstat");
        // The child has no new process namespace, so the number from getpid is also its directory
        // name in the real /proc.
        const std::string self = "/proc/" + std::to_string(::getpid());
        if (::mkdir((stage + "/self").c_str(), 0555) != 0) fail("mkdir self");
        // This has to come before the move: once the stage covers /proc, the real entries can no
        // longer be reached by that path. Here self is an ordinary directory with the child's
        // entries bound onto it, which is enough for /proc/self/mounts to resolve.
        if (::mount(self.c_str(), (stage + "/self").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind self");
        // Moving the stage takes the self mount beneath it along, so the finished tree appears at
        // /proc in one step.
        if (::mount(stage.c_str(), "/proc", nullptr, MS_MOVE, nullptr) != 0) fail("move stage to /proc");
        hd_raid_info info;
        // The record starts as nonzero bytes, so a member that the exported probe forgets to clear
        // shows up in the list.
        std::memset(&info, 0x5A, sizeof info);
        const int rc = get_hd_raid_info(&info);
        // Four lines in a fixed order, which the parent reads back in the same order. An empty
        // serial still sends its newline, so the lines after it keep their places.
        const std::string text = std::to_string(rc) + "\n" + nonzero_members(info) + "\n" + info.serial_0 + "\n" +
                                 info.serial_1 + "\n";
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reading ends when the last write end closes, which is why the parent has closed its own copy
    // above. Draining the pipe before waitpid also keeps a child with much output from blocking on
    // a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    // A failed fork is caught here too: with no child holding the write end, the loop above ends
    // at once with empty text.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"child failed: " + text, "", "", ""};
    ExportedProbe r;
    std::istringstream in(text);
    std::getline(in, r.rc);
    std::getline(in, r.members);
    std::getline(in, r.serial_0);
    std::getline(in, r.serial_1);
    return r;
}

TEST_F(Probe, ExportedProbeReadsTheKernelsFilesAndTheMountTable) {
    // A null record is refused with 1, while the probes below return 0 even when they find
    // nothing.
    EXPECT_EQ(get_hd_raid_info(nullptr), 1);

    // No SCSI list, no RAID status, no serial device, no volume in the sandbox's mount table.
    ExportedProbe bare = exported_probe_with_proc("", "");
    // This check has to precede the mount below, since the child sees whatever the sandbox has
    // mounted when it is forked.
    EXPECT_EQ(bare.rc, "0");
    EXPECT_EQ(bare.members, "volume_b2_map_disk=2");
    EXPECT_EQ(bare.serial_0, "");
    EXPECT_EQ(bare.serial_1, "");

    // A volume mounted in the sandbox shows through /etc/mtab; the two disks and the mirror
    // through /proc.
    sandbox::make_volume("HD_a2");
    ASSERT_EQ(sandbox::run("mount -t tmpfs sysinfo-vol /mnt/HD/HD_a2"), 0);
    // With no SCSI list hd_num stays 0 and is left out of the text; no raid and no disk still put
    // a mounted HD_a2 on disk 1.
    EXPECT_EQ(exported_probe_with_proc("", "").members,
              "volume_num=1 volume_a2_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2");
    ExportedProbe raid = exported_probe_with_proc("scsi_two_disks", "mdstat_raid1");
    EXPECT_EQ(raid.rc, "0");
    // No hidden partition is mounted, yet HD_a2 maps to disk 1: the mirror is whole, so the
    // two-disk case does not look at the hidden partitions.
    EXPECT_EQ(raid.members, "raid_type_0=3 hd_num=2 volume_num=1 volume_a2_exist=1 volume_a2_map_disk=1 "
                            "volume_b2_map_disk=2 scsi_0_exist=1 scsi_1_exist=1");
    EXPECT_EQ(raid.serial_0, "");
    EXPECT_EQ(raid.serial_1, "");
}

// --- the two decision tables ------------------------------------------------------------------

struct MapCase {
    const char *name;
    // As the case names show, raid type 0 is no raid, 1 linear, 2 raid0 and 3 raid1; a
    // raid1_degrade of 1 means sda2 is left and 2 means sdb2 is left.
    int raid_type_0, hd_num, volume_num, raid1_degrade;
    int a2, b2, scsi0, scsi1, a4, b4;  // volume_*_exist, scsi_*_exist, hidden_*_exist
    int want_a2, want_b2;
};

// The hidden partitions matter most for HD_a2 without raid on two disks with one volume: a4 gives
// 1, b4 alone 2, both 1 and neither 0. A degraded raid1 on two disks follows the same pattern, so
// with b4 alone the answer is 2 even though sda2 is the member left. On one disk raid1_degrade
// decides instead: 2 gives disk 2 although a4 is mounted. HD_b2 answers 2 unless it is mounted as
// the one volume on one or two disks; then a4 gives 1, and neither gives 0.
const MapCase kMapCases[] = {
    // name                               raid hd vol deg a2 b2 s0 s1 a4 b4   a2 b2
    {"HD_a2 not mounted",                   3, 2, 2, 0,  0, 0, 1, 1, 1, 1,   0, 2},
    {"no raid, one disk, scsi0",            0, 1, 1, 0,  1, 0, 1, 0, 0, 0,   1, 2},
    {"no raid, one disk, scsi1",            0, 1, 1, 0,  1, 0, 0, 1, 0, 0,   1, 2},
    {"no raid, one disk, no host",          0, 1, 1, 0,  1, 0, 0, 0, 1, 0,   0, 2},
    {"no raid, two disks, two volumes",     0, 2, 2, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"no raid, two disks, no volume count", 0, 2, 0, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"no raid, two disks, one volume, a4",  0, 2, 1, 0,  1, 0, 1, 1, 1, 0,   1, 2},
    {"no raid, two disks, one volume, b4",  0, 2, 1, 0,  1, 0, 1, 1, 0, 1,   2, 2},
    {"no raid, two disks, one volume, a4 b4", 0, 2, 1, 0, 1, 0, 1, 1, 1, 1,  1, 2},
    {"no raid, two disks, one volume, none", 0, 2, 1, 0, 1, 0, 1, 1, 0, 0,   0, 2},
    {"no raid, no disk",                    0, 0, 1, 0,  1, 0, 0, 0, 0, 1,   1, 2},
    {"no raid, three disks",                0, 3, 1, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"raid1, one disk, whole",              3, 1, 1, 0,  1, 0, 1, 0, 0, 1,   1, 2},
    {"raid1, one disk, sda2 left",          3, 1, 1, 1,  1, 0, 1, 0, 0, 1,   1, 2},
    {"raid1, one disk, sdb2 left",          3, 1, 1, 2,  1, 0, 0, 1, 1, 0,   2, 2},
    {"raid1, two disks, whole",             3, 2, 1, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"raid1, two disks, sda2 left, b4",     3, 2, 1, 1,  1, 0, 1, 1, 0, 1,   2, 2},
    {"raid1, two disks, sdb2 left, a4",     3, 2, 1, 2,  1, 0, 1, 1, 1, 0,   1, 2},
    {"raid1, two disks, degraded, none",    3, 2, 1, 2,  1, 0, 1, 1, 0, 0,   0, 2},
    {"raid1, no disk",                      3, 0, 1, 2,  1, 0, 0, 0, 0, 1,   1, 2},
    {"raid1, three disks",                  3, 3, 1, 2,  1, 0, 1, 1, 0, 1,   1, 2},
    {"linear, two disks",                   1, 2, 1, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"linear, one disk",                    1, 1, 1, 0,  1, 0, 1, 0, 1, 0,   0, 2},
    {"raid0, two disks",                    2, 2, 1, 0,  1, 0, 1, 1, 0, 1,   1, 2},
    {"raid0, no disk",                      2, 0, 1, 0,  1, 0, 0, 0, 1, 0,   0, 2},
    {"HD_b2 not mounted, hidden a4",        0, 1, 1, 0,  0, 0, 1, 0, 1, 0,   0, 2},
    {"HD_b2, one disk, one volume, a4",     0, 1, 1, 0,  0, 1, 1, 0, 1, 0,   0, 1},
    {"HD_b2, two disks, one volume, b4",    0, 2, 1, 0,  0, 1, 1, 1, 0, 1,   0, 2},
    {"HD_b2, two disks, one volume, a4 b4", 0, 2, 1, 0,  0, 1, 1, 1, 1, 1,   0, 1},
    {"HD_b2, one disk, one volume, none",   0, 1, 1, 0,  0, 1, 1, 0, 0, 0,   0, 0},
    {"HD_b2, two disks, two volumes",       0, 2, 2, 0,  1, 1, 1, 1, 1, 0,   1, 2},
    {"HD_b2, one disk, no volume count",    0, 1, 0, 0,  0, 1, 1, 0, 1, 0,   0, 2},
    {"HD_b2, no disk, one volume, a4",      0, 0, 1, 0,  0, 1, 0, 0, 1, 0,   0, 2},
    {"HD_b2, three disks, one volume, a4",  0, 3, 1, 0,  0, 1, 1, 1, 1, 0,   0, 2},
};

TEST(ProbeDecision, DiskMapTables) {
    for (const MapCase &c : kMapCases) {
        SCOPED_TRACE(c.name);
        // The braces zero the whole record, so members the table does not name cannot influence a
        // decision.
        hd_raid_info info {};
        info.raid_type_0 = c.raid_type_0;
        info.hd_num = c.hd_num;
        info.volume_num = c.volume_num;
        info.raid1_degrade = c.raid1_degrade;
        info.volume_a2_exist = c.a2;
        info.volume_b2_exist = c.b2;
        info.scsi_0_exist = c.scsi0;
        info.scsi_1_exist = c.scsi1;
        info.hidden_a4_exist = c.a4;
        info.hidden_b4_exist = c.b4;
        // Both decisions are asked about the same record, so each row also pins the answer for the
        // volume it is not named after.
        EXPECT_EQ(isomount::sysinfo::decide_a2_map_disk(info), c.want_a2);
        EXPECT_EQ(isomount::sysinfo::decide_b2_map_disk(info), c.want_b2);
    }
}

// --- bad input --------------------------------------------------------------------------------

TEST_F(Probe, LongLinesAndBinaryGarbageAreSkippedSafely) {
    const std::string tail_mtab = "/dev/sda2 /mnt/HD/HD_a2 ext4 rw 0 0\n";
    const std::string tail_scsi = "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n";
    const std::string tail_mdstat = "md1 : active raid1 sdb2[1] sda2[0]\n";
    // Each tail adds one fact: a volume, a host and a mirror. The mirror lists both sda2 and sdb2,
    // so raid1_degrade is 0 and left out, and one disk with a whole raid1 gives
    // volume_a2_map_disk=1.
    const char *expected = "raid_type_0=3 hd_num=1 volume_num=1 volume_a2_exist=1 volume_a2_map_disk=1 "
                           "volume_b2_map_disk=2 scsi_0_exist=1";

    // A fixed seed makes the garbage the same on every run, since the standard defines this
    // generator's output exactly.
    std::mt19937 gen(7);
    std::string garbage(65536, '\0');
    for (char &ch : garbage) ch = static_cast<char>(gen() & 0xFF);
    const struct {
        const char *name;
        std::string head;
    } kinds[] = {
        {"10,000-byte line", std::string(10000, 'A') + "\n"},
        {"10,000 control bytes", std::string(10000, '\x01')},
        {"binary garbage with NUL bytes", garbage},
    };
    // The device is set not to answer, so the serial requests reach no real disk and add nothing
    // to the result.
    ScriptedDevice::Use device("", "", false);
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        // The real line after the bad one must still be read whole.
        sandbox::write_file("/tmp/mtab", k.head + "\n" + tail_mtab);
        // The added newline ends the bad line; the control bytes have none of their own, and
        // without it the real entry would be part of that line.
        sandbox::write_file("/tmp/scsi", k.head + "\n" + tail_scsi);
        sandbox::write_file("/tmp/mdstat", k.head + "\n" + tail_mdstat);
        EXPECT_EQ(nonzero_members(probe("/tmp/mtab", "/tmp/scsi", "/tmp/mdstat")), expected);
    }
}

// The volume counter has no small cap: each of the 100,000 mounts below HD_a2 adds one. None sits
// on HD_a2 itself, yet volume_a2_exist becomes 1, because a path below the mount point counts as
// well.
TEST_F(Probe, MountTableOfHundredThousandEntries) {
    std::string table;
    for (int i = 0; i < 100000; ++i)
        table += "/dev/loop" + std::to_string(i) + " /mnt/HD/HD_a2/iso/" + std::to_string(i) + " ext4 ro 0 0\n";
    sandbox::write_file("/tmp/mtab", table);
    ScriptedDevice::Use device("", "", false);
    // Empty paths stand for a missing SCSI list and RAID status, so the result rests on the mount
    // table alone.
    EXPECT_EQ(nonzero_members(probe("/tmp/mtab", "", "")),
              "volume_num=100000 volume_a2_exist=1 volume_a2_map_disk=1 volume_b2_map_disk=2");
}

}  // namespace
