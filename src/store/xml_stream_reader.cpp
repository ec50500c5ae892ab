// The configuration file read as a stream (libxml2's xmlReader) instead of as one document tree:
// a load reads every volume's file, and building the whole tree, walking it and freeing it again
// cost more than the records themselves. The reader hands over one item's subtree at a time,
// built by the same parser with the same options, and the item rules are the tree reader's own
// (ConfigItemReader), so the records are the same.
//
// Where the stream stops on an error, it has inserted the items before the error already: they are
// taken out again and the tree reader reads the document (it inserts nothing where the document
// does not parse). A document with a document type declaration goes to the tree reader: its
// entities could stand for the elements the stream looks at. So does a read in merge mode, whose inserts print lines as they go, a file
// holding a NUL byte, and one declared in another encoding than UTF-8.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/plain_config.hpp"
#include "store/share_table.hpp"

namespace isomount {

namespace {

struct ReaderDeleter {
    void operator()(xmlTextReader *r) const noexcept { xmlFreeTextReader(r); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderDeleter>;

bool read_as_tree(ReadTarget target, const char *data, int size, const char *url, const char *volume_path) noexcept {
    xmlDoc *doc = xmlReadMemory(data, size, url, nullptr, load_parse_options());
    if (doc == nullptr) return false;
    const bool readable = config_document_readable(doc);
    read_config_document(target, doc, volume_path);
    free_xml_memory(doc);
    return readable;
}

// Where the target stood before a read, so that what the read inserted can be taken out again.
struct Mark {
    isoMountNode *tail = nullptr;
    std::int32_t count = 0;
    std::size_t shares = 0;
};

Mark mark_of(const ReadTarget &target) noexcept {
    Mark m;
    if (target.list != nullptr) {
        m.tail = target.list->tail;
        m.count = target.list->count;
    }
    if (target.table != nullptr) m.shares = target.table->size();
    return m;
}

// Takes every record appended after the list had `count` records ending in `tail` out again.
void truncate_list(isoMountList *list, isoMountNode *tail, std::int32_t count) noexcept {
    isoMountNode *rec = count > 0 ? tail->next : list->head;
    while (rec != nullptr) {
        isoMountNode *next = rec->next;
        std::free(rec);
        rec = next;
    }
    if (count > 0) {
        tail->next = nullptr;
    } else {
        list->head = nullptr;
    }
    list->tail = tail;
    list->count = count;
    name_index::drop(list);
}

// True when the document's declaration names an encoding other than UTF-8, or names one in a form
// this check does not follow. Decoding another encoding in the stream's pieces is not decoding it
// as a whole: where the input does not convert cleanly, the stream and the whole buffer see
// different documents. The library writes UTF-8 only; other files are rare and go to the tree.
bool declares_other_encoding(const char *data, std::size_t size) noexcept {
    std::string_view text(data, size);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark
    if (text.substr(0, 5) != "<?xml") return false;
    const std::string_view decl = text.substr(0, text.find("?>"));
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return false;
    std::size_t i = at + 8;
    auto blanks = [&] {
        while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
    };
    blanks();
    if (i >= decl.size() || decl[i] != '=') return true;
    ++i;
    blanks();
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return true;
    const char quote = decl[i++];
    const auto end = decl.find(quote, i);
    if (end == std::string_view::npos) return true;
    const std::string_view name = decl.substr(i, end - i);
    return name.size() != 5 || (name[0] | 0x20) != 'u' || (name[1] | 0x20) != 't' || (name[2] | 0x20) != 'f' ||
           name[3] != '-' || name[4] != '8';
}

void back_to(const ReadTarget &target, const Mark &m) noexcept {
    if (target.list != nullptr) truncate_list(target.list, m.tail, m.count);
    if (target.table != nullptr) target.table->truncate(m.shares);
}

enum class Outcome { kRead, kTree };

// Reads on from a read that returned `ret` to the end of the document; true when it ended without
// an error.
bool reads_to_end(xmlTextReader *r, int ret) noexcept {
    while (ret == 1) ret = xmlTextReaderRead(r);
    return ret == 0;
}

// Reads the stream; kTree when the document must be read as a tree instead (nothing inserted).
// `readable` becomes true when the whole document parsed behind a count element holding a number.
Outcome read_stream(const ReadTarget &target, xmlTextReader *r, const char *volume_path, bool &readable) noexcept {
    const Mark before = mark_of(target);
    int ret;
    // Where the stream holds no section, the document gives no share: unless the stream stopped on
    // an error, which only the tree reader can judge.
    auto no_section = [r, &ret]() noexcept { return reads_to_end(r, ret) ? Outcome::kRead : Outcome::kTree; };
    // The root element; a document type declaration before it sends the document to the tree.
    while ((ret = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_DOCUMENT_TYPE) return Outcome::kTree;
        if (type == XML_READER_TYPE_ELEMENT) break;
    }
    if (ret != 1 || xmlTextReaderIsEmptyElement(r) == 1) return no_section();
    // The section is the root's first child, the count the section's first child, whatever their
    // names; a section that is no element or has no child holds nothing.
    if ((ret = xmlTextReaderRead(r)) != 1 || xmlTextReaderDepth(r) != 1) return no_section();
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderIsEmptyElement(r) == 1) return no_section();
    if ((ret = xmlTextReaderRead(r)) != 1 || xmlTextReaderDepth(r) != 2) return no_section();
    const xmlNode *count = xmlTextReaderExpand(r);
    ConfigItemReader items(target, volume_path);
    if (count == nullptr || !items.accepts_count(count)) return no_section();
    const bool numeric = count_element_numeric(count);

    // Every following sibling of count is an item, whatever its type or name.
    while ((ret = xmlTextReaderNext(r)) == 1 && xmlTextReaderDepth(r) == 2) {
        const xmlNode *item = xmlTextReaderExpand(r);
        if (item == nullptr) {
            ret = -1;
            break;
        }
        items.item(item);
    }
    // The rest of the document must parse too, or it gives no share at all. A stream that stops
    // on an error is not proof that the whole buffer does not parse (a declared encoding may
    // decode differently in pieces): its records are taken out and the tree reader decides.
    if (!reads_to_end(r, ret)) {
        back_to(target, before);
        return Outcome::kTree;
    }
    readable = numeric;
    return Outcome::kRead;
}

// A document in the plain form (store/plain_config.hpp), which is what every writer writes: read
// without libxml2 by the same item rules. True when its count lets the items in.
bool read_plain(const ReadTarget &target, const PlainDocument &doc, const char *volume_path) noexcept {
    ConfigItemReader items(target, volume_path);
    if (!items.accepts_count_text(doc.count)) return false;
    for (const std::vector<PlainField> &fields : doc.items) items.item(fields);
    return true;
}

}  // namespace

bool read_config_stream(ReadTarget target, const char *data, std::size_t size, const char *url,
                        const char *volume_path) noexcept {
    if (!target.valid() || data == nullptr || size > static_cast<std::size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(size);
    // The parser over a whole buffer takes a NUL byte for the end of the input (a file with NULs
    // after the root element parses), the stream does not; and a file in UTF-16 is full of them.
    if (isoMerge_flag != 0 || std::memchr(data, '\0', size) != nullptr || declares_other_encoding(data, size))
        return read_as_tree(target, data, n, url, volume_path);
    try {
        PlainDocument plain;
        if (parse_plain_config(data, size, &plain)) {
            const bool numeric = count_text_numeric(std::string(plain.count).c_str());
            return read_plain(target, plain, volume_path) && numeric;
        }
    } catch (const std::bad_alloc &) {
        // Nothing is inserted before this point: the stream below needs less memory at once.
    }
    Outcome outcome;
    bool readable = false;
    {
        ReaderPtr r(xmlReaderForMemory(data, n, url, nullptr, load_parse_options()));
        if (!r) return false;
        outcome = read_stream(target, r.get(), volume_path, readable);
    }
    if (outcome == Outcome::kTree) return read_as_tree(target, data, n, url, volume_path);
    return readable;
}

}  // namespace isomount
