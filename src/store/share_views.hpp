// The read-only look at the shares of the public header (isoMount_shares_open and the rest), on
// handles and names their callers checked for NULL.
#pragma once

#include <cstddef>

#include "isomount.h"

namespace isomount {

isoMountShares *shares_open() noexcept;
const isoMountShareView *shares_next(isoMountShares *shares) noexcept;
const isoMountShareView *shares_find(isoMountShares *shares, const char *name) noexcept;
std::size_t shares_count(const isoMountShares *shares) noexcept;
void shares_close(isoMountShares *shares) noexcept;

}  // namespace isomount
