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
//
// The module's files: an item's elements are the fields of a share (store/share.hpp, one table
// that the reader and the writer both walk), the shares that a volume's file holds
// (config_shares.cpp), the file written for a volume (config_writer.cpp) by the stream writer
// (xml_stream_writer.cpp), the readers (config_reader.cpp: the plain-form reader of
// plain_config.cpp for the files the writer makes, libxml2's document tree for every other file),
// the readability checks (config_readable.cpp), the XML text rule (xml_text.cpp) and the helpers
// of the format (config_helpers.cpp, exported by src/capi/store.cpp). This header is the writer
// beside the reader, and the in-memory seams that both of them are built on (tests and the fuzzer
// use them directly).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "common/switches.hpp"
#include "isomount.h"
#include "store/plain_config.hpp"
#include "store/share.hpp"
#include "store/shares.hpp"

namespace isomount {

class ShareTable;
struct Share;

// Where the reader puts the shares it reads: a record list (the exported load) or the share
// operations' table (store/share_table.hpp), by the same rules.
// How the read inserts a share whose name is taken is decided once, where the target is made: a
// merge of older files numbers it (merge mode), any other read refuses it.
// A read fills the operations' table, or any other collection (a caller's record list).
struct ReadTarget {
    ReadTarget(ShareCollection *c) noexcept : list(c), mode(merge_insert_mode()) {}  // NOLINT
    ReadTarget(ShareTable *t) noexcept : table(t), mode(merge_insert_mode()) {}      // NOLINT
    bool valid() const noexcept { return list != nullptr || table != nullptr; }
    ShareCollection *list = nullptr;
    ShareTable *table = nullptr;
    InsertMode mode;

