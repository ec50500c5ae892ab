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
 * (list and node unchanged); while it is nonzero the node's own `name` is rewritten with the first
 * free numbered variant (see inc_iso_name) and the copy is appended. Flags are normalised to 0/1
 * and `available` to "yes"/"no" by the flag and availability rule.
 * Returns 1 when a record was appended, 0 otherwise (refused, no memory, NULL argument). */
ISOMOUNT_API int Insert_isoMountNode(isoMountList *list, isoMountNode *node);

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

/* Gives the first record named `current` the name `new_name` and moves it to the end of the list.
 * Never loses a record: when the new name would be refused (empty, or taken by another record
 * while isoMerge_flag is 0), or memory runs out, the list stays unchanged.
 * Returns 1 when renamed, 0 when nothing changed. */
ISOMOUNT_API int Rename_isoMountNode(isoMountList *list, const char *current, const char *new_name);

/* Takes the first record named `name` out of the list and frees it; nothing when none matches. */
ISOMOUNT_API void Remove_nodeByName(isoMountList *list, const char *name);

/* Writes the first free variant "<base>_<n>" (n = 2, 3, ...) into node->name and prints
 * "inc_iso_name-----[%s]\n" (always). A candidate longer than 511 bytes is cut at the field;
 * the result is never longer than 511 bytes. Returns the number n used, or 0 for a NULL argument. */
ISOMOUNT_API int inc_iso_name(const char *base, isoMountNode *node, isoMountList *list);

/* Frees exactly `count` records from head onwards, then the header. NULL is ignored. */
ISOMOUNT_API void Free_isoMountList(isoMountList *list);

/* Prints every record as eleven lines to standard output (always). Returns the number printed. */
ISOMOUNT_API int List_isoMountNode(isoMountList *list);

/* 1 when count is 0 (or the list is NULL), else 0. */
ISOMOUNT_API int Is_ListEmpty(isoMountList *list);


/* ------------------------------------------------------------------------------------------ */
/* Share configuration file                                                                    */
/* ------------------------------------------------------------------------------------------ */

struct _xmlNode; /* libxml2's xmlNode */
struct _xmlDoc;  /* libxml2's xmlDoc */

/* Reads one configuration file and inserts its shares into `list` (Insert_isoMountNode rules).
 * `volume_path` ("/mnt/HD/HD_a2") overwrites the beginning of every share's image path.
 * A missing, unreadable or malformed file inserts nothing; a malformed item alone is skipped. */
ISOMOUNT_API void isoMount__readXml(isoMountList *list, const char *xml_path, const char *volume_path);

/* Decimal text of `value` in one process-wide 32-byte buffer; the next call overwrites it. */
ISOMOUNT_API char *itoa(int value);

/* When `node` is an element named `name`, copies its text content into `out` and returns `out`;
 * else NULL. `out` must hold ISOMOUNT_XML_VALUE_SIZE (12288) bytes; a longer text is cut there. */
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

/* The four volume mount points "/mnt/HD/HD_a2" .. "/mnt/HD/HD_d2", indexed 0 to 3. */
ISOMOUNT_API extern const char *volumePoint[4];
/* "/mnt/HD_a4/.systemfile/.iso_mount.xml" and "/mnt/HD_b4/.systemfile/.iso_mount.xml". */
ISOMOUNT_API extern const char *ISO_MOUNT_XML_PATH[2];

/* Looks up "Volume_<n> = <dir>" in /etc/shared_name and writes "/mnt/HD/<dir>" into `volume_path`
 * (a buffer of at least 32 bytes). 1 when found; 0 when not listed (a volume path longer than 31
 * bytes counts as not listed); -1 when the buffer is NULL or the file cannot be opened. */
ISOMOUNT_API int isVolumeExist(int n, char *volume_path);

/* Loads every share of every listed volume into a new list (possibly empty) with validated
 * access lists. NULL only when the list header cannot be allocated. The caller owns the list and
 * releases it with Free_isoMountList. */
ISOMOUNT_API isoMountList *isoMount__getInfo(void);

/* ------------------------------------------------------------------------------------------ */
/* Commit and service notification                                                             */
/* ------------------------------------------------------------------------------------------ */

/* Deletes ".iso_mount_merge.xml" in every hidden data directory of every listed volume. */
ISOMOUNT_API void removeConfigFileinHidden(void);

/* Migrates the first listed volume that has no current configuration from its older files
 * (".iso_mount_ads.xml" while ADS mode is on, then ".iso_mount.xml"), stores its configuration and
 * runs "iso_mount -o", "cifsconf", "atalkconf". Returns the status of "atalkconf"; 0 when no
 * volume needed merging; -1 when no memory. Sets isoMerge_flag to 1 (and leaves it set). */
