// File-system and environment built-ins: KILL, NAME, FILES, CHDIR, MKDIR, RMDIR, CURDIR$, DIR$,
// ENVIRON$ and ENVIRON. Names are the program's texts as they stand, "\" read as "/"; nothing goes
// through a shell.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kq-runtime/builtins.h"
#include "kq-runtime/context.h"
#include "kq-runtime/dir_listing.h"
#include "kq-runtime/utf8.h"

// Runs BASIC's file-system and environment statements directly on POSIX calls. A typical handler
// takes its text argument, refuses an embedded NUL, converts the name with native_path, makes the
// call and maps errno to a BASIC error with open_error_code or dir_error_code. DIR$ is the one
// that keeps state between calls, a listing and a position in ctx. The working directory and the
// environment belong to the whole process, so a change to either is seen by later calls.
extern char** environ;

namespace kqruntime {
namespace {

// Sets no error itself, so each caller decides what a missing or non-text argument means: FILES
// falls back to "*", the others raise a type mismatch.
const SharedText* text_arg(std::span<const Value> args, std::size_t i) {
  return i < args.size() && args[i].is(Value::Kind::Str) ? &args[i].as_str() : nullptr;
}

void set_text(BuiltinResult& out, std::string text) { out.set_value(text_value_from_owned(std::move(text))); }

// Holds copies, so sorting and later changes to the environment do not disturb the entries.
struct EnvPair {
  std::string name;
  std::string value;
};

// The environment block as name and value pairs, split at the first "=" after the first character;
// entries without such "=" are left out.
std::vector<EnvPair> environment_pairs() {
  std::vector<EnvPair> pairs;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    // The search starts at 1 because a leading "=" belongs to the name: "=C:=x" has the name
    // "=C:", and "A=B=C" the value "B=C".
    const std::size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
    if (eq == std::string_view::npos) continue;
    pairs.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  // Sorting makes the numbering used by ENVIRON$(n) independent of the order in the block; the
  // value settles ties between equal names.
  std::sort(pairs.begin(), pairs.end(), [](const EnvPair& a, const EnvPair& b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  });
  return pairs;
}

}  // namespace

void builtin_kill(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* name = text_arg(args, 0);
  if (!name) return out.set_error(err::TypeMismatch);
  // c_str() ends at the first NUL, so without this test a name of "a", NUL, "b" would delete the
  // file "a".
  if (holds_nul(name->view())) return out.set_error(open_error_code(ENOENT, name->view()));
  // One file of exactly that name: a "*" is a character of it, never a wildcard.
  if (::unlink(native_path(name->view()).c_str()) != 0) out.set_error(open_error_code(errno, name->view()));
}

void builtin_name(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* from = text_arg(args, 0);
  const SharedText* to = text_arg(args, 1);
  if (!from || !to) return out.set_error(err::TypeMismatch);
  if (holds_nul(from->view())) return out.set_error(open_error_code(ENOENT, from->view()));
  const std::string old_path = native_path(from->view()), new_path = native_path(to->view());
  struct stat st;
  // The source is checked first, so a missing source is reported even if the target exists. stat
  // follows links: a link to nothing counts as missing.
  if (::stat(old_path.c_str(), &st) != 0) return out.set_error(open_error_code(errno, from->view()));
  // lstat does not follow links, so even a dangling link at the new name counts as existing.
  if (::lstat(new_path.c_str(), &st) == 0) return out.set_error(err::FileAlreadyExists);
  if (holds_nul(to->view())) return out.set_error(open_error_code(ENOENT, to->view()));
  // The test above cannot cover a file created just after it, so the rename itself must also
  // refuse to replace. It returns an error number, 0 for success, and errno is not consulted.
  if (const int e = rename_without_replacing(old_path, new_path); e != 0) out.set_error(open_error_code(e, to->view()));
}

void builtin_files(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const SharedText* given = text_arg(args, 0);
  // A missing, non-text or empty argument lists everything; no type mismatch is raised.
  const std::string_view pattern = given && !given->empty() ? given->view() : std::string_view("*");
  auto names = list_directory(pattern);
  if (!names) return out.set_error(names.error().code);
  // Always to the screen, whatever the print channel.
  for (const std::string& name : *names) {
    ctx.screen.write_text(name);
    ctx.screen.write_text("\n");
  }
}

void builtin_chdir(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* path = text_arg(args, 0);
  if (!path) return out.set_error(err::TypeMismatch);
  if (holds_nul(path->view())) return out.set_error(dir_error_code(ENOENT));
  // Relative names in later calls are resolved from the new directory.
  if (::chdir(native_path(path->view()).c_str()) != 0) out.set_error(dir_error_code(errno));
}

void builtin_mkdir(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* path = text_arg(args, 0);
  if (!path) return out.set_error(err::TypeMismatch);
  if (holds_nul(path->view())) return out.set_error(open_error_code(ENOENT, path->view()));
  // The process umask removes bits from 0777.
  if (::mkdir(native_path(path->view()).c_str(), 0777) != 0) out.set_error(open_error_code(errno, path->view()));
}

void builtin_rmdir(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* path = text_arg(args, 0);
  if (!path) return out.set_error(err::TypeMismatch);
  if (holds_nul(path->view())) return out.set_error(dir_error_code(ENOENT));
  // Success must return here, since the lines below read errno, which is only meaningful after a
  // failure.
  if (::rmdir(native_path(path->view()).c_str()) == 0) return;
  // A directory that is not empty is 57, whichever of the two numbers the system uses for it.
  if (errno == ENOTEMPTY || errno == EEXIST) return out.set_error(err::DeviceIoError);
  out.set_error(dir_error_code(errno));
}

void builtin_curdir(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value>) {
  std::string buffer(256, '\0');
  // The buffer doubles from 256 bytes while getcwd reports ERANGE, up to a last try with 1 MiB.
  // Any other failure, such as a deleted working directory, gives an empty text and no error.
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      // A path may hold bytes that are not UTF-8; they are replaced so that the result is valid
      // text.
      return set_text(out, with_replacement_chars(buffer));
    }
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return set_text(out, {});
    buffer.resize(buffer.size() * 2);
  }
}

