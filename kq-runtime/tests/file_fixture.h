// Tests that touch the file system: a fresh current directory per test, a runtime context, and
// calls of built-ins by id.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/host.h"

namespace kqruntime::testing {

namespace fs = std::filesystem;

// A host without a screen, keyboard or shell: commands fail with error 53, no input event arrives
// and the clock stays at 0, so results don't depend on the machine's timing.
class NoHost final : public Host {
 public:
  ShellResult run_shell(std::string_view) override { return kqbase::Err(RuntimeError{53}); }
  void present(const TextScreen&) override {}
  std::optional<InputEvent> poll_event(bool) override { return std::nullopt; }
  // Returns at once even when no timeout is given, so a built-in that waits for input cannot hang
  // a test.
  std::optional<InputEvent> wait_event(std::optional<std::uint64_t>) override { return std::nullopt; }
  std::uint64_t elapsed_ms() override { return 0; }
};

// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// Earlier contents are replaced.
inline void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Binary mode keeps CR and LF as they are. A missing file also reads as "", so check existence
// separately where that matters.
inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InScratchDirectory : public ::testing::Test {
 protected:
  InScratchDirectory() {
    // mkdtemp writes the chosen name over the X's, so it needs a modifiable string, which then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kqruntime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~InScratchDirectory() override {
    ctx = RuntimeContext{};  // closes the files before their directory goes
    // Leave the directory before removing it, so the next fixture finds a current directory that
    // exists.
    fs::current_path(previous_);
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(dir_, ignored);
  }

  // Calls the built-in and returns its result slot.
  BuiltinResult call(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r;
    builtin_entry(id).handler(r, ctx, host, args);
    return r;
  }
  // The error code of a call, 0 when it succeeded.
  std::uint16_t error_of(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r = call(id, std::move(args));
    return r.kind() == BuiltinResult::Kind::Error ? r.code() : 0;
  }
  // A result without text yields a marker, so the caller's comparison fails instead of a wrong
  // kind being read.
  std::string text_of(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r = call(id, std::move(args));
    EXPECT_EQ(r.kind(), BuiltinResult::Kind::Value);
    if (r.kind() != BuiltinResult::Kind::Value || !r.value().is(Value::Kind::Str)) return "<no text>";
    return r.value().as_str().to_text();
  }
  // An Int or Lng result as a number.
  std::int64_t number_of(BuiltinId id, std::vector<Value> args = {}) {
    BuiltinResult r = call(id, std::move(args));
    EXPECT_EQ(r.kind(), BuiltinResult::Kind::Value);
    if (r.kind() != BuiltinResult::Kind::Value) return -99999;
    if (r.value().is(Value::Kind::Int)) return r.value().as_i2();
    if (r.value().is(Value::Kind::Lng)) return r.value().as_i4();
    ADD_FAILURE() << "not an integer";
    return -99999;
  }
  // Opens through the built-in, not through ctx.files, and returns its error code or 0. The path
  // comes before the number here, the reverse of FileTable::open.
  std::uint16_t open(std::string_view path, std::int32_t number, std::string_view mode, std::int32_t length = 0) {
    return error_of(BuiltinId::OpenFile, {Value::str(path), Value::i4(number), Value::str(mode), Value::i4(length)});
  }

  // Shared by the calls of one test: a file opened by one call is still open for the next.
  RuntimeContext ctx;
  NoHost host;

 private:
  fs::path dir_, previous_;
};

}  // namespace kqruntime::testing
