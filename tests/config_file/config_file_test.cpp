// The share configuration file: the writer's exact bytes (golden file, and the same bytes as
// libxml2's own formatted file writer), the writer's refusal to follow a planted link, the
// reader's rules on small fixture files, bad input, and the five helpers' buffer limits.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <climits>
#include <set>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "registry/registry.hpp"
#include "random_lists.hpp"
#include "share_fixtures.hpp"
#include "sandbox.hpp"
#include "common/text.hpp"
#include "store/config_file.hpp"
#include "store/name_set.hpp"
#include "store/share.hpp"
#include "store/shares.hpp"
#include "tree_writer.hpp"

using sharefx::Names;
using sharefx::Share;

namespace {

// Writer and reader tests share this one path, so inside a test each save or write_file replaces
// what the step before left there.
constexpr const char *kFile = "/tmp/.iso_mount_merge.xml";
// These 13 bytes are also what the reader lays over the start of every stored path, so the
// expected paths in the tests depend on this length.
constexpr const char *kVolumeA = "/mnt/HD/HD_a2";

// Each test starts from a sandbox that was just reset, which is why the bodies can use fixed names
// under /tmp and create links or directories without clearing them first.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

// Reads in binary mode because the result is compared byte for byte. A file that cannot be opened
// is reported under its relative name and gives an empty text, so the comparison that follows
// fails as well.
std::string source_file(const std::string &relative) {
    std::ifstream in(std::string(ISOMOUNT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The indentation and line ends are part of the expected bytes. The text is also the base for the
// count-1 variant, which is made by replacing its "<count>0".
const std::string kEmptyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>0</count>\n"
    "  </iso_mount>\n</config>\n";

// The list behind the golden file: three shares written, two counted but never written (P2P and a
// USB disk), one on another volume, one whose path holds the volume's mount point further in.
sharefx::ListPtr golden_list() {
    // Insertion order matters: the golden file and the names read back are expected in this order.
    auto list = sharefx::new_list();
    // The "&" in both name and path makes the golden file show how each of them is escaped.
    Share rd{"R&D disc", "/mnt/HD/HD_a2/iso/r&d.iso"};
    rd.read_list = "#alice#,#@staff#";
    rd.invalid_users = "#nobody#";
    rd.media_flag = 2;
    rd.target_path = 1;
    sharefx::insert(list.get(), rd);
    sharefx::insert(list.get(), Share{"P2P", "/mnt/HD/HD_a2/p2p"});
    sharefx::insert(list.get(), Share{"my USBDisk1", "/mnt/HD/HD_a2/usb.iso"});
    sharefx::insert(list.get(), Share{"other", "/mnt/HD/HD_b2/o.iso"});
    Share plain{"plain", "/mnt/HD/HD_a2/plain.iso"};
    // Angle brackets and quotes are markup characters, so this comment shows which of them the
    // writer has to escape inside element text.
    plain.comment = "x < y > z \"q\"";
    plain.media_flag = -1;
    plain.remote_access = 0;
    plain.share_access_locked = 1;
    plain.available = "no";
    sharefx::insert(list.get(), plain);
    // The volume path starts at byte 8 here and the share is still written, so the match is not
    // tied to the beginning of the path.
    Share nested{"nested", "/mnt/USB/mnt/HD/HD_a2/x.iso"};
    // The literal is split because a hex escape takes every hex digit after it: without the break
    // before "code", the "c" would become part of the escape for byte af.
    nested.comment = "\xc3\x9c" "n" "\xc3\xaf" "code \xe2\x9c\x93";
    nested.read_list = "#@staff#";
    nested.invalid_users = "#nobody#,#bob#";
    // The round-trip test compares with the record that insert made, not with this 5. Reading
    // gives 1 for a nonzero flag, as the value table further down shows with 7.
    nested.remote_access = 5;
    nested.share_access_locked = 1;
    nested.target_path = 1;
    nested.available = "";
    sharefx::insert(list.get(), nested);
    return list;
}

// Every call fills a new list, so nothing from an earlier read can hide a share that is missing
// now. The caller owns the result; in a chained expression it lives until the end of the full
// statement.
sharefx::ListPtr read_file(const char *path, const char *volume = kVolumeA) {
    auto list = sharefx::new_list();
    isoMount__readXml(list.get(), path, volume);
    return list;
}

sharefx::ListPtr read_text(const std::string &xml, const char *volume = kVolumeA) {
    sandbox::write_file(kFile, xml);
    return read_file(kFile, volume);
}

// Fixture documents: an item's seven first children, and the four of the current form.
std::string first7(const std::string &name, const std::string &path = "/mnt/HD/HD_a2/x.iso") {
    // The name and path go in as raw XML, so a caller has to escape them itself. The order of the
    // children matters, since the reader rejects an item whose children are out of order.
    return "<name>" + name + "</name><comment>c</comment><path>" + path +
           "</path><mount_path>/mnt/isoMount/x</mount_path><read_list>#a#</read_list>"
           "<invalid_users>#b#</invalid_users><media_flag>3</media_flag>";
}
// Each value is the opposite of what an item of the older form gets by default (1, 0, 0 and
// "yes"), so a reader that ignored these elements would be noticed.
const std::string kLast4 =
    "<remote_access>0</remote_access><share_access_locked>1</share_access_locked>"
    "<target_path>1</target_path><available>no</available>";
// The tag can be changed because the reader takes any sibling after the count as an item, whatever
// its name.
std::string item(const std::string &name, const std::string &tag = "item") {
    return "<" + tag + ">" + first7(name) + kLast4 + "</" + tag + ">";
}
// The count is a text and is not worked out from the items, so a test can give a wrong number or
// something that is no number at all.
std::string doc(const std::string &count, const std::string &items) {
    return "<?xml version=\"1.0\"?><config><iso_mount><count>" + count + "</count>" + items +
           "</iso_mount></config>";
}

TEST_F(ConfigFileTest, WriterMatchesTheGoldenFile) {
    auto list = golden_list();
    // Index 0 selects the volume at kVolumeA. The writer gets an index while the reader gets the
    // mount path, so the two have to be kept in step by hand.
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    EXPECT_EQ(sandbox::read_file(kFile), source_file("tests/config_file/golden/volume_a2.xml"));
}

TEST_F(ConfigFileTest, WriterBytesEqualLibxml2sOwnFileWriter) {
    auto list = golden_list();
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    // The reference tree is built from the same list and saved by libxml2 with formatting on, so a
    // difference can only come from the project's writer or from the tree builder, not from the
    // input.
    xmlDoc *reference = xmloracle::build_config_document(list.get(), 0);
    ASSERT_NE(reference, nullptr);
    // xmlSaveFormatFileEnc returns the number of bytes written or -1, so this also stops the test
    // before it compares with a file that was never made.
    ASSERT_GT(xmlSaveFormatFileEnc("/tmp/reference.xml", reference, "UTF-8", 1), 0);
    free_xml_memory(reference);
    EXPECT_EQ(sandbox::read_file(kFile), sandbox::read_file("/tmp/reference.xml"));
}

TEST_F(ConfigFileTest, VolumeWithoutSharesGetsCountZero) {
    auto empty = sharefx::new_list();
    auto elsewhere = sharefx::new_list();
    sharefx::insert(elsewhere.get(), Share{"b", "/mnt/HD/HD_b2/b.iso"});
    // An empty list, a list with shares on another volume only, and no list at all must give the
    // same bytes. The cast on nullptr is needed so that all three entries have one type for the
    // loop to deduce.
    for (isoMountList *list : {empty.get(), elsewhere.get(), static_cast<isoMountList *>(nullptr)}) {
        isomount::save_volume_iso_xml(list, kFile, 0);
        EXPECT_EQ(sandbox::read_file(kFile), kEmptyDocument);
        EXPECT_EQ(read_file(kFile)->count, 0);
    }

    // Counted but not written: the file says 1 and holds no item.
    auto p2p = sharefx::new_list();
    sharefx::insert(p2p.get(), Share{"P2P", "/mnt/HD/HD_a2/p2p"});
    isomount::save_volume_iso_xml(p2p.get(), kFile, 0);
    std::string one = kEmptyDocument;
    // "<count>0" is 8 characters long, so the replacement changes the digit and leaves every other
    // byte as it was.
    one.replace(one.find("<count>0"), 8, "<count>1");
    EXPECT_EQ(sandbox::read_file(kFile), one);
    // A count of 1 with no item behind it is valid input: the reader walks the elements that are
    // there and does not wait for the promised number.
    EXPECT_EQ(read_file(kFile)->count, 0);
}

TEST_F(ConfigFileTest, WriterNeverWritesThroughAPlantedLink) {
    sandbox::write_file("/tmp/victim", "precious\n");
    ASSERT_EQ(symlink("/tmp/victim", kFile), 0);
    auto list = golden_list();
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    EXPECT_EQ(sandbox::read_file("/tmp/victim"), "precious\n");
    struct stat st {};
    // lstat looks at the name itself and does not follow it, so a regular file here proves that
    // the link was replaced and not written through. With stat, a link to the victim would pass as
    // well.
    ASSERT_EQ(lstat(kFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sandbox::read_file(kFile), source_file("tests/config_file/golden/volume_a2.xml"));

    // A dangling link creates nothing at its target either.
    ASSERT_EQ(unlink(kFile), 0);
    // An ordinary open that may create files follows a dangling link and creates its target, so
    // this case needs its own check besides the link to an existing file.
    ASSERT_EQ(symlink("/tmp/created-through-link", kFile), 0);
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    EXPECT_FALSE(sandbox::exists("/tmp/created-through-link"));
    EXPECT_EQ(sandbox::read_file(kFile), source_file("tests/config_file/golden/volume_a2.xml"));
}

TEST_F(ConfigFileTest, WriterReplacesAnOldFileAndLeavesNoneWhenItCannotWrite) {
    // The old file is much longer than the new document, so any bytes left over from it would
    // show. Its mode 0600 differs from the expected 0644, so a mode carried over would show too.
    sandbox::write_file(kFile, std::string(10000, 'j'), 0600);
    auto list = sharefx::new_list();
    // The umask takes bits away from the mode of a new file. It is set for this one save and put
    // back at once, so the expected 0644 does not depend on the shell that runs the tests.
    mode_t old = umask(022);
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    umask(old);
    EXPECT_EQ(sandbox::read_file(kFile), kEmptyDocument);
    struct stat st {};
    ASSERT_EQ(stat(kFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    isomount::save_volume_iso_xml(list.get(), "/tmp/no/such/dir/file.xml", 0);
    EXPECT_FALSE(sandbox::exists("/tmp/no/such/dir/file.xml"));
    // An index that names no volume must end without creating a file, not even an empty one.
    isomount::save_volume_iso_xml(list.get(), "/tmp/bad-index.xml", 4);
    EXPECT_FALSE(sandbox::exists("/tmp/bad-index.xml"));
}

TEST_F(ConfigFileTest, WrittenSharesReadBackUnchanged) {
    auto list = golden_list();
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    auto back = read_file(kFile);
    // The names are compared first, because the loop below visits just the records that were read
    // and would pass without checking anything on an empty list.
    EXPECT_EQ(sharefx::names(back.get()), (Names{"R&D disc", "plain", "nested"}));
    for (const isoMountNode *r = back->head; r != nullptr; r = r->next) {
        // The original is found by name, since the list that was read is shorter than the written
        // one and positions do not match.
        const isoMountNode *orig = check_isoMountShareName(list.get(), r->name);
        ASSERT_NE(orig, nullptr) << r->name;
        SCOPED_TRACE(r->name);
        EXPECT_STREQ(r->comment, orig->comment);
        // The nested share's path starts with the volume path now (its first bytes overwritten).
        EXPECT_STREQ(r->path, std::strcmp(r->name, "nested") == 0 ? "/mnt/HD/HD_a2HD/HD_a2/x.iso" : orig->path);
        EXPECT_STREQ(r->mount_path, orig->mount_path);
        EXPECT_STREQ(r->read_list, orig->read_list);
        EXPECT_STREQ(r->invalid_users, orig->invalid_users);
        EXPECT_EQ(r->media_flag, orig->media_flag);
        EXPECT_EQ(r->remote_access, orig->remote_access);
        EXPECT_EQ(r->share_access_locked, orig->share_access_locked);
        EXPECT_EQ(r->target_path, orig->target_path);
        EXPECT_STREQ(r->available, orig->available);
    }
}

// Texts that the file format as first designed would have lost: an "&" in an access list (libxml2
// dropped the whole list at it), a long path with ampersands (cut at 4095 escaped bytes), and a
// share with a text XML cannot hold (it made the whole file unreadable).
TEST_F(ConfigFileTest, TextsSurviveTheRoundTripOrStayOutAlone) {
    auto list = sharefx::new_list();
    // No path is given, so the default of Share applies. The count of 5 expected below means that
    // this default lies on the volume being written.
    Share amp{"amp"};
    // The "&lt;" is four ordinary characters of the list and has to come back as such, not as "<".
    amp.read_list = "#a&b#,#c&lt;d#";
    amp.invalid_users = "#x&y#";
    sharefx::insert(list.get(), amp);
    // Starts at 14 bytes and grows to 4095, the longest path a record keeps, with an "&" at
    // positions 20, 30 and so on up to 4090. Those 408 ampersands gain 4 bytes each when escaped,
    // so the escaped path is 5727 bytes, far beyond the field's own size.
    std::string long_path = "/mnt/HD/HD_a2/";
    while (long_path.size() < 4095) long_path += (long_path.size() % 10 == 0) ? '&' : 'p';
    sharefx::insert(list.get(), Share{"long", long_path});
    // XML 1.0 has no way to write the character U+0001, not even as a numeric reference, so no
    // escaping could save this share.
    sharefx::insert(list.get(), Share{"ctl\x01", "/mnt/HD/HD_a2/c.iso"});
    Share latin1{"latin1"};
    latin1.path = "/mnt/HD/HD_a2/caf\xe9.iso";
    sharefx::insert(list.get(), latin1);
    // Comes after the two shares that cannot be written, so finding it proves that the writer
    // skips them and goes on.
    sharefx::insert(list.get(), Share{"last"});

    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    // The count includes the two shares left out: 5 are counted and 3 have an item. The reader
    // copes because the count does not limit or demand items.
    EXPECT_NE(sandbox::read_file(kFile).find("<count>5</count>"), std::string::npos);
    auto back = read_file(kFile);
    EXPECT_EQ(sharefx::names(back.get()), (Names{"amp", "long", "last"}));
    const isoMountNode *a = check_isoMountShareName(back.get(), "amp");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->read_list, "#a&b#,#c&lt;d#");
    EXPECT_STREQ(a->invalid_users, "#x&y#");
    const isoMountNode *l = check_isoMountShareName(back.get(), "long");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l->path), long_path);
}

// What the writer leaves out is exactly what libxml2's parser would reject after libxml2's writer
// wrote it.
TEST_F(ConfigFileTest, XmlTextClassifierAgreesWithTheParser) {
    struct Row {
        const char *text;
        bool ok;
    } rows[] = {
        {"", true},
        {"plain \t\n\r", true},
        {"\x7f", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xef\xbf\xbd", true},
        {"\x01", false},
        {"\x1f", false},
        {"\xe9", false},              // a Latin-1 byte
        {"\xc3", false},              // truncated sequence
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    // Each row is judged twice: by the classifier, and by a real round trip in which libxml2
    // writes the text into a small document and parses it again.
    for (const auto &row : rows) {
        const std::string text = row.text;
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(isomount::is_xml_text(text.data(), text.size()), row.ok);

        xmlDoc *d = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
        xmlNode *root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("r"));
        xmlDocSetRootElement(d, root);
        // xmlNewChild reads entity references in its content, so a row with an "&" would not be
        // stored as it stands here. The rows have none.
        xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar *>("t"), reinterpret_cast<const xmlChar *>(row.text));
        xmlChar *bytes = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(d, &bytes, &size, "UTF-8", 1);
        xmlFreeDoc(d);
        ASSERT_NE(bytes, nullptr);
        // Uses the reader's own parse options, since the verdict has to hold for the way
        // configuration files are really read. The extra flag only quiets the messages that the
        // bad rows cause.
        xmlDoc *parsed = xmlReadMemory(reinterpret_cast<const char *>(bytes), size, "t.xml", nullptr,
                                       isomount::kConfigParseOptions | XML_PARSE_NOERROR);
        xmlFree(bytes);
        EXPECT_EQ(parsed != nullptr, row.ok);
        if (parsed != nullptr) xmlFreeDoc(parsed);
    }
}

// Long texts go a machine word at a time (on a 32-bit ARM without unaligned loads only from an
// aligned byte on): a bad byte is found at every position and every alignment of the text.
TEST_F(ConfigFileTest, XmlTextClassifierFindsABadByteAnywhereInALongText) {
    const std::string plain = "/mnt/HD/HD_a2/iso/a long enough path of a disc.iso";
    // With the buffer aligned to 16, the shifts 0 to 15 give every alignment within a 16-byte
    // step. The last one needs 15 + 50 bytes, which fits in 96.
    alignas(16) char buffer[96];
    for (std::size_t shift = 0; shift < 16; ++shift) {
        char *text = buffer + shift;
        std::memcpy(text, plain.data(), plain.size());
        EXPECT_TRUE(isomount::is_xml_text(text, plain.size())) << "shift " << shift;
        for (std::size_t at = 0; at < plain.size(); ++at)
            for (const char bad : {'\x01', '\x1f', '\xe9', '\x80'}) {
                // The four bytes stand for different reasons to refuse: 0x01 and 0x1f are control
                // characters, 0xe9 opens a sequence that the next byte does not continue, and 0x80
                // continues one that was never opened.
                text[at] = bad;
                EXPECT_FALSE(isomount::is_xml_text(text, plain.size())) << "shift " << shift << " at " << at;
                // Puts the good byte back, so that each check sees exactly one bad byte and cannot
                // pass because of an earlier one.
                text[at] = plain[at];
            }
    }
}

// The readers' compares of a name from the file with the one they expect.
TEST_F(ConfigFileTest, NameCompares) {
    using namespace std::string_view_literals;
    // The text carries its own length and may hold a zero byte, while the name ends at its first
    // one. So "na\0e" has four bytes and must differ from "na", although a C string compare would
    // call them equal.
    struct Row {
        std::string_view text;
        const char *name;
        bool same;
    } rows[] = {
        {"name"sv, "name", true},       {""sv, "", true},
        {"nam"sv, "name", false},       {"names"sv, "name", false},
        {"Name"sv, "name", false},      {""sv, "name", false},
        {"name"sv, "", false},          {"na\0e"sv, "na", false},
        {"name\0"sv, "name", false},    {"share_access_locked"sv, "share_access_lockex", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.text)) + " vs " + row.name);
        EXPECT_EQ(isomount::same_text(row.text, row.name), row.same);
        const std::size_t n = std::strlen(row.name);
        // same_bytes knows only one length, so the sizes have to be compared first. For "nam"
        // against "name" the && stops before four bytes are read from a text of three.
        EXPECT_EQ(row.text.size() == n && isomount::same_bytes(row.text.data(), row.name, n), row.same);
    }
}

// The read-back's compare of long blocks and the readers' compare of names: at every alignment of
// both blocks (the word step on 32-bit ARM starts after the bytes before the first aligned word),
// at lengths around the steps (32 and 4 bytes there) and with a difference at every position, they agree with memcmp.
TEST_F(ConfigFileTest, BlockCompareAtEveryAlignment) {
    // The largest offset plus the longest length plus the one byte after the block is 7 + 100 + 1,
    // so 128 bytes leave room. The pattern repeats after 23 bytes, which is no multiple of a word,
    // so reading from a wrong offset gives different bytes.
    std::string left(128, '\0'), right(128, '\0');
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<char>('a' + i % 23);
    // Failures are counted and checked once at the end, because the loops make about 83,000
    // comparisons and one report for each would bury the result.
    int mismatches = 0;
    for (std::size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 36, 47, 63, 64, 65, 99, 100}) {
        for (std::size_t ao = 0; ao < 8; ++ao) {
            for (std::size_t bo = 0; bo < 8; ++bo) {
                const char *a = left.data() + ao;
                char *b = right.data() + bo;
                std::memmove(b, a, n);
                // Compares the same blocks with both functions and counts a disagreement. It
                // returns only the answer of same_block, so the callers below judge that answer
                // and same_bytes is covered by the agreement.
                const auto same = [&] {
                    const bool block = isomount::same_block(a, b, n), bytes = isomount::same_bytes(a, b, n);
                    if (block != bytes) ++mismatches;
                    return block;
                };
                if (!same()) ++mismatches;
                for (std::size_t d = 0; d < n; ++d) {
                    b[d] ^= 0x40;  // one byte differs, including a high bit flip below
                    if (same()) ++mismatches;
                    // Swaps one changed bit for the other without passing through the original
                    // value. For 'a' the byte goes 0x61, 0x21, 0xe1 and, after the last step, back
                    // to 0x61, so the next position starts from equal blocks.
                    b[d] ^= static_cast<char>(0x40 ^ 0x80);
                    if (same()) ++mismatches;
                    b[d] ^= static_cast<char>(0x80);
                }
                // Bytes past the end do not count.
                b[n] = static_cast<char>(a[n] ^ 1);
                if (!same()) ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The read's set of names against std::set, through growth and through erases in the middle of
// long runs of taken slots (thousands of names in a table at most three quarters full, so runs
// wrap around its end too): every name stays found exactly while it is in.
TEST_F(ConfigFileTest, NameSetAgreesWithAnOrderedSet) {
    isomount::NameSet names;
    std::set<std::string> want;
    // 7919 and 10007 are both prime, so the numbers do not repeat for any i below 10007 and every
    // name used here is distinct. The mixed order and the two prefixes keep the names from
    // arriving sorted.
    auto name = [](int i) { return (i % 3 == 0 ? "iso" : "Share ") + std::to_string(i * 7919 % 10007); };
    // Reserves far less than the 6000 names that follow, so the table has to grow while it is in
    // use.
    names.reserve(100);
    int wrong = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::string n = name(i);
        if (names.insert(n) != want.insert(n).second) ++wrong;
        // Every fifth step removes a name that went in at half the distance: step 4 removes name
        // 2, step 9 removes name 4. That makes 1200 erases, all of names that are present.
        if (i % 5 == 4) {
            const std::string gone = name(i / 2);  // long in, so often inside a run
            names.erase(gone);
            want.erase(gone);
        }
    }
    // Erasing a name that was never in must change nothing. The size comparison below would show
    // it if it did.
    names.erase("not there");
    names.insert("");  // an empty name is a name like any other here
    want.insert("");
    EXPECT_EQ(names.size(), want.size());
    // Goes 1000 names beyond the last one inserted, so it also asks for names that were never in,
    // besides those that were erased.
    for (int i = 0; i < 7000; ++i) {
        const std::string n = name(i);
        if (names.contains(n) != (want.count(n) != 0)) ++wrong;
    }
    for (const std::string &n : want) {
        // A name that is already in must be found and must be refused by insert. The || skips the
        // insert when the lookup has failed, so each name adds at most one to the count.
        if (!names.contains(n) || names.insert(n)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A walk over the shares fills one view again for every share: the field table sets every member
// of a view exactly once, so nothing of the share before stays in it.
TEST_F(ConfigFileTest, AViewFilledAgainHoldsOnlyTheNewShare) {
    using isomount::FieldKind;
    using isomount::ItemTexts;
    using isomount::ShareView;
    // Pointers to members let the loops below compare which member a table row writes to, without
    // needing any share.
    const std::string_view ItemTexts::*texts[] = {&ItemTexts::name,       &ItemTexts::comment,
                                                  &ItemTexts::path,       &ItemTexts::mount_path,
                                                  &ItemTexts::read_list,  &ItemTexts::invalid_users,
                                                  &ItemTexts::available};
    const std::int32_t ShareView::*numbers[] = {&ShareView::media_flag, &ShareView::remote_access,
                                                &ShareView::share_access_locked, &ShareView::target_path};
    // Seven texts and four numbers fill the view without padding, so a new member changes the size
    // and stops the build until it is listed above and gets checked too.
    static_assert(sizeof(ShareView) == std::size(texts) * sizeof(std::string_view) +
                                           std::size(numbers) * sizeof(std::int32_t),
                  "every member of the view is listed here");
    for (const auto m : texts) {
        // Counts the table rows that write this member. None would leave the value of the share
        // before in a reused view, and two would make the result depend on the order of the table.
        int setters = 0;
        for (const auto &f : isomount::kShareFields) setters += f.kind == FieldKind::text && f.view == m;
        EXPECT_EQ(setters, 1);
    }
    for (const auto m : numbers) {
        int setters = 0;
        for (const auto &f : isomount::kShareFields) setters += f.kind == FieldKind::number && f.view_number == m;
        EXPECT_EQ(setters, 1);
    }
    isomount::Share first, second;
    std::int32_t n = 1;
    for (const auto &f : isomount::kShareFields) {
        if (f.kind == FieldKind::number) {
            first.*f.number = n;
            // The first share gets 1, 2, 3, 4 and the second -1, -2, -3, -4. No number occurs
            // twice, so a field filled from the wrong member shows up, as does one that was not
            // filled.
            second.*f.number = -n++;
        } else {
            first.*f.text = std::string("first ") + f.tag;
            second.*f.text = "";
        }
    }
    ShareView view = isomount::view_of(first);
    isomount::fill_view(second, view);
    for (const auto &f : isomount::kShareFields) {
        SCOPED_TRACE(f.tag);
        if (f.kind == FieldKind::number) {
            EXPECT_EQ(view.*f.view_number, second.*f.number);
        } else {
            // Compares addresses and not just contents: the view points into the strings of the
            // share and holds no copy. It is therefore valid only while that share lives and its
            // texts stay unchanged.
            EXPECT_EQ((view.t.*f.view).data(), (second.*f.text).data());
            EXPECT_EQ((view.t.*f.view).size(), 0u);
        }
    }
}

// The count decides only whether items are read at all: 0, -1 and a text without a number stop the
// read, while 7 and even -5 let every item through. 4294967295 must not wrap to -1 in 32 bits, or
// its item would be lost.
TEST_F(ConfigFileTest, ReaderRules) {
    // The rows cut first7("b") at fixed places: 14 characters drop the name element and 34 drop
    // the comment element too. This works only for a one-letter name and comment, so changing
    // first7 means changing those numbers.
    const std::string a = item("a"), b = item("b"), c = item("c");
    struct Row {
        const char *what;
        std::string xml;
        Names names;
    } rows[] = {
        {"count does not limit the items", doc("7", a + b), {"a", "b"}},
        {"count -1", doc("-1", a + b), {}},
        {"count 0", doc("0", a), {}},
        {"count not a number", doc("abc", a), {}},
        {"count with blanks, sign and junk", doc(" +3junk", a), {"a"}},
        {"negative count", doc("-5", a), {"a"}},
        {"count beyond 32 bits", doc("4294967295", a), {"a"}},
        {"first child not count", "<config><iso_mount>" + a + "<count>1</count>" + b + "</iso_mount></config>", {}},
        {"section without children", "<config><iso_mount/></config>", {}},
        {"root without children", "<config/>", {}},
        {"truncated document", doc("1", a).substr(0, 80), {}},
        {"not XML", "\x01\x02garbage", {}},
        {"older form", doc("1", "<item>" + first7("old") + "</item>"), {"old"}},
        {"current form lacking available skipped alone",
         doc("3", a + "<item>" + first7("b") + "<remote_access>1</remote_access></item>" + c), {"a", "c"}},
        {"misnamed child skipped alone",
         doc("3", a + "<item><nam>b</nam>" + first7("b").substr(14) + kLast4 + "</item>" + c), {"a", "c"}},
        {"child misnamed at the same length", doc("2", "<item><nbme>b</nbme>" + first7("b").substr(14) + kLast4 + "</item>" + c), {"c"}},
        {"child named longer", doc("2", "<item><names>b</names>" + first7("b").substr(14) + kLast4 + "</item>" + c), {"c"}},
        {"children out of order", doc("1", "<item><comment>c</comment><name>b</name></item>" + c), {"c"}},
        {"an XML comment is no comment element",
         doc("1", "<item><name>b</name><!--comment-->" + first7("b").substr(34) + kLast4 + "</item>"), {}},
        {"any sibling name is an item", doc("1", item("s", "share")), {"s"}},
        {"children after available ignored",
         doc("1", "<item>" + first7("x") + kLast4 + "<extra>1</extra></item>"), {"x"}},
        {"same name twice: the first wins", doc("2", item("d") + item("d")), {"d"}},
        {"empty name refused", doc("1", item("")), {}},
        {"indented like a written file",
         "<?xml version=\"1.0\"?>\n<config>\n  <iso_mount>\n    <count>1</count>\n    <item>\n      " + first7("i") +
             "\n      " + kLast4 + "\n    </item>\n  </iso_mount>\n</config>\n",
         {"i"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(sharefx::names(read_text(row.xml).get()), row.names);
    }
}

// The reader keeps the names of the list it fills for the length of a read; in merge mode the
// names it numbers must be exactly those that inserting the same shares one by one gives, also
// where numbered names are already taken in the list or come later in the file.
TEST_F(ConfigFileTest, MergeReadNumbersNamesAsTheInsertDoes) {
    // "disc" is listed twice so that clashes are frequent, and "disc_2", "disc_3" and "disc_2_2"
    // look like numbered names already. The empty name has to be treated the same way on both
    // routes.
    const char *const pool[] = {"disc", "disc", "disc_2", "disc_3", "disc_2_2", "a", "", "a_2"};
    // The fixed seed makes each run go through the same 200 rounds, so a failing round number can
    // be found again.
    configfx::Rng r{5};
    sandbox::StdoutCapture cap;  // merge mode prints its lines
    for (int round = 0; round < 200; ++round) {
        std::vector<sharefx::Share> shares;
        for (std::uint32_t i = r.next(12); i > 0; --i) shares.push_back(sharefx::Share{.name = pool[r.next(8)]});
        // "disc_4" is present in every round, so numbering "disc" upwards can run into a name that
        // the list already holds.
        const std::vector<std::string> seeded = {pool[r.next(8)], "disc_4"};
        sharefx::ListPtr inserted = sharefx::new_list(), read = sharefx::new_list();
        for (const std::string &n : seeded) {
            if (n.empty()) continue;
            sharefx::insert(inserted.get(), sharefx::Share{.name = n});
            sharefx::insert(read.get(), sharefx::Share{.name = n});
        }
        // The file is made straight from the shares and not by saving a list, because an insert
        // would already have settled the duplicate names.
        sandbox::write_file(kFile, sharefx::config_xml(shares));
        // The flag is set after the seeds are in, so both lists start the same. It then covers the
        // inserts and the read together, and is cleared so that the seeds of the next round go in
        // without merge mode.
        isoMerge_flag = 1;
        for (const auto &s : shares) sharefx::insert(inserted.get(), s);
        isoMount__readXml(read.get(), kFile, kVolumeA);
        isoMerge_flag = 0;
        ASSERT_EQ(sharefx::names(read.get()), sharefx::names(inserted.get())) << "round " << round;
    }
    cap.finish();
}

// A read checks names against the caller's list as it stands when the read begins: a record
// renamed in place holds its new name, and its old name is free.
TEST_F(ConfigFileTest, ReadIntoAListTakesItsNamesAsTheyStand) {
    sharefx::ListPtr list = sharefx::new_list();
    sharefx::insert(list.get(), Share{"a", "/mnt/HD/HD_a2/a.iso"});
    sharefx::insert(list.get(), Share{"b", "/mnt/HD/HD_a2/b.iso"});
    isomount::copy_text(list->head->name, "z");  // the edit a caller makes in place
    // Item "z" is refused because the renamed record holds that name, "a" is accepted because
    // nobody holds it any more, and "b" is refused as a duplicate. The new record goes to the
    // tail, after "z" and "b".
    sandbox::write_file(kFile, doc("3", item("z") + item("a") + item("b")));
    isoMount__readXml(list.get(), kFile, kVolumeA);
    EXPECT_EQ(sharefx::names(list.get()), (Names{"z", "b", "a"}));
    EXPECT_EQ(list->count, 3);
    EXPECT_EQ(std::string(list->tail->name), "a");
}

TEST_F(ConfigFileTest, ReaderValues) {
    // An item of the older form ends after media_flag, so the other four fields have to come from
    // the defaults checked here.
    auto old = read_text(doc("1", "<item>" + first7("old") + "</item>"));
    ASSERT_EQ(old->count, 1);
    EXPECT_EQ(old->head->media_flag, 3);
    EXPECT_EQ(old->head->remote_access, 1);
    EXPECT_EQ(old->head->share_access_locked, 0);
    EXPECT_EQ(old->head->target_path, 0);
    EXPECT_STREQ(old->head->available, "yes");

    // Numbers stop at the first character that does not fit, so "0x5" is 0 and "-12abc" is -12,
    // and values out of range are held at the 32-bit limits. The three flags become 0 or 1. For
    // the last field "no" is kept, an empty text gives "yes", and both "YES" and "yesyesyes" give
    // an empty text.
    struct Row {
        std::string media, remote, locked, target, available;
        int32_t want_media, want_remote, want_locked, want_target;
        const char *want_available;
    } rows[] = {
        {"7", " 7", "0x5", "-1", "no", 7, 1, 0, 1, "no"},
        {"4294967296", "0", "1", "0", "", INT32_MAX, 0, 1, 0, "yes"},
        {"-99999999999", "x", "", "2", "YES", INT32_MIN, 0, 0, 1, ""},
        {"-12abc", "1", "1", "1", "yesyesyes", -12, 1, 1, 1, ""},
        {"999999999", "2", "0", "0", "no", 999999999, 1, 0, 0, "no"},
        {"2147483647x", "0", "0", "0", "no", INT32_MAX, 0, 0, 0, "no"},
        {"21474836470", "0", "0", "0", "no", INT32_MAX, 0, 0, 0, "no"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.media);
        // The parser turns the comment into "c&amp;d" and the reader then undoes one more escape,
        // giving "c&d". The read list takes only the parser's step and stays "#r&amp;#", and the
        // mount path has nothing left to undo after "m&".
        const std::string xml = doc("1", "<item><name>n</name><comment>c&amp;amp;d</comment><path>p</path>"
                                         "<mount_path>m&amp;</mount_path><read_list>#r&amp;amp;#</read_list>"
                                         "<invalid_users/><media_flag>" + row.media + "</media_flag>"
                                         "<remote_access>" + row.remote + "</remote_access><share_access_locked>" +
                                         row.locked + "</share_access_locked><target_path>" + row.target +
                                         "</target_path><available>" + row.available + "</available></item>");
        auto list = read_text(xml);
        ASSERT_EQ(list->count, 1);
        const isoMountNode *r = list->head;
        EXPECT_EQ(r->media_flag, row.want_media);
        EXPECT_EQ(r->remote_access, row.want_remote);
        EXPECT_EQ(r->share_access_locked, row.want_locked);
        EXPECT_EQ(r->target_path, row.want_target);
        EXPECT_STREQ(r->available, row.want_available);
        // An "&" escaped twice in the file comes back single in the four escaped texts only.
        EXPECT_STREQ(r->comment, "c&d");
        EXPECT_STREQ(r->mount_path, "m&");
        EXPECT_STREQ(r->read_list, "#r&amp;#");
        EXPECT_STREQ(r->invalid_users, "");
    }
}

TEST_F(ConfigFileTest, VolumePathOverwritesTheStartOfThePath) {
    // The volume path replaces as many bytes as it is long and does not look for a directory
    // boundary. In the last row its 13 bytes cover "/mnt/HD/Volum", so "e_1/x.iso" is left behind
    // it. A stored path shorter than that becomes the volume path alone.
    struct Row {
        const char *stored, *volume, *path;
    } rows[] = {
        {"/mnt/HD/HD_b2/iso/x.iso", "/mnt/HD/HD_a2", "/mnt/HD/HD_a2/iso/x.iso"},
        {"/mnt/HD/HD_a2/iso/x.iso", "/mnt/HD/HD_b2", "/mnt/HD/HD_b2/iso/x.iso"},
        {"/x", "/mnt/HD/HD_a2", "/mnt/HD/HD_a2"},
        {"", "/mnt/HD/HD_a2", "/mnt/HD/HD_a2"},
        {"/mnt/HD/Volume_1/x.iso", "/mnt/HD/HD_a2", "/mnt/HD/HD_a2e_1/x.iso"},  // a mixed path
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.stored);
        auto list = read_text(doc("1", "<item>" + first7("s", row.stored) + kLast4 + "</item>"), row.volume);
        ASSERT_EQ(list->count, 1);
        EXPECT_STREQ(list->head->path, row.path);
    }
}

TEST_F(ConfigFileTest, MissingOrUnreadableFilesReadNothing) {
    EXPECT_EQ(read_file("/tmp/absent.xml")->count, 0);
    // A directory exists and has a name like any file but gives no text to parse, so it takes a
    // different way through the reader than a missing file.
    ASSERT_EQ(mkdir("/tmp/adir", 0755), 0);
    EXPECT_EQ(read_file("/tmp/adir")->count, 0);
    const std::string too_long = "/tmp/" + std::string(5000, 'p');
    EXPECT_EQ(read_file(too_long.c_str())->count, 0);
    EXPECT_EQ(read_file(nullptr)->count, 0);
    // With no list there is no result to look at; the call just has to return.
    isoMount__readXml(nullptr, kFile, kVolumeA);

    isoMount_dbg_flag = 1;
    sandbox::StdoutCapture cap;
    // The debug line appears although the file is missing, so it reports the path that was asked
    // for and not a successful read.
    read_file("/tmp/absent.xml");
    EXPECT_EQ(cap.finish(), "read xml path = /tmp/absent.xml\n");
}

TEST_F(ConfigFileTest, HugeTextsAreCutAtTheirFields) {
    const std::string name(20000, 'n');
    const std::string path = "/mnt/HD/HD_a2/" + std::string(5000, 'p');
    const std::string list_text(13000, 'r');            // beyond the 12288-byte value buffer
    std::string utf8_comment;
    // Each character takes two bytes, so a cut after 511 bytes would split one. The expected
    // comment therefore ends at 510 bytes, after 255 whole characters.
    for (int i = 0; i < 300; ++i) utf8_comment += "\xc3\xa9";  // 600 bytes of two-byte characters
    const std::string big = "<item><name>" + name + "</name><comment>" + utf8_comment + "</comment><path>" + path +
                            "</path><mount_path>m</mount_path><read_list>" + list_text +
                            "</read_list><invalid_users/><media_flag>1</media_flag>" + kLast4 + "</item>";
    isoMerge_flag = 1;  // the second copy of the 511-byte name gets a numbered name
    sandbox::StdoutCapture cap;
    auto list = read_text(doc("2", big + big));
    cap.finish();
    Names names = sharefx::names(list.get());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], name.substr(0, 511));
    // The suffix has to fit into the same 511 bytes, so the name gives up its last two characters
    // for "_2" and does not lose the number at the end.
    EXPECT_EQ(names[1], name.substr(0, 509) + "_2");
    const isoMountNode *r = list->head;
    EXPECT_EQ(std::string(r->comment), utf8_comment.substr(0, 510));
    EXPECT_EQ(std::string(r->path), path.substr(0, 4095));
    EXPECT_EQ(std::string(r->read_list), list_text.substr(0, 4095));
}

TEST_F(ConfigFileTest, Itoa) {
    // INT_MIN has no positive counterpart in an int, so a conversion that simply negates the value
    // first would overflow on that row.
    struct Row {
        int value;
        const char *text;
    } rows[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    char *first = itoa(1);
    for (const auto &row : rows) {
        EXPECT_STREQ(itoa(row.value), row.text);
        EXPECT_EQ(itoa(row.value), first);  // one shared buffer, overwritten by every call
    }
}

TEST_F(ConfigFileTest, ConvertEscapesAmpersandsWithinItsBuffer) {
    const std::string x4094(4094, 'x'), x4095(4095, 'x');
    std::string amps, amps_escaped;
    for (int i = 0; i < 1000; ++i) amps += '&';
    for (int i = 0; i < 819; ++i) amps_escaped += "&amp;";
    // An escape is started only while fewer than 4095 bytes are out. After 4094 bytes the "&" is
    // still written whole, which ends at 4099 bytes and drops "yyy"; after 4095 it is dropped. For
    // 1000 ampersands, 819 escapes of 5 bytes reach 4095 exactly.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"&&", "&amp;&amp;"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {x4094 + "&yyy", x4094 + "&amp;"},  // an "&" below the mark is written whole: 4099 bytes
        {x4095 + "&", x4095},
        {amps, amps_escaped},
        {std::string(5000, 'z'), std::string(5000, 'z')},  // no "&": left alone
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in.substr(0, 10) + "... (" + std::to_string(row.in.size()) + ")");
        // Exactly the documented room, so a sanitizer build sees any byte beyond it.
        std::vector<char> buf(std::max<std::size_t>(4100, row.in.size() + 1));
        std::memcpy(buf.data(), row.in.c_str(), row.in.size() + 1);
        convert_xml_special_char(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
    convert_xml_special_char(nullptr);
}

TEST_F(ConfigFileTest, RecoverUndoesOneEscapeInOnePass) {
    // What an undone escape leaves behind is not looked at again, so "&amp;amp;" becomes "&amp;"
    // and not "&". The last row loses its "&" because the cut at 4095 bytes comes long before it.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"a&amp;b", "a&b"},        {"&amp;amp;", "&amp;"}, {"&amp", "&amp"},     {"&&amp;;", "&&;"},
        {"x&amp;", "x&"},          {"", ""},               {"&amp;&amp;", "&&"},
        {std::string(4090, 'x') + "&amp;", std::string(4090, 'x') + "&"},
        {std::string(5000, 'x') + "&amp;", std::string(4095, 'x')},  // longer than its buffer: cut
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in.substr(0, 12));
        // The buffer has just the input and its terminator. That is enough because undoing escapes
        // never makes the text longer.
        std::vector<char> buf(row.in.begin(), row.in.end());
        buf.push_back('\0');
        recover_special_char(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
    recover_special_char(nullptr);
}

TEST_F(ConfigFileTest, GetXmlValueReadsOnlyTheNamedElement) {
    const std::string big(20000, 'b');
    // There are no blanks between the elements, because they could become text nodes of their own
    // and the steps through next below would then land on the wrong node.
    const std::string xml = "<r><count>12</count><e>a&amp;b<i>c</i>d</e><!--comment--><big>" + big + "</big></r>";
    xmlDoc *d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, isomount::kConfigParseOptions);
    ASSERT_NE(d, nullptr);
    xmlNode *count = xmlDocGetRootElement(d)->children;
    xmlNode *e = count->next, *comment = e->next, *bignode = comment->next;
    // get_xml_value is not told a size, so the caller has to provide this full amount. Filling it
    // with '#' means that a missing terminator would show in the compared texts.
    std::vector<char> out(ISOMOUNT_XML_VALUE_SIZE, '#');
    // The value of "e" joins the text of its nested element with its own and has the entity
    // decoded. libxml2 gives comment nodes the name "comment", so a matching name is not enough
    // and the node's type has to count as well.
    struct Row {
        xmlNode *node;
        const char *name;
        const char *value;  // nullptr: no value
    } rows[] = {
        {count, "count", "12"}, {count, "Count", nullptr}, {e, "e", "a&bcd"},
        {comment, "comment", nullptr}, {nullptr, "count", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        char *got = get_xml_value(row.node, row.name, out.data());
        if (row.value == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_EQ(got, out.data());
            EXPECT_STREQ(got, row.value);
        }
    }
    EXPECT_EQ(get_xml_value(bignode, "big", out.data()), out.data());
    // A value that is too long loses its end and keeps room for the terminator; it is not refused.
    EXPECT_EQ(std::string(out.data()), big.substr(0, ISOMOUNT_XML_VALUE_SIZE - 1));
    free_xml_memory(d);
    free_xml_memory(nullptr);
}

// A host program's own libxml2 set-up survives our documents: its I/O callbacks stay registered.
int host_match(const char *uri) { return std::strncmp(uri, "host:", 5) == 0; }
// Holds one document and the position up to which libxml2 has read it. Each open makes its own, so
// the position always starts at 0.
struct HostStream {
    std::string data = "<host>ok</host>";
    std::size_t pos = 0;
};
// The pointer returned here is the context that libxml2 hands to host_read and host_close, and
// host_close deletes it.
void *host_open(const char *) { return new HostStream; }
int host_read(void *ctx, char *buf, int len) {
    auto *s = static_cast<HostStream *>(ctx);
    // Gives no more than what is left. Once pos has reached the end this is 0, which tells libxml2
    // that the input is finished.
    int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), s->data.size() - s->pos));
    std::memcpy(buf, s->data.data() + s->pos, static_cast<std::size_t>(n));
    s->pos += static_cast<std::size_t>(n);
    return n;
}
int host_close(void *ctx) {
    delete static_cast<HostStream *>(ctx);
    return 0;
}

TEST_F(ConfigFileTest, ReleasingADocumentLeavesLibxml2ToTheHost) {
    ASSERT_GE(xmlRegisterInputCallbacks(host_match, host_open, host_read, host_close), 0);
    // Between registering the callbacks and using them, documents are both written and read. A
    // global libxml2 cleanup on releasing either of them would clear the callback table.
    auto list = golden_list();
    isomount::save_volume_iso_xml(list.get(), kFile, 0);
    EXPECT_EQ(read_file(kFile)->count, 3);
    // "host:doc" is no file, so only the callbacks registered above can open it, and a null result
    // means that they are gone.
    xmlDoc *d = xmlReadFile("host:doc", nullptr, 0);
    EXPECT_NE(d, nullptr) << "the host's input callbacks were torn down";
    if (d != nullptr) xmlFreeDoc(d);
    // Takes away the set registered above, which is the latest one, so that later tests in the
    // same process find the table as it was.
    xmlPopInputCallbacks();
}

}  // namespace