ISOMOUNT_API int merge_ads_local_iso_xml(void);

/* Runs "cifsconf" and returns the status that system() gives. */
ISOMOUNT_API int run_cifsconf(void);

/* Runs "usagestat --iso-share-num <number of records in list>"; returns iso_vasystem's result. */
ISOMOUNT_API int isoMount_usagestat(isoMountList *list);

/* ------------------------------------------------------------------------------------------ */
/* Access lists                                                                                */
/* ------------------------------------------------------------------------------------------ */

/* Splitter with one process-wide saved position (not reentrant). `text` starts a new split, NULL
 * continues the last one. Returns the next entry, or NULL when there is none. */
ISOMOUNT_API char *isoMount_strtok(char *text, const char *separators);

/* 1 when a user entry of this name is to stay in a list (every non-empty name), else 0. */
ISOMOUNT_API int check_user(const char *user);

/* 1 when the group database has a group of this name, else 0. */
ISOMOUNT_API int check_group(const char *group);

/* Rewrites an access list (a 4096-byte field) in canonical form without entries that fail their
 * test. A rebuilt list that would not fit the field leaves the list unchanged. Returns `list`. */
ISOMOUNT_API char *run_check(char *list);

/* A user name of an expanded access list. */
typedef struct NameNode {
    char name[512];
    struct NameNode *next;
} NameNode;

/* Header of a name list; exactly `count` nodes hang off `head`. */
typedef struct NameList {
    int32_t count;
    NameNode *head;
    NameNode *tail;          /* meaningful only while count > 0 */
} NameList;

/* A new empty name list, or NULL without memory. */
ISOMOUNT_API NameList *Init_Name_List(void);
/* Appends a copy of `name` (cut at 511 bytes); returns the node, NULL without memory. */
ISOMOUNT_API NameNode *Insert_Name_Node(NameList *list, const char *name);
/* Frees every node and the header. */
ISOMOUNT_API void Free_Name_List(NameList *list);
/* Prints "Name = %s\n" per name while isoMount_dbg_flag is nonzero; returns the count printed. */
ISOMOUNT_API int Print_Name_List(NameList *list);
/* 1 when count is 0, else 0. */
ISOMOUNT_API int Is_Name_Empty(NameList *list);

/* Appends the user names of one access-list entry: a user entry itself, a group entry ("@g") the
 * members of every group named g. */
ISOMOUNT_API void retrieve_user_from_group(NameList *list, const char *entry);

/* Overwrites `invalid_users` (a 4096-byte field) with every database user who is neither a
 * service account nor in `except`, in canonical form. Returns `invalid_users`; NULL when the
 * result does not fit (the field is then left unchanged). */
ISOMOUNT_API char *rebuild_user_list_except_input(NameList *except, char *invalid_users);

/* Applies the deny-all rule to the caller's record. Returns 1 when the record is as the rule wants
 * it (rebuilt, or nothing to do), 0 for a NULL record or no memory (record unchanged), -1 when the
 * rebuilt deny list would not fit (record unchanged; the change must be refused). */
ISOMOUNT_API int rebuld_input_data(isoMountNode *node);

/* Drops from `read_list` (a 4096-byte field) every entry that `names` holds; sets list->changed
 * when one is dropped. Returns `read_list`. */
ISOMOUNT_API char *list_item_compare(isoMountList *list, NameList *names, char *read_list);

/* Validates both access lists of every record and applies the deny-all marker to read lists. */
ISOMOUNT_API void check_user_group(isoMountList *list);

/* ------------------------------------------------------------------------------------------ */
/* Share operations                                                                            */
/* ------------------------------------------------------------------------------------------ */

/* Mounts node->path on "/mnt/isoMount/<name>" and registers the share. 1 when done, else 0. */
ISOMOUNT_API int isoMount__addShare(isoMountNode *node);
/* Replaces the settings of the share named node->name. 1 when done, else 0. */
ISOMOUNT_API int isoMount__modShare(isoMountNode *node);
/* Empties both access lists of the share. 1 when done, else 0. */
ISOMOUNT_API int isoMount__publicOn(const char *name);
/* Sets the share's remote_access to 1 (on nonzero) or 0. 1 when done, else 0. */
ISOMOUNT_API int isoMount__remote(const char *name, int on);
/* Renames a share (its mount directory keeps the former name). 1 when done, else 0. */
ISOMOUNT_API int isoMount_rename(const char *current, const char *new_name);
/* Hands a user rename to the hidden-data library for every volume; runs the service commands when
 * `notify` is nonzero. Always 1. */
ISOMOUNT_API int isoMount_user_rename(const char *user1, const char *user2, int notify);
/* Unmounts the share and deletes its record. 0 when deleted or nothing to delete; the unmount's
 * code otherwise (-1 not mounted, -4 busy). */
