// The volumes that are not served (a record location that root does not trust, one directory
// listed twice, a volume table that is short, has a blank after a directory, is rewritten while
// operations run, or cannot be opened): every document reports them, nothing of theirs is
// written, and every success an operation reports is in the file as stored.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tool_support.hpp"

namespace tooltest {
namespace {

constexpr const char *kRecordsA = "/mnt/HD/HD_a2/.systemfile/.iso_mount_merge.xml";
constexpr const char *kRecordsB = "/mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml";
constexpr const char *kImageB = "/mnt/HD/HD_b2/iso/b.img";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class VolumesTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(sandbox::run("mkdir -p /mnt/HD/HD_b2/iso && cp " + std::string(kImage) + " " + kImageB), 0);
        add("a1");
        add("b1", {}, kImageB);
        records_b = sandbox::read_file(kRecordsB);
        ASSERT_TRUE(contains(records_b, "<name>b1</name>"));
    }
    // The document's entry of volume `number`, or null.
    static nlohmann::json volume_of(const nlohmann::json &doc, int number) {
        for (const nlohmann::json &v : doc["volumes"])
            if (v["number"] == number) return v;
        return nullptr;
    }
    // Volume 2 is not served: list, status and restore say so with `state` and a reason holding
    // `why`, exit non-zero, and its share is not mounted by the restore.
    void expect_volume_2_reported(const std::string &state, const std::string &why) {
        ASSERT_EQ(sandbox::run("umount /mnt/isoMount/b1 2>/dev/null; true"), 0);
        ToolResult list = isoshare({"list", "--json"});
        EXPECT_NE(list.status, 0) << list;
        nlohmann::json v = volume_of(parse_json(list), 2);
        EXPECT_EQ(v["state"], state) << list;
        EXPECT_TRUE(contains(v["reason"].get<std::string>(), why)) << v;
        EXPECT_TRUE(contains(list.err, "Volume_2 (/mnt/HD/HD_b2)")) << list;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"status", "--json"}, {"restore", "--json"}, {"restore", "--unmount-orphans", "--json"}}) {
            ToolResult r = isoshare(args);
            EXPECT_NE(r.status, 0) << args[0] << r;
            nlohmann::json doc = parse_json(r);
            EXPECT_EQ(doc["in_order"], false) << doc;
            EXPECT_GE(doc["problems"].get<int>(), 1) << doc;
            EXPECT_EQ(volume_of(doc, 2)["state"], state) << doc;
        }
        ToolResult text = isoshare({"status"});
        EXPECT_NE(text.status, 0) << text;
        EXPECT_TRUE(contains(text.out, "volume Volume_2 '/mnt/HD/HD_b2': " + state + ": ")) << text;
        ToolResult restore = isoshare({"restore"});
        EXPECT_NE(restore.status, 0) << restore;
        EXPECT_TRUE(contains(restore.out, "volume Volume_2 '/mnt/HD/HD_b2': " + state + ": ")) << restore;
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/b1"));
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/a1"));
    }
    // A change on volume 1 is stored; a change that needs volume 2 fails; volume 2's records are
    // as they were at `where`.
    void expect_only_volume_1_written(const std::string &where, const std::string &kept) {
        ToolResult modify = isoshare({"modify", "a1", "--comment", "changed"});
        EXPECT_EQ(modify.status, 0) << modify;
        EXPECT_TRUE(contains(sandbox::read_file(kRecordsA), "<comment>changed</comment>"));
        // Refused before anything is mounted: the image never appears at the share's directory,
        // not even until the commit refuses it (the debug trace says each mount that was moved
        // into place, and the rollback's fuser table names the directory).
        ToolResult add = isoshare({"--debug", "add", "b2", kImageB});
        EXPECT_NE(add.status, 0) << add;
        EXPECT_TRUE(contains(add.err, "could not add share 'b2': volume /mnt/HD/HD_b2")) << add;
        EXPECT_FALSE(contains(add.out + add.err, "moved the verified mount")) << add;
        EXPECT_FALSE(contains(add.out + add.err, "/mnt/isoMount/b2:")) << add;
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/b2"));
        EXPECT_FALSE(contains(sandbox::read_file(kRecordsA), "<name>b2</name>"));
        EXPECT_EQ(sandbox::read_file(where), kept);
    }
    std::string records_b;
};

