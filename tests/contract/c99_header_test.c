/* A C99 program against the public header and the shared library: a C++-ism in the header fails
 * this build, and the published layout is checked from C as other programs of the device see it. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "isomount.h"

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

int main(void) {
    isoMountList *list;
    isoMountNode node;

    /* Layout as the callers read it (the pointer width decides the trailing members). */
    CHECK(offsetof(isoMountNode, comment) == 512);
    CHECK(offsetof(isoMountNode, path) == 1024);
    CHECK(offsetof(isoMountNode, mount_path) == 5120);
    CHECK(offsetof(isoMountNode, read_list) == 9216);
    CHECK(offsetof(isoMountNode, invalid_users) == 13312);
    CHECK(offsetof(isoMountNode, media_flag) == 17408);
    CHECK(offsetof(isoMountNode, available) == 17424);
    CHECK(offsetof(isoMountNode, next) == 17432);
    CHECK(sizeof(isoMountNode) == (sizeof(void *) == 8 ? 17440u : 17436u));
    CHECK(offsetof(isoMountList, head) == 8);
    CHECK(sizeof(isoMountList) == 8 + 2 * sizeof(void *));
    CHECK(offsetof(NameList, head) == sizeof(void *));
    CHECK(offsetof(NameNode, next) == 512);
    CHECK(sizeof(hd_raid_info) == 10432);
    CHECK(offsetof(hd_raid_info, share_name_c_part) == 2240);

    /* The list operations work from C with C's own allocation. */
    list = (isoMountList *)calloc(1, sizeof *list);
    CHECK(list != NULL);
    if (list == NULL) return 1;
    memset(&node, 0, sizeof node);
    snprintf(node.name, sizeof node.name, "%s", "disc");
    snprintf(node.path, sizeof node.path, "%s", "/mnt/HD/HD_a2/disc.iso");
    node.remote_access = 5;
    Insert_isoMountNode(list, &node);
    CHECK(list->count == 1);
    CHECK(check_isoMountShareName(list, "disc") == list->head);
    CHECK(list->head->remote_access == 1);
    CHECK(strcmp(list->head->available, "yes") == 0);
    CHECK(Is_ListEmpty(list) == 0);
    Free_isoMountList(list);

    if (failures) return 1;
    puts("c99 header test: ok");
    return 0;
}
