// The shares as the writers and the commit see them, whatever holds them: the share operations'
// compact table (store/share_table.hpp) or a record list of the exported interface (its view is
// the record list's, registry/registry.hpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "isomount.h"

namespace isomount {

// The texts of a share as they go into the file, each up to its terminator (records are read in
// place by other programs, which may have filled a field to its last byte), and its numbers. The
// views point into whatever holds the share.
struct ItemTexts {
    std::string_view name, comment, path, mount_path, read_list, invalid_users, available;
};
struct ShareView {
    ItemTexts t;
    std::int32_t media_flag = 0, remote_access = 0, share_access_locked = 0, target_path = 0;
};

// Every share, in order.
class ShareSource {
  public:
    using Visit = bool (*)(void *ctx, const ShareView &share);
    // Calls visit(ctx, share) for every share in order until one returns false, and then returns
    // false. The view given is valid during its call only (a walk may fill one view again for
    // every share). What visit throws passes through.
    virtual bool each(Visit visit, void *ctx) const = 0;

    template <class F>
    bool for_each(F &f) const {
        return each([](void *ctx, const ShareView &share) { return (*static_cast<F *>(ctx))(share); },
                    const_cast<void *>(static_cast<const void *>(&f)));
    }

  protected:
    ShareSource() = default;
    ShareSource(const ShareSource &) = default;
    ShareSource &operator=(const ShareSource &) = default;
    ~ShareSource() = default;
};

}  // namespace isomount
