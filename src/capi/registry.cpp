// The share list's functions of the public header: their arguments checked, then the registry's
// own functions (registry/registry.hpp).
#include "isomount.h"
#include "common/switches.hpp"
#include "registry/registry.hpp"
#include "store/share.hpp"

using namespace isomount;

namespace {

// The merge switch decides how the exported list calls treat a taken or empty name.
InsertMode insert_mode() noexcept { return merge_mode() ? InsertMode::number : InsertMode::refuse; }

}  // namespace

extern "C" {

// An empty name is answered with nullptr before the list is searched, so this call cannot be used
// to look for a record without a name.
ISOMOUNT_API isoMountNode *check_isoMountShareName(isoMountList *list, const char *name) {
    if (list == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    return find_record(list, name);
}

// The merge switch is read at each call, so changing it affects later inserts and renames.
ISOMOUNT_API int Insert_isoMountNode(isoMountList *list, isoMountNode *node) {
    if (list == nullptr || node == nullptr) return 0;
    return insert_node(list, node, insert_mode());
}

ISOMOUNT_API int Modify_isoMountNode(isoMountList *list, const isoMountNode *node) {
    if (list == nullptr || node == nullptr) return 0;
    return modify_node(list, node);
}

ISOMOUNT_API int Dup_isoMountStruct(isoMountNode *target, const isoMountNode *source) {
    if (target == nullptr || source == nullptr) return 0;
    dup_node(target, source);
    return 1;
}

// Only the current name is checked here. new_name goes on as it came, NULL or empty included, and
// rename_node receives the insert mode with it.
ISOMOUNT_API int Rename_isoMountNode(isoMountList *list, const char *current, const char *new_name) {
    if (list == nullptr || current == nullptr || current[0] == '\0') return 0;
    return rename_node(list, current, new_name, insert_mode());
}

// Unlike the lookup and the rename, this passes an empty name on to the registry.
ISOMOUNT_API void Remove_nodeByName(isoMountList *list, const char *name) {
    if (list == nullptr || name == nullptr) return;
    remove_node(list, name);
}

// Does not consult the merge switch, unlike insert and rename.
ISOMOUNT_API int inc_iso_name(const char *base, isoMountNode *node, isoMountList *list) {
    if (base == nullptr || node == nullptr || list == nullptr) return 0;
    return number_in_list(base, node, list);
}

ISOMOUNT_API void Free_isoMountList(isoMountList *list) {
    if (list != nullptr) free_list(list);
}

ISOMOUNT_API int List_isoMountNode(isoMountList *list) {
    if (list == nullptr) return 0;
    return print_list(list);
}

// A NULL list counts as empty, so a result of 0 also tells the caller that the list pointer is not
// NULL.
ISOMOUNT_API int Is_ListEmpty(isoMountList *list) {
    return (list == nullptr || list->count == 0) ? 1 : 0;
}

}  // extern "C"
