// Program paths: comparison, extension, RUN-target lookup with case-insensitive directory walks,
// absolute paths, whole-file reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kq-runtime/utf8.h"
#include "kq-runner/runner.h"
#include "kq-runner/terminal_modes.h"

namespace kqrunner {

using kqruntime::equal_ascii_nocase;

namespace {

using kqbase::Err;

std::string system_error_text(int error) { return std::strerror(error); }

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // no empty parts; "." only as the first part of a relative path
};

Components split(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (!c.absolute && c.parts.empty() && i == 0))) c.parts.push_back(part);
    i = end + 1;
  }
  return c;
}

std::string join(std::string_view base, std::string_view name) {
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The parent of an absolute path by its text; the root is its own parent.
std::string lexical_parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The first entry of dir whose name equals name with ASCII case folded, in listing order.
Result<std::optional<std::string>, std::string> find_entry(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Err(system_error_text(errno));
  std::optional<std::string> found;
  // A failing readdir ends the listing like its end: entries that cannot be read are skipped.
  while (const dirent* e = ::readdir(d)) {
    if (equal_ascii_nocase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  const Components x = split(a), y = split(b);
  return x.absolute == y.absolute && x.parts == y.parts;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const Components c = split(path);
  if (c.parts.empty()) return std::nullopt;
  const std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::string parent_directory(std::string_view path) {
  const Components c = split(path);
  if (c.parts.empty()) return ".";
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string, std::string> find_program_file(std::string_view base, std::string_view name) {
  // A name with a NUL names no file: the system calls would see only the text before it.
  if (name.find('\0') != std::string_view::npos) return Err(join(base, name) + " nicht gefunden");
  std::string candidate = join(base, name);
  struct stat st;
  if (::lstat(candidate.c_str(), &st) == 0) return candidate;

  auto dir = resolve_absolute_path(base);
  if (!dir) return dir;
  std::string built = std::move(dir).value();
  const Components c = split(name);
  if (c.absolute) built = "/";
  for (const std::string_view part : c.parts) {
    if (part == ".") continue;
    if (part == "..") {
      built = lexical_parent(built);
      continue;
    }
    auto entry = find_entry(built, part);
    if (!entry) return Err(entry.error());
    if (!*entry) return Err(join(built, part) + " nicht gefunden");
    built = join(built, **entry);
  }
  return built;
}

Result<std::string, std::string> resolve_absolute_path(std::string_view path) {
  if (path.empty()) return Err(std::string("cannot make an empty path absolute"));
  std::string absolute;
  if (path.front() == '/') {
    absolute = path;
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return Err(system_error_text(errno));
    absolute = join(cwd, path);
    std::free(cwd);
  }
  // ".." is taken after the path before it was made canonical, as the kernel resolves it.
  std::string built = "/";
  for (const std::string_view part : split(absolute).parts) {
    if (part == ".") continue;
    built = part == ".." ? lexical_parent(built) : join(built, part);
    if (auto c = canonical(built)) built = std::move(*c);
  }
  return built;
}

Result<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(system_error_text(errno));
  // Room for the whole file and one byte more, so that a file of the size fstat reports is read in
  // one call and its end seen in the next.
  struct stat st;
  const std::size_t expected =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::vector<std::uint8_t> bytes(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Err(system_error_text(error));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

FileBytes FileBytes::mapped(const std::uint8_t* at, std::size_t size) {
  FileBytes b;
  b.data_ = at;
  b.size_ = size;
  b.mapped_ = true;
  return b;
}

void FileBytes::take(FileBytes& other) {
  mapped_ = other.mapped_;
  if (mapped_) {
    data_ = other.data_;
    size_ = other.size_;
  } else {
    held_ = std::move(other.held_);
    data_ = held_.data();
    size_ = held_.size();
  }
  other.held_.clear();
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

void FileBytes::release() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  held_.clear();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

Result<FileBytes, std::string> map_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(system_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    if (at == MAP_FAILED) return Err(system_error_text(error));
    return FileBytes::mapped(static_cast<const std::uint8_t*>(at), size);
  }
  ::close(fd);
  // An empty file, or one whose size the system does not tell: read as it comes.
  auto bytes = read_whole_file(path);
  if (!bytes) return Err(bytes.error());
  return FileBytes(std::move(bytes).value());
}

void write_error_line(std::string_view text) {
  if (terminal::hold_error_line(text)) return;
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kqrunner
