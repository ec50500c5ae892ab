// The stand-in's own configuration database: an XML file (ISOPLATFORM_CONFIG, default
// /etc/isomount/config.xml) whose element path from the root is the key path, e.g.
// "/system_mgr/samba/ads_enable". Shared by the platform library and the stand-in commands.
#pragma once

#include <optional>
#include <string>

namespace isoplatform {

// Text of the element at `key_path`; nothing when the file, the element or the path is missing.
std::optional<std::string> config_text(const char *key_path);

}  // namespace isoplatform
