/*
 * isomount.h - the public C interface of libisomount.
 *
 * libisomount manages ISO shares on the storage device: disc images loop-mounted under
 * "/mnt/isoMount/<name>", recorded per data volume as XML in the platform's hidden data store,
 * and offered by the SMB and AFP services. Other programs of the device load the library, call
 * these functions and read the structures below in place, so the field order and widths of every
 * published struct and the exported names are a fixed contract (they are pinned by static
 * assertions for x86_64 and 32-bit ARM EABI inside the library).
 *
 * General rules, unless a function says otherwise:
 *  - Texts are NUL-terminated byte strings. A text that does not fit a fixed field is cut at the
 *    field and always terminated; nothing is ever written past a field or a documented buffer.
 *  - A NULL pointer argument is tolerated and gives the "nothing done" result of the function.
 *  - Memory handed to the caller (share lists, strings) comes from malloc/calloc; release it with
 *    free (lists with Free_isoMountList / Free_Name_List).
 *  - Records passed into list operations stay the caller's; the list keeps its own copies.
 *  - No function takes a lock and several keep process-wide state (itoa, get_admin, the access-
 *    list tokenizer, libxml2 use, fixed temporary files): callers run the library's operations
 *    one at a time, also across processes.
 *
 * Valid C99 and C++.
 */
#ifndef ISOMOUNT_H
#define ISOMOUNT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define ISOMOUNT_API __attribute__((visibility("default")))
#define ISOMOUNT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ISOMOUNT_API
#define ISOMOUNT_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Widths of the text fields, terminator included. */
#define ISOMOUNT_NAME_SIZE 512
#define ISOMOUNT_PATH_SIZE 4096
#define ISOMOUNT_LIST_SIZE 4096
#define ISOMOUNT_AVAILABLE_SIZE 8
/* Size of the output buffer that get_xml_value writes (the reader's value buffer). */
#define ISOMOUNT_XML_VALUE_SIZE 12288

/* ------------------------------------------------------------------------------------------ */
/* Share record and share list                                                                 */
/* ------------------------------------------------------------------------------------------ */

/* One ISO share. Field order and widths are published; other programs read lists in place. */
typedef struct isoMountNode {
    char name[512];          /* share name, at most 511 bytes, compared byte for byte */
    char comment[512];
    char path[4096];         /* image file on a data volume, e.g. /mnt/HD/HD_a2/iso/disc.iso */
    char mount_path[4096];   /* "/mnt/isoMount/" + the name the share had when it was added */
    char read_list[4096];    /* access list: "#user#,#@group#" */
    char invalid_users[4096];
    int32_t media_flag;      /* stored and copied unchanged */
    int32_t remote_access;   /* 0 or 1 in a list */
    int32_t share_access_locked; /* 0 or 1 in a list */
    int32_t target_path;     /* 0 or 1 in a list (an integer switch, not a path) */
    char available[8];       /* "yes", "no" or empty */
    struct isoMountNode *next;
} isoMountNode;

/* Share list header. Records are appended at the tail; exactly `count` records hang off `head`. */
typedef struct isoMountList {
    int32_t changed;         /* set to 1 by the load-time access-list check when it drops an entry */
    int32_t count;
    isoMountNode *head;
    isoMountNode *tail;      /* meaningful only while count > 0 */
} isoMountList;

/* Process-wide switches. isoMount_dbg_flag: debug output while nonzero. isoMerge_flag: while
 * nonzero, an insert of a taken or empty name gets a numbered name instead of being refused (set
 * by merge_ads_local_iso_xml and left set). */
ISOMOUNT_API extern int isoMount_dbg_flag;
ISOMOUNT_API extern int isoMerge_flag;

/* First record named `name` in list order; NULL for a NULL list, a NULL or empty name, or no match. */
ISOMOUNT_API isoMountNode *check_isoMountShareName(isoMountList *list, const char *name);

/* Appends a copy of `node` at the tail. A taken or empty name is refused while isoMerge_flag is 0
 * (list and node unchanged, nothing printed); while it is nonzero the node's own `name` is
 * rewritten with the first free numbered variant (see inc_iso_name), two lines report it on
 * standard output (always), and the copy is appended. Flags are normalised to 0/1 and `available`
 * to "yes"/"no" by the flag and availability rule. A text field of `node` without a terminator is
 * cut at the field (never inside a UTF-8 character).
 * Returns 1 when a record was appended, 0 otherwise (refused, no memory, NULL argument). */
ISOMOUNT_API int Insert_isoMountNode(isoMountList *list, isoMountNode *node);

/* The stored form of an invalid-users list: ISOMOUNT_DENY_ENTRY alone for an empty list, otherwise
 * ISOMOUNT_DENY_PREFIX followed by the list. */
#define ISOMOUNT_DENY_ENTRY "#nobody#"
#define ISOMOUNT_DENY_PREFIX ISOMOUNT_DENY_ENTRY ","

/* Applies the settings of `node` (not a record of the list) to the list's record of the same
 * name: comment, read_list, invalid_users (stored as "#nobody#,<list>", or "#nobody#" when empty),
 * the four integers and `available`. Name, path, mount_path and list position stay.
 * Returns 0 when no record has that name (nothing changed), 1 when the record was changed.
 * An invalid-users list that would not fit its field once "#nobody#," is put in front is cut at
 * the field. */
ISOMOUNT_API int Modify_isoMountNode(isoMountList *list, const isoMountNode *node);

/* Copies the six texts of `source` into `target` and applies the flag and availability rule;
 * target->next is not touched. Returns 1, or 0 for a NULL argument. */
ISOMOUNT_API int Dup_isoMountStruct(isoMountNode *target, const isoMountNode *source);

/* Gives the first record named `current` the name `new_name` and moves it to the end of the list
 * (renaming a record to its own name just moves it). Never loses a record: while isoMerge_flag is
 * 0, a new name that is empty (or NULL) or taken by another record is refused, and when memory
 * runs out nothing is changed either; while it is nonzero such a name is numbered as by
 * Insert_isoMountNode. Prints "find" and the list while isoMount_dbg_flag is nonzero.
 * Returns 1 when renamed, 0 when nothing changed. */
ISOMOUNT_API int Rename_isoMountNode(isoMountList *list, const char *current, const char *new_name);

/* Takes the first record named `name` out of the list and frees it; nothing when none matches. */
ISOMOUNT_API void Remove_nodeByName(isoMountList *list, const char *name);

/* Writes the first free variant "<base>_<n>" (n = 2, 3, ...) into node->name and prints
 * "inc_iso_name-----[%s]\n" (always). `base` may be node->name itself. On a base too long for
 * the suffix, the base is shortened (never inside a UTF-8 character) so that "_<n>" stays whole:
 * the result is never longer than 511 bytes and every candidate is distinct.
 * Returns the number n used, or 0 (nothing written) for a NULL argument. */
ISOMOUNT_API int inc_iso_name(const char *base, isoMountNode *node, isoMountList *list);

/* Frees exactly `count` records from head onwards, then the header. NULL is ignored. */
ISOMOUNT_API void Free_isoMountList(isoMountList *list);

/* Prints every record as eleven lines to standard output (always). Returns the number printed
 * (0 for NULL). */
ISOMOUNT_API int List_isoMountNode(isoMountList *list);

/* 1 when count is 0 (or the list is NULL), else 0. */
ISOMOUNT_API int Is_ListEmpty(isoMountList *list);


/* ------------------------------------------------------------------------------------------ */
/* Share configuration file                                                                    */
/* ------------------------------------------------------------------------------------------ */

struct _xmlNode; /* libxml2's xmlNode */
struct _xmlDoc;  /* libxml2's xmlDoc */

/* Reads one configuration file and inserts its shares into `list` (Insert_isoMountNode rules).
 * `volume_path` ("/mnt/HD/HD_a2") overwrites the beginning of every share's image path (NULL:
 * paths as stored). A missing, unreadable or malformed file, a NULL list or path, and a path
 * longer than 4095 bytes insert nothing; a malformed item alone is skipped. Element texts longer
 * than their record field are cut at the field, never inside a UTF-8 character. The file is
 * never changed. */
ISOMOUNT_API void isoMount__readXml(isoMountList *list, const char *xml_path, const char *volume_path);

