// Whether a path lies on a volume. A volume is a directory, so a path is on it when it is that
// directory or continues it with "/": "/mnt/HD/HD_a2x/disc.iso" and "/mnt/HD/HD_b2/mnt/HD/HD_a2/x"
// are not on "/mnt/HD/HD_a2", which a mere "begins with" or "contains" would both get wrong for
// one of them. Every judgement of a path for a volume goes through this one rule.
#pragma once

#include <string_view>

namespace isomount {

// True when `path` equals `volume` or begins with `volume` followed by "/". An empty volume holds
// nothing; a trailing "/" of `volume` is no part of its name ("/mnt/HD/HD_a2/" is the same
// volume as "/mnt/HD/HD_a2").
bool path_on_volume(std::string_view path, std::string_view volume) noexcept;
// The same for terminated texts; false when either is NULL.
bool path_on_volume(const char *path, const char *volume) noexcept;
// True when `a` and `b` name the same volume directory (each on the other: a trailing "/" aside,
// the same path); false when either is NULL.
bool same_volume(const char *a, const char *b) noexcept;

}  // namespace isomount
