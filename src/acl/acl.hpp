// Access lists: internals shared by the splitter, the validation and the deny-all expansion, and
// the seams that the tests and the fuzz target use.
//
// The exported functions answer group questions from the database each time they are asked
// (getgrnam, a fresh getgrent pass). The load-time check runs over every share of every volume,
// and one getgrnam rereads the whole group file, so it asks one GroupSnapshot instead: a single
// enumeration made for that call and thrown away at its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "isomount.h"

namespace isomount::acl {

// Separators that every reader of an access list splits on.
inline constexpr const char *kSeparators = "#,";
// An invalid-users list holding this text refuses everybody who is not on the read list.
inline constexpr std::string_view kDenyAllMarker = ISOMOUNT_DENY_PREFIX "#@allaccount#";
// Work buffers for copies of lists and for rebuilt lists.
inline constexpr std::size_t kWorkSize = 12288;
// The record's list fields (terminator included).
inline constexpr std::size_t kFieldSize = ISOMOUNT_LIST_SIZE;
// Longest name a NameNode holds (its field has 512 bytes).
inline constexpr std::size_t kNameMax = sizeof(NameNode::name) - 1;

// A list rebuilt in canonical form ("#a#,#@g#") into a work buffer, entry by entry. Remembers
// whether every entry fit; store() copies the list over a record field only when it fits there.
class ListWriter {
  public:
    ListWriter(char *buf, std::size_t size) noexcept : buf_(buf), size_(size) { buf_[0] = '\0'; }
    // Appends "#entry#", behind a "," unless it is the first entry.
    void add(const char *entry) noexcept;
    // True once the list no longer fits a record field (nothing more is worth adding).
    bool overflowed() const noexcept { return !fits_ || len_ >= kFieldSize; }
    const char *text() const noexcept { return buf_; }
    // Copies the list over `field` (a kFieldSize field); false, field unchanged, when it does
    // not fit.
    bool store(char *field) const noexcept;

  private:
    char *buf_;
    std::size_t size_;
    std::size_t len_ = 0;
    bool fits_ = true;
};

// Forgets the split in progress. Used when a split of ours ends early, so that the process-wide
// saved position never points into a work buffer that is about to go away.
void abandon_split() noexcept;

// isoMount_strtok: the next entry of `text` (or, for nullptr, of the split in progress), its
// separators (non-null) skipped around it; nullptr when none is left. One saved position for the
// whole process.
char *split_next(char *text, const char *separators) noexcept;

// check_user: an entry that names a user stays on a list when it is not empty.
bool user_entry_valid(const char *user) noexcept;

// Splits `text` (a work copy, it is changed) with split_next and the list separators and
// calls f(entry) for every entry in order.
template <typename F>
void for_each_entry(char *text, F &&f) {
    struct Guard {
        ~Guard() { abandon_split(); }
    } guard;
    for (char *e = split_next(text, kSeparators); e != nullptr; e = split_next(nullptr, kSeparators)) f(e);
}

// True when the list field holds the deny-all marker anywhere.
bool holds_deny_all(const char *field) noexcept;

// Copies a list field into a work buffer (terminated; an unterminated field is read whole).
void load_field(char (&work)[kWorkSize], const char *field) noexcept;

// Where the answers about groups come from during one call.
class GroupSource {
  public:
    using MemberFn = void (*)(void *ctx, const char *member);

    virtual ~GroupSource() = default;
    // True when the database has a group of this name (what getgrnam finding one means).
    virtual bool exists(const char *name) noexcept = 0;
    // True only when the database answered that no group of this name exists. A lookup that
    // failed (a directory service that does not answer, a group file that cannot be read) is no
    // such answer: validation keeps the entry, since dropping it could only widen access.
    virtual bool unknown(const char *name) noexcept { return !exists(name); }
    // Calls fn for every member of every group of this name, in database order.
    virtual void for_each_member(const char *name, MemberFn fn, void *ctx) noexcept = 0;
};

// What one lookup of a group by name found.
enum class GroupLookup { found, missing, failed };
// getgrnam_r, told apart: 0 without a result is "missing", any error is "failed".
GroupLookup look_up_group(const char *name) noexcept;

// Asks the database each time: getgrnam, and a full getgrent pass per expansion.
class LiveGroups final : public GroupSource {
  public:
    bool exists(const char *name) noexcept override;
    bool unknown(const char *name) noexcept override;
    void for_each_member(const char *name, MemberFn fn, void *ctx) noexcept override;
};

// One enumeration of the group database, made on first use and kept for the lifetime of the
// object (one call). A name the enumeration did not list is still looked up once with getgrnam,
// so a group that a directory service resolves but does not enumerate is not dropped from a list.
// When memory runs out while the snapshot is taken, it answers like LiveGroups instead.
class GroupSnapshot final : public GroupSource {
  public:
    bool exists(const char *name) noexcept override;
    bool unknown(const char *name) noexcept override;
    void for_each_member(const char *name, MemberFn fn, void *ctx) noexcept override;

