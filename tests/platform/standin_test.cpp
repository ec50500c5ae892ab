// The platform stand-in answers the hidden-data and configuration calls the way the device's
// platform does for every caller of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <dirent.h>
#include <string>
#include <vector>

#include "isoplatform.h"
#include "sandbox.hpp"

namespace {

// Owns one malloc'd string returned by the platform and frees it with free(). A null result is
// fine, since free ignores it. Used as a temporary, as in CStr(...).p, it lives to the end of the
// full expression, so the pointer is still valid while EXPECT_EQ compares it.
struct CStr {
    char *p;
    explicit CStr(char *s) : p(s) {}
    ~CStr() { std::free(p); }
    // Building a std::string from a null pointer is undefined, so a missing result becomes a
    // visible marker in the failure message.
    std::string str() const { return p ? p : "<null>"; }
};

// Names come in readdir's order, which is unspecified: sort them before comparing more than one. A
// directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

class StandinTest : public ::testing::Test {
  protected:
    // The volume is made after the reset, which empties /mnt. Only HD_a2 is made, so the tests can
    // use HD_c2 and HD_d2 as volumes that do not exist.
    void SetUp() override {
        sandbox::reset();
        vol = sandbox::make_volume("HD_a2");
    }
    std::string vol;
};

TEST_F(StandinTest, StoredFileIsFoundAgainByItsBaseName) {
    EXPECT_EQ(CStr(getDataLocationByVolume(".iso_mount_merge.xml", vol.c_str())).p, nullptr);
    EXPECT_EQ(CStr(getHiddenPathByVolume(vol.c_str())).p, nullptr);

    sandbox::write_file("/tmp/.iso_mount_merge.xml", "<config/>\n");
    ASSERT_EQ(saveDataToHiddenByVolume("/tmp/.iso_mount_merge.xml", vol.c_str()), 0);

    // The store was given a full path, but the lookup takes only the base name: /tmp/ is dropped
    // and the file sits in .systemfile on the volume.
    CStr loc(getDataLocationByVolume(".iso_mount_merge.xml", vol.c_str()));
    EXPECT_EQ(loc.str(), vol + "/.systemfile/.iso_mount_merge.xml");
    EXPECT_EQ(sandbox::read_file(loc.str()), "<config/>\n");
    EXPECT_EQ(CStr(getHiddenPathByVolume(vol.c_str())).str(), vol + "/.systemfile");
    // Another base name on the same volume is still absent.
    EXPECT_EQ(CStr(getDataLocationByVolume(".iso_mount.xml", vol.c_str())).p, nullptr);
}

TEST_F(StandinTest, StoreReplacesWholeAndLeavesNoTemporaryFile) {
    // The long file goes first: a store that wrote over it without truncating would leave 99995
    // bytes of 'a' after "short".
    sandbox::write_file("/tmp/f.xml", std::string(100000, 'a'));
    ASSERT_EQ(saveDataToHiddenByVolume("/tmp/f.xml", vol.c_str()), 0);
    sandbox::write_file("/tmp/f.xml", "short");
    ASSERT_EQ(saveDataToHiddenByVolume("/tmp/f.xml", vol.c_str()), 0);
    EXPECT_EQ(sandbox::read_file(vol + "/.systemfile/f.xml"), "short");
    EXPECT_EQ(entries(vol + "/.systemfile"), std::vector<std::string>{"f.xml"});
}

TEST_F(StandinTest, AStoreRemovesTheTemporaryFilesOfKilledStoresOnly) {
    sandbox::write_file("/tmp/f.xml", "new");
    ASSERT_EQ(saveDataToHiddenByVolume("/tmp/f.xml", vol.c_str()), 0);
    const std::string dir = vol + "/.systemfile/";
    // Left by a store killed a while ago; one that a live store holds locked; a fresh one (its
    // store may not have locked it yet); and a file of another name.
    for (const char *name : {".store.old111", ".store.held22", ".store.fresh3", "other.xml"})
        sandbox::write_file(dir + name, "partial");
    // Only these two are aged; .store.fresh3 keeps the time it was just written. So .store.held22
    // survives by its lock alone, .store.fresh3 by its age alone, and .store.old111 has neither
    // protection.
    ASSERT_EQ(sandbox::run("touch -d '1 minute ago' '" + dir + ".store.old111' '" + dir + ".store.held22'"), 0);
    // A flock lock belongs to the open file description, so it conflicts with a lock tried through
    // another open of the file, even in the same process. It must stay open until the store has
    // returned.
    const int held = ::open((dir + ".store.held22").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_EQ(saveDataToHiddenByVolume("/tmp/f.xml", vol.c_str()), 0);
    ::close(held);
    std::vector<std::string> left = entries(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".store.fresh3", ".store.held22", "f.xml", "other.xml"}));
}