/* Decimal text of `value` in one process-wide 32-byte buffer; the next call overwrites it. */
ISOMOUNT_API char *itoa(int value);

/* When `node` is an element named `name` (other node kinds never match), copies its text content
 * (entity references resolved) into `out` and returns `out`; else NULL, `out` untouched.
 * `out` must hold ISOMOUNT_XML_VALUE_SIZE (12288) bytes; a longer text is cut there (never inside
 * a UTF-8 character). */
ISOMOUNT_API char *get_xml_value(struct _xmlNode *node, const char *name, char *out);

/* Releases a document (xmlFreeDoc). libxml2's global state is left alone: the host program and
 * other libraries in the process may use libxml2 too. NULL is ignored. */
ISOMOUNT_API void free_xml_memory(struct _xmlDoc *doc);

/* Rewrites every "&" as "&amp;" in place. `text` must have room for 4100 bytes; the output stops
 * once it has reached 4095 bytes (so it never exceeds 4099 bytes plus the terminator). */
ISOMOUNT_API void convert_xml_special_char(char *text);

/* Rewrites every "&amp;" as "&" in place, in one left-to-right pass. `text` shorter than 4096 bytes
 * (a longer text is cut to 4095 bytes). */
ISOMOUNT_API void recover_special_char(char *text);

/* ------------------------------------------------------------------------------------------ */
/* Volume table and share loading                                                              */
/* ------------------------------------------------------------------------------------------ */

/* The number of data volumes: volumePoint, the volume indices (0 to ISOMOUNT_VOLUME_COUNT - 1) and
 * the volume numbers of the hidden partitions (1 to ISOMOUNT_VOLUME_COUNT) all count to it. */
#define ISOMOUNT_VOLUME_COUNT 4

/* The four volume mount points "/mnt/HD/HD_a2" .. "/mnt/HD/HD_d2", indexed 0 to 3. */
ISOMOUNT_API extern const char *volumePoint[ISOMOUNT_VOLUME_COUNT];
/* "/mnt/HD_a4/.systemfile/.iso_mount.xml" and "/mnt/HD_b4/.systemfile/.iso_mount.xml". */
ISOMOUNT_API extern const char *ISO_MOUNT_XML_PATH[2];

/* Looks up "Volume_<n> = <dir>" in /etc/shared_name and writes "/mnt/HD/<dir>" into `volume_path`
 * (a buffer of at least 32 bytes; nothing beyond 32 bytes is written, and nothing at all unless the
 * result is 1). The first line holding that text decides; trailing control characters of a line
 * are ignored. 1 when found; 0 when not listed (a first line whose volume path would be longer than
 * 31 bytes counts as not listed, and a line longer than 4095 bytes is no line of the file); -1,
 * with a message, when the buffer is NULL or the file cannot be opened. */
ISOMOUNT_API int isVolumeExist(int n, char *volume_path);

/* Loads every share of every listed volume into a new list (possibly empty) with validated
 * access lists; of two shares of one name the lower volume number's stays. A missing or broken
 * configuration file costs only its own volume's shares. NULL when memory runs out for the list
 * or for any of its shares: a part of the shares is never handed out as all of them. The caller
 * owns the list and releases it with Free_isoMountList. */
ISOMOUNT_API isoMountList *isoMount__getInfo(void);

/* ------------------------------------------------------------------------------------------ */
/* Commit and service notification                                                             */
/* ------------------------------------------------------------------------------------------ */

/* Deletes ".iso_mount_merge.xml" in every hidden data directory of every listed volume (a
 * directory whose file path would be longer than 4095 bytes is left alone), under the operation
 * lock (nothing is deleted when it cannot be had). No share operation calls it: a commit replaces
 * each volume's file whole instead. */
ISOMOUNT_API void removeConfigFileinHidden(void);

/* Migrates the first listed volume that has no current configuration from its older files
 * (".iso_mount_ads.xml" while ADS mode is on, then ".iso_mount.xml"; an older file whose location
 * is longer than 511 bytes is not read), stores its configuration and runs "iso_mount -o",
 * "cifsconf", "atalkconf" (after the operation lock is released). One volume per call. Returns the
 * status of "atalkconf"; 0 when no volume needed merging (nothing written, no command run); -1 when
 * no memory, when the operation lock could not be had, or when the configuration could not be
 * stored (the volume keeps what it had, no command runs; isoMount_last_error says why): that is
 * ISOMOUNT_MERGE_FAILED. Sets isoMerge_flag to 1 (and leaves it set). */
#define ISOMOUNT_MERGE_FAILED (-1)
ISOMOUNT_API int merge_ads_local_iso_xml(void);

/* Runs "cifsconf" and returns the status that system() gives. */
ISOMOUNT_API int run_cifsconf(void);

/* Runs "usagestat --iso-share-num <number of records in list>" (counted along `next`, not taken
 * from `count`); returns iso_vasystem's result. A NULL list runs nothing and gives -1. */
ISOMOUNT_API int isoMount_usagestat(isoMountList *list);

/* ------------------------------------------------------------------------------------------ */
/* Access lists                                                                                */
/* ------------------------------------------------------------------------------------------ */

/* Access lists hold entries "#user#" and "#@group#" joined by ","; when read, any run of "#" and ","
 * separates entries. The invalid-users list "#nobody#,#@allaccount#" (the deny-all marker, found
 * anywhere in a list) refuses everybody who is not on the read list. List arguments are 4096-byte
 * record fields: nothing is read or written past them.
 * Not reentrant: the splitter keeps one process-wide position, and the user and group database
 * enumerations are process-wide. Every enumeration these functions start is rewound first and
 * closed (endpwent/endgrent) before they return. */

/* Splitter with one process-wide saved position (not reentrant). `text` (modified: the separators
 * behind each entry become NUL bytes) starts a new split, NULL continues the last one. Returns the
 * next entry inside `text`, or NULL when there is none. Every entry after the first is non-empty;
 * the first is empty (the text's terminator) for a text of separators only or an empty text.
 * The text must outlive its split. NULL `separators` gives NULL and leaves the position alone. */
ISOMOUNT_API char *isoMount_strtok(char *text, const char *separators);

/* 1 when a user entry of this name is to stay in a list: every non-empty name, without asking
 * the database (a user the directory cannot resolve right now is not dropped). 0 for "" or NULL. */
ISOMOUNT_API int check_user(const char *user);

/* 1 when the group database has a group of this name (getgrnam_r finds one), else 0 (also NULL,
 * and also when the lookup itself fails). */
ISOMOUNT_API int check_group(const char *group);

/* Rewrites an access list (a 4096-byte field) in canonical form "#a#,#@g#": user entries stay when
 * non-empty, group entries unless the database answers that the group does not exist (a failed
 * lookup keeps the entry); order and duplicates are kept. An empty list,
 * and a rebuilt list that would not fit the field, leave the list unchanged (never cut). Returns
 * `list` (NULL for NULL). */
ISOMOUNT_API char *run_check(char *list);

/* A user name of an expanded access list. */
typedef struct NameNode {
    char name[512];
    struct NameNode *next;
} NameNode;

/* Header of a name list; exactly `count` nodes hang off `head`. Header and nodes come from
 * calloc; release them with Free_Name_List. */
typedef struct NameList {
    int32_t count;
    NameNode *head;
    NameNode *tail;          /* meaningful only while count > 0 */
} NameList;

/* A new empty name list, or NULL without memory. */
ISOMOUNT_API NameList *Init_Name_List(void);
/* Appends a copy of `name` at the tail (duplicates kept); returns the node. NULL, list unchanged,
 * without memory, for a NULL argument, or for a name longer than 511 bytes (never cut: a cut name
 * could be another user's). */
ISOMOUNT_API NameNode *Insert_Name_Node(NameList *list, const char *name);
/* Frees every node and the header. NULL is ignored. */
ISOMOUNT_API void Free_Name_List(NameList *list);
/* Prints "Name = %s\n" per name while isoMount_dbg_flag is nonzero; returns the count printed. */
ISOMOUNT_API int Print_Name_List(NameList *list);
/* 1 when count is 0 (or the list is NULL), else 0. */
ISOMOUNT_API int Is_Name_Empty(NameList *list);

