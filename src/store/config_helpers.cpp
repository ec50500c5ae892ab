// The helpers of the file format: numbers as text, one element's text, the document's release,
// and the extra escaping of "&" in the texts that the reader unescapes again.
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "store/config_file.hpp"

namespace isomount {
namespace {

// Work buffer size of escape_ampersands, and the output length at which it stops.
constexpr std::size_t kEscapeSize = 4100;
constexpr std::size_t kEscapeMark = 4095;

}  // namespace

char *number_text(int value) noexcept {
    static char buffer[32];
    std::memset(buffer, 0, sizeof buffer);
    format_text(buffer, sizeof buffer, "%d", value);
    return buffer;
}

char *xml_value(struct _xmlNode *node, const char *name, char *out) noexcept {
    // Only elements count: a comment node is also called "comment".
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, xml_str(name)) != 0) return nullptr;
    xmlChar *content = xmlNodeGetContent(node);
    copy_utf8_text(out, ISOMOUNT_XML_VALUE_SIZE, content != nullptr ? reinterpret_cast<char *>(content) : "");
    xmlFree(content);
    return out;
}

void free_document(struct _xmlDoc *doc) noexcept {
    // Only the document. xmlCleanupParser would tear down libxml2's global state under the host
    // program and the platform library, which may use libxml2 too (and it drops their registered
    // I/O callbacks); libxml2 cleans up by itself when it is unloaded.
    if (doc != nullptr) xmlFreeDoc(doc);
}

void escape_ampersands(char *text) noexcept {
    if (std::strchr(text, '&') == nullptr) return;
    char out[kEscapeSize];
    std::size_t n = 0;
    const char *in = text;
    // An "&" met below the mark is written whole, so the output holds at most 4099 bytes.
    do {
        if (*in == '&') {
            std::memcpy(out + n, "&amp;", 5);
            n += 5;
        } else {
            out[n++] = *in;
        }
        ++in;
    } while (*in != '\0' && n < kEscapeMark);
    out[n] = '\0';
    std::memcpy(text, out, n + 1);
}

void unescape_ampersands(char *text) noexcept {
    if (std::strstr(text, "&amp;") == nullptr) return;
    char out[kRecoverSize] = {};
    std::size_t n = 0;
    // One pass: an "&amp;" that the pass itself forms is left as it is.
    for (const char *in = text; *in != '\0' && n < sizeof out - 1;) {
        if (std::strncmp(in, "&amp;", 5) == 0) {
            out[n++] = '&';
            in += 5;
        } else {
            out[n++] = *in++;
        }
    }
    std::memcpy(text, out, n + 1);
}

}  // namespace isomount

