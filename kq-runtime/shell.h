// The shell command that every host runs for SHELL.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-runtime/host.h"

namespace kqruntime {

// The process command of a SHELL: "/bin/sh" "-c" text, or "/bin/sh" alone (an interactive shell)
// for the empty text.
std::vector<std::string> shell_command(std::string_view text);

// Starts the program command[0] with the arguments command[1..], the standard streams inherited,
// and waits for it without a time limit. The result is its exit code (128 + the signal number when
// a signal ended it), or error 53 when it cannot be started.
ShellResult start_and_wait(const std::vector<std::string>& command);

// Starts the program as start_and_wait does, without waiting: the child's process id, or none when
// it cannot be started.
std::optional<pid_t> start_child(const std::vector<std::string>& command);

// The exit code of a child's wait status: its exit status, or 128 + the signal that ended it.
int exit_code_of(int status);

}  // namespace kqruntime