ISOMOUNT_API int isoMount__delShare(const char *name);
/* Deletes the share's record only, leaving any mount. Always 0. */
ISOMOUNT_API int isoMount__delShareList(const char *name);

/* ------------------------------------------------------------------------------------------ */
/* Command and text helpers, loop mount and unmount                                            */
/* ------------------------------------------------------------------------------------------ */

/* Newly allocated copy of `text` escaped so that the shell reads it as exactly one word; NULL for
 * NULL or without memory. The caller frees it. */
ISOMOUNT_API char *shell_string_encode(const char *text);

/* Formats a command line and runs it with system(); returns system()'s status, -12 when the line
 * cannot be formatted. Text from outside must be escaped with shell_string_encode first. */
ISOMOUNT_API int iso_vasystem(const char *format, ...) ISOMOUNT_PRINTF(1, 2);

/* Reads the next non-empty line piece (at most size - 1 bytes) of `stream` into `buf`. Returns its
 * length, 0 for an empty piece, -1 at end of input, on error, or for a NULL argument or size < 2. */
ISOMOUNT_API int fgetline(FILE *stream, char *buf, int size);

/* Strips trailing control characters in place. */
ISOMOUNT_API void remove_0D_0A(char *text);

/* Loop-mounts `image` on the existing directory `dir`. 0 mounted; -1, -2, -3, -4 as the tool's
 * text says (-2 also when no new mount appeared or the command could not be run). */
ISOMOUNT_API int isoMount__mountAction(const char *image, const char *dir);
/* Kills the users of, force-unmounts and removes `dir`, then runs "mediactl -c". 0 done; -1 not in
 * the mount table or "invalid block device"; -4 busy (still mounted; nothing removed). */
ISOMOUNT_API int isoMount__umountAction(const char *dir);
/* Lazily unmounts what the mount listing shows on `dir` and detaches its loop device (waits up to
 * 61 one-second attempts while busy). 0, or -1 when closing the saved listing fails. */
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

/* Clears and fills the record from the mount table, the SCSI list, the RAID status and the disks'
 * serial numbers. Returns 0 (1 for a NULL record). */
ISOMOUNT_API int get_hd_raid_info(hd_raid_info *info);
/* Reads disk `index`'s serial number through the network device's private request into `buf`
 * (at least 512 bytes); empty when it cannot be read. Returns 0, -1 when the socket fails. */
ISOMOUNT_API int get_serial_number(char *buf, int index);
/* Fills the share-name slots of the record from /etc/shared_name. Returns 0, -1 without the file. */
ISOMOUNT_API int get_HD_share_name(hd_raid_info *info);
/* Rewrites `path` (a buffer of at least 4096 bytes) to lie on volume `index`; returns `path`. */
ISOMOUNT_API char *fix_path(char *path, int index);
/* Writes the mount directory of a mounted device, or the device of a mount directory, into `out`
 * (at least 4096 bytes). Returns 1 when found, 0 otherwise (out untouched). */
ISOMOUNT_API int LIB_HD_Dev_Transfer(const char *name, char *out);
/* Name of the account with user id 500 (process-wide 256-byte buffer), or "" when it cannot run. */
ISOMOUNT_API char *get_admin(void);

/* ------------------------------------------------------------------------------------------ */
/* File copy                                                                                   */
/* ------------------------------------------------------------------------------------------ */

ISOMOUNT_API ssize_t safe_read(int fd, void *buf, size_t count);
ISOMOUNT_API ssize_t safe_write(int fd, const void *buf, size_t count);
ISOMOUNT_API ssize_t full_read(int fd, void *buf, size_t count);
ISOMOUNT_API ssize_t full_write(int fd, const void *buf, size_t count);
/* Copies up to `size` bytes (0 or negative: to the end of input) in 4096-byte chunks. Returns the
 * bytes copied, INT32_MAX for a complete copy larger than that, -1 on failure. */
ISOMOUNT_API int copyfd_eof(int src_fd, int dst_fd, int64_t size);
ISOMOUNT_API int copy_file(const char *source, const char *dest);
ISOMOUNT_API char *bb_get_last_path_component(char *path);
ISOMOUNT_API char *last_char_is(const char *text, int c);
/* Joins `dir` and `file` into `out` (at least 1024 bytes). Returns the length, or -1 when the join
 * does not fit 1023 bytes (nothing written). */
ISOMOUNT_API int concat_path_file(const char *dir, const char *file, char *out);
ISOMOUNT_API int cp(const char *source, const char *dest);

#ifdef __cplusplus
}
#endif

#endif /* ISOMOUNT_H */