/* Appends the user names of one access-list entry as isoMount_strtok returns it: a user entry
 * itself; a group entry ("@g") the member-list names of every group named g, in database order
 * (a user whose primary group g is, without being a member, is not added). Names longer than 511
 * bytes are skipped. Prints "group name = [%s]\n" and each member while isoMount_dbg_flag is
 * nonzero. NULL arguments do nothing. */
ISOMOUNT_API void retrieve_user_from_group(NameList *list, const char *entry);

/* Overwrites `invalid_users` (a 4096-byte field) with every database user, in database order, who
 * is neither a service account (root, nobody, ftp, sshd, squeezecenter, messagebus) nor named in
 * `except`, in canonical form (empty when nobody is left). Returns `invalid_users`; NULL when the
 * result does not fit the field (the field is then left unchanged: a deny list is never stored in
 * part) or for a NULL argument. Traces to standard output while isoMount_dbg_flag is exactly 1. */
ISOMOUNT_API char *rebuild_user_list_except_input(NameList *except, char *invalid_users);

/* Applies the deny-all rule to the caller's record: when its invalid_users holds the marker and
 * its read_list is not empty, invalid_users becomes the list of every user whom the read list does
 * not name directly or through a group. The read list is not changed.
 * Returns 1 when the record is as the rule wants it (rebuilt, or nothing to do), 0 for a NULL
 * record or no memory (record unchanged), -1 when the rebuilt deny list would not fit (record
 * unchanged; the change must be refused). */
ISOMOUNT_API int rebuld_input_data(isoMountNode *node);

/* Drops from `read_list` (a 4096-byte field) every entry equal to a name of `names` (entries are
 * compared whole, so "@g" is never dropped) and writes the rest back in canonical form; sets
 * list->changed to 1 when one is dropped. A NULL `names` drops nothing, a NULL `list` only means
 * no flag is set; a result that would not fit the field leaves it unchanged. Returns `read_list`. */
ISOMOUNT_API char *list_item_compare(isoMountList *list, NameList *names, char *read_list);

/* Validates both access lists of every record (run_check) and, where the validated invalid_users
 * holds the deny-all marker, drops from the read list every user that the invalid-users list names
 * directly or through a group; sets list->changed when it drops one. The group database is read
 * once per call (a name it does not enumerate is still looked up by name); nothing is kept after
 * the call. A read list that these steps would empty (the empty list lets everybody in) is kept as
 * stored. NULL is ignored. */
ISOMOUNT_API void check_user_group(isoMountList *list);

/* ------------------------------------------------------------------------------------------ */
/* Share operations                                                                            */
/* ------------------------------------------------------------------------------------------ */

/* Every operation below except isoMount_user_rename loads the shares of every volume
 * (isoMount__getInfo), changes that list, stores every volume's configuration that changed
 * (ending with "sync"), releases the list and then runs "cifsconf" and "atalkconf". When there is
 * nothing to do or the input is refused, nothing is written and no service command runs. Each
 * volume's file is replaced whole or not at all: a store that fails (no space, a read-only
 * volume, the store refusing, a volume whose current file cannot be read) keeps the old file and
 * makes the operation fail (0 for the add, modify, public, remote and rename), and no service
 * command runs; isoMount_last_error says why. Names are compared byte for byte.
 * Each operation holds the device-wide operation lock (a file in the root-only directory
 * "/run/isomount") from its start to the end of its commit, so operations of all processes take
 * turns; the service commands run after it is released, and may call the library themselves.
 * Nested calls in one thread do not wait for themselves. When the lock cannot be had (another
 * operation holds it for more than two minutes, the caller is not root, the lock directory is a
 * link, not root's, writable by others or read-only), the operation fails without changing
 * anything and isoMount_last_error names the cause. A "cifsconf" that fails after the change was
 * stored leaves the result as it is and is reported through isoMount_last_error
 * (ISOMOUNT_SMB_NOT_UPDATED). Every refusal of the add, modify, public, remote, rename and both
 * deletes leaves its reason in isoMount_last_error, in words an admin can act on (no name given,
 * no share of that name, a taken name, the first refusal of isoMount_add_refusal, a failed mount
 * or unmount, a lock that could not be had, a store that failed); so does a delete that finds no
 * share of the name, although it gives the result of a delete that worked. Functions that only
 * read (isoMount__getInfo and the rest) take no lock. */

/* Mounts node->path on "/mnt/isoMount/<name>" and registers a copy of the record. The caller fills
 * name, path, comment, read_list, invalid_users, the four switches and available, and keeps its
 * record; the add writes node->mount_path and may rewrite node->invalid_users (a deny-all list is
 * replaced by the users it refuses). Reports the new share count ("usagestat") after the commit.
 * 1 when mounted, registered and committed. 0 for NULL; an empty name, "." or "..", a name with
 * "/"; an image path that is not absolute or not readable; a text that fills its field without a
 * terminator; a mount directory that cannot be created (e.g. a name longer than a directory name
 * may be) or that a filesystem is already mounted on (the directory of another share is never
 * mounted over); a failed mount; a deny list that would not fit its field; a share of that name.
 * After a failure nothing is registered: a new mount is taken down again and the directory removed
 * unless something is still mounted on it. (One exception: when the share's own volume stored its
 * record but another volume's configuration could not be stored, the add gives 0 with the reason
 * and the share stays mounted and registered.) Nothing is mounted either for any refusal of
 * isoMount_add_refusal (a name the store never keeps, an image on no volume of the volume table or
 * inside a share, a read list that validation would empty, a mount directory that is a link). */
ISOMOUNT_API int isoMount__addShare(isoMountNode *node);
/* Applies node's comment, read_list, invalid_users (stored as "#nobody#,<list>", or "#nobody#"
 * when empty), switches and available to the share named node->name; the share keeps its name,
 * path, mount_path and place. node->invalid_users may be rewritten as by the add, even when no
 * share has that name. Reports the share count. 1 when done; 0 for NULL, an empty name, a text
 * that fills its field without a terminator, no share of that name, a deny list that would not
 * fit its field (with "#nobody#," in front): a deny list is never stored cut; or a non-empty read
 * list that validation would empty (it would be stored as the public list). */
ISOMOUNT_API int isoMount__modShare(isoMountNode *node);
/* Empties both access lists of the share; nothing else changes. 1 when done; 0 for NULL, "" or no
 * share of that name. */
ISOMOUNT_API int isoMount__publicOn(const char *name);
/* Sets the share's remote_access to 1 (on nonzero) or 0; nothing else changes. 1 when done; 0 for
 * NULL, "" or no share of that name. */
ISOMOUNT_API int isoMount__remote(const char *name, int on);
/* Gives the share `current` the name `new_name` and moves it to the end of the list; its
 * mount_path (the directory named after the former name) stays. Renaming a share to its own name
 * succeeds. While isoMerge_flag is set, a new name that another share has becomes the first free
 * "<new_name>_<n>". Reports the share count. 1 when done; 0, nothing changed, for a NULL or empty
 * name, no share `current`, a new name longer than 511 bytes or refused by isoMount_name_refusal
 * (the add's checks), or (isoMerge_flag 0) a new name that another share has. */
ISOMOUNT_API int isoMount_rename(const char *current, const char *new_name);
/* Hands a user rename to the platform: checkDataToHiddenByVolume(user2, user1, <mount point>,
 * <"/system_mgr/samba/ads_enable">) for each of the four volumePoint entries in order, whether or
 * not the volume exists; then "cifsconf" and "atalkconf" when `notify` is nonzero. No share list is
 * loaded. 1, also with a NULL name (nothing is handed on and no command runs then); 0 when the
 * operation lock could not be had (nothing handed on). */
ISOMOUNT_API int isoMount_user_rename(const char *user1, const char *user2, int notify);
/* Unmounts the share (killing the processes that use it), removes its mount directory, deletes its
 * record and reports the smaller share count. 0 when deleted, and also for NULL, "" or no share of
 * that name. Otherwise the share stays registered and the unmount's code is returned: -1 when its
 * directory is not mounted, when the unmount says "invalid block device", when its mount_path
 * is not one directory right below "/mnt/isoMount/", or when what is mounted there is not this
 * record's own image (isoMount_last_error names the share whose mount it is; in these last two
 * cases nothing at all is run); -4 when the unmount reports it busy, or when fuser or umount did
 * not end within their time limit (isoMount_last_error names it). ISOMOUNT_DEL_NOT_STORED (-5) when the share was unmounted but its record
 * could not be stored without it (the record stays); ISOMOUNT_DEL_LOCKED (-6) when the operation
 * lock could not be had (nothing done); ISOMOUNT_DEL_AMBIGUOUS (-7) when the name is recorded more
 * than once (nothing done; isoMount_edit_delete deletes one volume's record). */