void builtin_dir(BuiltinResult& out, RuntimeContext& ctx, Host&, std::span<const Value> args) {
  const SharedText* pattern = text_arg(args, 0);
  if (!pattern) return out.set_error(err::TypeMismatch);
  // A non-empty pattern starts a new listing; an empty one continues the last. If the new listing
  // fails, the old one and its position stay usable.
  if (!pattern->empty()) {
    auto names = list_directory(pattern->view());
    if (!names) return out.set_error(names.error().code);
    ctx.dir_listing = std::move(names).value();
    ctx.dir_position = 0;
  }
  // The position stops at the end, so further calls keep returning an empty text until a new
  // pattern is given.
  if (ctx.dir_position >= ctx.dir_listing.size()) return set_text(out, {});
  set_text(out, ctx.dir_listing[ctx.dir_position++]);
}

// A text looks up one variable and returns its value; a number returns the nth entry as
// "NAME=value".
void builtin_environ_get(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  if (args.empty()) return out.set_error(err::IllegalFunctionCall);
  if (args[0].is(Value::Kind::Str)) {
    const std::string name(args[0].as_str().view());
    // A name with a NUL cannot be in the environment.
    const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    // An unset variable and one whose value is not UTF-8 both give an empty text; the numbered
    // form replaces the bad bytes instead.
    if (!value || !is_well_formed_utf8(value)) return set_text(out, {});
    return set_text(out, value);
  }
  const std::int32_t n = arg_as_int(args[0]);
  // Entries count from 1. A non-number reads as 0 and is refused here too.
  if (n <= 0) return out.set_error(err::IllegalFunctionCall);
  // Built afresh on each call, so after an ENVIRON statement the same n may name another entry.
  const std::vector<EnvPair> pairs = environment_pairs();
  // An empty text past the last entry lets a program count upward until the list ends.
  if (static_cast<std::size_t>(n) > pairs.size()) return set_text(out, {});
  const EnvPair& p = pairs[static_cast<std::size_t>(n) - 1];
  set_text(out, with_replacement_chars(p.name + "=" + p.value));
}

void builtin_environ_set(BuiltinResult& out, RuntimeContext&, Host&, std::span<const Value> args) {
  const SharedText* text = text_arg(args, 0);
  if (!text) return out.set_error(err::TypeMismatch);
  const std::string_view s = text->view();
  const std::size_t eq = s.find('=');
  // Both a missing "=" and an empty name are refused.
  if (eq == std::string_view::npos || eq == 0) return out.set_error(err::IllegalFunctionCall);
  // A NUL cannot be stored in the environment: refused like a malformed entry.
  if (s.find('\0') != std::string_view::npos) return out.set_error(err::IllegalFunctionCall);
  const std::string name(s.substr(0, eq)), value(s.substr(eq + 1));
  // "X=" removes X instead of storing an empty value; otherwise the final 1 lets setenv overwrite
  // an existing one.
  const int r = value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
  if (r != 0) out.set_error(err::IllegalFunctionCall);
}

}  // namespace kqruntime
