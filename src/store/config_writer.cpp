// The configuration file of a volume as a libxml2 document, and the file written from the list:
// the document is the reference that the stream writer's bytes match (xmlSaveFormatFileEnc with
// "UTF-8" and formatting on).
#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/io.hpp"
#include "common/raii.hpp"
#include "store/config_file.hpp"

namespace isomount {

namespace {

// An element holding `text` as plain text: libxml2 escapes it when it saves ("&" as "&amp;",
// "<" as "&lt;"), so no byte of a list or a name is ever taken for markup. (Content given to
// xmlNewChild would be read as escaped text instead: an "&" there starts an entity reference, and
// libxml2 drops the whole text at one it cannot resolve.) An empty text gets no text node, so the
// element is saved as an empty-element tag. Throws std::bad_alloc.
bool add_child(xmlNode *parent, const char *name, std::string_view text) {
    if (text.empty()) return xmlNewTextChild(parent, nullptr, xml_str(name), nullptr) != nullptr;
    const std::string content(text);  // terminated, as libxml2 takes it
    return xmlNewTextChild(parent, nullptr, xml_str(name), xml_str(content.c_str())) != nullptr;
}

// Appends one item; false when libxml2 runs out of memory. Throws std::bad_alloc.
bool add_item(xmlNode *section, const ShareView &share) {
    const ItemTexts &t = share.t;
    xmlNode *item = xmlNewChild(section, nullptr, xml_str("item"), nullptr);
    if (item == nullptr) return false;
    // itoa's buffer is shared: each number goes to xmlNewChild (which copies it) before the next.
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
        const RecordShares shares(list);
        const int count = volume_share_count(shares, index);

        DocPtr doc(xmlNewDoc(xml_str("1.0")));
        if (!doc) return nullptr;
        doc->charset = XML_CHAR_ENCODING_UTF8;
        xmlNode *root = xmlNewNode(nullptr, xml_str("config"));
        if (root == nullptr) return nullptr;
        xmlDocSetRootElement(doc.get(), root);
        xmlNode *section = xmlNewChild(root, nullptr, xml_str("iso_mount"), nullptr);
        if (section == nullptr || !add_child(section, "count", itoa(count))) return nullptr;

        const bool built =
            for_each_written_item(shares, index, count, [&](const ShareView &share) { return add_item(section, share); });
        if (!built) return nullptr;
        return doc.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool config_text(const ShareSource &shares, int index, std::string *out) noexcept {
    if (out == nullptr) return false;
    // The bytes of xmlSaveFormatFileEnc(path, doc, "UTF-8", 1) for build_config_document's
    // document, written straight from the list into memory, so that every byte is then written
    // (and its write checked) by us and compared with what the store kept.
    out->clear();
    return write_config_document(shares, index, *out);
}

bool save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept {
    if (path == nullptr || path[0] == '\0' || index < 0 || index >= ISOMOUNT_VOLUME_COUNT) return false;
    // Remove whatever is there (a planted link goes, its target stays) and create the file anew,
    // exclusively and without following a link, so nobody else's file is ever written through it.
    if (unlink(path) != 0 && errno != ENOENT) dbg("remove %s: %s\n", path, std::strerror(errno));
    std::string text;
    if (!config_text(RecordShares(list), index, &text)) {
        errno = ENOMEM;
        return false;
    }
    Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        dbg("create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool written = isomount::full_write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    if (::close(fd.release()) != 0 && written) {
        written = false;
        saved = errno;
    }
    // Half a file must not be stored.
    if (!written) {
        unlink(path);
        errno = saved;
    }
    return written;
}

}  // namespace isomount