ISOMOUNT_API int isoMount__delShare(const char *name);
/* Deletes the share's record only, leaving any mount and its directory; no share count is
 * reported. 0 when deleted, and also for NULL, "" or no share of that name (nothing is written);
 * ISOMOUNT_DEL_NOT_STORED when the record could not be stored without it (it stays),
 * ISOMOUNT_DEL_LOCKED when the operation lock could not be had, ISOMOUNT_DEL_AMBIGUOUS as for
 * isoMount__delShare. */
ISOMOUNT_API int isoMount__delShareList(const char *name);

/* ------------------------------------------------------------------------------------------ */
/* Command and text helpers, loop mount and unmount                                            */
/* ------------------------------------------------------------------------------------------ */

/* Newly allocated copy of `text` escaped so that the shell reads it as exactly one word; NULL for
 * NULL or without memory. The caller frees it. An empty text gives an empty string, which is no
 * word at all in a command line: callers do not place empty paths in command lines. */
ISOMOUNT_API char *shell_string_encode(const char *text);

/* iso_vasystem's result when the command line cannot be formatted. */
#define ISOMOUNT_COMMAND_UNFORMATTED (-12)

/* Formats a command line and runs it with system(); returns system()'s status, -12 when the line
 * cannot be formatted (or the format is NULL; nothing runs then). Text from outside must be
 * escaped with shell_string_encode first. */
ISOMOUNT_API int iso_vasystem(const char *format, ...) ISOMOUNT_PRINTF(1, 2);

/* Reads the next non-empty line piece (at most size - 1 bytes) of `stream` into `buf`, skipping
 * the separators \n \r \v \b in front of it. Returns its length, 0 for an empty piece, -1 at end
 * of input, on error, or for a NULL argument or size < 2. A NUL byte in the input is stored like
 * any byte, so the piece's text (and the length returned) ends there. The stream stays open. */
ISOMOUNT_API int fgetline(FILE *stream, char *buf, int size);

/* Strips trailing control characters (iscntrl) in place; spaces stay. NULL is ignored. */
ISOMOUNT_API void remove_0D_0A(char *text);

/* The results of isoMount__mountAction and isoMount__umountAction. The mount's failures are named
 * after the mount tool's text that decides them. */
#define ISOMOUNT_MOUNT_DONE 0
#define ISOMOUNT_MOUNT_NO_TYPE (-1)       /* "you must specify the filesystem type" */
#define ISOMOUNT_MOUNT_FAILED (-2)        /* "mount failed", or no new mount appeared */
#define ISOMOUNT_MOUNT_NOT_DIRECTORY (-3) /* "is not a directory" */
#define ISOMOUNT_MOUNT_BUSY (-4)          /* "is busy"; for the unmount: busy or still mounted */
#define ISOMOUNT_UMOUNT_NOT_MOUNTED (-1)  /* the unmount found nothing of ours to take down */

/* Loop-mounts `image` read-only ("mount -o loop,ro") on the existing directory `dir`. 0 mounted; -1, -2, -3, -4 as the tool's
 * text says; -2 also when no new mount appeared, the command could not be started, or its command
 * line could not be built (a NULL, empty or too long path; nothing runs then). The directory and
 * the image path are masked out of every output line first, so they never decide; a failure
 * result while a new filesystem sits on `dir` unmounts it first. On every failure
 * isoMount_last_error says why in the mount tool's own words ("mounting 'IMAGE' on 'DIR' failed:
 * wrong fs type, bad option, bad superblock on /dev/loop0, ..."). */
ISOMOUNT_API int isoMount__mountAction(const char *image, const char *dir);
/* Kills the users of, force-unmounts and removes `dir` (spelled as /etc/mtab spells it), then runs
 * "mediactl -c". 0 done; -1 not in the mount table, a symbolic link or not a directory, not a
 * mount point, or "invalid block device" (nothing run but in the last case); -4 busy or still
 * mounted after the unmount, the command lines could not be built, or this process itself uses
 * the mount (working directory, root, an open or mapped file: "fuser -k" would kill it), and
 * nothing is run then: the directory stays and nothing is removed. */
ISOMOUNT_API int isoMount__umountAction(const char *dir);
/* Lazily unmounts `dir` when the mount listing shows something on it, and detaches the loop device
 * the listing names there (waits up to 61 one-second attempts while busy). The unmount always
 * names `dir` itself, never the listed device: one image file or loop device may be mounted on
 * other shares' directories too. The listing is saved in a private temporary directory that is
 * removed at once (nothing at a fixed path in /tmp). 0 (also when `dir` is not listed or NULL,
 * and when the loop device stays busy through every attempt: the kernel releases it once its last
 * user goes); -1 when the listing could not be saved, when closing the listing fails, or when
 * `dir` is too long to search for or a command line could not be built (that command and the
 * ones after it are not run). */
ISOMOUNT_API int isoMount__reUmountAction(const char *dir);

/* ------------------------------------------------------------------------------------------ */
/* Storage inspection                                                                          */
/* ------------------------------------------------------------------------------------------ */

/* Storage information record. Published layout (no pointers: the same on every target). */
typedef struct hd_raid_info {
    char serial_0[512];
    char serial_1[512];
    int32_t raid_type_0;
    int32_t raid_type_1;
    int32_t hd_num;
    int32_t volume_num;
    char share_name_a2[512];
    char share_name_b2[512];
    int32_t raid1_degrade;
    int32_t volume_a2_exist;
    int32_t volume_b2_exist;
    int32_t hidden_a4_exist;
    int32_t hidden_b4_exist;
    int32_t volume_a2_map_disk;
    int32_t volume_b2_map_disk;
    int32_t scsi_0_exist;
    int32_t scsi_1_exist;
    int32_t reserved[2];
    int32_t scsi_x_exist;
    int32_t usb_part_mounted[15];
    int32_t usb_disk_mounted;
    int32_t usb_part_not_ntfs[15];
    int32_t usb_disk_not_ntfs;
    char share_name_c_part[15][512];
    char share_name_c[512];
} hd_raid_info;

/* Clears the whole record (share-name slots included: call get_HD_share_name after it) and fills
 * it from /etc/mtab, /proc/scsi/scsi, /proc/mdstat and both disks' serial numbers. A source that
 * cannot be read leaves its members 0. Returns 0 (1 for a NULL record). */
ISOMOUNT_API int get_hd_raid_info(hd_raid_info *info);
/* Reads disk `index`'s (0 or 1) serial number through the network device's private request into
 * `buf`, which carries the request and receives the driver's reply (at least 512 bytes, as the
 * record's serial members); then `buf` holds the serial number, at most 20 characters, empty when
 * the device does not answer. Returns 0; -1 for a NULL buffer or when no socket can be opened
 * (buffer untouched). */
ISOMOUNT_API int get_serial_number(char *buf, int index);
/* Fills the share-name slots of the record from /etc/shared_name: the first word of a line that
 * names a slot's directory, cut at 511 bytes; the last such line wins; slots that no line names
 * keep what they held. Returns 0; -1 for a NULL record or without the file (record unchanged). */
ISOMOUNT_API int get_HD_share_name(hd_raid_info *info);
/* Rewrites `path` (a buffer of at least 4096 bytes) to lie on volume `index` (0 to 3, see
 * volumePoint): a path under a hidden partition, "/mnt/HD_a4/rest", becomes "<mount point>/rest";
 * any other path gets its first 13 bytes replaced by the mount point (a shorter path becomes the
 * mount point itself). The path is
 * left unchanged for an index outside 0 to 3, for a result longer than 4095 bytes, and for
 * "/mnt/HD_" followed by fewer than two bytes. Returns `path` (NULL for NULL). */
ISOMOUNT_API char *fix_path(char *path, int index);
/* Looks `name` up in /proc/mounts, skipping the entries whose source is "proc" or
 * "/usr/local/tmp/image.cfs". The first entry mounted from `name` or on it decides: its mount
 * directory or its source, the other side, is written into `out` (at least 4096 bytes). Returns 1 when
 * found; 0 otherwise (out untouched: no match, a text longer than 4095 bytes, a NULL argument). */
