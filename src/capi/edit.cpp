// The edit of one share that carries only its changes (ISOMOUNT_1.4): the handle keeps what the
// caller sets by field name and hands it to the share operations (ops/edit.cpp, ops/remove.cpp)
// as one edit; the record as stored afterwards is read back through the field table.
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "common/last_error.hpp"
#include "isomount.h"
#include "ops/ops.hpp"
#include "store/share.hpp"

using namespace isomount;

// Setters change only `edit` and the readers look only at `record`, so a value just set cannot be
// read back until a commit has stored it.
struct isoMountEdit {
    ops::ShareEdit edit;
    std::optional<Share> record;  // as the last commit, delete or read left it
};

namespace {

// Exact, case-sensitive match against the tags of kShareFields. A NULL name and an unknown one
// both give nullptr, which callers test before they use the field.
const ShareField *field_named(const char *name) noexcept {
    if (name == nullptr) return nullptr;
    for (const ShareField &f : kShareFields)
        if (std::strcmp(f.tag, name) == 0) return &f;
    return nullptr;
}

// The edit's own slot for a settable text field; nullptr for the fields an edit never sets.
std::optional<std::string> *text_slot(ops::ShareEdit &edit, const ShareField &f) noexcept {
    // An entry is recognised by the member of Share it points to, not by its tag. A text field
    // added to the table stays refused by isoMount_edit_set_text until it has a line here and a
    // slot in ShareEdit.
    if (f.text == &Share::comment) return &edit.comment;
    if (f.text == &Share::read_list) return &edit.read_list;
    if (f.text == &Share::invalid_users) return &edit.invalid_users;
    if (f.text == &Share::available) return &edit.available;
    if (f.text == &Share::name) return &edit.new_name;
    return nullptr;
}

// Matches number fields in the same way; nullptr makes isoMount_edit_set_number refuse a field
// that the table knows but an edit cannot change.
std::optional<std::int32_t> *number_slot(ops::ShareEdit &edit, const ShareField &f) noexcept {
    if (f.number == &Share::media_flag) return &edit.media_flag;
    if (f.number == &Share::remote_access) return &edit.remote_access;
    if (f.number == &Share::share_access_locked) return &edit.share_access_locked;
    if (f.number == &Share::target_path) return &edit.target_path;
    return nullptr;
}

// Returns 0 so that a setter can record the reason and fail in one statement. A NULL field is
// shown as an empty name, because %s must not be given NULL.
int refused_field(const char *field, const char *what) noexcept {
    clear_last_error();
    set_last_error_quietly("an edit sets no %s field '%s'", what, field != nullptr ? field : "");
    return 0;
}

// The operation's words in its messages: an edit that only renames is a rename, one that only
// opens the share is a public switch, one that only switches remote access is that switch.
ops::ShareEdit::Verb verb_of(const ops::ShareEdit &e) noexcept {
    using Verb = ops::ShareEdit::Verb;
    // Asks whether a field was set, not what it holds: a comment set to "" or a media_flag set to
    // 0 still makes the edit a modify.
    const bool settings = e.comment || e.read_list || e.invalid_users || e.available || e.media_flag ||
                          e.share_access_locked || e.target_path;
    if (settings) return Verb::modify;
    // Only a single kind gives the operation its own name. A rename together with clear_lists
    // counts 2 and an edit with nothing set counts 0; both are called modify.
    const int kinds = (e.rename ? 1 : 0) + (e.clear_lists ? 1 : 0) + (e.remote_access ? 1 : 0);
    if (kinds != 1) return Verb::modify;
    if (e.rename) return Verb::rename;
    return e.clear_lists ? Verb::make_public : Verb::remote;
}

}  // namespace

