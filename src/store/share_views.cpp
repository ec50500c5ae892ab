// The read-only look at the shares: the loaded collection, with a small view of every share that
// the list would hold. Programs that only read the shares (listings, status, the SMB publisher)
// never need the 17 KB records, which at thousands of shares cost more memory than everything
// else they do.
#include "store/share_views.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "common/last_error.hpp"
#include "store/share_table.hpp"

struct isoMountShares {
    isomount::ShareTable table;
    std::vector<isoMountShareView> views;
    std::size_t next = 0;
};

namespace isomount {

isoMountShares *shares_open() noexcept {
    clear_last_error();
    auto *shares = new (std::nothrow) isoMountShares;
    if (shares == nullptr || !load_shares(&shares->table)) {
        delete shares;
        set_last_error("no memory to load the shares");
        return nullptr;
    }
    try {
        // Hidden shares (a name an earlier share holds) are not in a list, so not in the look.
        shares->views.reserve(shares->table.visible());
        for (const Share &s : shares->table.shares())
            if (!s.hidden) shares->views.push_back(lean_view_of(s));
    } catch (const std::bad_alloc &) {
        delete shares;
        set_last_error("no memory to load the shares");
        return nullptr;
    }
    return shares;
}

const isoMountShareView *shares_next(isoMountShares *shares) noexcept {
    if (shares->next >= shares->views.size()) return nullptr;
    return &shares->views[shares->next++];
}

const isoMountShareView *shares_find(isoMountShares *shares, const char *name) noexcept {
    for (const isoMountShareView &v : shares->views)
        if (std::strcmp(v.name, name) == 0) return &v;
    return nullptr;
}

std::size_t shares_count(const isoMountShares *shares) noexcept { return shares->views.size(); }

void shares_close(isoMountShares *shares) noexcept { delete shares; }

}  // namespace isomount