ISOMOUNT_API int LIB_HD_Dev_Transfer(const char *name, char *out);
/* Name of the account with user id 500 in /etc/passwd (several such names run together), in a
 * process-wide 256-byte buffer that the next call overwrites; "" there when there is none. When
 * the command cannot be started, a separate empty text (the buffer is left alone). */
ISOMOUNT_API char *get_admin(void);

/* ------------------------------------------------------------------------------------------ */
/* File copy                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/* Only content is copied: no owner, no times, no links, no directory trees. The functions keep no
 * state and allocate nothing; the copy uses one 4096-byte stack buffer.
 *
 * read/write that retry while interrupted by a signal (EINTR) and nothing else; the result is
 * the last one of read/write. */
ISOMOUNT_API ssize_t safe_read(int fd, void *buf, size_t count);
ISOMOUNT_API ssize_t safe_write(int fd, const void *buf, size_t count);
/* Read (write) `count` bytes, in as many calls as it takes. full_read returns fewer only at end
 * of input; both return the bytes done so far when an error comes after some, the negative error
 * result when it comes first. A count of 0 returns 0 without a system call; a count above
 * SSIZE_MAX is served up to SSIZE_MAX bytes. */
ISOMOUNT_API ssize_t full_read(int fd, void *buf, size_t count);
ISOMOUNT_API ssize_t full_write(int fd, const void *buf, size_t count);
/* Copies from `src_fd` to `dst_fd` in reads of at most 4096 bytes, each chunk written whole before
 * the next read. `size` > 0 is the most bytes to copy; 0 or negative copies to the end of input.
 * Input that ends before the limit is no error. A negative `dst_fd` reads and discards.
 * Returns the bytes copied; INT32_MAX for a complete copy of more than INT32_MAX bytes (so a
 * result of INT32_MAX does not give the exact count); -1 for a negative `src_fd`, a failed read
 * or a short write. */
ISOMOUNT_API int copyfd_eof(int src_fd, int dst_fd, int64_t size);
/* Copies the regular file `source` (not a link, not a directory) to the file path `dest`.
 * Returns 0 when done and also when `source` is a device, pipe or socket (nothing is opened,
 * created or printed); -1 on failure. Always prints one line on failure ("CP: ..."), whatever
 * isoMount_dbg_flag says. An existing destination is overwritten from the start and cut to the new
 * length, keeping its owner and permissions; one that cannot be opened for writing but can be
 * removed is removed and created anew. A new file gets the source's permission bits (0777 part;
 * set-ID and sticky bits are not carried over), less the umask. A link as destination is followed,
 * except one in a world-writable directory that is not sticky, or in a sticky one when the link
 * belongs to neither the caller nor the directory's owner: that link is replaced by the new
 * file. A failed copy leaves the partly written destination in place. */
ISOMOUNT_API int copy_file(const char *source, const char *dest);
/* Pointer into `path` (not a copy) at its last component: "b" for "/a/b" and "/b", the path itself
 * for "/" and for "b", the empty text for "/a/". NULL for NULL. */
ISOMOUNT_API char *bb_get_last_path_component(char *path);
/* Pointer to the last byte of `text` when it equals the byte value `c`; NULL otherwise and for a
 * NULL or empty text. */
ISOMOUNT_API char *last_char_is(const char *text, int c);
/* Writes `dir` (NULL counts as ""), "/" unless `dir` ends with one, and `file` without its leading
 * slashes into `out`, which must hold at least 1024 bytes and must not overlap the inputs.
 * Returns the length written (without the NUL); -1 when the join would exceed 1023 bytes or
 * `file`/`out` is NULL, and then nothing is written. */
ISOMOUNT_API int concat_path_file(const char *dir, const char *file, char *out);
/* Copies the regular file `source` to `dest`, or into `dest`/<last component of source> when
 * `dest` is a directory whose last component differs from the source's. Returns 0 when done, -1
 * on failure. Returns -1 without a message for a NULL or empty path, a source that is missing, a
 * directory or a link, a source or destination of more than 1023 bytes, a joined target that
 * would not fit 1023 bytes, or a destination whose status cannot be read for another reason than
 * that it does not exist; otherwise prints what copy_file prints. */
ISOMOUNT_API int cp(const char *source, const char *dest);

/* Version ISOMOUNT_1.1: functions added after 1.0 */

/* Why an add or a rename would refuse its input, as isoMount_add_refusal and
 * isoMount_name_refusal report it. 0 means nothing is refused. */
#define ISOMOUNT_REFUSE_NONE 0
#define ISOMOUNT_REFUSE_NAME_EMPTY 1        /* the name is empty */
#define ISOMOUNT_REFUSE_NAME_COMPONENT 2    /* the name holds "/" or is "." or ".." */
#define ISOMOUNT_REFUSE_NAME_TEXT 3         /* not terminated in its field, invalid UTF-8 or a control byte
                                               (any byte below 0x20, and 0x7F) */
#define ISOMOUNT_REFUSE_NAME_NOT_STORED 4   /* holds "USBDisk" or is "P2P": never stored */
#define ISOMOUNT_REFUSE_NAME_RESERVED 5     /* the SMB service would read it as one of its own sections
                                               ("global", "globals", "homes", "printers", "print$",
                                               "ipc$"; case and blanks do not count) */
#define ISOMOUNT_REFUSE_NAME_TAKEN 6        /* a share of this name exists */
#define ISOMOUNT_REFUSE_NAME_CLASH 7        /* another share's name equals it once case is folded and
                                               runs of blanks are taken as one: SMB clients could not
                                               tell the two apart */
#define ISOMOUNT_REFUSE_NAME_SMB 8          /* the SMB service cannot publish the name as written: a blank
                                               at either end, a run of blanks, "]", "\\" or "%" */
#define ISOMOUNT_REFUSE_IMAGE_EMPTY 10      /* the image path is empty */
#define ISOMOUNT_REFUSE_IMAGE_RELATIVE 11   /* the image path does not start with "/" */
#define ISOMOUNT_REFUSE_IMAGE_UNREADABLE 12 /* the image cannot be read by this process */
#define ISOMOUNT_REFUSE_IMAGE_TEXT 13       /* not terminated in its field, invalid UTF-8 or a control byte */
#define ISOMOUNT_REFUSE_IMAGE_NO_VOLUME 14  /* the image lies on no volume of the volume table */
#define ISOMOUNT_REFUSE_IMAGE_IN_SHARE 15   /* the image lies inside a mounted share */
#define ISOMOUNT_REFUSE_IMAGE_LINK 16       /* the image, or a directory on its path, is a symbolic link */
#define ISOMOUNT_REFUSE_IMAGE_NOT_FILE 17   /* the image is no regular file (a device, a directory, a FIFO) */
#define ISOMOUNT_REFUSE_SETTINGS_TEXT 20    /* comment, a list or available cannot be stored */
#define ISOMOUNT_REFUSE_READ_LIST_EMPTIED 21 /* every read-list entry names a group that does not exist */
#define ISOMOUNT_REFUSE_LIST_SMB 22         /* an entry of the read or deny list cannot be given to the SMB
                                               service as written (a blank, ",", ";", "\"", "%", "\\", a
                                               control byte, invalid UTF-8, a leading "+" or "&", or "@"
                                               alone); isoMount_last_error names the entry and the list */
#define ISOMOUNT_REFUSE_DIR_NOT_DIRECTORY 30 /* the mount directory is a link or not a directory */
#define ISOMOUNT_REFUSE_DIR_MOUNTED 31      /* a filesystem is mounted on the mount directory */

/* The checks isoMount__addShare makes before it mounts anything, in its order, on `node` (name,
 * the name against the shares loaded now, image path, settings, read list, the entries of both
 * lists as the SMB service must hold them, mount directory
 * "/mnt/isoMount/" + name). The image is judged on the file itself: every component of its
 * path is looked at without following a link, and the last one must be a regular file. Returns
 * ISOMOUNT_REFUSE_NONE when the add would go on to mount, otherwise the first refusal; -1 for
 * NULL, or when the shares cannot be loaded. Changes nothing. A share on a volume that is away
 * (isoMount_volume_away) cannot be looked at. */
