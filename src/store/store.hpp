// Loading, committing and merging share configurations (internal interface for the share
// operations).
#pragma once

#include "isomount.h"

namespace isomount {

// Rewrites every volume's configuration from `list`: removes every current file
// (removeConfigFileinHidden), then for volume indices 0 to 3 writes the temporary file, stores it
// where the file and the mount point exist and deletes it, then runs "sync".
void isoMount_commit(isoMountList *list) noexcept;

}  // namespace isomount
