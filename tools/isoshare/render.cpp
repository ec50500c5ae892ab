// Output of the tool: the share table, the details of one share, the storage probe, and the JSON
// documents for scripts. Texts come from the configuration on the volumes and may hold any byte;
// they are shown with control bytes escaped so a name cannot rewrite the terminal or break a row.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isoshare.hpp"

namespace isoshare {

// Renders share views and the probe record as terminal text or JSON. The kFields table drives both
// the JSON and the detailed view of a share, and print_probe prints from the document probe_json
// builds, so each pair shows the same members. Terminal text passes through printable, while JSON
// gets the raw bytes and leaves escaping to the library. The table and the JSON list both advance
// the handle they are given, so a handle serves one listing. field_text ends at the first zero
// byte or at the field's size, so a completely filled field is not read past its end.
std::string field_text(const char *field, std::size_t size) {
    const void *nul = std::memchr(field, '\0', size);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field) : size;
    return std::string(field, n);
}

std::string printable(const std::string &text) {
    std::string out;
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and fall under c <
    // 0x20; this way UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        if (c == '\\') {
            // Else a name holding a backslash and "n" would read like one holding a line feed.
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // An escape byte becomes \x1b: four characters and the terminating zero, well within
            // 8.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quote_text(const std::string &text) { return "'" + printable(text) + "'"; }

namespace {

// "key   value" with the key padded to a column; an empty value leaves no trailing blanks.
void print_pair(const std::string &key, std::size_t width, const std::string &value) {
    if (value.empty()) {
        out("%s\n", key.c_str());
        return;
    }
    std::string pad(key.size() < width ? width - key.size() : 0, ' ');
    out("%s%s %s\n", key.c_str(), pad.c_str(), value.c_str());
}

// Every field of a share, by the name the library's files give it, in their order.
struct Field {
    const char *key;
    // Exactly one of the two member pointers is set in each row. Readers test text and otherwise
    // follow number, so a row with neither would dereference a null member pointer.
    const char *isoMountShareView::*text;  // or
    int32_t isoMountShareView::*number;
};
// A row added here shows up in share_json and print_share_details alike. The row order decides
// only the detailed view, since nlohmann::json sorts object keys by name.
constexpr Field kFields[] = {
    {"name", &isoMountShareView::name, nullptr},
    {"comment", &isoMountShareView::comment, nullptr},
    {"path", &isoMountShareView::path, nullptr},
    {"mount_path", &isoMountShareView::mount_path, nullptr},
    {"read_list", &isoMountShareView::read_list, nullptr},
    {"invalid_users", &isoMountShareView::invalid_users, nullptr},
    {"media_flag", nullptr, &isoMountShareView::media_flag},
    {"remote_access", nullptr, &isoMountShareView::remote_access},
    {"share_access_locked", nullptr, &isoMountShareView::share_access_locked},
    {"target_path", nullptr, &isoMountShareView::target_path},
    {"available", &isoMountShareView::available, nullptr},
};

}  // namespace

nlohmann::json share_json(const isoMountShareView &n) {
    nlohmann::json out = nlohmann::json::object();
    for (const Field &f : kFields) {
        if (f.text != nullptr) {
            out[f.key] = n.*f.text;
        } else {
            out[f.key] = n.*f.number;
        }
    }
    return out;
}

void print_json(const nlohmann::json &doc) {
    // Names are bytes, not necessarily UTF-8: a byte sequence JSON cannot carry becomes U+FFFD
    // instead of aborting the whole document.
    std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    out("%s\n", text.c_str());
}

void print_array_item(const nlohmann::json &item, const char **separator) {
    std::string text = item.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // One level deeper than a document of its own.
    std::string indented = "    ";
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    out("%s%s", *separator, indented.c_str());
    *separator = ",\n";
}

void print_array_end(const char *separator) { out(std::strcmp(separator, "\n") != 0 ? "\n  ]" : "]"); }

void print_share_list_json(isoMountShares *shares, const nlohmann::json &volumes) {
    out("{\n  \"count\": %zu,\n  \"shares\": [", isoMount_shares_count(shares));
    const char *separator = "\n";
    while (const isoMountShareView *n = isoMount_shares_next(shares)) print_array_item(share_json(*n), &separator);
    print_array_end(separator);
    print_volumes_json(volumes);
    out("\n}\n");
}

void print_volumes_json(const nlohmann::json &volumes) {
    out(",\n  \"volumes\": [");
    const char *separator = "\n";
    for (const nlohmann::json &v : volumes) print_array_item(v, &separator);
    print_array_end(separator);
}

void print_share_table(isoMountShares *shares) {
    if (isoMount_shares_count(shares) == 0) {
        out("no ISO shares\n");
        return;
    }
    std::vector<std::vector<std::string>> rows = {{"NAME", "AVAILABLE", "REMOTE", "IMAGE", "MOUNT", "COMMENT"}};
    while (const isoMountShareView *n = isoMount_shares_next(shares)) {
        // Availability is stored as yes or no; the table shows every switch as on or off.
        const std::string available = n->available;
        const std::string shown = available == "yes" ? "on" : available == "no" ? "off" : printable(available);
        rows.push_back({printable(n->name), shown, switch_word(n->remote_access != 0),
                        printable(n->path), printable(n->mount_path), printable(n->comment)});
    }
    print_table(rows);
}

void print_table(const std::vector<std::vector<std::string>> &rows) {
    if (rows.empty()) return;
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size() && c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size() && c < width.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out("%s\n", line.c_str());
    }
}

