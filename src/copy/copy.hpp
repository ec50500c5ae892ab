// File copy internals shared by the descriptor loop (io.cpp), the path helpers (path.cpp) and the
// path-level copy (copy_file.cpp).
#pragma once

#include <cstddef>

namespace isomount::copy {

// The one stack buffer of the copy loop; no read ever asks for more.
inline constexpr std::size_t kChunk = 4096;

// cp keeps the source and the target path in buffers of this size (so 1023 bytes of text).
inline constexpr std::size_t kPathBuf = 1024;

// Whether a symbolic link that is the last component of `path` may be followed when the path is
// opened or resolved for writing. A root caller must not be steered by a link that someone else
// planted in a directory that everybody may write: in a world-writable directory a link is
// followed only when the directory is sticky (so nobody else can swap the link) and the link
// belongs to us or to the directory's owner, the rule the kernel applies with protected symlinks.
// Everywhere else links are followed. When the directory cannot be examined the answer is no.
bool may_follow_last_link(const char *path) noexcept;

}  // namespace isomount::copy
