// Running the platform's service commands and the standard tools through the shell. Standard
// output is flushed first so that our lines and the command's appear in their true order.
#pragma once

#include <string>
#include <vector>

namespace isomount {

// Runs a command line after flushing our output and returns system()'s status for it. A line that
// is one program with plain arguments (no quoting, escaping, expansion, redirection or builtin) is
// started directly with the argument vector, PATH lookup and environment the shell would give it;
// every other line, and one whose program cannot be started, goes through system().
int run_command(const char *command) noexcept;

// system(command) after flushing our output, whatever the line: for the exported shell helper
// iso_vasystem, whose callers are promised the shell.
int run_shell_command(const char *command) noexcept;

// The words of `line` when the shell would run it as one program with exactly these arguments
// (no quoting, escaping, expansion, redirection, assignment, builtin or second command); false
// when it needs the shell. Throws std::bad_alloc.
bool plain_command_words(const char *line, std::vector<std::string> &words);

}  // namespace isomount
