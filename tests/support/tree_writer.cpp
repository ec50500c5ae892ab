#include "registry/registry.hpp"
#include "tree_writer.hpp"

#include <libxml/encoding.h>

#include <new>
#include <string>
#include <string_view>

#include "store/config_file.hpp"
#include "store/shares.hpp"

namespace xmloracle {

namespace {

using isomount::xml_str;

// An element holding `text` as plain text: libxml2 escapes it when it saves ("&" as "&amp;",
// "<" as "&lt;"). (Content given to xmlNewChild would be read as escaped text instead.) An empty
// text gets no text node, so the element is saved as an empty-element tag. Throws std::bad_alloc.
bool add_child(xmlNode *parent, const char *name, std::string_view text) {
    if (text.empty()) return xmlNewTextChild(parent, nullptr, xml_str(name), nullptr) != nullptr;
    const std::string content(text);  // terminated, as libxml2 takes it
    return xmlNewTextChild(parent, nullptr, xml_str(name), xml_str(content.c_str())) != nullptr;
}

// Appends one item; false when libxml2 runs out of memory. Throws std::bad_alloc.
bool add_item(xmlNode *section, const isomount::ShareView &share) {
    const isomount::ItemTexts &t = share.t;
    xmlNode *item = xmlNewChild(section, nullptr, xml_str("item"), nullptr);
    if (item == nullptr) return false;
    // itoa's buffer is shared: each number goes to xmlNewTextChild (which copies it) before the next.
    return add_child(item, "name", t.name) && add_child(item, "comment", t.comment) &&
           add_child(item, "path", t.path) && add_child(item, "mount_path", t.mount_path) &&
           add_child(item, "read_list", t.read_list) && add_child(item, "invalid_users", t.invalid_users) &&
           add_child(item, "media_flag", itoa(share.media_flag)) &&
           add_child(item, "remote_access", itoa(share.remote_access)) &&
           add_child(item, "share_access_locked", itoa(share.share_access_locked)) &&
           add_child(item, "target_path", itoa(share.target_path)) && add_child(item, "available", t.available);
}

}  // namespace

xmlDoc *build_config_document(isoMountList *list, int index) noexcept {
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT || volumePoint[index] == nullptr) return nullptr;
    try {
        const isomount::RecordShares shares(list);
        const int count = isomount::volume_share_count(shares, index);

        isomount::DocPtr doc(xmlNewDoc(xml_str("1.0")));
        if (!doc) return nullptr;
        doc->charset = XML_CHAR_ENCODING_UTF8;
        xmlNode *root = xmlNewNode(nullptr, xml_str("config"));
        if (root == nullptr) return nullptr;
        xmlDocSetRootElement(doc.get(), root);
        xmlNode *section = xmlNewChild(root, nullptr, xml_str("iso_mount"), nullptr);
        if (section == nullptr || !add_child(section, "count", itoa(count))) return nullptr;

        const bool built = isomount::for_each_written_item(
            shares, index, count, [&](const isomount::ShareView &share) { return add_item(section, share); });
        if (!built) return nullptr;
        return doc.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace xmloracle
