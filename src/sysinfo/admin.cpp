// The administrator account: the account with user id 500, as the device creates it.
#include <cstdio>

#include "isomount.h"
#include "common/debug.hpp"
#include "common/lines.hpp"
#include "common/raii.hpp"
#include "common/text.hpp"

namespace isomount::sysinfo {
namespace {

constexpr const char *kAdminCommand = "cat /etc/passwd | awk -F: '{if($3==500){printf $1}}'";

// The name is handed out in this buffer; the next call overwrites it.
char g_admin[256];
// Returned when the command cannot run; the library never writes into it.
char g_no_admin[1];

}  // namespace
}  // namespace isomount::sysinfo

extern "C" ISOMOUNT_API char *get_admin(void) {
    using namespace isomount::sysinfo;
    isomount::flush_before_child();
    isomount::PipePtr pipe(::popen(kAdminCommand, "re"));
    if (!pipe) {
        std::perror("popen");
        g_no_admin[0] = '\0';
        return g_no_admin;
    }
    // Start empty: without an account of that id the answer is no name, not the name an earlier
    // call found.
    g_admin[0] = '\0';
    char piece[sizeof g_admin];
    while (std::fgets(piece, sizeof piece, pipe.get()) != nullptr) {
        isomount::strip_line_end(piece);
        isomount::copy_text(g_admin, piece);
    }
    pipe.reset();
    return g_admin;
}
