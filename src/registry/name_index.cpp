// Name index of share lists, kept beside the lists: the published list header has exactly four
// members and other programs read it in place, so there is no room in it for anything else.
//
// Without an index every insert looks its name up along the whole list, and every numbered name
// of the merge tries disc_2, disc_3, ... along the whole list again, so building a list of n
// shares costs O(n^2) and numbering n shares of one name O(n^3). With it both are linear.
//
// The index is a cache and never the truth: an entry is used only while the list's head, tail and
// count are still those the index last saw (anything else, a list changed by hand among them,
// rebuilds it from the list), a name it finds is checked against the record itself, and a list
// whose count is 0 starts a fresh entry. Only a few lists are indexed at once (the least recently
// used entry makes room), so a list released with plain free() instead of Free_isoMountList costs
// at most one entry until it is evicted. Without memory the callers walk the list as before.
#include "registry/registry.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace isomount {
namespace name_index {

namespace {

constexpr std::size_t kMaxLists = 8;

std::string_view name_key(const char *name) noexcept {
    return std::string_view(name, bounded_len(name, ISOMOUNT_NAME_SIZE));
}

// Lookups by string_view without building a std::string for every query.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct Entry {
    const isoMountList *list = nullptr;
    // The list's state when the index last matched it.
    const isoMountNode *head = nullptr;
    const isoMountNode *tail = nullptr;
    std::int32_t count = 0;
    std::uint64_t used = 0;
    bool duplicates = false;  // a name occurs twice (a list built by hand): removals rebuild
    NameMap<isoMountNode *> first;  // first record of each name
    // For inc_iso_name: every candidate number below the hint of a base is known to be taken.
    NameMap<int> number_hint;

    bool matches(const isoMountList *l) const noexcept {
        return l->head == head && l->tail == tail && l->count == count;
    }
    void seen(const isoMountList *l) noexcept {
        head = l->head;
        tail = l->tail;
        count = l->count;
    }
    // Throws std::bad_alloc.
    void rebuild(isoMountList *l) {
        first.clear();
        number_hint.clear();
        duplicates = false;
        std::int32_t i = 0;
        for (isoMountNode *rec = l->head; rec != nullptr && i < l->count; rec = rec->next, ++i) {
            if (!first.emplace(std::string(name_key(rec->name)), rec).second) duplicates = true;
        }
        seen(l);
    }
};

struct Table {
    std::mutex mutex;
    std::vector<std::unique_ptr<Entry>> entries;
    std::uint64_t clock = 0;

    Entry *entry(const isoMountList *l) noexcept {
        for (auto &e : entries) {
            if (e->list == l) {
                e->used = ++clock;
                return e.get();
            }
        }
        return nullptr;
    }
    void drop(const isoMountList *l) noexcept {
        for (auto &e : entries) {
            if (e->list == l) {
                e = std::move(entries.back());
                entries.pop_back();
                return;
            }
        }
    }
    // The entry of `l`, rebuilt when it is out of step; nullptr without memory.
    Entry *ensure(isoMountList *l) noexcept {
        Entry *e = entry(l);
        try {
            if (e == nullptr) {
                if (entries.size() >= kMaxLists) {
                    auto oldest = entries.begin();
                    for (auto it = entries.begin(); it != entries.end(); ++it)
                        if ((*it)->used < (*oldest)->used) oldest = it;
                    entries.erase(oldest);
                }
                entries.push_back(std::make_unique<Entry>());
                e = entries.back().get();
                e->list = l;
                e->used = ++clock;
                e->rebuild(l);
            } else if (l->count == 0 || !e->matches(l)) {
                e->rebuild(l);
            }
            return e;
        } catch (...) {
            drop(l);
            return nullptr;
        }
    }
};

// Never destroyed: lists may still be released from other static destructors at exit.
Table &table() noexcept {
    static Table *t = new Table;
    return *t;
}

isoMountNode *walk(isoMountList *l, const char *name) noexcept {
    for (isoMountNode *rec = l->head; rec != nullptr; rec = rec->next) {
        if (std::strncmp(rec->name, name, sizeof rec->name) == 0) return rec;
    }
    return nullptr;
}

}  // namespace

isoMountNode *find(isoMountList *list, const char *name, bool build) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry *e = build ? t.ensure(list) : t.entry(list);
    if (e == nullptr || !e->matches(list)) return walk(list, name);
    auto it = e->first.find(name_key(name));
    if (it == e->first.end()) return nullptr;
    if (std::strncmp(it->second->name, name, sizeof it->second->name) == 0) return it->second;
    // A record renamed in place behind our back: forget the index, trust the list.
    t.drop(list);
    return walk(list, name);
}

void appended(isoMountList *list, isoMountNode *rec, const isoMountNode *old_head,
              const isoMountNode *old_tail, std::int32_t old_count) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry *e = t.entry(list);
    if (e == nullptr) return;
    if (e->head != old_head || e->tail != old_tail || e->count != old_count) {
        t.drop(list);  // it was out of step before the append
        return;
    }
    try {
        if (!e->first.emplace(std::string(name_key(rec->name)), rec).second) e->duplicates = true;
        e->seen(list);
    } catch (...) {
        t.drop(list);
    }
}

void removed(isoMountList *list, const isoMountNode *rec, const isoMountNode *old_head,
             const isoMountNode *old_tail, std::int32_t old_count) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry *e = t.entry(list);
    if (e == nullptr) return;
    if (e->duplicates || e->head != old_head || e->tail != old_tail || e->count != old_count) {
        t.drop(list);
        return;
    }
    auto it = e->first.find(name_key(rec->name));
    if (it == e->first.end() || it->second != rec) {
        t.drop(list);
        return;
    }
    e->first.erase(it);
    // The removed name may be a numbered candidate of any base: it is free again.
    e->number_hint.clear();
    e->seen(list);
}

int number_hint(isoMountList *list, const char *stem) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry *e = t.entry(list);
    if (e == nullptr || !e->matches(list)) return 2;
    auto it = e->number_hint.find(name_key(stem));
    return it != e->number_hint.end() ? it->second : 2;
}

void note_number(isoMountList *list, const char *stem, int n) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry *e = t.entry(list);
    if (e == nullptr || !e->matches(list)) return;
    try {
        e->number_hint[std::string(name_key(stem))] = n;
    } catch (...) {
        e->number_hint.clear();
    }
}

void drop(const isoMountList *list) noexcept {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.drop(list);
}

}  // namespace name_index
}  // namespace isomount
