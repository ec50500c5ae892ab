// Share names of the volume and USB directories from the sandbox's /etc/shared_name.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "sysinfo_test_support.hpp"

namespace {

// Slot names as the tests spell them: "a2", "b2", "c", "c1" .. "c15".
std::map<std::string, std::string> slots(const hd_raid_info &r) {
    std::map<std::string, std::string> out;
    out["a2"] = r.share_name_a2;
    out["b2"] = r.share_name_b2;
    out["c"] = r.share_name_c;
    // The array counts from 0 while the directory numbers count from 1, so "c1" reads element 0
    // and "c15" reads element 14. With a2, b2 and c this gives 18 entries.
    for (int n = 1; n <= 15; ++n) out["c" + std::to_string(n)] = r.share_name_c_part[n - 1];
    return out;
}

// A record whose share-name slots all hold "keep" (and everything else garbage).
hd_raid_info prefilled() {
    hd_raid_info r;
    std::memset(&r, 0x5A, sizeof r);
    // Five bytes are the four letters and their NUL. The NUL is what ends the text: the 0x5A fill
    // around it contains none, so slots() would read past a slot that was not set this way.
    auto keep = [](char *slot) { std::memcpy(slot, "keep", 5); };
    keep(r.share_name_a2);
    keep(r.share_name_b2);
    keep(r.share_name_c);
    for (auto &slot : r.share_name_c_part) keep(slot);
    return r;
}

// One shared_name file and its expected effect. A slot missing from `changed` must still read
// "keep", so an empty map says that the file changes nothing.
struct NameCase {
    const char *name;
    std::vector<std::string> lines;
    bool crlf;
    std::map<std::string, std::string> changed;  // slots that must differ from "keep"
};

const std::string k600(600, 'n');

// A line can change a different slot from the one after its equals sign: "my_HD_a2_copy = HD_c1"
// sets a2 to "my_HD_a2_copy", and c1 still reads "keep" because the row does not list it.
const NameCase kNameCases[] = {
    {"the two volumes", {"Volume_1 = HD_a2", "Volume_2 = HD_b2"}, false,
     {{"a2", "Volume_1"}, {"b2", "Volume_2"}}},
    {"CRLF line ends", {"Volume_1 = HD_a2", "Volume_2 = HD_b2"}, true, {{"a2", "Volume_1"}, {"b2", "Volume_2"}}},
    {"two-digit USB names are not taken for one-digit ones",
     {"USB_12 = HD_c12", "USB_10 = HD_c10", "USB_15 = HD_c15"}, false,
     {{"c12", "USB_12"}, {"c10", "USB_10"}, {"c15", "USB_15"}}},
    {"one-digit USB names and the whole disk",
     {"USB_1 = HD_c1", "USB_9 = HD_c9", "USB_disk = HD_c"}, false,
     {{"c1", "USB_1"}, {"c9", "USB_9"}, {"c", "USB_disk"}}},
    {"the last line for a directory wins", {"First = HD_a2", "Volume_2 = HD_b2", "Second = HD_a2"}, false,
     {{"a2", "Second"}, {"b2", "Volume_2"}}},
    {"a directory name inside the share name counts first",
     {"my_HD_a2_copy = HD_c1"}, false, {{"a2", "my_HD_a2_copy"}}},
    {"only the first word is stored", {"  Media   =   HD_b2 trailing words"}, false, {{"b2", "Media"}}},
    {"a first word longer than the slot is cut at 511 bytes", {k600 + " = HD_a2"}, false,
     {{"a2", std::string(511, 'n')}}},
    {"lines naming no directory are ignored", {"Volume_3 = HD_d2", "", "garbage", "= ="}, false, {}},
};

class ShareNames : public ::testing::Test {
  protected:
    // MissingFileChangesNothing writes no file of its own, so it depends on this reset to remove
    // the shared_name file of an earlier test.
    void SetUp() override { sandbox::reset(); }
};

TEST_F(ShareNames, FillsTheSlotsTheFileNames) {
    for (const NameCase &c : kNameCases) {
        SCOPED_TRACE(c.name);
        sandbox::set_shared_name(c.lines, c.crlf);
        hd_raid_info r = prefilled();
        // Taken before the call, this copy serves both as the source of the expected slot names
        // and as the reference for the byte comparisons.
        const hd_raid_info before = r;
        EXPECT_EQ(get_HD_share_name(&r), 0);
        auto want = slots(before);
        // Only the listed slots are overwritten in a map that otherwise says "keep". For the two
        // volumes, 2 of the 18 entries change and the other 16 must come back as they were, so a
        // stray write fails the comparison too.
        for (const auto &[slot, value] : c.changed) want[slot] = value;
        EXPECT_EQ(slots(r), want);
        // Nothing outside the share-name slots is touched.
        EXPECT_EQ(std::memcmp(&r, &before, offsetof(hd_raid_info, share_name_a2)), 0);
        // The length is the difference of two member offsets, so raid1_degrade has to stay before
        // share_name_c_part in the record; the other way round the unsigned subtraction would wrap
        // to a huge length.
        EXPECT_EQ(std::memcmp(&r.raid1_degrade, &before.raid1_degrade,
                              offsetof(hd_raid_info, share_name_c_part) - offsetof(hd_raid_info, raid1_degrade)),
                  0);
    }
}

TEST_F(ShareNames, MissingFileChangesNothing) {
    hd_raid_info r = prefilled();
    const hd_raid_info before = r;
    EXPECT_EQ(get_HD_share_name(&r), -1);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_EQ(get_HD_share_name(nullptr), -1);
}

TEST_F(ShareNames, BadInputIsReadInPieces) {
    // A 10,000-byte line, binary bytes and a NUL inside a line: only whole names are stored and
    // the good line after them is still read.
    std::string content = std::string(10000, 'x') + " = HD_q9\n";
    // The explicit length keeps the NUL and what follows it: 6 bytes up to and including the NUL,
    // 10 for "HD_b2 junk" and 1 for the newline make 17. Built from the bare literal, the string
    // would end before the NUL and lose its newline as well.
    content += std::string("\xff\xfe\x01 \x80\x00HD_b2 junk\n", 17);
    content += "Volume_1 = HD_a2\n";
    sandbox::write_file("/etc/shared_name", content);
    hd_raid_info r = prefilled();
    EXPECT_EQ(get_HD_share_name(&r), 0);
    EXPECT_STREQ(r.share_name_a2, "Volume_1");
    EXPECT_STREQ(r.share_name_b2, "keep");  // the NUL hides HD_b2 from the search
}

TEST_F(ShareNames, DebugLinesShowTheVolumeSlots) {
    sandbox::set_shared_name({"Volume_1 = HD_a2", "USB_1 = HD_c1"});
    // Zeroed rather than prefilled, so that the b2 slot, which the file does not name, prints as
    // empty brackets.
    hd_raid_info r {};
    // The switch is a global, and running the 0 pass last leaves it off for the tests that follow.
    for (int flag : {1, 0}) {
        isoMount_dbg_flag = flag;
        sandbox::StdoutCapture out;
        get_HD_share_name(&r);
        EXPECT_EQ(out.finish(), flag ? "share name HD_a2=[Volume_1]\nshare name HD_b2=[]\n" : "");
    }
}

}  // namespace
