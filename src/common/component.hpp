// The "one path component" rule of share names: a name becomes the last component of its mount
// directory "/mnt/isoMount/<name>", so it must name exactly one directory right below it. An
// empty name, a slash, "." or ".." would name the parent, a deeper path or the directory itself.
// Header-only and free of the library's state, so the platform stand-in keeps the same rule.
#pragma once

#include <string_view>

namespace isomount {

constexpr bool is_one_component(std::string_view name) noexcept {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace isomount