  private:
    static InsertMode merge_insert_mode() noexcept {
        return merge_mode() ? InsertMode::number : InsertMode::refuse;
    }
};

// Work buffer size of unescape_ampersands, and so the longest text that the reader unescapes.
inline constexpr std::size_t kRecoverSize = 4096;

// The format's helpers of the public header (itoa, get_xml_value, free_xml_memory,
// convert_xml_special_char, recover_special_char), on arguments their callers checked for NULL.
char *number_text(int value) noexcept;
char *xml_value(struct _xmlNode *node, const char *name, char *out) noexcept;
void free_document(struct _xmlDoc *doc) noexcept;
void escape_ampersands(char *text) noexcept;
void unescape_ampersands(char *text) noexcept;

inline const xmlChar *xml_str(const char *s) noexcept { return reinterpret_cast<const xmlChar *>(s); }

struct DocDeleter {
    void operator()(xmlDoc *doc) const noexcept { free_document(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// Parser options of every configuration read: the children of an element follow each other
// without whitespace text between them, and the texts are the document's own (no dictionary).
inline constexpr int kConfigParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NODICT;
// The same for the loads: libxml2's own messages about a file that does not parse only while the
// debug output is on. A load leaves such a file's shares out and every listing names the file
// once (isoMount_unreadable_config); the parser's lines, printed again at every load, said less.
inline int load_parse_options() noexcept {
    return kConfigParseOptions | (debug_on() ? 0 : XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Writes the shares of volume `index` (0 to 3, an index into volumePoint) of `shares` into the
// file at `path` in the configuration file format. An existing file is removed first and the new
// one is created without following a link planted at the path. True when every byte was written
// and the file closed; a file that cannot be written whole leaves no file (errno tells why).
bool save_volume_iso_xml(const ShareSource &shares, const char *path, int index) noexcept;

// The bytes that save_volume_iso_xml writes for volume `index`; false without memory or for an
// index outside 0 to 3.
bool config_text(const ShareSource &shares, int index, std::string *out) noexcept;

// True when a parsed document (or the bytes of a file) is a configuration the reader can take:
// a root, a section, and a first element "count" holding a number. Anything else hides the
// volume's shares from every load, and is kept rather than overwritten.
bool config_document_readable(struct _xmlDoc *doc) noexcept;
// The count part of that test, on the section's first child.
bool count_element_numeric(const struct _xmlNode *count) noexcept;
// The same for the count's text content.
bool count_text_numeric(const char *text) noexcept;
bool config_text_readable(const std::string &text) noexcept;

// What the reader remembers of the files it read as good configurations (isoMount__readXml): by
// identity (device, inode, size, modification and change times), a few per thread. known_readable
// is true for a file that still has the identity it had when it was read well.
void note_readable(int fd) noexcept;
bool known_readable(const char *path) noexcept;

// Inserts the shares of a parsed configuration document into `list`, by the reader's rules;
// `volume_path` overwrites the beginning of every share's image path. The document stays the
// caller's.
void read_config_document(ReadTarget target, struct _xmlDoc *doc, const char *volume_path) noexcept;

// isoMount__readXml into either target: the file at `xml_path` (a path that does not fit a path
// field, or a file that cannot be read whole, reads nothing), read by read_config_bytes.
void read_config_file(ReadTarget target, const char *xml_path, const char *volume_path) noexcept;

// The load of isoMount__getInfo before its access-list check: the current configuration of every
// volume listed in the shared-name file that is served (store::VolumeStates), in volume number
// order, each read through the descriptor that the rule of trusted files opened. The table
// remembers what it saw of the volume table and of each volume's file, for the commit.
void read_every_volume(ShareTable &table) noexcept;

// The reader's rules for the count element and for every item after it, shared by the tree
// reader (read_config_document) and the plain-form reader. Items are inserted into the target as
// they are read; `volume_path` overwrites the beginning of every share's image path. Without memory
// it accepts no count and reads nothing.
class ConfigItemReader {
  public:
    ConfigItemReader(ReadTarget target, const char *volume_path) noexcept;
    ~ConfigItemReader();
    ConfigItemReader(const ConfigItemReader &) = delete;
    ConfigItemReader &operator=(const ConfigItemReader &) = delete;

    // True when `count` (the section's first child) is the count element and its value lets the
    // items be read.
    bool accepts_count(const struct _xmlNode *count) noexcept;
    // The same for the text of a count element (the plain form's).
    bool accepts_count_text(std::string_view count) noexcept;
    // One sibling of count, whatever its type or name: its share is inserted when it is an item
    // of either form.
    void item(const struct _xmlNode *item) noexcept;
    // The same for an item of the plain form, by its fields.
    void item(const std::vector<PlainField> &fields) noexcept;
    // Room for `items` more shares, when the number of items is known before they are read.
    void expect(std::size_t items) noexcept;
    // The two halves of item(fields), for a reader that must see the whole document before it
    // inserts anything: read() makes the share of an item of the plain form (false for an item
    // that is skipped, or without memory), insert() then puts it into the target.
    bool read(const std::vector<PlainField> &fields, Share *share) noexcept;
    void insert(Share &share) noexcept;

  private:
    void take(Share &share);  // the share goes to the target; throws std::bad_alloc
    void lost() noexcept;  // memory ran out for a share: a table is not whole
    struct State;
    ReadTarget target_;
    const char *volume_path_;
    State *state_ = nullptr;
};

// The reader of a configuration document in `data`: a document in the plain form
// (store/plain_config.hpp, every file the writer makes) is read without libxml2, any other
// document is parsed by libxml2 as a tree (read_config_document) with the options of every
// configuration read; both insert the same shares by the same item rules. A document that does
// not parse inserts nothing. `url` names the document in parser messages. True when the whole
// document parsed and its count element holds a number (config_document_readable).
bool read_config_bytes(ReadTarget target, const char *data, std::size_t size, const char *url,
                       const char *volume_path) noexcept;

// True when the `size` bytes at `text` are characters that an XML 1.0 file can carry: valid
// UTF-8 without control characters other than tab, line feed and carriage return. The writer
// leaves out a share with any other text: libxml2 would write it as it is, and the parser would
// then reject the whole file with every share of the volume.
bool is_xml_text(const char *text, std::size_t size) noexcept;

// True for a share name that the writer leaves out of every file (it holds "USBDisk" or is
// "P2P": the platform's own shares). `size` bounds the field.
bool writer_skips_name(const char *name, std::size_t size) noexcept;

// Index into volumePoint of the volume that `path` (at most `size` bytes) lies on by
// path_on_volume, or -1 when it lies on none.
int volume_index_of(const char *path, std::size_t size) noexcept;

// Whether an image path lies on the volume at `index` (into volumePoint). A path belongs to
// the volume whose mount point followed by "/" begins it: a mere "contains" files
// "/mnt/HD/HD_b2/mnt/HD/HD_a2/x" under HD_a2, where the reader then gives it a path that does not
// exist. A path that begins with no mount point (a file of an older writer read back with a mixed
// prefix) keeps the "contains" rule, so no share that loads is dropped by the next commit.
bool on_volume(std::string_view path, int index) noexcept;

// The number of shares on volume `index` (on_volume), the excluded names included: the count
// element of the volume's file.
int volume_share_count(const ShareSource &shares, int index);

// Shares that are counted on their volume but never written as an item: USB disks and the P2P
// download share are the platform's own shares, not ISO shares.
bool excluded_name(std::string_view name) noexcept;

// The document of volume `index` (config, its section iso_mount, the count, then one item per
// written share) as libxml2's formatted UTF-8 writer saves it (xmlSaveFormatFileEnc with "UTF-8"
// and formatting on), byte for byte, written straight from the shares without a document tree. To an open descriptor (every write checked;
// the descriptor stays open) or appended to a memory buffer. False for an index outside 0 to 3,
// without memory or when a write failed; what was written until then stays written.
bool write_config_document(const ShareSource &shares, int index, int fd) noexcept;
bool write_config_document(const ShareSource &shares, int index, std::string &out) noexcept;

// Whether the file of volume `index` holds `share` as an item: a share on the volume (on_volume)
// that is no excluded name and whose texts are all XML text. A share with another text is left
// out (with a debug line): written as it is, it would make the file unreadable for every share of
// the volume.
bool written_item(const ShareView &share, int index) noexcept;

// Calls emit(share) for every share that the file of volume `index` holds as an item
// (written_item), in order; `count` is the file's count element (volume_share_count), and none is
// looked at when it is 0. True when every emit returned true; the first false ends the walk.
template <class Emit>
bool for_each_written_item(const ShareSource &shares, int index, int count, Emit &&emit) {
    if (count <= 0) return true;
    auto each = [&](const ShareView &share) { return !written_item(share, index) || emit(share); };
    return shares.for_each(each);
}

}  // namespace isomount
