// The share configuration file of one volume (".iso_mount_merge.xml" in its hidden data location,
// and the older ".iso_mount.xml" / ".iso_mount_ads.xml" that a merge reads by the same rules):
//
//   <config><iso_mount><count>N</count>
//     <item><name/><comment/><path/><mount_path/><read_list/><invalid_users/>
//           <media_flag/><remote_access/><share_access_locked/><target_path/><available/></item>
//   ...</iso_mount></config>
//
// Files on devices were written with libxml2's formatted UTF-8 writer; ours must come out byte
// for byte the same, and the reader must keep accepting every older file the same way.
#include "store/config_file.hpp"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "common/io.hpp"
#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "registry/registry.hpp"

namespace isomount {

namespace {

// Work buffer sizes of the file format's helpers.
constexpr std::size_t kEscapeSize = 4100;   // convert_xml_special_char
constexpr std::size_t kRecoverSize = 4096;  // recover_special_char
constexpr std::size_t kEscapeMark = 4095;   // convert stops once its output reaches this

struct DocDeleter {
    void operator()(xmlDoc *doc) const noexcept { free_xml_memory(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

const xmlChar *xml_str(const char *s) noexcept { return reinterpret_cast<const xmlChar *>(s); }

// Field of a record as a terminated string: records are read in place by other programs, which
// may have filled a field to its last byte.
std::string field_text(const char *field, std::size_t size) {
    return std::string(field, bounded_len(field, size));
}

// The texts of a record as they go into the file, or false when one of them cannot be written.
struct ItemTexts {
    std::string name, comment, path, mount_path, read_list, invalid_users, available;
};

bool item_texts(const isoMountNode &rec, ItemTexts &t) {
    t.name = field_text(rec.name, sizeof rec.name);
    t.comment = field_text(rec.comment, sizeof rec.comment);
    t.path = field_text(rec.path, sizeof rec.path);
    t.mount_path = field_text(rec.mount_path, sizeof rec.mount_path);
    t.read_list = field_text(rec.read_list, sizeof rec.read_list);
    t.invalid_users = field_text(rec.invalid_users, sizeof rec.invalid_users);
    t.available = field_text(rec.available, sizeof rec.available);
    for (std::string *s : {&t.name, &t.comment, &t.path, &t.mount_path, &t.read_list, &t.invalid_users,
                           &t.available}) {
        if (!is_xml_text(s->data(), s->size())) return false;
    }
    return true;
}

// An element holding `text` as plain text: libxml2 escapes it when it saves ("&" as "&amp;",
// "<" as "&lt;"), so no byte of a list or a name is ever taken for markup. (Content given to
// xmlNewChild would be read as escaped text instead: an "&" there starts an entity reference, and
// libxml2 drops the whole text at one it cannot resolve.) An empty text gets no text node, so the
// element is saved as an empty-element tag.
bool add_child(xmlNode *parent, const char *name, const char *text) noexcept {
    return xmlNewTextChild(parent, nullptr, xml_str(name), text[0] != '\0' ? xml_str(text) : nullptr) != nullptr;
}

// Appends one item; false when libxml2 runs out of memory.
bool add_item(xmlNode *section, const ItemTexts &t, const isoMountNode &rec) noexcept {
    xmlNode *item = xmlNewChild(section, nullptr, xml_str("item"), nullptr);
    if (item == nullptr) return false;
    // itoa's buffer is shared: each number goes to xmlNewChild (which copies it) before the next.
    return add_child(item, "name", t.name.c_str()) && add_child(item, "comment", t.comment.c_str()) &&
           add_child(item, "path", t.path.c_str()) && add_child(item, "mount_path", t.mount_path.c_str()) &&
           add_child(item, "read_list", t.read_list.c_str()) &&
           add_child(item, "invalid_users", t.invalid_users.c_str()) &&
           add_child(item, "media_flag", itoa(rec.media_flag)) &&
           add_child(item, "remote_access", itoa(rec.remote_access)) &&
           add_child(item, "share_access_locked", itoa(rec.share_access_locked)) &&
           add_child(item, "target_path", itoa(rec.target_path)) &&
           add_child(item, "available", t.available.c_str());
}

// strtol in base 10 (leading blanks and a sign allowed, stops at the first other character),
// held to the 32-bit range: the device's 32-bit strtol saturates there, and every target must
// read a file alike.
std::int32_t parse_int32(const char *text) noexcept {
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The reader's buffers, kept off the stack of the host program's thread.
struct ReadWork {
    isoMountNode rec;
    char value[ISOMOUNT_XML_VALUE_SIZE];
    char text[kRecoverSize];
};

// A text that the file escaped once more ("&amp;" in the element's text) comes back with a
// single "&"; cut to what recover_special_char takes, never inside a character.
void read_escaped_text(ReadWork &w, char *field, std::size_t size) noexcept {
    copy_utf8_text(w.text, w.value);
    recover_special_char(w.text);
    copy_utf8_text(field, size, w.text);
}

// Reads one item into w.rec; false when the item is malformed and must be skipped whole.
bool read_item(const xmlNode *item, ReadWork &w, const char *volume_path) noexcept {
    // Every field that a read item carries is written below (texts always terminated); clearing
    // the whole 21 KB record for each item cost more than reading the item.
    isoMountNode &rec = w.rec;
    rec.media_flag = rec.remote_access = rec.share_access_locked = rec.target_path = 0;
    rec.available[0] = '\0';
    rec.next = nullptr;
    xmlNode *child = item->children;
    auto next_value = [&](const char *name) noexcept {
        if (child == nullptr || get_xml_value(child, name, w.value) == nullptr) return false;
        child = child->next;
        return true;
    };

    if (!next_value("name")) return false;
    read_escaped_text(w, rec.name, sizeof rec.name);
    if (!next_value("comment")) return false;
    read_escaped_text(w, rec.comment, sizeof rec.comment);
    if (!next_value("path")) return false;
    read_escaped_text(w, rec.path, sizeof rec.path);
    if (!next_value("mount_path")) return false;
    read_escaped_text(w, rec.mount_path, sizeof rec.mount_path);
    if (!next_value("read_list")) return false;
    copy_utf8_text(rec.read_list, w.value);
    if (!next_value("invalid_users")) return false;
    copy_utf8_text(rec.invalid_users, w.value);
    if (!next_value("media_flag")) return false;
    rec.media_flag = parse_int32(w.value);

    // The share lives on the volume the file belongs to, whatever volume the file was written
    // on: its bytes replace the start of the stored path, and a stored path shorter than the
    // volume path ends right after it.
    if (volume_path != nullptr) {
        const std::size_t n = bounded_len(volume_path, sizeof rec.path - 1);
        const std::size_t stored = std::strlen(rec.path);
        if (stored < n) std::memset(rec.path + stored, 0, n - stored + 1);
        std::memcpy(rec.path, volume_path, n);
    }

    if (child == nullptr) {
        // The older form ends after media_flag; its shares were reachable remotely.
        rec.remote_access = 1;
        rec.share_access_locked = 0;
        rec.target_path = 0;
        copy_text(rec.available, "yes");
        return true;
    }
    if (!next_value("remote_access")) return false;
    rec.remote_access = parse_int32(w.value);
    if (!next_value("share_access_locked")) return false;
    rec.share_access_locked = parse_int32(w.value);
    if (!next_value("target_path")) return false;
    rec.target_path = parse_int32(w.value);
    if (!next_value("available")) return false;
    copy_utf8_text(rec.available, w.value);
    return true;  // children after available are ignored
}

}  // namespace

bool field_contains(const char *field, std::size_t size, const char *needle) noexcept {
    return memmem(field, bounded_len(field, size), needle, std::strlen(needle)) != nullptr;
}

bool excluded_name(const isoMountNode &rec) noexcept { return writer_skips_name(rec.name, sizeof rec.name); }

bool on_volume(const isoMountNode &rec, int index) noexcept {
    const int owner = volume_index_of(rec.path, sizeof rec.path);
    if (owner >= 0) return owner == index;
    return field_contains(rec.path, sizeof rec.path, volumePoint[index]);
}

bool is_xml_text(const char *text, std::size_t size) noexcept {
    const char *p = text;
    const char *end = text + size;
    while (p < end) {
        std::uint32_t cp;
        const std::size_t n = utf8_char(p, end, &cp);
        if (n == 0) return false;
        // XML's Char: no control character but tab, line feed and carriage return, and neither
        // of the two noncharacters U+FFFE and U+FFFF.
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        p += n;
    }
    return true;
}

bool writer_skips_name(const char *name, std::size_t size) noexcept {
    // USB disks and the P2P download share are the platform's own shares, not ISO shares.
    return field_contains(name, size, "USBDisk") || std::strncmp(name, "P2P", size) == 0;
}

int volume_index_of(const char *path, std::size_t size) noexcept {
    const std::size_t len = bounded_len(path, size);
    for (int i = 0; i < ISOMOUNT_VOLUME_COUNT; ++i) {
        const char *point = volumePoint[i];
        if (point == nullptr) continue;
        const std::size_t n = std::strlen(point);
        if (len > n && std::memcmp(path, point, n) == 0 && path[n] == '/') return i;
    }
    return -1;
}

int volume_share_count(const isoMountList *list, int index) noexcept {
    int count = 0;
    const int listed = list != nullptr ? list->count : 0;
    int seen = 0;
    for (const isoMountNode *rec = list != nullptr ? list->head : nullptr; rec != nullptr && seen < listed;
         rec = rec->next, ++seen) {
        if (on_volume(*rec, index)) ++count;
    }
    return count;
}

xmlDoc *build_config_document(isoMountList *list, int index) noexcept {
    if (index < 0 || index >= ISOMOUNT_VOLUME_COUNT || volumePoint[index] == nullptr) return nullptr;
    try {
        const int count = volume_share_count(list, index);
        const int listed = list != nullptr ? list->count : 0;
        isoMountNode *first = list != nullptr ? list->head : nullptr;
        int seen = 0;

        DocPtr doc(xmlNewDoc(xml_str("1.0")));
        if (!doc) return nullptr;
        doc->charset = XML_CHAR_ENCODING_UTF8;
        xmlNode *root = xmlNewNode(nullptr, xml_str("config"));
        if (root == nullptr) return nullptr;
        xmlDocSetRootElement(doc.get(), root);
        xmlNode *section = xmlNewChild(root, nullptr, xml_str("iso_mount"), nullptr);
        if (section == nullptr || !add_child(section, "count", itoa(count))) return nullptr;

        ItemTexts texts;
        for (isoMountNode *rec = first; count > 0 && rec != nullptr && seen < listed; rec = rec->next, ++seen) {
            if (excluded_name(*rec) || !on_volume(*rec, index)) continue;
            if (!item_texts(*rec, texts)) {
                // Written as it is, it would make the file unreadable for every share here.
                dbg("share [%.*s]: a text is not valid UTF-8 XML, not written\n",
                    static_cast<int>(bounded_len(rec->name, sizeof rec->name)), rec->name);
                continue;
            }
            if (!add_item(section, texts, *rec)) return nullptr;
        }
        return doc.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool config_text(isoMountList *list, int index, std::string *out) noexcept {
    if (out == nullptr) return false;
    // The bytes of xmlSaveFormatFileEnc(path, doc, "UTF-8", 1) for build_config_document's
    // document, written straight from the list into memory, so that every byte is then written
    // (and its write checked) by us and compared with what the store kept.
    out->clear();
    return write_config_document(list, index, *out);
}

bool save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept {
    if (path == nullptr || path[0] == '\0' || index < 0 || index >= ISOMOUNT_VOLUME_COUNT) return false;
    // Remove whatever is there (a planted link goes, its target stays) and create the file anew,
    // exclusively and without following a link, so nobody else's file is ever written through it.
    if (unlink(path) != 0 && errno != ENOENT) dbg("remove %s: %s\n", path, std::strerror(errno));
    std::string text;
    if (!config_text(list, index, &text)) {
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

bool count_element_numeric(const xmlNode *count) noexcept {
    if (count == nullptr || count->type != XML_ELEMENT_NODE || xmlStrcmp(count->name, xml_str("count")) != 0)
        return false;
    // The count must be a number: one that is not reads as 0 and would hide every item behind it.
    xmlChar *content = xmlNodeGetContent(count);
    if (content == nullptr) return false;
    const char *text = reinterpret_cast<const char *>(content);
    char *end = nullptr;
    errno = 0;
    (void)std::strtoll(text, &end, 10);
    bool number = end != text;
    for (; number && *end != '\0'; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') number = false;
    xmlFree(content);
    return number;
}

bool config_document_readable(xmlDoc *doc) noexcept {
    if (doc == nullptr) return false;
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || root->children == nullptr) return false;
    return count_element_numeric(root->children->children);
}

namespace {

// The files that this thread last read as good configurations, by identity. A commit runs under
// the operation lock right after its load, so a file that still has the identity it had then
// need not be parsed a second time to know that it reads.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {}, ctime {};
    bool operator==(const FileIdentity &o) const noexcept {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
constexpr std::size_t kRemembered = 8;
thread_local FileIdentity t_readable[kRemembered];
thread_local std::size_t t_next = 0;

bool identity_of(const struct stat &st, FileIdentity *id) noexcept {
    if (!S_ISREG(st.st_mode)) return false;
    *id = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

}  // namespace

void note_readable(int fd) noexcept {
    struct stat st {};
    FileIdentity id;
    if (::fstat(fd, &st) != 0 || !identity_of(st, &id)) return;
    for (const FileIdentity &known : t_readable)
        if (known == id) return;
    t_readable[t_next] = id;
    t_next = (t_next + 1) % kRemembered;
}

bool known_readable(const char *path) noexcept {
    struct stat st {};
    FileIdentity id;
    if (path == nullptr || ::stat(path, &st) != 0 || !identity_of(st, &id)) return false;
    for (const FileIdentity &known : t_readable)
        if (known == id) return true;
    return false;
}

bool config_text_readable(const std::string &text) noexcept {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // Quiet: the load that meets the same file reports it already.
    DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             kConfigParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    return config_document_readable(doc.get());
}

namespace {

// The names of a list's records, for membership tests in constant time. The views point into the
// records' name fields, which do not move while the list lives. Without memory the index is not
// usable and the caller falls back to the list's own lookup.
class NameIndex {
  public:
    explicit NameIndex(const isoMountList *list) noexcept {
        try {
            const isoMountNode *rec = list->head;
            for (std::int32_t i = 0; i < list->count && rec != nullptr; ++i, rec = rec->next)
                names_.insert(std::string_view(rec->name, bounded_len(rec->name, sizeof rec->name)));
        } catch (...) {
            usable_ = false;
        }
    }
    bool usable() const noexcept { return usable_; }
    bool contains(const char *name) const noexcept { return names_.count(std::string_view(name)) != 0; }
    void add(const char *name) noexcept {
        if (!usable_) return;
        try {
            names_.insert(std::string_view(name));
        } catch (...) {
            usable_ = false;
        }
    }

  private:
    std::unordered_set<std::string_view> names_;
    bool usable_ = true;
};

}  // namespace

struct ConfigItemReader::State {
    CPtr<ReadWork> work;
    NameIndex taken;
    explicit State(const isoMountList *list) noexcept
        : work(static_cast<ReadWork *>(std::calloc(1, sizeof(ReadWork)))), taken(list) {}
};

ConfigItemReader::ConfigItemReader(isoMountList *list, const char *volume_path) noexcept
    : list_(list), volume_path_(volume_path) {
    if (list_ == nullptr) return;
    state_ = new (std::nothrow) State(list_);
    if (state_ != nullptr && !state_->work) {
        delete state_;
        state_ = nullptr;
    }
}

ConfigItemReader::~ConfigItemReader() { delete state_; }

bool ConfigItemReader::accepts_count(const xmlNode *count) noexcept {
    if (state_ == nullptr || count == nullptr) return false;
    ReadWork &w = *state_->work;
    if (get_xml_value(const_cast<xmlNode *>(count), "count", w.value) == nullptr) return false;
    // 0 and -1 mark a volume without shares; any other value lets the items be read, however
    // many there are.
    const std::int32_t n = parse_int32(w.value);
    return n != 0 && n != -1;
}

void ConfigItemReader::item(const xmlNode *item) noexcept {
    if (state_ == nullptr) return;
    ReadWork &w = *state_->work;
    NameIndex &taken = state_->taken;
    if (!read_item(item, w, volume_path_)) return;
    const std::int32_t before = list_->count;
    // The names already in the list are indexed once, so a file of n shares is read in time
    // linear in n instead of looking every new name up along the whole list; a name that is empty
    // or taken still goes through the insert, which refuses it (or numbers it in merge mode).
    if (taken.usable() && w.rec.name[0] != '\0' && !taken.contains(w.rec.name)) {
        append_record(list_, &w.rec);
    } else {
        Insert_isoMountNode(list_, &w.rec);
    }
    if (list_->count != before) taken.add(list_->tail->name);
}

void read_config_document(isoMountList *list, xmlDoc *doc, const char *volume_path) noexcept {
    if (list == nullptr || doc == nullptr) return;
    // Neither the root's nor the section's name is looked at: older files differ there.
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || root->children == nullptr) return;
    xmlNode *count = root->children->children;
    if (count == nullptr) return;

    ConfigItemReader reader(list, volume_path);
    if (!reader.accepts_count(count)) return;
    // Every sibling after count is an item, whatever its name.
    for (const xmlNode *item = count->next; item != nullptr; item = item->next) reader.item(item);
}

}  // namespace isomount

using namespace isomount;

extern "C" {

ISOMOUNT_API void isoMount__readXml(isoMountList *list, const char *xml_path, const char *volume_path) {
    char path[ISOMOUNT_PATH_SIZE];
    const bool fits = copy_text(path, xml_path);
    dbg("read xml path = %s\n", path);
    // A cut path would name another file: read nothing instead.
    if (list == nullptr || xml_path == nullptr || !fits) return;
    if (access(path, R_OK) != 0) return;
    // Read from our own close-on-exec descriptor, then parsed as a stream with the options of
    // every configuration read. A file that cannot be read whole reads as one that does not parse.
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    std::string data;
    try {
        char chunk[16384];
        for (;;) {
            const ssize_t n = isomount::safe_read(fd.get(), chunk, sizeof chunk);
            if (n < 0) return;
            if (n == 0) break;
            data.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        return;
    }
    if (read_config_stream(list, data.data(), data.size(), path, volume_path)) note_readable(fd.get());
}

ISOMOUNT_API char *itoa(int value) {
    static char buffer[32];
    std::memset(buffer, 0, sizeof buffer);
    format_text(buffer, sizeof buffer, "%d", value);
    return buffer;
}

ISOMOUNT_API char *get_xml_value(struct _xmlNode *node, const char *name, char *out) {
    if (node == nullptr || name == nullptr || out == nullptr) return nullptr;
    // Only elements count: a comment node is also called "comment".
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, xml_str(name)) != 0) return nullptr;
    xmlChar *content = xmlNodeGetContent(node);
    copy_utf8_text(out, ISOMOUNT_XML_VALUE_SIZE, content != nullptr ? reinterpret_cast<char *>(content) : "");
    xmlFree(content);
    return out;
}

ISOMOUNT_API void free_xml_memory(struct _xmlDoc *doc) {
    // Only the document. xmlCleanupParser would tear down libxml2's global state under the host
    // program and the platform library, which may use libxml2 too (and it drops their registered
    // I/O callbacks); libxml2 cleans up by itself when it is unloaded.
    if (doc != nullptr) xmlFreeDoc(doc);
}

ISOMOUNT_API void convert_xml_special_char(char *text) {
    if (text == nullptr || std::strchr(text, '&') == nullptr) return;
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

ISOMOUNT_API void recover_special_char(char *text) {
    if (text == nullptr || std::strstr(text, "&amp;") == nullptr) return;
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

}  // extern "C"
