// How the SMB service tells share names apart. Samba reads a share's name as the name of an
// smb.conf section: it compares section names with case folded (every letter, not only ASCII)
// and with every run of blanks taken as one blank, and it reads a section whose name is "global"
// or "globals" with its blanks left out as its own global section. Two shares whose names fold
// alike would become one section, and a share named like one of Samba's own sections would
// rewrite the server's settings. The library refuses such names before a share is stored, and
// cifsconf leaves such shares out; both go by this one rule. Compiled into the library and into
// cifsconf, so it keeps no state of the library.
#pragma once

#include <string>
#include <string_view>

namespace isomount {

// The name as Samba compares it: every character upper-cased, every run of blanks one blank.
// Bytes that are no UTF-8 character are kept as they are.
std::string smb_name_key(std::string_view name);

// True when smb_name_key(name) == key, found without building the key of `name`: the walk stops
// at the first piece that differs, so comparing one key with many names stays cheap.
bool smb_name_has_key(std::string_view name, std::string_view key) noexcept;

// True when Samba would read the name as one of its own sections ("global", "globals", "homes",
// "printers", "print$", "ipc$"), compared with case folded and every blank left out.
bool smb_reserved_name(std::string_view name);

// Why smb.conf cannot hold the name as a section name that Samba reads back as written and that
// a client can name: Samba drops a blank at either end and reads a run of blanks as one, "]"
// ends the name, a slash or backslash separates a path for a client, and "%" in the share's
// directory is expanded per user. The words follow "its name" ("holds ']', ..."); nullptr when
// nothing of that is in the name. Control bytes and Samba's own section names are checked apart.
const char *smb_name_problem(std::string_view name) noexcept;

// True when the name holds a byte below 0x20 or 0x7F: smb.conf would end the section name at a
// line break, and no client can type the others.
bool has_control_byte(std::string_view name) noexcept;

// Why one entry of a read or deny list ("alice", "@staff") cannot be written in a Samba user list
// so that Samba reads back the same user or group. Samba splits such a list at blanks, commas and
// semicolons, takes double quotes as quoting, expands "%", reads a backslash as a domain separator and a
// leading "+" or "&" as a group of another kind: the entry would name someone else, or nobody. The
// words follow "it" ("holds a blank"); nullptr when Samba can hold the entry.
const char *smb_list_entry_problem(std::string_view entry) noexcept;

}  // namespace isomount
