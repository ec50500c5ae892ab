// The configuration file of a volume built as a libxml2 document tree, element by element, as
// libxml2's own API builds it: the oracle that the library's stream writer is compared with
// (saved with xmlSaveFormatFileEnc and "UTF-8", formatting on, its bytes are the writer's).
// Free of the test framework, so that the fuzz build (no tests) uses it too.
#pragma once

#include <libxml/tree.h>

#include "isomount.h"

namespace xmloracle {

// The document of volume `index` (0 to 3, an index into volumePoint) for `list`: the root config,
// its section iso_mount, the count of the volume's shares and one item per share that the file
// holds; nullptr for an index outside 0 to 3 or without memory. The caller releases it with
// free_xml_memory.
xmlDoc *build_config_document(isoMountList *list, int index) noexcept;

}  // namespace xmloracle