ISOMOUNT_API int isoMount_add_refusal(const isoMountNode *node);
/* The checks every new share name gets on its own text (add and rename): ISOMOUNT_REFUSE_NONE or
 * one of the ISOMOUNT_REFUSE_NAME_ codes other than TAKEN and CLASH, which depend on the other
 * shares (add and rename check them too, and say which share in isoMount_last_error); -1 for
 * NULL. */
ISOMOUNT_API int isoMount_name_refusal(const char *name);

/* Results of isoMount__delShare and isoMount__delShareList beside those of the unmount. */
/* The share was unmounted (isoMount__delShare) or was to be dropped, but its record could not be
 * stored without it: the configuration is as it was before the call. */
#define ISOMOUNT_DEL_NOT_STORED (-5)
/* The operation lock could not be had (another operation held it for too long, the caller is not
 * root, or the lock directory cannot be used; isoMount_last_error says which): nothing was done. */
#define ISOMOUNT_DEL_LOCKED (-6)
/* The name is recorded more than once (on two volumes, or twice in one file) and the delete
 * cannot tell which record is meant: nothing was done; isoMount_last_error names the volumes.
 * Which record is mounted does not decide (a record planted on another volume may name any
 * image): isoMount_edit_delete deletes the record of one volume. */
#define ISOMOUNT_DEL_AMBIGUOUS (-7)

/* Why the last share operation of the calling thread failed or was refused, e.g. "volume
 * /mnt/HD/HD_a2: cannot write the configuration: No space left on device" or "no share named
 * 'disc'"; the empty text after an operation that did what was asked. An operation that stored its change but whose "cifsconf" failed keeps its result (the
 * record is stored) and leaves a text that starts with ISOMOUNT_SMB_NOT_UPDATED, e.g. "stored, but
 * the SMB service could not be updated: cifsconf ended with status 1": the SMB service may not
 * show the change yet. The text stays the library's (a buffer per thread, valid until the next
 * operation). */
#define ISOMOUNT_SMB_NOT_UPDATED "stored, but the SMB service could not be updated: "
ISOMOUNT_API const char *isoMount_last_error(void);
/* The path of volume n's (1 to 4) current configuration file when one exists but cannot be read
 * (not a configuration document, cut short, or not a regular file): loads leave that volume's
 * shares out, and no operation replaces or removes the file. Newly allocated (the caller frees
 * it); NULL when the volume is not listed, has no such file, or the file reads well. */
ISOMOUNT_API char *isoMount_unreadable_config(int n);

/* ------------------------------------------------------------------------------------------ */
/* Health check and restore of the shares' mounts                                              */
/* ------------------------------------------------------------------------------------------ */

/* Loop mounts do not survive a reboot, and a process killed in an add or a delete can leave a
 * mount that no record names or a record whose image is no longer mounted. The health check
 * compares every share record with the kernel's mount table of the calling process; the restore
 * mounts again what can be mounted. */

/* State of one entry of a health report. */
#define ISOMOUNT_STATE_MOUNTED 0          /* mounted from its recorded image */
#define ISOMOUNT_STATE_NOT_MOUNTED 1      /* nothing mounted on the directory; the image is readable */
#define ISOMOUNT_STATE_DIR_MISSING 2      /* the mount directory is missing; the image is readable */
#define ISOMOUNT_STATE_OTHER_IMAGE 3      /* something else is mounted on the directory (see source) */
#define ISOMOUNT_STATE_IMAGE_MISSING 4    /* not mounted, and the image does not exist */
#define ISOMOUNT_STATE_IMAGE_UNREADABLE 5 /* not mounted, and the image cannot be read (or its path is not absolute) */
#define ISOMOUNT_STATE_BAD_MOUNT_PATH 6   /* mount_path is not one real directory right below "/mnt/isoMount/"
                                             (another path, a link, not a directory); never touched */
#define ISOMOUNT_STATE_ORPHAN 7           /* a mount below "/mnt/isoMount/" that no record names */
#define ISOMOUNT_STATE_UNMOUNTED 8        /* an orphan mount that the restore took down */
#define ISOMOUNT_STATE_AWAY_VOLUME 9      /* a mount below "/mnt/isoMount/" that no loaded record names,
                                             while a volume is away and its image lies on no volume that
                                             is present: it may be a share of the away volume; left alone */
#define ISOMOUNT_STATE_DUPLICATE 10       /* a record whose name an earlier record holds (another volume's
                                             or the same file's): not served and kept as stored, until
                                             one of the two is removed or renamed */
/* The image as it is now would not be admitted by an add (whether or not something is mounted on
 * the directory; see source): never healthy, and never mounted by a restore. */
#define ISOMOUNT_STATE_IMAGE_LINK 11      /* the image, or a directory on its path, is a symbolic link */
#define ISOMOUNT_STATE_IMAGE_NOT_FILE 12  /* the image is no regular file (a device, a directory, a FIFO) */
#define ISOMOUNT_STATE_IMAGE_NO_VOLUME 13 /* the image lies on no volume of the volume table */
#define ISOMOUNT_STATE_IMAGE_IN_SHARE 14  /* the image lies inside a mounted share */
#define ISOMOUNT_STATE_NAME_CLASH 15      /* mounted from its recorded image, but another share's name
                                             equals its name once case is folded and runs of blanks are
                                             taken as one (a volume that was away hid it from the add):
                                             SMB offers neither share until one is renamed or deleted */
/* What the SMB service is told to serve (the include that cifsconf renders), compared with the
 * records by the health check and after a restore's publication. */
#define ISOMOUNT_STATE_PUBLISHED_WIDER 16 /* the SMB service offers the share wider than its record:
                                             another directory, a user its read list does not name, a
                                             denied user not denied, offered though not available, or
                                             a setting the publisher never writes */
#define ISOMOUNT_STATE_NOT_PUBLISHED 17   /* mounted and available, but the published include (which exists)
                                             leaves it out: the SMB service does not offer it */
#define ISOMOUNT_STATE_PUBLISHED_UNRECORDED 18 /* (after the orphans) an SMB share that no record names:
                                             name and mount_path are the published ones; with sys_errno
                                             set and no name, the published file cannot be read */

/* What a restore did with an entry; the health check leaves ISOMOUNT_ACTION_NONE everywhere. */
#define ISOMOUNT_ACTION_NONE 0            /* nothing needed or nothing asked */
#define ISOMOUNT_ACTION_RESTORED 1        /* the share's image was mounted again */
#define ISOMOUNT_ACTION_UNMOUNTED 2       /* the orphan mount was taken down */
#define ISOMOUNT_ACTION_FAILED -1         /* a mount or unmount was needed and did not happen; the state
                                             and the two codes below say why */

/* Flags of isoMount__restore. */
#define ISOMOUNT_RESTORE_UNMOUNT_ORPHANS 1 /* also take down the mounts no record names */

/* One entry: a share record (in the order of the share list) or an orphan mount. No pointers:
 * the same layout on every target. */
typedef struct isoMountShareStatus {
    char name[512];          /* share name; "" for an orphan */
    char path[4096];         /* recorded image; "" for an orphan */
    char mount_path[4096];   /* recorded mount directory; the mount point of an orphan */
    char source[4096];       /* what is mounted there now (topmost mount): the loop device's backing
                                file, or the mount's source when it is no loop device; "" when
                                nothing is mounted */
    int32_t state;           /* ISOMOUNT_STATE_*; after a restore, the state it left */
    int32_t action;          /* ISOMOUNT_ACTION_* */
    int32_t mount_result;    /* a failed restore of a share: isoMount__mountAction's result (-1 to -4),
                                0 when the mount was not tried */
    int32_t sys_errno;       /* a failed action: the system error (mount directory not created, orphan
                                not unmounted), 0 otherwise */
} isoMountShareStatus;

/* A health report. `entry` holds `count` entries: first the `shares` records, then the orphans. */
typedef struct isoMountHealth {
    int32_t count;
    int32_t shares;
    int32_t problems;        /* entries whose state is neither MOUNTED nor UNMOUNTED */
    int32_t failed;          /* entries whose action is ISOMOUNT_ACTION_FAILED */
    isoMountShareStatus *entry;
} isoMountHealth;

/* Progress of a restore: called after each share record that needed a mount, and after each orphan
 * taken down, with the number of such entries done and their total. */