TEST_F(StandinTest, StoreFailsWithoutMountPointOrSource) {
    sandbox::write_file("/tmp/f.xml", "x");
    EXPECT_EQ(saveDataToHiddenByVolume("/tmp/f.xml", "/mnt/HD/HD_c2"), -1);
    // The failed store must not create the missing mount point either.
    EXPECT_FALSE(sandbox::exists("/mnt/HD/HD_c2"));
    EXPECT_EQ(saveDataToHiddenByVolume("/tmp/missing.xml", vol.c_str()), -1);
    EXPECT_TRUE(entries(vol + "/.systemfile").empty());
    EXPECT_EQ(saveDataToHiddenByVolume(nullptr, vol.c_str()), -1);
    EXPECT_EQ(CStr(getDataLocationByVolume("../x", vol.c_str())).p, nullptr);
    EXPECT_EQ(CStr(getDataLocationByVolume(nullptr, vol.c_str())).p, nullptr);
}

TEST_F(StandinTest, ConfigurationDatabaseReadsIntegersByKeyPath) {
    // Zero is the answer for a missing database, an unknown key, another root, a path without its
    // leading slash and broken XML alike, so a caller cannot tell these from a stored 0.
    EXPECT_EQ(xml_get_int("/system_mgr/samba/ads_enable"), 0);  // no database
    sandbox::set_ads_enable(1);
    EXPECT_EQ(xml_get_int("/system_mgr/samba/ads_enable"), 1);
    EXPECT_EQ(xml_get_int("/system_mgr/samba/other"), 0);
    EXPECT_EQ(xml_get_int("/other_root/samba/ads_enable"), 0);
    EXPECT_EQ(xml_get_int("system_mgr/samba/ads_enable"), 0);
    sandbox::write_file("/etc/isomount/config.xml", "<system_mgr><samba><ads_enable>");
    EXPECT_EQ(xml_get_int("/system_mgr/samba/ads_enable"), 0);  // not XML
}

TEST_F(StandinTest, UserRenameReachesTheVolumeData) {
    // The new name goes first, and the log line keeps the argument order, separated by tabs, with
    // the ADS value last.
    EXPECT_EQ(checkDataToHiddenByVolume("newname", "oldname", vol.c_str(), 1), 0);
    EXPECT_EQ(sandbox::read_file(vol + "/.systemfile/.user_rename.log"), "newname\toldname\t1\n");
    EXPECT_EQ(checkDataToHiddenByVolume("a", "b", "/mnt/HD/HD_d2", 0), -1);  // no such volume
}

TEST_F(StandinTest, ServiceCommandsLogTheirCommandLines) {
    sandbox::use_platform_commands();
    ASSERT_EQ(sandbox::run("cifsconf && atalkconf && usagestat --iso-share-num 3 && mediactl -c"), 0);
    // "iso_mount -o" goes on to restore the shares' mounts (tested with the tool), logged first;
    // the restore, which needs a volume table, publishes.
    sandbox::set_shared_name({"Volume_1 = HD_a2"});
    sandbox::run("iso_mount -o >/dev/null 2>&1");
    // The last cifsconf is the one started by the restore, the first is from the chain above;
    // without the publication the list would end at "iso_mount -o".
    EXPECT_EQ(sandbox::service_log(), (std::vector<std::string>{"cifsconf", "atalkconf", "usagestat --iso-share-num 3",
                                                                "mediactl -c", "iso_mount -o", "cifsconf"}));
}

}  // namespace