// As an unprivileged user, through setpriv.
int as_alice(const std::string &line) {
    return sandbox::run("setpriv --reuid=1000 --regid=100 --clear-groups sh -c " + sh_quote(line));
}

TEST_F(VolumesTest, ARecordLocationRootDoesNotTrustIsReportedAndNeverReadOrWritten) {
    // What a user plants: a public record "evil" of the root-only image.
    const std::string planted = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n") +
                                "    <count>1</count>\n    <item>\n      <name>evil</name>\n      <comment/>\n" +
                                "      <path>/mnt/HD/HD_b2/iso/b.img</path>\n      <mount_path>/mnt/isoMount/evil</mount_path>\n" +
                                "      <read_list/>\n      <invalid_users/>\n      <media_flag>0</media_flag>\n" +
                                "      <remote_access>1</remote_access>\n      <share_access_locked>0</share_access_locked>\n" +
                                "      <target_path>0</target_path>\n      <available>yes</available>\n    </item>\n" +
                                "  </iso_mount>\n</config>\n";
    sandbox::write_file("/tmp/planted.xml", planted);
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *where;  // the record file whose bytes must stay as they are
        const char *why;    // in the reason
    } cases[] = {
        {"record file owned by a user",
         [] { ASSERT_EQ(sandbox::run(std::string("chown 1000 ") + kRecordsB), 0); }, kRecordsB,
         "/mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml is owned by uid 1000, not by root (fix: chown root "},
        {"hidden directory writable by others",
         [] { ASSERT_EQ(sandbox::run("chmod 0777 /mnt/HD/HD_b2/.systemfile"), 0); }, kRecordsB,
         "/mnt/HD/HD_b2/.systemfile is writable by group or others (mode 0777; fix: chmod go-w "},
        {"a link on the way to a user's folder",
         [] {
             ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2/.systemfile /mnt/HD/HD_b2/.kept && mkdir /tmp/alice && "
                                    "chown 1000 /tmp/alice && ln -s /tmp/alice /mnt/HD/HD_b2/.systemfile"),
                       0);
             ASSERT_EQ(as_alice("cp /tmp/planted.xml /tmp/alice/.iso_mount_merge.xml"), 0);
         },
         "/mnt/HD/HD_b2/.kept/.iso_mount_merge.xml", "/mnt/HD/HD_b2/.systemfile is a symbolic link"},
        {"a user who owns the volume moves root's records aside",
         [] {
             ASSERT_EQ(sandbox::run("chown 1000 /mnt/HD/HD_b2"), 0);
             ASSERT_EQ(as_alice("mv /mnt/HD/HD_b2/.systemfile /mnt/HD/HD_b2/.aside && mkdir /mnt/HD/HD_b2/.systemfile "
                                "&& cp /tmp/planted.xml /mnt/HD/HD_b2/.systemfile/.iso_mount_merge.xml"),
                       0);
         },
         "/mnt/HD/HD_b2/.aside/.iso_mount_merge.xml", "/mnt/HD/HD_b2 is owned by uid 1000, not by root"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::cleanup_mounts();
        SetUp();
        sandbox::write_file("/tmp/planted.xml", planted);
        c.plant();
        const std::string kept = sandbox::read_file(c.where);
        ASSERT_FALSE(kept.empty());
        expect_volume_2_reported("untrusted", c.why);
        EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/evil"));
        expect_only_volume_1_written(c.where, kept);
        EXPECT_EQ(sandbox::read_file(c.where), c.where == std::string(kRecordsB) ? records_b : kept);
        EXPECT_TRUE(contains(kept, "<name>b1</name>")) << kept;
    }
}

