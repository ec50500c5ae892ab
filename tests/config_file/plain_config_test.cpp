// The plain-form reader against libxml2: whenever it takes a document, libxml2's parse of the
// same bytes must have the same outline (plain_outline.hpp), over the writer's files, the golden
// and fuzz files, mutations of them, and hand-written documents that it must take or refuse.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry.hpp"
#include "plain_outline.hpp"
#include "random_lists.hpp"
#include "sandbox.hpp"
#include "store/config_file.hpp"
#include "store/plain_config.hpp"

namespace {

using isomount::parse_plain_config;
using isomount::PlainDocument;

// Has the variadic signature that libxml2's generic error hook expects, a context pointer followed
// by a printf-style format. It reads none of its arguments, so each message is dropped.
void drop_message(void *, const char *, ...) {}

// Parse errors of the refused and mutated documents are expected.
class PlainConfigTest : public ::testing::Test {
  protected:
    // The hook is shared library state, not part of a parser object, so it is set before each
    // test's first parse and has to be undone in TearDown.
    void SetUp() override { xmlSetGenericErrorFunc(nullptr, drop_message); }
    // A null handler makes libxml2 go back to its default one, which prints to stderr, so tests
    // outside this fixture still show their parse errors.
    void TearDown() override { xmlSetGenericErrorFunc(nullptr, nullptr); }
};

// Parses `doc`; when the reader takes it, libxml2 must read the same outline. True when taken.
bool parse_checked(const std::string &doc, PlainDocument *plain) {
    // A refusal is not a failure here: nothing is compared and the caller decides whether false
    // was right. A test that needs a document taken must check the result itself.
    if (!parse_plain_config(doc.data(), doc.size(), plain)) return false;
    // An empty string means that the outlines agree. The check is EXPECT because gtest's ASSERT
    // macros need a function returning void. After a mismatch this still returns true, so the
    // difference shows up only as a recorded test failure, not in the result.
    EXPECT_EQ(plainfx::outline_difference(doc.data(), doc.size(), *plain), "") << doc;
    return true;
}

// Whether libxml2 reads some field of `doc` as blanks only (a text the reader refuses).
bool has_blank_field(const std::string &doc) {
    // A document that libxml2 cannot parse gives a null tree. The root then stays null, the loop
    // below does not run, and the answer is false.
    xmlDoc *tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "w.xml", nullptr, isomount::kConfigParseOptions);
    bool blank = false;
    const xmlNode *root = tree != nullptr ? xmlDocGetRootElement(tree) : nullptr;
    // Takes the root's first child as the section and walks that node's children. Each null test
    // guards the next step down, so a root without children ends the walk at once.
    for (const xmlNode *item = root != nullptr && root->children != nullptr ? root->children->children : nullptr;
         item != nullptr; item = item->next) {
        for (const xmlNode *field = item->children; field != nullptr; field = field->next) {
            const std::string text = plainfx::content_of(field);
            // The test for empty text is needed because find_first_not_of also returns npos for
            // "", and the reader takes empty fields. A carriage return is not in the blank set: "
            // \n" counts as blank, while "\r" is found at position 0 and does not.
            blank = blank || (!text.empty() && text.find_first_not_of(" \t\n") == std::string::npos);
        }
    }
    // The texts were copied into std::string, so nothing refers to the tree any more. xmlFreeDoc
    // accepts null, which covers the failed parse.
    xmlFreeDoc(tree);
    return blank;
}

// The writer's files for random share lists, every volume of each.
std::vector<std::string> writer_documents(std::uint32_t seed, int rounds) {
    // One generator runs through all rounds, so a seed and a number of rounds always give the same
    // lists, and a failing document can be made again.
    configfx::Rng r{seed};
    std::vector<std::string> docs;
    for (int round = 0; round < rounds; ++round) {
        auto list = configfx::random_list(r);
        // Four volume indexes per list, so the result holds 4 * rounds documents: 1200 for 300
        // rounds, 160 for 40.
        for (int index = 0; index < 4; ++index) {
            std::string doc;
            if (!isomount::write_config_document(list.get(), index, doc)) ADD_FAILURE() << "writer failed";
            docs.push_back(std::move(doc));
        }
    }
    return docs;
}

