// The C boundary of the access lists: name lists, the list splitter, the entry checks, and the
// validation and deny-all expansion of share records. The group database is asked afresh by
// every call (no snapshot outlives the call).
#include "acl/acl.hpp"
#include "isomount.h"

using namespace isomount::acl;

extern "C" {

ISOMOUNT_API NameList *Init_Name_List(void) { return new_name_list(); }

ISOMOUNT_API NameNode *Insert_Name_Node(NameList *list, const char *name) {
    if (list == nullptr || name == nullptr) return nullptr;
    return append_name(list, name);
}

ISOMOUNT_API void Free_Name_List(NameList *list) {
    if (list == nullptr) return;
    free_name_list(list);
}

ISOMOUNT_API int Print_Name_List(NameList *list) {
    if (list == nullptr) return 0;
    return print_name_list(list);
}

// Nothing to compute beyond the argument itself.
ISOMOUNT_API int Is_Name_Empty(NameList *list) { return list == nullptr || list->count == 0 ? 1 : 0; }

ISOMOUNT_API void retrieve_user_from_group(NameList *list, const char *entry) {
    LiveGroups groups;
    expand_entry(list, entry, groups, nullptr);
}

ISOMOUNT_API char *isoMount_strtok(char *text, const char *separators) {
    if (separators == nullptr) return nullptr;
    return split_next(text, separators);
}

ISOMOUNT_API int check_user(const char *user) { return user_entry_valid(user) ? 1 : 0; }

ISOMOUNT_API int check_group(const char *group) { return look_up_group(group) == GroupLookup::found ? 1 : 0; }

ISOMOUNT_API char *run_check(char *list) {
    LiveGroups groups;
    return validate_list(list, groups);
}

ISOMOUNT_API char *rebuild_user_list_except_input(NameList *except, char *invalid_users) {
    if (except == nullptr || invalid_users == nullptr) return nullptr;
    return rebuild_deny_list(except, invalid_users);
}

ISOMOUNT_API int rebuld_input_data(isoMountNode *node) { return apply_deny_all_rule(node); }

ISOMOUNT_API void check_user_group(isoMountList *list) { check_share_lists(list); }

ISOMOUNT_API char *list_item_compare(isoMountList *list, NameList *names, char *read_list) {
    return drop_listed(list, names, read_list);
}

}  // extern "C"
