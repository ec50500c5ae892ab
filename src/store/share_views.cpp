// The read-only look at the shares: the compact table of the share operations, with a small view
// of every share that the list would hold. Programs that only read the shares (listings, status,
// the SMB publisher) never need the 17 KB records, which at thousands of shares cost more memory
// than everything else they do.
#include <cstring>
#include <new>
#include <vector>

#include "common/last_error.hpp"
#include "isomount.h"
#include "store/share_table.hpp"

struct isoMountShares {
    isomount::ShareTable table;
    std::vector<isoMountShareView> views;
    std::size_t next = 0;
};

extern "C" {

ISOMOUNT_API isoMountShares *isoMount_shares_open(void) {
    isomount::clear_last_error();
    auto *shares = new (std::nothrow) isoMountShares;
    if (shares == nullptr || !isomount::load_shares(&shares->table)) {
        delete shares;
        isomount::set_last_error("no memory to load the shares");
        return nullptr;
    }
    try {
        // Hidden shares (a name an earlier share holds) are not in a list, so not in the look.
        shares->views.reserve(shares->table.visible());
        for (const isomount::Share &s : shares->table.shares())
            if (!s.hidden) shares->views.push_back(isomount::lean_view_of(s));
    } catch (const std::bad_alloc &) {
        delete shares;
        isomount::set_last_error("no memory to load the shares");
        return nullptr;
    }
    return shares;
}

ISOMOUNT_API const isoMountShareView *isoMount_shares_next(isoMountShares *shares) {
    if (shares == nullptr || shares->next >= shares->views.size()) return nullptr;
    return &shares->views[shares->next++];
}

ISOMOUNT_API const isoMountShareView *isoMount_shares_find(isoMountShares *shares, const char *name) {
    if (shares == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    for (const isoMountShareView &v : shares->views)
        if (std::strcmp(v.name, name) == 0) return &v;
    return nullptr;
}

ISOMOUNT_API size_t isoMount_shares_count(const isoMountShares *shares) {
    return shares != nullptr ? shares->views.size() : 0;
}

ISOMOUNT_API void isoMount_shares_close(isoMountShares *shares) { delete shares; }

}  // extern "C"
