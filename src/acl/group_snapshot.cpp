// One enumeration of the group database for the length of one call. With the files backend each
// getgrnam rereads the whole group file and each expansion is a whole getgrent pass; over every
// share of every volume that is seconds. The snapshot reads the database once, answers from
// memory, and dies with the call, so no stale answer survives into the next one.
#include <cstring>
#include <grp.h>
#include <new>

#include "acl/acl.hpp"
#include "common/raii.hpp"

namespace isomount::acl {
namespace {

using GroupEnumeration = Enumeration<setgrent, endgrent>;

}  // namespace

bool GroupSnapshot::ensure_loaded() noexcept {
    if (tried_) return usable_;
    tried_ = true;
    try {
        {
            GroupEnumeration e;
            while (group *gr = getgrent()) {
                if (gr->gr_name == nullptr) continue;
                Group g{gr->gr_name, {}};
                for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
                groups_.push_back(std::move(g));
            }
        }
        // groups_ no longer changes, so views of its strings stay valid.
        for (std::size_t i = 0; i < groups_.size(); ++i) by_name_[groups_[i].name].push_back(i);
        usable_ = true;
    } catch (...) {
        groups_.clear();
        by_name_.clear();
        usable_ = false;
    }
    return usable_;
}

GroupLookup GroupSnapshot::lookup_once(const char *name) noexcept {
    // Not enumerated: a directory service may still resolve it by name. Ask once per name.
    try {
        auto it = looked_up_.find(name);
        if (it == looked_up_.end()) it = looked_up_.emplace(name, look_up_group(name)).first;
        return it->second;
    } catch (...) {
        return look_up_group(name);
    }
}

bool GroupSnapshot::exists(const char *name) noexcept {
    if (ensure_loaded() && by_name_.find(std::string_view(name)) != by_name_.end()) return true;
    return lookup_once(name) == GroupLookup::found;
}

bool GroupSnapshot::unknown(const char *name) noexcept {
    if (ensure_loaded() && by_name_.find(std::string_view(name)) != by_name_.end()) return false;
    return lookup_once(name) == GroupLookup::missing;
}

void GroupSnapshot::for_each_member(const char *name, MemberFn fn, void *ctx) noexcept {
    if (!ensure_loaded()) {
        live_.for_each_member(name, fn, ctx);
        return;
    }
    auto it = by_name_.find(std::string_view(name));
    if (it == by_name_.end()) return;
    for (std::size_t i : it->second)
        for (const std::string &m : groups_[i].members) fn(ctx, m.c_str());
}

const std::unordered_set<std::string_view> *GroupSnapshot::member_set(std::string_view name) {
    if (!ensure_loaded()) return nullptr;
    auto found = member_sets_.find(name);
    if (found != member_sets_.end()) return &found->second;
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return &no_members_;
    std::size_t total = 0;
    for (std::size_t i : it->second) total += groups_[i].members.size();
    std::unordered_set<std::string_view> set;
    set.reserve(total);
    for (std::size_t i : it->second)
        for (const std::string &m : groups_[i].members)
            if (m.size() <= kNameMax) set.insert(m);
    return &member_sets_.emplace(it->first, std::move(set)).first->second;
}

}  // namespace isomount::acl