TEST_F(VolumesTest, AnAwayVolumeIsAProblemOfEveryDocumentAndKeepsItsRecords) {
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/b1 && mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.away"), 0);
    expect_volume_2_reported("away-missing", "its directory is missing");
    ToolResult list = isoshare({"list", "--json"});
    nlohmann::json doc = parse_json(list);
    EXPECT_EQ(doc["count"], 1) << list;
    EXPECT_EQ(volume_of(doc, 1)["state"], "served") << list;
    ASSERT_EQ(sandbox::run("mv /mnt/HD/HD_b2.away /mnt/HD/HD_b2"), 0);
    EXPECT_EQ(sandbox::read_file(kRecordsB), records_b);
}

TEST_F(VolumesTest, TwoListedVolumesThatAreOneDirectoryAreReadAndWrittenOnce) {
    // HD_b2 becomes a link to HD_a2: volume 2 is volume 1 again.
    ASSERT_EQ(sandbox::run("umount /mnt/isoMount/b1 && mv /mnt/HD/HD_b2 /mnt/HD/HD_b2.real && ln -s HD_a2 /mnt/HD/HD_b2"),
              0);
    const std::string records_a = sandbox::read_file(kRecordsA);
    ToolResult list = isoshare({"list", "--json"});
    nlohmann::json doc = parse_json(list);
    ASSERT_EQ(doc["count"], 1) << list;  // a1 once, not as a duplicate of itself
    nlohmann::json v = volume_of(doc, 2);
    EXPECT_EQ(v["state"], "duplicate") << doc;
    EXPECT_EQ(v["same_as"], 1) << doc;
    // The warning does not call the shares it lists not shown.
    EXPECT_NE(list.err.find("its shares are shown once, as that volume's\n"), std::string::npos) << list;
    ToolResult status = isoshare({"status", "--json"});
    EXPECT_NE(status.status, 0) << status;
    EXPECT_EQ(parse_json(status)["shares"][0]["state"], "mounted") << status;

    // An add through the second name is refused: it would store into the first volume's file.
    ASSERT_EQ(sandbox::run(std::string("cp ") + kImage + " /mnt/HD/HD_a2/iso/new2.img"), 0);
    ToolResult add = isoshare({"add", "new2", "/mnt/HD/HD_b2/iso/new2.img"});
    EXPECT_NE(add.status, 0) << add;
    EXPECT_FALSE(sandbox::is_mounted("/mnt/isoMount/new2"));
    EXPECT_EQ(sandbox::read_file(kRecordsA), records_a);
    // Through the first, it is stored, and the records say so.
    add = isoshare({"add", "new1", "/mnt/HD/HD_a2/iso/new2.img"});
    EXPECT_EQ(add.status, 0) << add;
    EXPECT_TRUE(contains(sandbox::read_file(kRecordsA), "<name>new1</name>"));
    EXPECT_TRUE(contains(sandbox::read_file("/mnt/HD/HD_b2.real/.systemfile/.iso_mount_merge.xml"), "<name>b1</name>"));
}

