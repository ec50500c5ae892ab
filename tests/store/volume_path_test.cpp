// The one rule that puts a path on a volume, and the store's choice of a volume by it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/volume_path.hpp"
#include "isomount.h"
#include "store/config_file.hpp"

namespace {

TEST(VolumePathTest, APathIsOnAVolumeWhenItIsItOrContinuesItWithASlash) {
    struct Case {
        const char *path;
        const char *volume;
        bool on;
    };
    static const Case kCases[] = {
        {"/mnt/HD/HD_a2/iso/disc.iso", "/mnt/HD/HD_a2", true},
        {"/mnt/HD/HD_a2", "/mnt/HD/HD_a2", true},
        {"/mnt/HD/HD_a2/", "/mnt/HD/HD_a2", true},
        {"/mnt/HD/HD_a2/iso/disc.iso", "/mnt/HD/HD_a2/", true},
        // A longer directory name with the volume's as its start is another volume.
        {"/mnt/HD/HD_a2x/disc.iso", "/mnt/HD/HD_a2", false},
        {"/mnt/HD/HD_a20", "/mnt/HD/HD_a2", false},
        // Containing the volume's path somewhere further on is not lying on it.
        {"/mnt/HD/HD_b2/mnt/HD/HD_a2/disc.iso", "/mnt/HD/HD_a2", false},
        {"/x/mnt/HD/HD_a2", "/mnt/HD/HD_a2", false},
        {"/mnt/HD/HD_a", "/mnt/HD/HD_a2", false},
        {"mnt/HD/HD_a2/disc.iso", "/mnt/HD/HD_a2", false},
        {"", "/mnt/HD/HD_a2", false},
        {"/mnt/HD/HD_a2/disc.iso", "", false},
        {"/anything", "/", true},
        {"/mnt/isoMount/disc/x.iso", "/mnt/isoMount/", true},
        {"/mnt/isoMountain/x.iso", "/mnt/isoMount/", false},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(isomount::path_on_volume(c.path, c.volume), c.on) << c.path << " on " << c.volume;
        EXPECT_EQ(isomount::path_on_volume(std::string_view(c.path), std::string_view(c.volume)), c.on)
            << c.path << " on " << c.volume;
    }
    EXPECT_FALSE(isomount::path_on_volume(nullptr, "/mnt/HD/HD_a2"));
    EXPECT_FALSE(isomount::path_on_volume("/mnt/HD/HD_a2", nullptr));
}

// The store files a share under the volume its image lies on; a field without a terminator is
// read only within its size.
TEST(VolumePathTest, TheStoreChoosesTheVolumeByTheSameRule) {
    struct Case {
        const char *path;
        int index;
    };
    static const Case kCases[] = {
        {"/mnt/HD/HD_a2/disc.iso", 0},        {"/mnt/HD/HD_d2/a/b/c.iso", 3},
        {"/mnt/HD/HD_b2", 1},                 {"/mnt/HD/HD_b2x/disc.iso", -1},
        {"/mnt/HD/HD_c2mnt/HD/HD_a2/x", -1},  {"/mnt/HD/HD_b2/mnt/HD/HD_a2/x", 1},
        {"/srv/disc.iso", -1},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(isomount::volume_index_of(c.path, std::strlen(c.path) + 1), c.index) << c.path;
    // Cut after the volume's directory: the bytes beyond the field's size are never looked at.
    const char field[] = {'/', 'm', 'n', 't', '/', 'H', 'D', '/', 'H', 'D', '_', 'c', '2', 'x'};
    EXPECT_EQ(isomount::volume_index_of(field, 13), 2);
    EXPECT_EQ(isomount::volume_index_of(field, sizeof field), -1);
}

// A file's membership: a path that begins with no mount point keeps the older "contains" rule;
// a volume entry a caller cleared holds nothing by that rule either (it is not looked for).
TEST(VolumePathTest, AFileHoldsAPathOnNoVolumeOnlyByTheOlderRule) {
    EXPECT_TRUE(isomount::on_volume("/mnt/HD/HD_a2/disc.iso", 0));
    EXPECT_FALSE(isomount::on_volume("/mnt/HD/HD_b2/mnt/HD/HD_a2/x", 0));
    EXPECT_TRUE(isomount::on_volume("/mnt/HD/HD_a2iso", 0));
    EXPECT_FALSE(isomount::on_volume("/mnt/HD/HD_a2iso", 1));
    auto saved = volumePoint[1];
    volumePoint[1] = nullptr;
    EXPECT_FALSE(isomount::on_volume("/srv/disc.iso", 1));
    EXPECT_FALSE(isomount::on_volume("/mnt/HD/HD_b2/disc.iso", 1));
    volumePoint[1] = saved;
}

}  // namespace
