// Name lists: the user names that an access list stands for, built while a list is expanded and
// released within the same call. Nodes come from calloc and go back with free, since other
// programs may build and release these lists through the exported functions too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acl/acl.hpp"
#include "common/debug.hpp"
#include "common/raii.hpp"
#include "common/switches.hpp"
#include "common/text.hpp"

namespace isomount::acl {
namespace {

Allocator g_alloc = nullptr;

struct ExpandContext {
    NameList *names;
    bool *out_of_memory;
};

void add_name(NameList *names, const char *name, bool *out_of_memory) noexcept {
    // A name longer than a node holds is skipped, never cut: a cut name could be some other
    // user's name, who would then be exempted from a deny list or dropped from a read list.
    if (bounded_len(name, kNameMax + 1) > kNameMax) return;
    if (append_name(names, name) == nullptr && out_of_memory != nullptr) *out_of_memory = true;
}

void add_member(void *ctx, const char *member) {
    auto *c = static_cast<ExpandContext *>(ctx);
    dbg_line(member);
    add_name(c->names, member, c->out_of_memory);
}

}  // namespace

void set_allocator_for_tests(Allocator alloc) noexcept { g_alloc = alloc; }

void *allocate(std::size_t count, std::size_t size) noexcept {
    return g_alloc != nullptr ? g_alloc(count, size) : std::calloc(count, size);
}

void expand_entry(NameList *names, const char *entry, GroupSource &groups, bool *out_of_memory) noexcept {
    if (names == nullptr || entry == nullptr) return;
    if (entry[0] != '@') {
        add_name(names, entry, out_of_memory);
        return;
    }
    const char *group = entry + 1;
    dbg("group name = [%s]\n", group);
    // Only the member list counts: a user whose primary group this is, without being listed as a
    // member, is not added.
    ExpandContext ctx{names, out_of_memory};
    groups.for_each_member(group, add_member, &ctx);
}

NameList *new_name_list() noexcept {
    // Zeroed: count 0, no head, no tail.
    return static_cast<NameList *>(allocate(1, sizeof(NameList)));
}

NameNode *append_name(NameList *list, const char *name) noexcept {
    std::size_t n = bounded_len(name, sizeof(NameNode::name));
    if (n > kNameMax) return nullptr;
    auto *node = static_cast<NameNode *>(allocate(1, sizeof(NameNode)));
    if (node == nullptr) return nullptr;
    std::memcpy(node->name, name, n);
    if (list->count == 0) {
        list->head = node;
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    ++list->count;
    return node;
}

void free_name_list(NameList *list) noexcept {
    while (list->count > 0 && list->head != nullptr) {
        NameNode *node = list->head;
        if (list->count == 1) {
            list->head = nullptr;
            list->tail = nullptr;
        } else {
            list->head = node->next;
        }
        --list->count;
        std::free(node);
    }
    std::free(list);
}

int print_name_list(NameList *list) noexcept {
    if (!debug_on()) return 0;
    int printed = 0;
    for (NameNode *n = list->head; n != nullptr && printed < list->count; n = n->next, ++printed)
        std::printf("Name = %.*s\n", static_cast<int>(sizeof n->name), n->name);
    return printed;
}

}  // namespace isomount::acl

void isomount::NameListFree::operator()(NameList *list) const noexcept {
    if (list != nullptr) acl::free_name_list(list);
}
