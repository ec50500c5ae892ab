// The share configuration file of one volume: writer (internal) beside the exported reader.
#pragma once

#include "isomount.h"

namespace isomount {

// Writes the shares of volume `index` (0 to 3, an index into volumePoint) from `list` into the
// file at `path` in the configuration file format. An existing file is removed first and the new
// one is created without following a link planted at the path. No result: a file that cannot be
// written leaves no file.
void save_volume_iso_xml(isoMountList *list, const char *path, int index) noexcept;

}  // namespace isomount