extern "C" {

// The caller owns the handle and ends it with isoMount_edit_free. An empty name is accepted here,
// but delete and read refuse it.
ISOMOUNT_API isoMountEdit *isoMount_edit_open(const char *name, int volume) {
    if (name == nullptr) {
        ops::missing_argument(0, "share name");
        return nullptr;
    }
    if (volume < 0 || volume > ISOMOUNT_VOLUME_COUNT) {
        clear_last_error();
        set_last_error_quietly("no volume %d (volumes are 1 to %d, and 0 for the one record of a name): nothing done",
                               volume, ISOMOUNT_VOLUME_COUNT);
        return nullptr;
    }
    // The allocation and the copy of the name can each run out of memory. Both end with e at
    // nullptr, so one message serves both and no exception crosses the C boundary.
    auto *e = new (std::nothrow) isoMountEdit;
    try {
        if (e != nullptr) e->edit.name = name;
    } catch (...) {
        delete e;
        e = nullptr;
    }
    if (e == nullptr) {
        clear_last_error();
        set_last_error_quietly("no memory for an edit of share '%s'", name);
        return nullptr;
    }
    e->edit.volume = volume;
    return e;
}

ISOMOUNT_API int isoMount_edit_set_text(isoMountEdit *edit, const char *field, const char *value) {
    if (edit == nullptr || value == nullptr) return ops::missing_argument(0, "edit or text");
    const ShareField *f = field_named(field);
    std::optional<std::string> *slot = f != nullptr && f->kind == FieldKind::text ? text_slot(edit->edit, *f) : nullptr;
    if (slot == nullptr) return refused_field(field, "text");
    // The only text field whose values are checked here: "yes", "no" and "" pass, while "YES" is
    // refused and leaves any earlier value in place.
    if (slot == &edit->edit.available && std::strcmp(value, "") != 0 && std::strcmp(value, "yes") != 0 &&
        std::strcmp(value, "no") != 0) {
        clear_last_error();
        set_last_error_quietly("available is 'yes' or 'no', not '%.*s'", ISOMOUNT_AVAILABLE_SIZE * 4, value);
        return 0;
    }
    try {
        *slot = std::string(value);
    } catch (...) {
        clear_last_error();
        set_last_error_quietly("no memory for the %s of an edit of share '%s'", field, edit->edit.name.c_str());
        return 0;
    }
    // The flag is kept apart from the text, so even an empty new name counts as a rename in
    // verb_of.
    if (slot == &edit->edit.new_name) edit->edit.rename = true;
    // Lists set anew replace an earlier emptying of both.
    if (slot == &edit->edit.read_list || slot == &edit->edit.invalid_users) edit->edit.clear_lists = false;
    return 1;
}

ISOMOUNT_API int isoMount_edit_set_number(isoMountEdit *edit, const char *field, int32_t value) {
    if (edit == nullptr) return ops::missing_argument(0, "edit");
    const ShareField *f = field_named(field);
    std::optional<std::int32_t> *slot =
        f != nullptr && f->kind == FieldKind::number ? number_slot(edit->edit, *f) : nullptr;
    if (slot == nullptr) return refused_field(field, "number");
    *slot = value;
    return 1;
}

ISOMOUNT_API int isoMount_edit_clear_lists(isoMountEdit *edit) {
    if (edit == nullptr) return ops::missing_argument(0, "edit");
    // The later call decides: list texts set before are dropped here. With no other change set,
    // verb_of then answers make_public, which a list text left in place would turn into modify.
    edit->edit.clear_lists = true;
    edit->edit.read_list.reset();
    edit->edit.invalid_users.reset();
    return 1;
}

ISOMOUNT_API int isoMount_edit_commit(isoMountEdit *edit) {
    if (edit == nullptr) return ops::missing_argument(0, "edit");
    // Emptied before anything can fail, so after an unsuccessful commit the readers return nullptr
    // or 0 instead of an older record.
    edit->record.reset();
    // Worked out anew at each commit, because the setters may come in any order; report_count
    // below depends on it.
    edit->edit.verb = verb_of(edit->edit);
    // The share count is reported as the modify and the rename report it; the public and remote
    // switches never did.
    edit->edit.report_count =
        edit->edit.verb != ops::ShareEdit::Verb::make_public && edit->edit.verb != ops::ShareEdit::Verb::remote;
    const int result = ops::edit_share(edit->edit);
    if (result == 1 && edit->edit.stored) edit->record = std::move(edit->edit.stored);
    return result;
}

ISOMOUNT_API int isoMount_edit_delete(isoMountEdit *edit, int flags) {
    if (edit == nullptr) return ops::missing_argument(0, "edit");
    edit->record.reset();
    if (edit->edit.name.empty()) return ops::missing_argument(0, "share name");
    Share deleted;
    // An empty name marks that no record was handed back, so it is set before the call and tested
    // after it.
    deleted.name.clear();
    const int result = ops::delete_chosen(ops::RecordChoice{edit->edit.name.c_str(), edit->edit.volume},
                                          (flags & ISOMOUNT_EDIT_KEEP_MOUNT) != 0, &deleted);
    // Goes by the name, not by the result. If keeping the record throws, the caller still gets the
    // result of the delete and merely has no record to read.
    if (!deleted.name.empty()) {
        try {
            edit->record = std::move(deleted);
        } catch (...) {
        }
    }
    return result;
}

// Looks up the name and volume given at open; changes waiting in the handle are neither applied
// nor shown.
ISOMOUNT_API int isoMount_edit_read(isoMountEdit *edit) {
    if (edit == nullptr) return ops::missing_argument(0, "edit");
    edit->record.reset();
    if (edit->edit.name.empty()) return ops::missing_argument(0, "share name");
    Share found;
    const int result = ops::read_record(ops::RecordChoice{edit->edit.name.c_str(), edit->edit.volume}, found);
    if (result == 1) edit->record = std::move(found);
    return result;
}

// The pointer belongs to the handle's record: the next commit, delete or read, or freeing the
// handle, ends its life, so a caller copies what it wants to keep.
ISOMOUNT_API const char *isoMount_edit_text(const isoMountEdit *edit, const char *field) {
    const ShareField *f = field_named(field);
    if (edit == nullptr || !edit->record || f == nullptr || f->kind != FieldKind::text) return nullptr;
    return ((*edit->record).*(f->text)).c_str();
}

// The return value tells a stored 0 from no answer; on failure *value is left untouched.
ISOMOUNT_API int isoMount_edit_number(const isoMountEdit *edit, const char *field, int32_t *value) {
    const ShareField *f = field_named(field);
    if (edit == nullptr || value == nullptr || !edit->record || f == nullptr || f->kind != FieldKind::number) return 0;
    *value = (*edit->record).*(f->number);
    return 1;
}

ISOMOUNT_API void isoMount_edit_free(isoMountEdit *edit) { delete edit; }

}  // extern "C"
