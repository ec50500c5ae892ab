// Key lookup in the stand-in's configuration file (see standin_config.hpp).
#include "standin_config.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace isoplatform {

namespace {
constexpr const char *kDefaultConfig = "/etc/isomount/config.xml";
}

// Walks the key one element name per level: for /system_mgr/samba/smb_conf the root must be
// system_mgr, then samba is sought among its children, then smb_conf below that. The file is
// parsed anew on each call. An element that exists but is empty yields an empty string, not
// nullopt.
std::optional<std::string> config_text(const char *key_path) {
    if (key_path == nullptr || key_path[0] != '/') return std::nullopt;
    const char *cfg = std::getenv("ISOPLATFORM_CONFIG");
    if (cfg == nullptr || *cfg == '\0') cfg = kDefaultConfig;
    if (::access(cfg, R_OK) != 0) return std::nullopt;
    xmlDocPtr doc = xmlReadFile(cfg, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) return std::nullopt;
    xmlNodePtr node = nullptr;
    bool at_root = true;
    std::string key(key_path + 1);
    size_t pos = 0;
    bool found = true;
    // The bound is inclusive so that a trailing slash gets one more pass: "/a/" leaves the key
    // "a/", whose second part is empty, and the lookup fails.
    while (found && pos <= key.size()) {
        size_t end = key.find('/', pos);
        if (end == std::string::npos) end = key.size();
        std::string part = key.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) { found = false; break; }
        xmlNodePtr cand = at_root ? xmlDocGetRootElement(doc) : (node ? node->children : nullptr);
        xmlNodePtr hit = nullptr;
        for (; cand; cand = cand->next) {
            if (cand->type == XML_ELEMENT_NODE &&
                std::strcmp(reinterpret_cast<const char *>(cand->name), part.c_str()) == 0) {
                // The first sibling of that name wins; a later duplicate is not tried, even if
                // only it holds the rest of the path.
                hit = cand;
                break;
            }
            if (at_root) break;  // there is exactly one root element
        }
        node = hit;
        at_root = false;
        if (node == nullptr) found = false;
        if (end == key.size()) break;
    }
    std::optional<std::string> value;
    if (found && node) {
        // Returns an allocated copy joining the text of all descendants, hence the xmlFree.
        xmlChar *text = xmlNodeGetContent(node);
        if (text) {
            value = reinterpret_cast<const char *>(text);
            xmlFree(text);
        }
    }
    xmlFreeDoc(doc);
    return value;
}

}  // namespace isoplatform
