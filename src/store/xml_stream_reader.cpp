// The configuration file read as a stream (libxml2's xmlReader) instead of as one document tree:
// a load reads every volume's file, and building the whole tree, walking it and freeing it again
// cost more than the records themselves. The reader hands over one item's subtree at a time,
// built by the same parser with the same options, and the item rules are the tree reader's own
// (ConfigItemReader), so the records are the same.
//
// Where the tree reader would insert nothing because the document does not parse, the stream has
// inserted the items before the error already: they are taken out again. A document with a
// document type declaration goes to the tree reader: its entities could stand for the elements
// the stream looks at. So does a read in merge mode, whose inserts print lines as they go, and a
// file holding a NUL byte.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "registry/registry.hpp"
#include "store/config_file.hpp"

namespace isomount {

namespace {

struct ReaderDeleter {
    void operator()(xmlTextReader *r) const noexcept { xmlFreeTextReader(r); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderDeleter>;

bool read_as_tree(isoMountList *list, const char *data, int size, const char *url, const char *volume_path) noexcept {
    xmlDoc *doc = xmlReadMemory(data, size, url, nullptr, kConfigParseOptions);
    if (doc == nullptr) return false;
    const bool readable = config_document_readable(doc);
    read_config_document(list, doc, volume_path);
    free_xml_memory(doc);
    return readable;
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

enum class Outcome { kRead, kTree };

// Reads the stream; kTree when the document must be read as a tree instead (nothing inserted).
// `readable` becomes true when the whole document parsed behind a count element holding a number.
Outcome read_stream(isoMountList *list, xmlTextReader *r, const char *volume_path, bool &readable) noexcept {
    isoMountNode *const old_tail = list->tail;
    const std::int32_t old_count = list->count;
    int ret;
    // The root element; a document type declaration before it sends the document to the tree.
    while ((ret = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_DOCUMENT_TYPE) return Outcome::kTree;
        if (type == XML_READER_TYPE_ELEMENT) break;
    }
    if (ret != 1 || xmlTextReaderIsEmptyElement(r) == 1) return Outcome::kRead;
    // The section is the root's first child, the count the section's first child, whatever their
    // names; a section that is no element or has no child holds nothing.
    if (xmlTextReaderRead(r) != 1 || xmlTextReaderDepth(r) != 1) return Outcome::kRead;
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderIsEmptyElement(r) == 1) return Outcome::kRead;
    if (xmlTextReaderRead(r) != 1 || xmlTextReaderDepth(r) != 2) return Outcome::kRead;
    const xmlNode *count = xmlTextReaderExpand(r);
    ConfigItemReader items(list, volume_path);
    if (count == nullptr || !items.accepts_count(count)) return Outcome::kRead;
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
    // The rest of the document must parse too, or it gives no share at all.
    while (ret == 1) ret = xmlTextReaderRead(r);
    if (ret != 0) truncate_list(list, old_tail, old_count);
    readable = ret == 0 && numeric;
    return Outcome::kRead;
}

}  // namespace

bool read_config_stream(isoMountList *list, const char *data, std::size_t size, const char *url,
                        const char *volume_path) noexcept {
    if (list == nullptr || data == nullptr || size > static_cast<std::size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(size);
    // The parser over a whole buffer takes a NUL byte for the end of the input (a file with NULs
    // after the root element parses), the stream does not; and a file in UTF-16 is full of them.
    if (isoMerge_flag != 0 || std::memchr(data, '\0', size) != nullptr)
        return read_as_tree(list, data, n, url, volume_path);
    Outcome outcome;
    bool readable = false;
    {
        ReaderPtr r(xmlReaderForMemory(data, n, url, nullptr, kConfigParseOptions));
        if (!r) return false;
        outcome = read_stream(list, r.get(), volume_path, readable);
    }
    if (outcome == Outcome::kTree) return read_as_tree(list, data, n, url, volume_path);
    return readable;
}

}  // namespace isomount