void print_share_details(const isoMountShareView &n) {
    for (const Field &f : kFields) {
        const std::string value = f.text != nullptr ? std::string(n.*f.text) : std::to_string(n.*f.number);
        // The longest key with its colon, "share_access_locked:", is exactly 20 characters, so the
        // values line up.
        print_pair(std::string(f.key) + ":", 20, printable(value));
    }
}

nlohmann::json probe_json(const hd_raid_info &r) {
    nlohmann::json usb_mounted = nlohmann::json::array(), usb_not_ntfs = nlohmann::json::array(),
                   usb_names = nlohmann::json::array();
    // One index runs through three arrays of the record, so the bound must not exceed the length
    // of any of them.
    for (int i = 0; i < 15; ++i) {
        usb_mounted.push_back(r.usb_part_mounted[i]);
        usb_not_ntfs.push_back(r.usb_part_not_ntfs[i]);
        usb_names.push_back(field_text(r.share_name_c_part[i]));
    }
    return {
        {"serial_0", field_text(r.serial_0)},
        {"serial_1", field_text(r.serial_1)},
        {"raid_type_0", r.raid_type_0},
        {"raid_type_1", r.raid_type_1},
        {"hd_num", r.hd_num},
        {"volume_num", r.volume_num},
        {"share_name_a2", field_text(r.share_name_a2)},
        {"share_name_b2", field_text(r.share_name_b2)},
        {"raid1_degrade", r.raid1_degrade},
        {"volume_a2_exist", r.volume_a2_exist},
        {"volume_b2_exist", r.volume_b2_exist},
        {"hidden_a4_exist", r.hidden_a4_exist},
        {"hidden_b4_exist", r.hidden_b4_exist},
        {"volume_a2_map_disk", r.volume_a2_map_disk},
        {"volume_b2_map_disk", r.volume_b2_map_disk},
        {"scsi_0_exist", r.scsi_0_exist},
        {"scsi_1_exist", r.scsi_1_exist},
        {"scsi_x_exist", r.scsi_x_exist},
        {"usb_part_mounted", usb_mounted},
        {"usb_disk_mounted", r.usb_disk_mounted},
        {"usb_part_not_ntfs", usb_not_ntfs},
        {"usb_disk_not_ntfs", r.usb_disk_not_ntfs},
        {"share_name_c_part", usb_names},
        {"share_name_c", field_text(r.share_name_c)},
    };
}

void print_probe(const hd_raid_info &r) {
    // The same members as the JSON document, one per line, in the record's order.
    nlohmann::json doc = probe_json(r);
    // Spelled out because the JSON object has its keys sorted by name and has lost the record's
    // order. A member added to probe_json is not printed until it is listed here; a key listed
    // only here makes at() throw.
    static const char *const order[] = {
        "serial_0", "serial_1", "raid_type_0", "raid_type_1", "hd_num", "volume_num", "share_name_a2",
        "share_name_b2", "raid1_degrade", "volume_a2_exist", "volume_b2_exist", "hidden_a4_exist",
        "hidden_b4_exist", "volume_a2_map_disk", "volume_b2_map_disk", "scsi_0_exist", "scsi_1_exist",
        "scsi_x_exist", "usb_part_mounted", "usb_disk_mounted", "usb_part_not_ntfs", "usb_disk_not_ntfs",
        "share_name_c_part", "share_name_c"};
    for (const char *key : order) {
        const auto &v = doc.at(key);
        std::string text;
        if (v.is_string()) {
            text = printable(v.get<std::string>());
        } else if (v.is_array()) {
            for (const auto &e : v) {
                // Each element adds at least one character, "[]" for an empty name, so the text is
                // empty only before the first and the blank goes strictly between elements.
                if (!text.empty()) text += ' ';
                // The brackets keep empty names and names with blanks apart: "films" and an empty
                // name give "[films] []", while numbers read "1 0".
                text += e.is_string() ? "[" + printable(e.get<std::string>()) + "]" : std::to_string(e.get<int>());
            }
        } else {
            text = std::to_string(v.get<int>());
        }
        // The longest keys, such as "volume_a2_map_disk", have 18 characters, so 19 fits them all.
        print_pair(key, 19, text);
    }
}

}  // namespace isoshare
