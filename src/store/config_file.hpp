// The share configuration file of one volume: writer (internal) beside the exported reader, and
// the in-memory seams that both of them are built on (tests and the fuzzer use them directly).
#pragma once

#include <cstddef>
#include <string>

#include "isomount.h"

namespace isomount {

// Parser options of every configuration read: XML_PARSE_NOBLANKS | XML_PARSE_NODICT, so the
// children of an element follow each other without whitespace text between them.
inline constexpr int kConfigParseOptions = 4352;

// Writes the shares of volume `index` (0 to 3, an index into volumePoint) from `list` into the
// file at `path` in the configuration file format. An existing file is removed first and the new
// one is created without following a link planted at the path. True when every byte was written
// and the file closed; a file that cannot be written whole leaves no file (errno tells why).
bool save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept;

// The bytes that save_volume_iso_xml writes for volume `index`; false without memory or for an
// index outside 0 to 3.
bool config_text(isoMountList *list, int index, std::string *out) noexcept;

// True when a parsed document (or the bytes of a file) is a configuration the reader can take:
// a root, a section, and a first element "count" holding a number. Anything else hides the
// volume's shares from every load, and is kept rather than overwritten.
bool config_document_readable(struct _xmlDoc *doc) noexcept;
bool config_text_readable(const std::string &text) noexcept;

// What the reader remembers of the files it read as good configurations (isoMount__readXml): by
// identity (device, inode, size, modification and change times), a few per thread. known_readable
// is true for a file that still has the identity it had when it was read well.
void note_readable(int fd) noexcept;
bool known_readable(const char *path) noexcept;

// The document that save_volume_iso_xml writes for volume `index`; nullptr for an index outside
// 0 to 3 or without memory. The caller releases it with free_xml_memory.
struct _xmlDoc *build_config_document(isoMountList *list, int index) noexcept;

// Inserts the shares of a parsed configuration document into `list`, by the reader's rules;
// `volume_path` overwrites the beginning of every share's image path. The document stays the
// caller's.
void read_config_document(isoMountList *list, struct _xmlDoc *doc, const char *volume_path) noexcept;

// True when the `size` bytes at `text` are characters that an XML 1.0 file can carry: valid
// UTF-8 without control characters other than tab, line feed and carriage return. The writer
// leaves out a share with any other text: libxml2 would write it as it is, and the parser would
// then reject the whole file with every share of the volume.
bool is_xml_text(const char *text, std::size_t size) noexcept;

}  // namespace isomount
