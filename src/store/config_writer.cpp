// The configuration file of a volume, written from the list by the stream writer.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "common/debug.hpp"
#include "common/io.hpp"
#include "common/raii.hpp"
#include "store/config_file.hpp"

namespace isomount {

bool config_text(const ShareSource &shares, int index, std::string *out) noexcept {
    if (out == nullptr) return false;
    // The bytes of xmlSaveFormatFileEnc(path, doc, "UTF-8", 1) for the volume's document, written
    // straight from the list into memory, so that every byte is then written (and its write
    // checked) by us and compared with what the store kept.
    out->clear();
    return write_config_document(shares, index, *out);
}

bool save_volume_iso_xml(const ShareSource &shares, const char *path, int index) noexcept {
    if (path == nullptr || path[0] == '\0' || index < 0 || index >= ISOMOUNT_VOLUME_COUNT) return false;
    // Remove whatever is there (a planted link goes, its target stays) and create the file anew,
    // exclusively and without following a link, so nobody else's file is ever written through it.
    if (unlink(path) != 0 && errno != ENOENT) dbg("remove %s: %s\n", path, std::strerror(errno));
    std::string text;
    if (!config_text(shares, index, &text)) {
        errno = ENOMEM;
        return false;
    }
    Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        dbg("create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool written = isomount::write_fully(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    if (::close(fd.release()) != 0 && written) {
        written = false;
        saved = errno;
    }
    // Half a file must not be stored.
    if (!written) {
        unlink(path);
        errno = saved;
    }
    return written;
}

}  // namespace isomount
