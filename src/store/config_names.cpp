/*
 * Collects views of a list's record names in a set, then of names added later; one failed insert
 * turns the index off for good.
 */
#include "store/config_names.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace isomount {

NameIndex::NameIndex(const isoMountList *list) noexcept {
    if (list == nullptr) return;
    try {
        const isoMountNode *rec = list->head;
        for (std::int32_t i = 0; i < list->count && rec != nullptr; ++i, rec = rec->next)
            names_.insert(std::string_view(rec->name, bounded_len(rec->name, sizeof rec->name)));
    } catch (...) {
        // A half-filled set would report names of the list as absent.
        usable_ = false;
    }
}

void NameIndex::add(const char *name) noexcept {
    if (!usable_) return;
    try {
        // Only a view is kept, so the text must outlive the index and stay unchanged.
        names_.insert(std::string_view(name));
    } catch (...) {
        usable_ = false;
    }
}

}  // namespace isomount
