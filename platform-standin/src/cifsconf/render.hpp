// Renders the ISO shares as Samba share sections: one section per share that smb.conf can hold
// exactly as recorded, and a reason for every share it leaves out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "isomount.h"

namespace cifsconf {

struct Rendered {
    std::string text;                   // the include file, header comment first
    std::vector<std::string> refused;   // "share 'NAME' not published: REASON"
    std::vector<std::string> notes;     // published, but something was left out of the section
};

// The include file's first lines.
extern const char *const kHeader;

// For each name, whether another of the names is the same as Samba compares names
// (common/share_name.hpp): a name that two shares have is published for neither. Held as one hash
// and index a name, not as the folded names: at hundreds of thousands of shares those would cost
// more than the shares' own texts.
std::vector<char> names_taken_twice(const std::vector<const char *> &names);

// The section of one share ("\n[name]\n\tpath = ...\n"), rendered on its own so that thousands of
// shares are written as they go. Nothing when the share is left out, with "share 'NAME' not
// published: REASON" in *refusal; *note is set when the section leaves something out.
// `taken_twice` is the share's entry of names_taken_twice.
std::optional<std::string> render_section(const isoMountShareView &share, bool taken_twice,
                                          const std::set<std::string> &other_image, std::string *note,
                                          std::string *refusal);

// Every share at once (the sections above after kHeader). `other_image` names the shares whose directory serves another image than their record names:
// their lists are not the image's, so they are left out.
Rendered render_shares(const std::vector<isoMountShareView> &shares, const std::set<std::string> &other_image = {});

// A text as it can be shown on one line: control bytes and bytes that are not UTF-8 escaped.
std::string shown(const std::string &text);

}  // namespace cifsconf