typedef void (*isoMountRestoreProgress)(int32_t done, int32_t total, const isoMountShareStatus *entry,
                                        void *context);

/* Loads every share (as isoMount__getInfo) and compares each record with the kernel's mount table;
 * lists every mount below "/mnt/isoMount/" that no record names; and, where the SMB include that
 * cifsconf publishes exists, compares what it serves with the records (the ISOMOUNT_STATE_PUBLISHED_*
 * states and ISOMOUNT_STATE_NOT_PUBLISHED). Changes nothing and takes no lock.
 * NULL only without memory or when the mount table cannot be read. Release with
 * Free_isoMountHealth. */
ISOMOUNT_API isoMountHealth *isoMount__healthCheck(void);
/* Mounts again, one share at a time, every share that is not mounted and whose image is readable,
 * through the same verified mount as isoMount__addShare (never on a directory anything is mounted
 * on, never through a link; a mount directory that is missing is created, and removed again only
 * when the mount fails). The image gets the add's checks again, on the file itself: one that is a
 * symbolic link or lies behind one, that is no regular file, or that lies on no volume or inside a
 * share is not mounted (its state says why). The image is mounted where no user can reach it
 * first, and moved onto its directory only once its loop device is backed by the very file
 * checked; otherwise the mount is taken down before it was ever offered. While `progress` runs for a share whose
 * mount failed, isoMount_last_error says why in the mount tool's words. With ISOMOUNT_RESTORE_UNMOUNT_ORPHANS it also unmounts each orphan mount
 * (only mount points below "/mnt/isoMount/" reached without a link; the loop device goes with the
 * mount; the emptied directory is removed when empty). No record is changed. At the end it always
 * publishes (runs "cifsconf": after a boot nothing is published, and a process killed between its
 * commit and its publication leaves the SMB service behind the records), then compares what is
 * published with the records as isoMount__healthCheck does; a cifsconf that fails is said in
 * isoMount_last_error. A second call changes nothing. The whole run holds the operation lock, like
 * the share operations. `progress` may be NULL; it may read what it is given (the entry,
 * isoMount_last_error) and make the read-only checks, but a share operation called from inside it
 * (add, modify, public, remote, rename, user rename, both deletes, a restore) is refused: it fails,
 * changes nothing, and isoMount_last_error says so. The report says what was done; NULL as for
 * isoMount__healthCheck, or when the operation lock could not be had (then nothing was done; the
 * reason is in isoMount_last_error). Release with Free_isoMountHealth. */
ISOMOUNT_API isoMountHealth *isoMount__restore(int flags, isoMountRestoreProgress progress, void *context);
/* Releases a report; NULL is ignored. */
ISOMOUNT_API void Free_isoMountHealth(isoMountHealth *report);

/* Version ISOMOUNT_1.2: functions added after 1.1 */

/* Whether volume n (1 to 4) of the volume table is away: its directory is missing (or is no
 * directory), or it is not a mount point while another listed volume is one and it holds no
 * configuration file (its disk is not mounted). The shares of an away volume are not loaded;
 * nothing is stored on it, and no mount of its images is taken for an orphan. 1 away, 0 present,
 * -1 when the volume is not listed or the volume table cannot be read. */
ISOMOUNT_API int isoMount_volume_away(int n);

/* A lean read-only look at the shares, for programs that only read them: the same shares as
 * isoMount__getInfo loads (every listed volume, validated access lists, the lower volume's share of
 * a name), each handed out as a small view of its texts instead of a 17 KB record. */
typedef struct isoMountShareView {
    const char *name;          /* every text is terminated, never NULL ("" when empty) */
    const char *comment;
    const char *path;
    const char *mount_path;
    const char *read_list;
    const char *invalid_users;
    const char *available;     /* "yes", "no" or "" */
    int32_t media_flag;
    int32_t remote_access;
    int32_t share_access_locked;
    int32_t target_path;
} isoMountShareView;

/* An open look at the shares; opaque. */
typedef struct isoMountShares isoMountShares;

/* Loads every share (as isoMount__getInfo does) into a new handle, positioned before the first
 * share. Takes no lock and changes nothing. NULL when memory runs out (isoMount_last_error says
 * so). The caller owns the handle and releases it with isoMount_shares_close. */
ISOMOUNT_API isoMountShares *isoMount_shares_open(void);
/* The next share in list order, or NULL after the last one and for a NULL handle. The view and
 * its texts belong to the handle and stay valid until isoMount_shares_close. */
ISOMOUNT_API const isoMountShareView *isoMount_shares_next(isoMountShares *shares);
/* The first share named `name` (compared byte for byte, as check_isoMountShareName does); NULL
 * for a NULL handle, a NULL or empty name, or no match. Does not move the position of
 * isoMount_shares_next. The view stays valid until isoMount_shares_close. */
ISOMOUNT_API const isoMountShareView *isoMount_shares_find(isoMountShares *shares, const char *name);
/* The number of shares of the handle (0 for NULL). */
ISOMOUNT_API size_t isoMount_shares_count(const isoMountShares *shares);
/* Releases the handle and every view it handed out; NULL is ignored. */
ISOMOUNT_API void isoMount_shares_close(isoMountShares *shares);

/* Version ISOMOUNT_1.3: functions added after 1.2 */

/* A lean health report, for programs that check or restore many shares: the same entries, states
 * and actions as isoMount__healthCheck and isoMount__restore give, each as a small view of its
 * texts instead of a 12.8 KB isoMountShareStatus. */
typedef struct isoMountStatusView {
    const char *name;        /* every text is terminated, never NULL; "" for an orphan */
    const char *path;        /* recorded image; "" for an orphan */
    const char *mount_path;  /* recorded mount directory; the mount point of an orphan */
    const char *source;      /* what is mounted there now (as in isoMountShareStatus); "" when nothing */
    int32_t state;           /* ISOMOUNT_STATE_* */
    int32_t action;          /* ISOMOUNT_ACTION_* */
    int32_t mount_result;    /* as in isoMountShareStatus */
    int32_t sys_errno;       /* as in isoMountShareStatus */
} isoMountStatusView;

/* `entry` holds `count` views (NULL when `count` is 0): first the `shares` records, then the
 * orphans. The views and their texts belong to the report and stay valid until it is freed. */
typedef struct isoMountStatusReport {
    int32_t count;
    int32_t shares;
    int32_t problems;        /* entries whose state is neither MOUNTED nor UNMOUNTED */
    int32_t failed;          /* entries whose action is ISOMOUNT_ACTION_FAILED */
    const isoMountStatusView *entry;
} isoMountStatusReport;

/* Progress of isoMount_status_restore, as isoMountRestoreProgress; `entry` is the report's own
 * view of the entry. */
typedef void (*isoMountStatusProgress)(int32_t done, int32_t total, const isoMountStatusView *entry,
                                       void *context);

/* The check of isoMount__healthCheck as a lean report. Changes nothing and takes no lock. NULL
 * without memory or when the mount table cannot be read (isoMount_last_error says so). Release
 * with isoMount_status_free. */
ISOMOUNT_API isoMountStatusReport *isoMount_status_check(void);
/* The restore of isoMount__restore (the same flags, checks, lock and results) with a lean report.
 * NULL as isoMount__restore (the reason is in isoMount_last_error). Release with
 * isoMount_status_free. */
ISOMOUNT_API isoMountStatusReport *isoMount_status_restore(int flags, isoMountStatusProgress progress,
                                                           void *context);
/* Releases a lean report and its views; NULL is ignored. */
ISOMOUNT_API void isoMount_status_free(isoMountStatusReport *report);

/* Version ISOMOUNT_1.4: functions added after 1.3 */

/* How a volume of the volume table stands. Only a SERVED volume's records are loaded, mounted and
 * written; the records of every other one are kept as they are, untouched, until it is served
 * again. */
#define ISOMOUNT_VOLUME_SERVED 0      /* present, its records trusted and read */
#define ISOMOUNT_VOLUME_MISSING 1     /* away: its directory is missing (or is no directory) */
#define ISOMOUNT_VOLUME_NOT_MOUNTED 2 /* away: its disk is not mounted */
#define ISOMOUNT_VOLUME_UNTRUSTED 3   /* its directory, a hidden data directory or its record file is
                                         not root's alone (owned by another user, writable by group or
                                         others, or a symbolic link on the way) */
