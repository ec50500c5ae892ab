// The names of a share list, for the configuration reader's membership tests in constant time.
#pragma once

#include <string_view>
#include <unordered_set>

#include "isomount.h"

namespace isomount {

// The names of a list's records, for membership tests in constant time. The views point into the
// records' name fields, which do not move while the list lives. Without memory the index is not
// usable and the caller falls back to the list's own lookup.
class NameIndex {
  public:
    explicit NameIndex(const isoMountList *list) noexcept;
    bool usable() const noexcept { return usable_; }
    bool contains(const char *name) const noexcept { return names_.count(std::string_view(name)) != 0; }
    void add(const char *name) noexcept;

  private:
    std::unordered_set<std::string_view> names_;
    bool usable_ = true;
};

}  // namespace isomount
