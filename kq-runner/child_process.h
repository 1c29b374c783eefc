// Child processes of SHELL: started with the standard streams inherited.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kqrunner {

// Starts the program command[0] with the arguments command[1..]; the child's process id, or none
// when it cannot be started (no program, or the exec failed).
std::optional<pid_t> start_child(const std::vector<std::string>& command);

// The exit code of a child's wait status: its exit status, or 128 + the signal that ended it.
int exit_code_of(int status);

}  // namespace kqrunner
