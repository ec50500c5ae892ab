// Renders the ISO shares as Samba share sections: one section per share that smb.conf can hold
// exactly as recorded, and a reason for every share it leaves out.
#pragma once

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

// `other_image` names the shares whose directory serves another image than their record names:
// their lists are not the image's, so they are left out.
Rendered render_shares(const std::vector<isoMountShareView> &shares, const std::set<std::string> &other_image = {});

// A text as it can be shown on one line: control bytes and bytes that are not UTF-8 escaped.
std::string shown(const std::string &text);

}  // namespace cifsconf
