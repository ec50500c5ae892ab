// One share as the library holds it (owned texts, the four settings), and the one table of its
// fields that everything spelling out a share goes through: the reader's item rules, the writer,
// the debug print, the edit's fields by name. The table owns the schema (each field's element,
// kind and limit); the published record is one view of it, mapped by the record list's adapter
// (registry/registry.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "isomount.h"
#include "store/shares.hpp"

namespace isomount {

struct Share {
    std::string name, comment, path, mount_path, read_list, invalid_users, available;
    std::int32_t media_flag = 0, remote_access = 0, share_access_locked = 0, target_path = 0;
    // A record whose name an earlier record of the load holds already (another volume's, or one
    // earlier in the same file). The record list cannot hold it, so nobody is served it and no
    // operation changes it, but the commit writes it back into its file as it was read: a
    // volume that was away while a share of the same name was added on another one must not
    // lose its record when it comes back.
    bool hidden = false;
};

enum class FieldKind { text, number };

// One field of a share, in the order of the configuration file's item and of the debug print.
struct ShareField {
    const char *tag;    // the item's element
    const char *label;  // the debug print's label, padded to its column
    FieldKind kind;
    // A text the file escapes once more than XML does ("&amp;amp;"), unescaped on reading.
    bool escaped;
    std::string Share::*text;         // kind text
    std::int32_t Share::*number;      // kind number
    std::string_view ItemTexts::*view;  // kind text
    std::int32_t ShareView::*view_number;  // kind number
    const char *isoMountShareView::*lean_text;      // kind text: the read-only view's member
    std::int32_t isoMountShareView::*lean_number;   // kind number
    // kind text: the longest text kept, and its terminator (the bytes a fixed field of it needs).
    std::size_t limit;
};

// name, comment, path, mount_path, read_list, invalid_users, media_flag, remote_access,
// share_access_locked, target_path, available.
extern const ShareField kShareFields[11];
// The first field of the newer item form: an item may end before it.
inline constexpr std::size_t kNewerFormField = 7;

// Sets the share's text of field `f` to `text`, cut to the field's limit (never inside a UTF-8
// character). Throws std::bad_alloc.
void set_text(Share &share, const ShareField &f, std::string_view text);

// The flag and availability rule of every copy of a share's settings: media_flag as it is, the
// three switches as 0 or 1, and the availability word "yes" for an empty or "yes" word, "no" for
// "no"; any other word gives `settled_available` nullptr, which leaves the target's word as it
// was (a word that fills its record field is longer than every known one).
inline std::int32_t as_switch(std::int32_t v) noexcept { return v != 0 ? 1 : 0; }
const char *settled_available(std::string_view word) noexcept;

// The flag rule from the settings of `source` onto `target` (the one place it is spelled).
void apply_flag_rule(Share &target, const Share &source) noexcept;
// The flag rule applied to the share itself, as a new share gets it: over an empty availability
// word (none for another word).
void settle_flags(Share &share) noexcept;
// Modify_isoMountNode's change of a share: the comment and the read list of `settings`, its
// invalid-users list stored behind ISOMOUNT_DENY_PREFIX (ISOMOUNT_DENY_ENTRY alone for an empty
// one; cut to the field behind the prefix), and the flag rule from `settings`. Throws
// std::bad_alloc (the share is then unchanged).
void modify_share(Share &share, const Share &settings);

// How an insert treats a name that is empty or that a served share holds already: refused, or
// numbered as the merge of older files numbers it. The mode is the caller's choice, made where
// the call comes in.
enum class InsertMode { refuse, number };

// What an insert goes into: the record list of the exported interface, the operations' table, or
// a reader's view of either.
class ShareCollection {
  public:
    // True when a served share of the collection is named `name`.
    virtual bool taken(std::string_view name) const = 0;
    // `share` at the end as it is; false without memory.
    virtual bool add(Share &share) = 0;

  protected:
    ShareCollection() = default;
    ShareCollection(const ShareCollection &) = default;
    ShareCollection &operator=(const ShareCollection &) = default;
    ~ShareCollection() = default;
};

enum class Inserted { added, refused, no_memory };
// The one insert of every collection: the flag rule (settle_flags), then an empty or taken name is
// refused, or in number mode numbered (printed as the numbering has always printed it), then the
// share is added. `first`, when given, is the numbering's first candidate for this name (every
// lower one known to be taken) and is left at the number used. `share` is moved from only when
// added. Throws std::bad_alloc.
Inserted insert_share(ShareCollection &into, Share &share, InsertMode mode, int *first = nullptr);

// The share holding the texts (each cut to its field's limit) and numbers of `v`. Throws
// std::bad_alloc.
Share share_of(const ShareView &v);
// The share as the writers see it.
ShareView view_of(const Share &share) noexcept;
// The same into `view`, every member of which it sets: a walk over many shares fills one view
// again and again instead of making (and zeroing) a new one for each.
void fill_view(const Share &share, ShareView &view) noexcept;
// The read-only view of the share handed to callers; its texts point into the share.
isoMountShareView lean_view_of(const Share &share) noexcept;

// Prints every share as List_isoMountNode prints a record; returns the number printed.
int print_shares(const ShareSource &shares) noexcept;

// The merge's numbering of a taken or empty name: the first "<base>_<n>" that `taken` says is
// free for n = first, first + 1, ... (every lower one known to be taken), the stem cut so that
// the name fits its field. Printed as the numbering has always printed it. Returns n; the name
// is in `out` (ISOMOUNT_NAME_SIZE bytes).
using NameTaken = std::function<bool(const char *name)>;
int number_name(const char *base, char *out, const NameTaken &taken, int first = 2) noexcept;

}  // namespace isomount