// Every file the writer makes is in the plain form, except where a field is blanks only.
TEST_F(PlainConfigTest, WriterFilesReadAsLibxml2ReadsThem) {
    int with_items = 0;
    PlainDocument plain;
    for (const auto &doc : writer_documents(2027, 300)) {
        SCOPED_TRACE(doc);
        // Equality checks both directions: refusing a file without a blank field fails, and so
        // does taking one that has such a field.
        EXPECT_EQ(parse_checked(doc, &plain), !has_blank_field(doc));
        if (!plain.items.empty()) ++with_items;
    }
    EXPECT_GT(with_items, 300);  // the lists reach files with items, not only empty volumes
}

// Lists the entries of one directory under the source tree, without going into subdirectories and
// in no fixed order. A missing directory makes the iterator throw, which gtest reports as a
// failure, so a wrong path cannot pass as an empty list.
std::vector<std::filesystem::path> files_in(const char *dir) {
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(std::string(ISOMOUNT_SOURCE_DIR) + "/" + dir)) {
        files.push_back(e.path());
    }
    return files;
}

TEST_F(PlainConfigTest, GoldenAndFuzzFilesReadAsLibxml2ReadsThem) {
    PlainDocument plain;
    for (const char *dir : {"tests/config_file/golden", "fuzz/corpus/read_xml"}) {
        for (const auto &path : files_in(dir)) {
            SCOPED_TRACE(path.string());
            const std::string doc = sandbox::read_file(path.string());
            // Most names may go either way: a refused file passes without comparison, and a taken
            // one has already been compared with libxml2 inside parse_checked.
            const bool taken = parse_checked(doc, &plain);
            // The golden file is the writer's, so plain (the fuzz corpus holds a copy of it).
            if (path.filename() == "volume_a2.xml" || path.filename() == "golden_volume_a2.xml") {
                EXPECT_TRUE(taken);
            }
        }
    }
}

// Bytes flipped to, or inserted as, markup characters anywhere in the writer's files, bytes and
// whole lines left out: whenever the reader takes the result, libxml2 must read it the same way.
TEST_F(PlainConfigTest, MutatedWriterFilesReadAsLibxml2ReadsThem) {
    const auto docs = writer_documents(99, 40);
    // Separate from the generator that built the documents, so the choice of mutations does not
    // depend on how many numbers the lists used up.
    configfx::Rng r{4242};
    const char marks[] = {'<', '>', '&', ';', '/', ' ', '#', 'x', '\n'};
    int taken = 0, refused = 0;
    PlainDocument plain;
    for (int round = 0; round < 6000; ++round) {
        std::string doc = docs[r.next(static_cast<std::uint32_t>(docs.size()))];
        // One or two mutations per round. An earlier one can leave the document empty, and next(0)
        // would then divide by zero, so the loop stops there.
        for (std::uint32_t n = 1 + r.next(2); n > 0 && !doc.empty(); --n) {
            const std::size_t at = r.next(static_cast<std::uint32_t>(doc.size()));
            const char c = marks[r.next(sizeof marks)];
            switch (r.next(4)) {
                case 0: doc[at] = c; break;
                case 1: doc.insert(at, 1, c); break;
                case 2: doc.erase(at, 1); break;
                default: {
                    // Whole lines: elements left out, down to an item without fields.
                    const std::size_t from = doc.rfind('\n', at) + 1;
                    // When no line end comes before the position, rfind gives npos and adding 1
                    // wraps to 0, the start of the first line. When the position is itself a line
                    // end, the cut starts on the line after it; at the end of the document that
                    // leaves nothing to erase.
                    std::size_t to = from;
                    for (std::uint32_t lines = 1 + r.next(13); lines > 0 && to < doc.size(); --lines) {
                        // A last line without a line end makes find return npos, and npos + 1
                        // would wrap to 0 and put the end before the start. The cap prevents this:
                        // for "a\nb" with `to` at 2, min gives 2 and `to` becomes 3, the size.
                        to = std::min(doc.find('\n', to), doc.size() - 1) + 1;
                    }
                    doc.erase(from, to - from);
                }
            }
        }
        SCOPED_TRACE(doc);
        if (parse_checked(doc, &plain)) ++taken; else ++refused;
        // Stops at the first difference, so the output holds one offending document and not
        // thousands. This works because parse_checked records a mismatch even though it returns
        // true.
        if (HasFailure()) return;
    }
    // Both ways are reached: a mutation inside a text is often still plain.
    EXPECT_GT(taken, 300);
    // Refused documents are not compared, so without the lower bound on taken ones a reader that
    // refused everything would pass this test.
    EXPECT_GT(refused, 300);
}

