// Running the platform's service commands and the standard tools: a program and its arguments are
// handed to the program as they are, with no shell in between to read them. Standard output is
// flushed first so that our lines and the command's appear in their true order.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

namespace isomount {

// A program (looked up on PATH when it names no directory) and its arguments, argv[0] first.
using Argv = std::vector<std::string>;

// Where the command's standard error goes: where ours goes, or wherever its standard output goes.
enum class Stderr { own, with_output };

// Runs `argv` and waits for it. Returns the wait status as system() reports it for the same command
// line: a program that cannot be found or executed exits with 127, one killed by a signal with 128
// plus the signal's number; -1, with errno set, when nothing could be started.
int run_program(const Argv &argv, Stderr err = Stderr::own) noexcept;
// The same for a fixed command; without memory for its argument vector it is not started (-1).
int run_program(std::initializer_list<const char *> argv, Stderr err = Stderr::own) noexcept;

// Every command runs in a process group of its own and has a time limit (the platform setting,
// platform::command_time_limit_s): at the limit the group is stopped (SIGTERM, a second later
// SIGKILL), its wait status is what the signal makes it, and last_error() names the command. A
// command that cannot even be reaped a few seconds after that is left behind (-1, errno ETIME).
// With PATH unset a program is looked up on the search path a login shell gives root (sbin
// directories included), and the command gets that PATH. While a command runs, SIGCHLD is kept
// from being ignored, so that its status is ours to collect.
//
// How many commands of this thread were stopped at their limit so far, and the sentence about the
// last one ("NAME did not end within its time limit of N seconds and was stopped, ...").
unsigned long commands_stopped() noexcept;
const char *last_stopped_command() noexcept;

// A command whose standard output (and, if asked, standard error) we read. Empty when it could not
// be started; the reason is then reported on standard error under the label "popen", and errno
// holds it. The constructor reads the whole output within the command's time limit and waits for
// the command; the output is then read from memory.
class Reading {
  public:
    Reading(const Argv &argv, Stderr err) noexcept;
    ~Reading();
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;

    std::FILE *output() const noexcept { return out_; }
    explicit operator bool() const noexcept { return out_ != nullptr; }
    // Closes the output: the command's wait status as waitpid gives it (-1 when it had to be left
    // behind), or the result of run_program for a command that could not be started.
    int finish() noexcept;
    // True when the time limit stopped the command.
    bool stopped() const noexcept { return stopped_; }

  private:
    std::FILE *out_ = nullptr;
    std::string text_;
    bool stopped_ = false;
    int status_ = -1;
};

// What system(command) does after flushing our output, whatever the line ("/bin/sh -c LINE", its
// wait status as it is), within the time limit; a stop names the line. For the exported helpers
// whose callers are promised the shell.
int run_shell_command(const char *command) noexcept;

}  // namespace isomount