#define ISOMOUNT_VOLUME_DUPLICATE 4   /* its directory is the same directory (device and inode) as a
                                         volume listed before it: read and written as that one only */

/* One volume of the volume table. No pointers: the same layout on every target. */
typedef struct isoMountVolumeInfo {
    int32_t number;     /* 1 to 4 */
    int32_t state;      /* ISOMOUNT_VOLUME_* */
    int32_t same_as;    /* DUPLICATE: the number of the volume listed first with this directory; else 0 */
    int32_t reserved;   /* 0 */
    char path[32];      /* the volume path, as isVolumeExist gives it */
    char reason[1024];  /* why it is not served and what mends it (which path, which owner or mode);
                           "" for a served volume */
} isoMountVolumeInfo;

/* Fills `info` for volume n (1 to 4) of the volume table. Returns 1 when the volume is listed, 0
 * when it is not (then `info` holds only its number), -1 for a NULL `info`, an `n` out of range, or
 * a volume table that cannot be read whole (isoMount_last_error says why). Changes nothing and
 * takes no lock. */
ISOMOUNT_API int isoMount_volume_info(int n, isoMountVolumeInfo *info);

/* How long a share operation waits for the operation lock while another process holds it, for the
 * whole process: `seconds` > 0 waits at most that long, 0 does not wait (the operation fails at
 * once, as after a wait), a negative value restores the default of 120 s. */
ISOMOUNT_API void isoMount_set_lock_wait(int32_t seconds);

/* Called by an operation that finds the operation lock held by another process, once, before it
 * waits (not when the wait is 0): `holder_pid` is that process's id (-1 when it cannot be told),
 * `holder_command` its command line with blanks between the words ("" when it cannot be read;
 * never NULL, valid during the call), `wait_seconds` the wait that follows. It runs in the thread
 * of the operation, which holds nothing yet; it must not start a share operation itself. */
typedef void (*isoMountLockWaitNotice)(int32_t holder_pid, const char *holder_command, int32_t wait_seconds,
                                       void *context);
/* Sets the notice for the whole process; NULL: none (the default). */
ISOMOUNT_API void isoMount_set_lock_wait_notice(isoMountLockWaitNotice notice, void *context);

/* Who holds the operation lock now: the holder's process id, with its command line (blanks between
 * the words, cut to `size` bytes with the terminator) in `command` unless `command` is NULL or
 * `size` is 0; 0 when no process holds it; -1 when the kernel's lock table cannot be read or names a
 * process that is gone. Takes no lock and creates nothing. */
ISOMOUNT_API int32_t isoMount_lock_holder(char *command, size_t size);

/* An edit of one share that carries only its changes. isoMount__modShare takes a whole record, so
 * a caller that read the share earlier and changes one setting writes back every other one as it
 * read it, undoing what another caller changed in between. An edit names the fields it sets, by
 * the names of isoMountNode's fields; the commit applies them under the operation lock to the
 * record as it is stored then, and every field not set stays as stored.
 *
 * The record is chosen by its name and `volume`: 0 for the one record of the name (an edit or
 * delete of a name recorded more than once is refused with ISOMOUNT_EDIT_AMBIGUOUS), or 1 to 4
 * for the record of that name on volume n of the volume table ("Volume_<n>" in
 * /etc/shared_name), so that a name recorded on two volumes can be resolved.
 *
 * Opaque; the caller owns it and releases it with isoMount_edit_free. Nothing is loaded, locked
 * or changed before isoMount_edit_commit, isoMount_edit_delete or isoMount_edit_read. */
typedef struct isoMountEdit isoMountEdit;

/* The name is recorded more than once and the edit does not tell which record is meant:
 * nothing was done; isoMount_last_error names the volumes (the value of ISOMOUNT_DEL_AMBIGUOUS). */
#define ISOMOUNT_EDIT_AMBIGUOUS (-7)
/* Flag of isoMount_edit_delete: delete the record only and leave any mount and its directory, as
 * isoMount__delShareList does. */
#define ISOMOUNT_EDIT_KEEP_MOUNT 1

/* A new edit of the share `name` (copied) on `volume` (0, or 1 to 4). NULL for a NULL name, a
 * volume outside 0 to 4, or without memory (isoMount_last_error says which). An empty name is
 * refused by the commit, as by isoMount__modShare. */
ISOMOUNT_API isoMountEdit *isoMount_edit_open(const char *name, int volume);
/* Sets one text field (the text is copied):
 *   "comment", "read_list";
 *   "invalid_users": the list as given; stored as isoMount__modShare stores it
 *     ("#nobody#,<list>", or "#nobody#" when empty, a deny-all marker expanded over the read list
 *     as it is after the edit);
 *   "available": "yes" or "no" ("" counts as "yes");
 *   "name": a new name (a rename: the share moves to the end of the list and keeps its
 *     mount_path, with the checks and refusals of isoMount_rename).
 * 1 when set; 0 for a NULL argument, a field that no edit sets ("path" and "mount_path" never
 * change), or an "available" word other than those. Texts are judged by the commit, with the
 * refusals and isoMount_last_error texts of isoMount__modShare. Setting a field again replaces
 * the earlier value. */
ISOMOUNT_API int isoMount_edit_set_text(isoMountEdit *edit, const char *field, const char *value);
/* Sets one number field: "media_flag" (stored as given), "remote_access", "share_access_locked",
 * "target_path" (stored as 1 when nonzero, else 0). 1 when set; 0 for a NULL edit or field, or a
 * field that is no number. */
ISOMOUNT_API int isoMount_edit_set_number(isoMountEdit *edit, const char *field, int32_t value);
/* Empties both access lists as stored (as isoMount__publicOn does; nothing is put in front of the
 * empty invalid-users list), replacing any "read_list" or "invalid_users" set on the edit. 1; 0
 * for NULL. */
ISOMOUNT_API int isoMount_edit_clear_lists(isoMountEdit *edit);
/* Applies what the edit sets to the record as stored, under the operation lock, commits every
 * volume and reports the share count ("usagestat"; not for an edit that only empties the lists or
 * only sets remote_access, as isoMount__publicOn and isoMount__remote do not), then runs
 * "cifsconf" and "atalkconf". 1 when
 * changed and committed (an edit that sets nothing stores the record as it is); 0 when refused or
 * failed (nothing stored; isoMount_last_error says why, in the words of isoMount__modShare, or
 * of isoMount_rename for a new name); ISOMOUNT_EDIT_AMBIGUOUS. Afterwards isoMount_edit_text and
 * isoMount_edit_number show the record as stored. A second commit applies the edit again. */
ISOMOUNT_API int isoMount_edit_commit(isoMountEdit *edit);
/* Deletes the record the edit names (what it sets is not looked at): with its mount as
 * isoMount__delShare does, or, with ISOMOUNT_EDIT_KEEP_MOUNT, the record alone as
 * isoMount__delShareList does; the results of isoMount__delShare, and 0 also when no such record
 * exists (isoMount_last_error then says so). Afterwards isoMount_edit_text and
 * isoMount_edit_number show the record as it was before the delete. */
ISOMOUNT_API int isoMount_edit_delete(isoMountEdit *edit, int flags);
/* Reads the record the edit names as stored now, without a lock and without changing anything,
 * for isoMount_edit_text and isoMount_edit_number. 1 when found; 0 when not (isoMount_last_error
 * says why); ISOMOUNT_EDIT_AMBIGUOUS. */
ISOMOUNT_API int isoMount_edit_read(isoMountEdit *edit);
/* A text field ("name", "comment", "path", "mount_path", "read_list", "invalid_users",
 * "available") of the record as the last commit stored it, delete removed it or read found it;
 * NULL before any of them worked, for a NULL argument and for an unknown field. The text belongs
 * to the edit and stays valid until its next commit, delete or read, or isoMount_edit_free. */
ISOMOUNT_API const char *isoMount_edit_text(const isoMountEdit *edit, const char *field);
/* A number field of that record into *value: 1 when written, 0 as for isoMount_edit_text. */
ISOMOUNT_API int isoMount_edit_number(const isoMountEdit *edit, const char *field, int32_t *value);
/* Releases the edit; NULL is ignored. */
ISOMOUNT_API void isoMount_edit_free(isoMountEdit *edit);

#ifdef __cplusplus
}
#endif

#endif /* ISOMOUNT_H */