// Leaves both elements open for with_item to close. The count stays 1 whatever is added, since the
// reader does not hold it against the number of items: a case below has two items and is taken.
const char *const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><iso_mount><count>1</count>";

// An empty argument gives a complete document without items, which the cases with content after
// the root build on.
std::string with_item(const std::string &item) { return kHead + item + "</iso_mount></config>\n"; }

TEST_F(PlainConfigTest, RefusesEverythingOutsideThePlainForm) {
    // Several of these are well-formed XML, such as the comment, the attribute and the CDATA
    // section; being refused means outside the plain form, not broken. The documents are
    // std::string so that the NUL case keeps its full length. The over-long name and text, 1001
    // and 1000001 bytes, are one past the sizes that the next test expects to be taken.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"comment", with_item("<!-- c --><item/>")},
        {"comment before the root", "<!-- c --><config><s><count/></s></config>"},
        {"processing instruction", with_item("<?pi x?><item/>")},
        {"other declaration", "<?xml version=\"1.0\"?><config><s><count/></s></config>"},
        {"blank before the declaration", " <?xml version=\"1.0\" encoding=\"UTF-8\"?><config><s><count/></s></config>"},
        {"byte order mark", "\xEF\xBB\xBF<config><s><count/></s></config>"},
        {"CDATA", with_item("<item><name><![CDATA[x]]></name></item>")},
        {"DOCTYPE", "<!DOCTYPE config><config><s><count/></s></config>"},
        {"attribute", with_item("<item><name a=\"1\">x</name></item>")},
        {"blank in a tag", with_item("<item><name >x</name></item>")},
        {"namespace prefix", with_item("<item><a:name>x</a:name></item>")},
        {"name starting with a digit", with_item("<item><1name>x</1name></item>")},
        {"name longer than the limit", with_item("<item><" + std::string(1001, 'n') + "/></item>")},
        {"raw carriage return in a text", with_item("<item><name>a\rb</name></item>")},
        {"raw carriage return between tags", with_item("<item>\r\n<name>a</name></item>")},
        {"NUL", with_item("<item><name>a" + std::string(1, '\0') + "b</name></item>")},
        {"bad UTF-8", with_item("<item><name>a\xC3(</name></item>")},
        {"overlong UTF-8", with_item("<item><name>\xC0\xAF</name></item>")},
        {"UTF-16 surrogate", with_item("<item><name>\xED\xA0\x80</name></item>")},
        {"U+FFFE", with_item("<item><name>\xEF\xBF\xBE</name></item>")},
        {"control character", with_item("<item><name>\x01</name></item>")},
        {"unknown entity", with_item("<item><name>&foo;</name></item>")},
        {"entity without semicolon", with_item("<item><name>&amp</name></item>")},
        {"bare ampersand", with_item("<item><name>a & b</name></item>")},
        {"reference to NUL", with_item("<item><name>&#0;</name></item>")},
        {"reference to a control character", with_item("<item><name>&#x1;</name></item>")},
        {"reference to U+FFFF", with_item("<item><name>&#xFFFF;</name></item>")},
        {"reference to a surrogate", with_item("<item><name>&#xD800;</name></item>")},
        {"reference beyond U+10FFFF", with_item("<item><name>&#x110000;</name></item>")},
        {"huge reference", with_item("<item><name>&#99999999999999999999;</name></item>")},
        {"reference without digits", with_item("<item><name>&#;</name></item>")},
        {"upper-case hexadecimal mark", with_item("<item><name>&#X41;</name></item>")},
        {"mismatched end tag", with_item("<item><name>x</nam></item>")},
        {"mismatched section end", "<config><s><count/></t></config>"},
        {"mismatched root end", "<config><s><count/></s></confi>"},
        {"unclosed root", "<config><s><count/></s>"},
        {"nested element in a field", with_item("<item><name><b>x</b></name></item>")},
        {"text and element in a field", with_item("<item><name>x<b/></name></item>")},
        {"blank-only field", with_item("<item><name> </name></item>")},
        {"blank-only count", "<config><s><count>\n</count></s></config>"},
        {"blanks inside an item without fields", with_item("<item>\n    </item>")},
        {"text in an item", with_item("<item>x<name>a</name></item>")},
        {"text in the section", with_item("x<item/>")},
        {"text in the root", "<config>x<s><count/></s></config>"},
        {"text after the root", with_item("") + "x"},
        {"element after the root", with_item("") + "<more/>"},
        {"second child in the root", "<config><s><count/></s><t/></config>"},
        {"count not first", "<config><s><item/><count>1</count></s></config>"},
        {"no count", "<config><s></s></config>"},
        {"empty section", "<config><s/></config>"},
        {"empty root", "<config/>"},
        {"no section", "<config><count>1</count></config>"},
        {"end of data inside a text", "<config><s><count>1"},
        {"CDATA end in a text", with_item("<item><name>a]]>b</name></item>")},
        {"text longer than the limit", with_item("<item><name>" + std::string(1000001, 'a') + "</name></item>")},
    };
    PlainDocument plain;
    for (const auto &[what, doc] : cases) {
        // Calls the reader directly, as there is no outline to compare after a refusal. EXPECT
        // lets the remaining cases run after one fails.
        EXPECT_FALSE(parse_plain_config(doc.data(), doc.size(), &plain)) << what;
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST_F(PlainConfigTest, TakesThePlainFormWithItsValues) {
    struct Case {
        const char *what;
        std::string doc;
        std::string count;
        std::vector<Fields> items;
    };
    // References are resolved to UTF-8: &#x1F4BF; becomes the four bytes F0 9F 92 BF, and &#0065;
    // is "A" despite its leading zeros. The expected literal is split before that "A" because it
    // would otherwise be read as another digit of the \xBF escape. Blanks around &#32; are taken,
    // although a field of raw blanks alone is refused.
    const Case cases[] = {
        {"no declaration, no blanks", "<config><s><count>0</count></s></config>", "0", {}},
        {"declaration without a line end", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b><count/></b></a>", "", {}},
        {"blanks everywhere between elements",
         "<a>\n\t <b>\n <count>2</count>\n <item>\n  <n>x</n>\n\t</item>\n <item/>\n</b>\n</a>\n\n \t",
         "2",
         {{{"n", "x"}}, {}}},
        {"empty fields both ways", with_item("<item><comment/><path></path></item>"), "1", {{{"comment", ""}, {"path", ""}}}},
        {"predefined entities", with_item("<item><n>&amp;&lt;&gt;&quot;&apos;</n></item>"), "1", {{{"n", "&<>\"'"}}}},
        {"character references", with_item("<item><n>&#13;&#9;&#65;&#x263A;&#x1F4BF;&#0065;</n></item>"), "1",
         {{{"n", "\r\tA\xE2\x98\xBA\xF0\x9F\x92\xBF" "A"}}}},
        {"blanks around a reference", with_item("<item><n> &#32; </n><m>&#10;</m></item>"), "1",
         {{{"n", "   "}, {"m", "\n"}}}},
        {"bare > and quotes", with_item("<item><n>a>b \"'\" ]]&gt; ]></n></item>"), "1", {{{"n", "a>b \"'\" ]]> ]>"}}}},
        {"multi-byte text and tabs", with_item("<item><n>\xC3\xA9\t\xE2\x9C\x93 x</n></item>"), "1",
         {{{"n", "\xC3\xA9\t\xE2\x9C\x93 x"}}}},
        {"items and fields of any name, repeated", with_item("<share><x.y-z_>1</x.y-z_><x.y-z_>2</x.y-z_></share><_i/>"),
         "1",
         {{{"x.y-z_", "1"}, {"x.y-z_", "2"}}, {}}},
        {"count of any text", "<c><s><count>-7x &amp; y</count></s></c>", "-7x & y", {}},
        {"name at the limit", with_item("<item><" + std::string(1000, 'n') + "/></item>"), "1",
         {{{std::string(1000, 'n'), ""}}}},
        {"text at the limit", with_item("<item><n>" + std::string(1000000, 'a') + "</n></item>"), "1",
         {{{"n", std::string(1000000, 'a')}}}},
    };
    PlainDocument plain;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT, because the comparisons below make sense only for a document that was taken.
        ASSERT_TRUE(parse_checked(c.doc, &plain));
        EXPECT_EQ(plain.count, c.count);
        std::vector<Fields> items;
        for (const auto &item : plain.items) {
            // The entry is added before its fields are read, so an item without fields still
            // appears as an empty list and its position is checked too. Names and values are
            // copied into strings to compare with the expected ones.
            Fields &fields = items.emplace_back();
            for (const auto &f : item) fields.emplace_back(f.name, f.value);
        }
        EXPECT_EQ(items, c.items);
    }
}

// Values without references are the input's own bytes; the others live in the document, and are
// marked: a reader looks for an escape left in a value only when it is marked. A document parsed
// again holds only the new one's values.
TEST_F(PlainConfigTest, ValuesPointIntoTheInputUnlessUnescaped) {
    const std::string doc = with_item("<item><a>plain</a><b>x&amp;y</b><c>&amp;amp;</c><d>&#65;</d></item>");
    PlainDocument plain;
    // Parsed first into the same object to leave something behind: two items and one unescaped
    // value. If they survived the second parse, the item count of 1 and the owned count of 3 below
    // would not hold.
    const std::string first = with_item("<item><z>&lt;</z><y/></item><item/>");
    ASSERT_TRUE(parse_plain_config(first.data(), first.size(), &plain));
    ASSERT_TRUE(parse_plain_config(doc.data(), doc.size(), &plain));
    ASSERT_EQ(plain.items.size(), 1u);
    ASSERT_EQ(plain.items[0].size(), 4u);
    // True when the whole view, start and end, lies within the bytes of `doc`. This is why the
    // input must outlive the parsed document.
    const auto in_input = [&](std::string_view v) {
        return v.data() >= doc.data() && v.data() + v.size() <= doc.data() + doc.size();
    };
    EXPECT_TRUE(in_input(plain.count));
    EXPECT_TRUE(in_input(plain.items[0][0].name));
    EXPECT_TRUE(in_input(plain.items[0][0].value));
    EXPECT_FALSE(in_input(plain.items[0][1].value));
    EXPECT_EQ(plain.items[0][1].value, "x&y");
    // Unescaping is done once: &amp;amp; becomes &amp; and is not resolved again to a bare
    // ampersand.
    EXPECT_EQ(plain.items[0][2].value, "&amp;");
    EXPECT_EQ(plain.items[0][3].value, "A");
    // In field order a, b, c, d. The value of c still looks like an escape after parsing, so the
    // mark tells where the value came from, not what it now contains.
    const bool referenced[] = {false, true, true, true};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(plain.items[0][i].referenced, referenced[i]) << i;
    // One entry each for b, c and d; the plain value of a needs no storage of its own.
    EXPECT_EQ(plain.owned.size(), 3u);
}

}  // namespace
