// Whether a configuration file reads as one: the test on a parsed document or on the bytes of a
// file, and the identities of the files that this thread last read well.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "store/config_file.hpp"

namespace isomount {

bool count_element_numeric(const xmlNode *count) noexcept {
    if (count == nullptr || count->type != XML_ELEMENT_NODE || xmlStrcmp(count->name, xml_str("count")) != 0)
        return false;
    xmlChar *content = xmlNodeGetContent(count);
    if (content == nullptr) return false;
    const bool number = count_text_numeric(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return number;
}

bool count_text_numeric(const char *text) noexcept {
    // The count must be a number: one that is not reads as 0 and would hide every item behind it.
    char *end = nullptr;
    errno = 0;
    (void)std::strtoll(text, &end, 10);
    bool number = end != text;
    for (; number && *end != '\0'; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') number = false;
    return number;
}

bool config_document_readable(xmlDoc *doc) noexcept {
    if (doc == nullptr) return false;
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || root->children == nullptr) return false;
    return count_element_numeric(root->children->children);
}

namespace {

// The files that this thread last read as good configurations, by identity. A commit runs under
// the operation lock right after its load, so a file that still has the identity it had then
// need not be parsed a second time to know that it reads.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {}, ctime {};
    bool operator==(const FileIdentity &o) const noexcept {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
constexpr std::size_t kRemembered = 8;
thread_local FileIdentity t_readable[kRemembered];
thread_local std::size_t t_next = 0;

bool identity_of(const struct stat &st, FileIdentity *id) noexcept {
    if (!S_ISREG(st.st_mode)) return false;
    *id = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

}  // namespace

void note_readable(int fd) noexcept {
    struct stat st {};
    FileIdentity id;
    if (::fstat(fd, &st) != 0 || !identity_of(st, &id)) return;
    for (const FileIdentity &known : t_readable)
        if (known == id) return;
    t_readable[t_next] = id;
    t_next = (t_next + 1) % kRemembered;
}

bool known_readable(const char *path) noexcept {
    struct stat st {};
    FileIdentity id;
    if (path == nullptr || ::stat(path, &st) != 0 || !identity_of(st, &id)) return false;
    for (const FileIdentity &known : t_readable)
        if (known == id) return true;
    return false;
}

bool config_text_readable(const std::string &text) noexcept {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // Quiet: the load that meets the same file reports it already.
    DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             kConfigParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    return config_document_readable(doc.get());
}

}  // namespace isomount
