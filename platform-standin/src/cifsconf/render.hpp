// Renders the ISO shares as Samba share sections: one section per share that smb.conf can hold
// exactly as recorded, and a reason for every share it leaves out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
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

// How many shares have each name as Samba compares names (common/share_name.hpp): a name that
// two shares have is published for neither.
using NameUses = std::unordered_map<std::string, int>;
void count_name(NameUses &uses, const char *name);

// The section of one share ("\n[name]\n\tpath = ...\n"), rendered on its own so that thousands of
// shares are written as they go. Nothing when the share is left out, with "share 'NAME' not
// published: REASON" in *refusal; *note is set when the section leaves something out.
std::optional<std::string> render_section(const isoMountShareView &share, const NameUses &uses,
                                          const std::set<std::string> &other_image, std::string *note,
                                          std::string *refusal);

// Every share at once (the sections above after kHeader). `other_image` names the shares whose directory serves another image than their record names:
// their lists are not the image's, so they are left out.
Rendered render_shares(const std::vector<isoMountShareView> &shares, const std::set<std::string> &other_image = {});

// A text as it can be shown on one line: control bytes and bytes that are not UTF-8 escaped.
std::string shown(const std::string &text);

}  // namespace cifsconf
