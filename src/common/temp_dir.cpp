/*
 * Makes a directory with mkdtemp, builds the path of a file in it and removes both in the
 * destructor, with an empty dir_ meaning that there is nothing to remove.
 */
#include "common/temp_dir.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace isomount {

TempDir::TempDir() noexcept {
    char tmpl[64];
    if (!copy_text(tmpl, paths::kTmpDirTemplate) || ::mkdtemp(tmpl) == nullptr) return;
    try {
        dir_ = tmpl;
    } catch (const std::bad_alloc &) {
        ::rmdir(tmpl);
        // Set after rmdir, which may change errno itself.
        errno = ENOMEM;
    }
}

std::string TempDir::file(const char *name) noexcept {
    if (dir_.empty()) return {};
    try {
        file_ = dir_ + "/" + name;
        return file_;
    } catch (const std::bad_alloc &) {
        return {};
    }
}

TempDir::~TempDir() {
    if (dir_.empty()) return;
    // rmdir takes only an empty directory, so the file goes first.
    if (!file_.empty()) ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace isomount
