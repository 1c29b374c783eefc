#include "kqrt/entry.h"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "kq-base/fatal.h"
#include "kq-export/payload.h"
#include "kq-runner/pipe_host.h"
#include "kq-runner/terminal_host.h"

namespace kqrt {

namespace {

using kqrunner::OwnExecutable;
using kqrunner::write_error_line;
using kqbase::Err;
using kqbase::Result;
using kqvm::RunOutcome;

// Writes everything unless the descriptor fails; returns the error number of a failure, else 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The running executable: its path from the kernel, its bytes through the same link, which keeps
// naming the running file even after it was renamed.
Result<OwnExecutable, int> own_executable() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, path.data(), path.size());
    if (n < 0) {
      write_error_line(std::string("Executable nicht auffindbar: ") + std::strerror(errno));
      return Err(1);
    }
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // Mapped: the payload check and the loader read only the pages they need.
  auto bytes = kqrunner::map_whole_file(kSelf);
  if (!bytes) {
    write_error_line("Executable nicht lesbar: " + bytes.error());
    return Err(1);
  }
  return OwnExecutable{std::move(path), std::move(bytes).value(), kqexport::native_target()};
}

struct HostChoice {
  std::unique_ptr<kqruntime::Host> host;
  std::optional<kqrunner::TerminalSize> size;
};

// The terminal host when standard input and output are both terminals and taking the terminal
// over works; else the pipe host, which reads standard input whole now unless it is a terminal,
// which it then reads a line per blocking poll.
HostChoice choose_host() {
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    if (auto host = kqrunner::TerminalHost::set_up()) return {std::move(host), kqrunner::TerminalHost::query_size()};
  }
  return {std::make_unique<kqrunner::PipeHost>(kqrunner::PipeHost::for_standard_input()), std::nullopt};
}

// The printer text of the run; the system's error text when the file cannot be written.
std::optional<std::string> write_printer_file(std::string_view text) {
  const int fd = ::open("LPT1.TXT", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  const int error = write_all(fd, text);
  const int close_error = ::close(fd) != 0 ? errno : 0;
  if (error != 0) return std::strerror(error);
  if (close_error != 0 && close_error != EINTR) return std::strerror(close_error);
  return std::nullopt;
}

}  // namespace

std::string command_text(std::span<char* const> arguments) {
  std::string out;
  for (std::size_t a = 0; a < arguments.size(); ++a) {
    if (a > 0) out += ' ';
    const auto* s = reinterpret_cast<const std::uint8_t*>(arguments[a]);
    const auto n = static_cast<std::int32_t>(std::strlen(arguments[a]));
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0) out += "\xEF\xBF\xBD";
      else out.append(arguments[a] + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

Closing closing_of(const RunOutcome& outcome, const kqvm::Vm& vm) {
  const auto& frames = vm.frames();
  const std::uint32_t source = frames.empty() ? 0 : frames.back().source_file;
  const std::uint32_t column = frames.empty() ? 0 : frames.back().column;
  const kqvm::Program& program = vm.program();
  const std::string& file =
      source < program.source_files.size() ? program.source_files[source].name : program.main_name;
  const std::string line = std::to_string(outcome.line);
  switch (outcome.kind) {
    case RunOutcome::Kind::Ended: return {std::nullopt, 0};
    case RunOutcome::Kind::Stopped: return {file + ":" + line + ": STOP in line " + line, 3};
    case RunOutcome::Kind::Breakpoint:
    case RunOutcome::Kind::Stepped: return {std::nullopt, 2};
    case RunOutcome::Kind::Interrupted: return {"Abgebrochen in Zeile " + line, 3};
    case RunOutcome::Kind::Error:
      return {file + ":" + line + ":" + std::to_string(column) + ": Runtime error " + std::to_string(outcome.code) +
                  ": " + outcome.message + " in line " + line,
              2};
    case RunOutcome::Kind::Restart: break;
  }
  kqbase::fatal("RUN wird vom Runner aufgelöst");
}

int finish_run(const kqrunner::RunResult& result) {
  const kqvm::Vm& vm = *result.vm;
  // Nothing is to be done about a standard output that cannot be written.
  (void)write_all(STDOUT_FILENO, vm.context().screen.render_text());
  const std::string& printer = vm.context().print.printer_buffer;
  if (!printer.empty()) {
    if (auto error = write_printer_file(printer)) write_error_line("Druckerausgabe nicht schreibbar: " + *error);
  }
  const Closing closing = closing_of(result.outcome, vm);
  if (closing.message) write_error_line(*closing.message);
  return closing.exit_code;
}

int run_entry(int argc, char** argv) {
  kqexport::keep_runtime_marker();
  // Memory exhausted by a program's values (each request within the memory bound, all of them
  // together beyond what the system gives) ends the process with a diagnostic, not an exception.
  std::set_new_handler([] { kqbase::fatal("Speicher erschöpft"); });
  // A closed pipe on standard output or error shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto own = own_executable();
  if (!own) return own.error();
  if (auto checked = kqexport::read_embedded_program(own->bytes, own->target); !checked) {
    write_error_line("Ladefehler: " + checked.error());
    return 1;
  }
  std::string command = command_text(argc > 1 ? std::span<char* const>(argv + 1, argc - 1) : std::span<char* const>());
  HostChoice choice = choose_host();
  const std::string first = own->path;
  kqrunner::RunResult result = kqrunner::run_program(first, std::move(command), *own, *choice.host, choice.size);
  // Releasing the host restores the terminal before anything else is written.
  choice.host.reset();
  if (result.failed()) return *result.failure_exit_code;
  return finish_run(result);
}

}  // namespace kqrt
