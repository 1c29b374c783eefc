// The entry point of the runtime executable: checks its own payload, builds COMMAND$, chooses the
// host, runs the program chain and ends with the screen dump, the printer file, the closing message
// and the exit code.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "kq-runner/runner.h"
#include "kq-vm/interp.h"

namespace kqrt {

// The whole process: the exit code of main.
int run_entry(int argc, char** argv);

// The process arguments after the program name joined by single blanks; bytes that are not valid
// UTF-8 become U+FFFD, one per maximal ill-formed subsequence.
std::string command_text(std::span<char* const> arguments);

struct Closing {
  std::optional<std::string> message;  // for standard error, without the line feed
  int exit_code = 0;
};

// The closing message and exit code of a final outcome. The file is the source file of the top
// frame, or the image's main name when that index is outside the source files. A Restart cannot
// arrive here and ends the process.
Closing closing_of(const kqvm::RunOutcome& outcome, const kqvm::Vm& vm);

// The end of a run that reached an outcome: the final screen as text to standard output, a printer
// buffer that is not empty to "LPT1.TXT" in the current directory, the closing message. Returns the
// exit code. A closed standard output is no failure.
int finish_run(const kqrunner::RunResult& result);

}  // namespace kqrt
