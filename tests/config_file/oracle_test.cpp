// The configuration file against libxml2's own document tree: the stream writer's bytes are those
// that libxml2's formatted writer saves for the tree built element by element (tree_writer.hpp),
// and the reader (the plain form without libxml2, any other document as a tree) gives the records
// of the tree reader over libxml2's parse, over random share lists and documents.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "random_lists.hpp"
#include "share_fixtures.hpp"
#include "common/raii.hpp"
#include "sandbox.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/plain_config.hpp"
#include "tree_writer.hpp"

namespace {

using configfx::random_list;
using configfx::Rng;

class OracleTest : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

// What libxml2's own writer saves for the tree writer's document.
std::string libxml2_bytes(isoMountList *list, int index) {
    xmlDoc *doc = xmloracle::build_config_document(list, index);
    if (doc == nullptr) {
        ADD_FAILURE() << "no document";
        return {};
    }
    const char *ref = "/tmp/reference.xml";
    EXPECT_GT(xmlSaveFormatFileEnc(ref, doc, "UTF-8", 1), 0);
    free_xml_memory(doc);
    return sandbox::read_file(ref);
}

TEST_F(OracleTest, WriterBytesEqualLibxml2sWriterOverRandomLists) {
    Rng r{2026};
    for (int round = 0; round < 400; ++round) {
        auto list = random_list(r);
        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE("round " + std::to_string(round) + " volume " + std::to_string(index));
            std::string streamed;
            ASSERT_TRUE(isomount::write_config_document(list.get(), index, streamed));
            ASSERT_EQ(streamed, libxml2_bytes(list.get(), index));
        }
    }
}

// The writer's scan for bytes to escape goes four bytes a step: each escaped byte at every
// position of texts around that step is escaped as libxml2 escapes it, and texts without one go
// out as they are.
TEST_F(OracleTest, WriterEscapesAByteAtEveryPositionOfAText) {
    for (const char escaped : {'<', '>', '&', '\r', 'x'}) {
        for (std::size_t n = 1; n <= 10; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                std::string text(n, 'a');
                text[at] = escaped;
                SCOPED_TRACE(testing::PrintToString(text));
                auto list = sharefx::new_list();
                sharefx::Share share{"s"};
                share.comment = text;
                sharefx::insert(list.get(), share);
                std::string streamed;
                ASSERT_TRUE(isomount::write_config_document(list.get(), 0, streamed));
                ASSERT_EQ(streamed, libxml2_bytes(list.get(), 0));
            }
        }
    }
}

