// A private temporary directory (mkdtemp under /tmp, mode 0700) for the files that the commit and
// the lazy unmount write: nobody else can occupy, replace or link a name inside it. The directory
// and the one file made in it go when the owner goes, on every path.
#pragma once

#include <string>

namespace isomount {

// Removes the temporary directories that processes of ours left when they were killed: only a
// directory of /tmp named by our prefix and a pid, owned by this user with mode 0700, whose
// process is gone, and of it only what is no directory; nothing is followed through a link.
// Every new TempDir does this first.
void remove_stale_temp_dirs() noexcept;

class TempDir {
  public:
    TempDir() noexcept;  // ok() tells whether the directory was made (errno then says why not)
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const noexcept { return !dir_.empty(); }
    const std::string &dir() const noexcept { return dir_; }
    // dir/name, remembered for removal. Empty without memory or without a directory.
    std::string file(const char *name) noexcept;

  private:
    std::string dir_;
    std::string file_;
};

}  // namespace isomount
