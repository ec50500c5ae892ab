// Running the platform's service commands and the standard tools through the shell. Standard
// output is flushed first so that our lines and the command's appear in their true order.
#pragma once

namespace isomount {

// system(command) after flushing our output; returns system()'s status.
int run_command(const char *command) noexcept;

}  // namespace isomount