TEST_F(OracleTest, WriterToADescriptorChecksEveryWrite) {
    auto list = sharefx::new_list();
    for (int i = 0; i < 400; ++i) sharefx::insert(list.get(), sharefx::Share{"share " + std::to_string(i)});
    std::string expected;
    ASSERT_TRUE(isomount::write_config_document(list.get(), 0, expected));
    ASSERT_GT(expected.size(), 64u * 1024u);  // more than one piece goes to the descriptor

    {
        isomount::Fd fd(::open("/tmp/out.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_TRUE(isomount::write_config_document(list.get(), 0, fd.get()));
    }
    EXPECT_EQ(sandbox::read_file("/tmp/out.xml"), expected);

    // A full device, a descriptor not open for writing, none at all, an index outside 0 to 3.
    isomount::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(isomount::write_config_document(list.get(), 0, full.get()));
    isomount::Fd ro(::open("/tmp/out.xml", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(isomount::write_config_document(list.get(), 0, ro.get()));
    EXPECT_FALSE(isomount::write_config_document(list.get(), 0, -1));
    std::string none;
    EXPECT_FALSE(isomount::write_config_document(list.get(), 4, none));
}

}  // namespace

namespace {

void drop_message(void *, const char *, ...) {}

// Every field of every record, in list order.
std::string dump(const isoMountList *list) {
    std::string out;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        out += std::string(r->name) + "|" + r->comment + "|" + r->path + "|" + r->mount_path + "|" + r->read_list +
               "|" + r->invalid_users + "|" + std::to_string(r->media_flag) + "|" + std::to_string(r->remote_access) +
               "|" + std::to_string(r->share_access_locked) + "|" + std::to_string(r->target_path) + "|" +
               r->available + "\n";
    }
    return out + "count " + std::to_string(list->count);
}

// A text with what a file may hold: entity and character references, CDATA, comments and
// processing instructions between the characters, blanks. With `plain`, only what the plain form
// carries (references and characters), so that the plain-form reader takes many documents.
std::string random_content(Rng &r, bool plain) {
    const char *const parts[] = {"a", "disc", " ", "&amp;", "&lt;", "&#x263A;", "&#65;", "\xc3\xa9", "&amp;amp;", "-3",
                                 "7", "#x#", "  ", "\n", "\t", "<![CDATA[<&>]]>", "<!-- c -->", "<?pi x?>"};
    std::string s;
    for (std::uint32_t i = r.next(4); i > 0; --i) s += parts[r.next(plain ? 12 : 18)];
    return s;
}

std::string random_item(Rng &r, bool plain) {
    const char *const tags[] = {"name", "comment", "path", "mount_path", "read_list", "invalid_users", "media_flag",
                                "remote_access", "share_access_locked", "target_path", "available"};
    std::string s = r.next(8) == 0 ? "<other>" : "<item>";
    const std::uint32_t last = r.next(4) == 0 ? r.next(12) : (r.next(2) == 0 ? 7 : 11);  // older form, full, cut
    for (std::uint32_t i = 0; i < last && i < 11; ++i) {
        if (!plain && r.next(30) == 0) s += "<!-- between -->";
        if (!plain && r.next(40) == 0) s += "text";
        if (r.next(25) == 0) s += "\n   ";
        std::uint32_t t = r.next(40) == 0 ? r.next(11) : i;  // now and then a child out of place
        std::string content =
            i == 0 ? "s" + std::to_string(r.next(6)) + random_content(r, plain) : random_content(r, plain);
        if (i == 2 && r.next(2) == 0) content = "/mnt/HD/HD_b2/" + content;
        s += r.next(10) == 0 ? std::string("<") + tags[t] + "/>"
                             : std::string("<") + tags[t] + ">" + content + "</" + tags[t] + ">";
    }
    if (r.next(10) == 0) s += "<extra>x</extra>";
    return s + (s.compare(0, 7, "<other>") == 0 ? "</other>" : "</item>");
}

std::string random_document(Rng &r) {
    const bool plain = r.next(2) == 0;
    std::string s = r.next(3) == 0 ? "" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (!plain && r.next(12) == 0) s += "<!DOCTYPE config [<!ENTITY e \"disc\">]>";
    if (!plain && r.next(6) == 0) s += "<!-- before the root -->";
    s += "<config>";
    if (!plain && r.next(10) == 0) s += "<!-- first -->";
    if (!plain && r.next(15) == 0) s += "lead";
    s += r.next(2) == 0 ? "\n  <iso_mount>\n" : "<section>";
    const char *const counts[] = {"1", "0", "-1", "7", " 3", "x", "-5", ""};
    if (r.next(15) != 0) s += std::string("<count>") + counts[r.next(8)] + "</count>";
    for (std::uint32_t i = r.next(6); i > 0; --i) {
        s += random_item(r, plain);
        if (r.next(4) == 0) s += "\n    ";
        if (!plain && r.next(15) == 0) s += "<!-- c --><?pi?>";
    }
    // Now and then the section's end tag does not match its start: the document does not parse.
    s += r.next(2) == 0 ? "</iso_mount>" : "</section>";
    s += "</config>\n";
    if (r.next(12) == 0) s += "<trailing/>";  // not well-formed: nothing may be read
    if (s.find("&e;") == std::string::npos && s.find("DOCTYPE") != std::string::npos && r.next(2) == 0) {
        const auto at = s.find("<name>s");
        if (at != std::string::npos) s.insert(at + 6, "&e;");
    }
    return s;
}

// Both insert modes: merge mode numbers the names that a document repeats.
TEST_F(OracleTest, ReaderGivesTheTreeReadersRecordsOverRandomDocuments) {
    xmlSetGenericErrorFunc(nullptr, drop_message);  // parse errors are expected
    Rng r{17};
    int with_shares = 0, failing = 0, plain = 0, plain_with_shares = 0;
    sandbox::StdoutCapture cap;  // merge mode prints its lines
    for (int round = 0; round < 6000; ++round) {
        const std::string doc = random_document(r);
        SCOPED_TRACE(doc);
        isomount::PlainDocument outline;
        const bool is_plain = isomount::parse_plain_config(doc.data(), doc.size(), &outline);
        plain += is_plain;
        for (int merge : {0, 1}) {
            // Both readers start from a list that already holds a share, which a document may repeat.
            auto tree = sharefx::list_of({"s1"});
            auto read = sharefx::list_of({"s1"});
            isoMerge_flag = merge;
            xmlDoc *parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr,
                                           isomount::kConfigParseOptions);
            if (parsed != nullptr) {
                isomount::RecordList tree_into(tree.get());
                isomount::read_config_document(&tree_into, parsed, "/mnt/HD/HD_a2");
                free_xml_memory(parsed);
            } else if (merge == 0) {
                ++failing;
            }
            isomount::RecordList read_into(read.get());
            isomount::read_config_bytes(&read_into, doc.data(), doc.size(), "t.xml", "/mnt/HD/HD_a2");
            isoMerge_flag = 0;
            ASSERT_EQ(dump(read.get()), dump(tree.get())) << "merge mode " << merge;
            sharefx::names(read.get());  // the invariants hold
            if (merge == 0 && tree->count > 1) {
                ++with_shares;
                plain_with_shares += is_plain;
            }
        }
    }
    cap.finish();
    // The corpus reaches every kind of document: plain ones with shares, others, broken ones.
    EXPECT_GT(with_shares, 400);
    EXPECT_GT(plain_with_shares, 150);
    EXPECT_GT(with_shares - plain_with_shares, 200);
    EXPECT_GT(failing, 200);
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

}  // namespace

namespace {

// The golden file, its declaration naming an encoding that does not exist.
std::string unknown_encoding() {
    std::string doc = sandbox::read_file(std::string(ISOMOUNT_SOURCE_DIR) + "/tests/config_file/golden/volume_a2.xml");
    const std::string declared = "encoding=\"UTF-8\"";
    const auto at = doc.find(declared);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) doc.replace(at, declared.size(), "encoding=\"UT-F8\"");
    return doc;
}

// Documents close to the plain form that only libxml2 can judge: the reader must leave them to it.
TEST_F(OracleTest, ReaderLeavesDocumentsOutsideThePlainFormToLibxml2) {
    const std::string item = "<item><name>n</name><comment/><path>/x</path><mount_path/><read_list/>"
                             "<invalid_users/><media_flag>1</media_flag></item>";
    const std::string body = "<config><iso_mount><count>1</count>" + item + "</iso_mount></config>";
    const std::string cases[] = {
        body + std::string("\n\0\0", 3),                        // NULs after the root: parses
        body.substr(0, 40) + std::string("\0", 1) + body.substr(40),  // a NUL inside: does not
        // An entity that stands for the section's start: only the whole document shows it.
        "<!DOCTYPE config [<!ENTITY s \"<iso_mount><count>1</count>" + item + "</iso_mount>\">]><config>&s;</config>",
        "<!DOCTYPE config [<!ENTITY n \"disc\">]>" + body.substr(0, body.find("<name>n") + 6) + "&n;" +
            body.substr(body.find("<name>n") + 7),
        body + "<after/>",  // not well-formed: nothing at all
        // An encoding name that no converter knows: libxml2 reads the buffer as UTF-8 with a
        // warning.
        unknown_encoding(),
    };
    xmlSetGenericErrorFunc(nullptr, drop_message);
    for (const auto &doc : cases) {
        SCOPED_TRACE(doc);
        auto tree = sharefx::new_list();
        auto read = sharefx::new_list();
        if (xmlDoc *parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr,
                                           isomount::kConfigParseOptions)) {
            isomount::RecordList tree_into(tree.get());
            isomount::read_config_document(&tree_into, parsed, "/mnt/HD/HD_a2");
            free_xml_memory(parsed);
        }
        isomount::RecordList read_into(read.get());
        isomount::read_config_bytes(&read_into, doc.data(), doc.size(), "t.xml", "/mnt/HD/HD_a2");
        EXPECT_EQ(dump(read.get()), dump(tree.get()));
    }
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

}  // namespace