    // The members (of at most kNameMax bytes: no name list can hold longer ones) of every group of
    // this name; nullptr when the snapshot is unavailable. Built once per name. May throw
    // std::bad_alloc.
    const std::unordered_set<std::string_view> *member_set(std::string_view name);

  private:
    struct Group {
        std::string name;
        std::vector<std::string> members;
    };
    bool ensure_loaded() noexcept;

    bool tried_ = false;
    bool usable_ = false;
    std::vector<Group> groups_;
    // Index of every group of a name, in database order (names may repeat).
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
    GroupLookup lookup_once(const char *name) noexcept;
    std::unordered_map<std::string, GroupLookup> looked_up_;
    std::unordered_map<std::string_view, std::unordered_set<std::string_view>> member_sets_;
    const std::unordered_set<std::string_view> no_members_{};
    LiveGroups live_;
};

// Name lists (the exported Init_Name_List, Insert_Name_Node, Free_Name_List, Print_Name_List) on
// non-null lists: a zeroed list from the allocator; a node appended at the tail (nullptr for a
// name longer than kNameMax or without memory); every node and the list released; the names
// printed while debugging, their count.
NameList *new_name_list() noexcept;
NameNode *append_name(NameList *list, const char *name) noexcept;
void free_name_list(NameList *list) noexcept;
int print_name_list(NameList *list) noexcept;

// rebuild_user_list_except_input: `invalid_users` (a record field) rewritten as every account of
// the user database except the service accounts and the names of `except`; nullptr, field
// unchanged, when that list would not fit the field. Both non-null.
char *rebuild_deny_list(NameList *except, char *invalid_users) noexcept;

// rebuld_input_data: the deny-all marker of `node` replaced by the explicit list of users. 1 when
// done or nothing to do, 0 for no node or no memory, -1 when the list would not fit.
int apply_deny_all_rule(isoMountNode *node) noexcept;

// list_item_compare: `read_list` without the entries that `names` holds (compared whole).
char *drop_listed(isoMountList *list, NameList *names, char *read_list) noexcept;

// check_user_group: every share's read list validated against the live group database and its
// deny list rebuilt (the deny-all marker expanded), keeping a read list that would be emptied.
void check_share_lists(isoMountList *list) noexcept;
// The same check of one record; `list` is only told (its `changed`) when an entry was dropped.
void check_record_lists(isoMountList *list, isoMountNode *rec, GroupSnapshot &groups) noexcept;
// The same check of a share's lists (texts that fit their record fields); `changed` is set to 1
// when an entry was dropped. True when either text changed (a deny-list entry dropped is one that
// `changed` is not told of). Throws std::bad_alloc.
bool check_share_lists(std::string &read_list, std::string &invalid_users, std::string_view name,
                       std::int32_t &changed, GroupSnapshot &groups);

// run_check with the group answers taken from `groups`.
char *validate_list(char *list, GroupSource &groups) noexcept;

// True when validate_list would give `list` back byte for byte: a terminated list in canonical
// form ("#a#,#@g#") whose entries all stay. Answered from the field in place, so that the check
// of every share on a load skips the copies and the rebuild for the lists that need none.
bool validation_keeps(const char *list, GroupSource &groups) noexcept;

// True when `list` holds entries and validation would remove every one of them: the list would
// become the empty list, which means everybody. Such a list is never handed to the store.
bool validation_empties(const char *list, GroupSource &groups) noexcept;

// retrieve_user_from_group with the group answers taken from `groups`. Sets *out_of_memory when a
// name that fits could not be added for want of memory (names longer than kNameMax are skipped:
// a cut name could equal a different user).
void expand_entry(NameList *names, const char *entry, GroupSource &groups, bool *out_of_memory) noexcept;

// Test seam: the allocator behind Init_Name_List and Insert_Name_Node (calloc semantics; the
// memory is released with free). nullptr restores calloc.
using Allocator = void *(*)(std::size_t count, std::size_t size);
void set_allocator_for_tests(Allocator alloc) noexcept;
void *allocate(std::size_t count, std::size_t size) noexcept;

}  // namespace isomount::acl