TEST_F(VolumesTest, AVolumeTableThatDoesNotListAVolumeWholeLeavesItsRecordsAlone) {
    struct Case {
        const char *what;
        std::string table;
        bool stores;         // a change on volume 1 is stored
        const char *state;   // of volume 2 in the documents ("" when it is not listed)
        const char *reason;  // of a refused change, or of volume 2's state
    } cases[] = {
        {"volume 2's line missing", "Volume_1 = HD_a2\n", true, "", ""},
        {"a blank after volume 2's directory", "Volume_1 = HD_a2\nVolume_2 = HD_b2 \n", true, "away-missing",
         "with a blank at its end"},
        {"an empty table", "", false, "", "the volume table /etc/shared_name is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::cleanup_mounts();
        SetUp();
        const std::string records_a = sandbox::read_file(kRecordsA);
        sandbox::write_file("/etc/shared_name", c.table);
        ToolResult modify = isoshare({"modify", "a1", "--comment", "changed"});
        EXPECT_EQ(modify.status == 0, c.stores) << modify;
        if (c.stores) {
            EXPECT_TRUE(contains(sandbox::read_file(kRecordsA), "<comment>changed</comment>"));
        } else {
            EXPECT_TRUE(contains(modify.err, c.reason)) << modify;
            EXPECT_EQ(sandbox::read_file(kRecordsA), records_a);
        }
        EXPECT_EQ(sandbox::read_file(kRecordsB), records_b);
        if (c.state[0] != '\0') {
            nlohmann::json v = volume_of(parse_json(isoshare({"status", "--json"})), 2);
            EXPECT_EQ(v["state"], c.state) << v;
            EXPECT_TRUE(contains(v["reason"].get<std::string>(), c.reason)) << v;
        }
        // Once the line is right again, the volume's share is back and nothing is an orphan.
        sandbox::write_file("/etc/shared_name", "Volume_1 = HD_a2\nVolume_2 = HD_b2\n");
        ToolResult restore = isoshare({"restore", "--unmount-orphans"});
        EXPECT_EQ(restore.status, 0) << restore;
        EXPECT_TRUE(sandbox::is_mounted("/mnt/isoMount/b1"));
        EXPECT_EQ(sandbox::read_file(kRecordsB), records_b);
    }
}

TEST_F(VolumesTest, ThePlatformRewritingTheTableInPlaceLosesNoRecordAndEverySuccessIsTrue) {
    // Truncate, then write, as the platform does, here line by line with a pause between the two,
    // so that an operation may also find the table holding only its first line.
    const std::string loop = "while :; do { printf 'Volume_1 = HD_a2\\n'; sleep 0.002; printf 'Volume_2 = HD_b2\\n'; } "
                             "> /etc/shared_name; sleep 0.01; done";
    std::string pid;
    ASSERT_EQ(sandbox::run("sh -c " + sh_quote(loop) + " >/dev/null 2>&1 & echo $!", &pid), 0);
    // Ended also when an assertion ends the test early.
    struct Stop {
        const std::string &pid;
        ~Stop() { sandbox::run("kill " + pid); }
    } stop{pid};
    int stored = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string comment = "round " + std::to_string(i);
        ToolResult r = isoshare({"modify", i % 2 == 0 ? "a1" : "b1", "--comment", comment});
        const std::string file = sandbox::read_file(i % 2 == 0 ? kRecordsA : kRecordsB);
        if (r.status == 0) {
            ++stored;
            EXPECT_TRUE(contains(file, "<comment>" + comment + "</comment>")) << "round " << i << r;
        } else {
            ++refused;
            EXPECT_FALSE(contains(file, "<comment>" + comment + "</comment>")) << "round " << i << r;
        }
        ASSERT_TRUE(contains(sandbox::read_file(kRecordsA), "<name>a1</name>")) << "round " << i;
        ASSERT_TRUE(contains(sandbox::read_file(kRecordsB), "<name>b1</name>")) << "round " << i;
    }
    std::printf("rewritten table: %d of 200 modifies stored, %d refused\n", stored, refused);
    EXPECT_GT(stored, 0);
}

TEST_F(VolumesTest, ACallerNearItsDescriptorLimitFailsOrStoresButLosesNothing) {
    int failures = 0, successes = 0;
    for (int limit = 4; limit <= 40; limit += 2) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        const std::string comment = "limit " + std::to_string(limit);
        std::string out;
        const int status = sandbox::run("ulimit -n " + std::to_string(limit) + " && " + isoshare_command() +
                                            " modify b1 --comment " + sh_quote(comment) + " >/dev/null 2>&1",
                                        &out);
        const std::string a = sandbox::read_file(kRecordsA), b = sandbox::read_file(kRecordsB);
        ASSERT_TRUE(contains(a, "<name>a1</name>")) << a;
        ASSERT_TRUE(contains(b, "<name>b1</name>")) << b;
        EXPECT_EQ(contains(b, "<comment>" + comment + "</comment>"), status == 0) << status;
        (status == 0 ? successes : failures)++;
    }
    // The range runs from too few descriptors to start to enough for the whole operation.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace tooltest
