// The tool's own standard output, kept apart from what the library and the commands it runs print.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "isoshare.hpp"

namespace isoshare {
namespace {

FILE *g_out = nullptr;  // the stream on the descriptor that was standard output at the start

}  // namespace

void open_output() {
    // Standard output stays the tool's: if it cannot be set aside, the tool writes to it as it is.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;
    FILE *out = ::fdopen(saved, "w");
    if (out == nullptr) {
        ::close(saved);
        return;
    }
    std::fflush(stdout);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return;
    }
    // On a terminal the lines must meet the messages on standard error in the order they came.
    if (::isatty(saved) == 1) std::setvbuf(out, nullptr, _IOLBF, 0);
    g_out = out;
}

void silence_output() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    if (g_out != nullptr) {
        std::fflush(g_out);
        ::dup2(null, ::fileno(g_out));
    }
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

FILE *output() { return g_out != nullptr ? g_out : stdout; }

void out(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(output(), format, ap);
    va_end(ap);
}

bool close_output() {
    std::fflush(stdout);
    FILE *o = output();
    return std::fflush(o) == 0 && std::ferror(o) == 0;
}

}  // namespace isoshare
