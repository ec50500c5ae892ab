// The one rule that puts a path on a volume.
#include "common/volume_path.hpp"

namespace isomount {

bool path_on_volume(std::string_view path, std::string_view volume) noexcept {
    while (volume.size() > 1 && volume.back() == '/') volume.remove_suffix(1);
    if (volume.empty() || path.substr(0, volume.size()) != volume) return false;
    if (path.size() == volume.size()) return true;
    // The root directory holds every absolute path.
    return volume == "/" || path[volume.size()] == '/';
}

bool path_on_volume(const char *path, const char *volume) noexcept {
    if (path == nullptr || volume == nullptr) return false;
    return path_on_volume(std::string_view(path), std::string_view(volume));
}

bool same_volume(const char *a, const char *b) noexcept { return path_on_volume(a, b) && path_on_volume(b, a); }

}  // namespace isomount
