// The run loop: chooses and loads each program of a RUN chain, builds its interpreter state, drives
// the run slices against the host, keeps the forms event loop after the main code ended and
// resolves RUN targets.
//
// Paths are POSIX paths: "/" is the only separator and there are no drive or share prefixes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq-base/result.h"
#include "kq-runtime/host.h"
#include "kq-vm/interp.h"

namespace kqrunner {

using kqbase::Result;

// The bytes of a whole file: held in memory, or a read-only mapping of the file (map_whole_file),
// which costs no copy and touches only the pages that are read.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::vector<std::uint8_t> bytes) : held_(std::move(bytes)), data_(held_.data()), size_(held_.size()) {}
  FileBytes(FileBytes&& other) noexcept { take(other); }
  FileBytes& operator=(FileBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~FileBytes() { release(); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }

  // A mapping of `size` bytes at `at` (from mmap), unmapped with the value.
  static FileBytes mapped(const std::uint8_t* at, std::size_t size);

 private:
  void take(FileBytes& other);
  void release();

  std::vector<std::uint8_t> held_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// The running runtime executable as the entry point found it.
struct OwnExecutable {
  std::string path;          // as the operating system reports it
  FileBytes bytes;           // the whole file
  std::uint32_t target = 0;  // executable kind code for the payload check
};

struct TerminalSize {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
};

// Either a runner failure (its message is already on standard error; no interpreter state), or the
// final outcome, never Restart, with the final interpreter state.
struct RunResult {
  std::optional<int> failure_exit_code;  // 1: a program cannot be read, loaded or found; 2: no such RUN line
  kqvm::RunOutcome outcome;
  std::unique_ptr<kqvm::Vm> vm;

  bool failed() const { return failure_exit_code.has_value(); }
};

// Runs the program at `path` and every program it chains to with RUN. The host is borrowed for the
// whole call; the terminal size, when given, enlarges every program's screen.
RunResult run_program(std::string path, std::string command_text, const OwnExecutable& own, kqruntime::Host& host,
                      std::optional<TerminalSize> terminal_size);

// ---- program files ----

// The 95-byte refusal of every program path that is neither the payload nor a ".kqc" image.
inline constexpr std::string_view kSourceRefused =
    "kqrt benötigt ein vorkompiliertes externes RUN-Ziel (.kqc); kein BASIC-Quellcompiler enthalten";

// Equal as paths: component by component, redundant separators and "." components ignored, letter
// case significant.
bool same_path(std::string_view a, std::string_view b);
// The text after the last "." of the final component; none without a final component, for "..",
// and when the only "." starts the component.
std::optional<std::string_view> path_extension(std::string_view path);
// The directory part; "." when the path has none.
std::string parent_directory(std::string_view path);

// base joined with name when that entry exists; else the walk from the absolute base through the
// components of name, each plain component matched against the directory listing with ASCII case
// folded (first match in listing order, its own spelling kept). Errors are texts: the system's for
// a failed listing, "{dir/component} nicht gefunden" for no match.
Result<std::string, std::string> find_program_file(std::string_view base, std::string_view name);
// The absolute form of path, rebuilt component by component ("." skipped, ".." to the parent), each
// step replaced by its canonical form whenever that exists. An empty path is an error.
Result<std::string, std::string> resolve_absolute_path(std::string_view path);

// The whole file, or the system's error text.
Result<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);
// The whole file of a regular file mapped read-only (others are read), or the system's error text.
// Only for a file nobody writes while it is mapped: the running executable.
Result<FileBytes, std::string> map_whole_file(const std::string& path);

// Writes text and a line feed to standard error; a failed write is dropped. While the terminal
// host has the alternate screen up on the terminal that standard error shows on, the line waits
// until the terminal is handed back, where the user sees it.
void write_error_line(std::string_view text);

}  // namespace kqrunner
