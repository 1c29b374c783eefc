// The confined scratch directory and the wrappers of the path-taking system calls.
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_stat(const char* path, struct stat* st);
int __real_lstat(const char* path, struct stat* st);
char* __real_realpath(const char* path, char* resolved);
DIR* __real_opendir(const char* path);
int __real_chdir(const char* path);
int __real_mkdir(const char* path, mode_t mode);
int __real_rmdir(const char* path);
int __real_unlink(const char* path);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_execv(const char* path, char* const argv[]);
ssize_t __real_write(int fd, const void* bytes, size_t n);
ssize_t __real_pwrite(int fd, const void* bytes, size_t n, off_t at);
int __real_ftruncate(int fd, off_t length);
}

namespace kqvm_fuzz {
namespace {

// The directory the calls are confined to (the entered value's), or empty; set only between enter
// and leave. A view, so that it stays usable while the process's statics are destroyed.
std::string_view confined;
std::uint64_t written = 0;
std::uint64_t directories_made = 0;

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "run_program_fuzz: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::vector<std::string> environment_now() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// A file system in memory where the machine has one: the storage engine syncs every commit, which
// costs several times a whole run on a disk.
std::string scratch_base() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

constexpr std::string_view kPrefix = "kq-run-fuzz-";

// A descriptor of the directory `name` below `at`, without following a symbolic link.
int open_below(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `path` and everything below it, holding two descriptors at most and naming nothing by
// more than one component: an input's MKDIR and CHDIR in a loop make a tree deeper than the
// descriptor limit and than PATH_MAX, which std::filesystem::remove_all gives up on. Each pass
// removes what it can of one directory and goes down into the first one that is not empty, or up
// once the directory is empty (so a chain costs one pass per level and way).
bool remove_tree(const std::string& path) {
  int fd = open_below(AT_FDCWD, path.c_str());
  if (fd < 0) return errno == ENOENT || ((errno == ENOTDIR || errno == ELOOP) && __real_unlink(path.c_str()) == 0);
  std::size_t depth = 0;
  for (;;) {
    // A fresh open of the directory for each pass: readdir's position is its own.
    const int scan = open_below(fd, ".");
    DIR* dir = scan < 0 ? nullptr : ::fdopendir(scan);
    if (!dir) {
      if (scan >= 0) ::close(scan);
      ::close(fd);
      return false;
    }
    std::string below;
    bool removed = false;
    bool stuck = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(fd, entry->d_name, 0) == 0 || ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) {
        removed = true;
      } else if (errno == ENOTEMPTY || errno == EEXIST) {
        below = name;
        break;
      } else {
        stuck = true;
      }
    }
    ::closedir(dir);
    int next = -1;
    if (!below.empty()) {
      next = open_below(fd, below.c_str());
      ++depth;
    } else if (removed) {
      continue;  // entries can be missed while the directory changes under readdir: once more
    } else if (stuck) {
      next = -1;
    } else if (depth == 0) {
      ::close(fd);
      return __real_rmdir(path.c_str()) == 0;
    } else {
      next = open_below(fd, "..");
      --depth;
    }
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
}

// The directories that processes left which ended without their destructors (a crash, a timeout,
// libFuzzer's fork mode): named after the process id, they go when that process is gone.
void remove_stale(const std::string& base) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) remove_tree(entry.path().string());
  }
}

}  // namespace

bool path_stays_inside(std::string_view path, std::string_view dir) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  if (path.empty() || path.front() != '/') return true;
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

ScratchDir::ScratchDir() {
  const std::string base = scratch_base();
  remove_stale(base);
  std::string pattern = base + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) setup_failed("mkdtemp");
  char* canonical = ::realpath(pattern.c_str(), nullptr);
  if (!canonical) setup_failed("realpath");
  root_ = canonical;
  std::free(canonical);
  run_ = root_ + "/run";
  home_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_fd_ < 0) setup_failed("open .");
  environment_ = environment_now();
}

ScratchDir::~ScratchDir() {
  if (confined.data() == run_.data()) leave();
  remove_tree(root_);
  ::close(home_fd_);
}

void ScratchDir::enter() {
  if (!remove_tree(run_)) setup_failed("remove the last input's directory");
  if (::mkdir(run_.c_str(), 0700) != 0) setup_failed("mkdir");
  if (::chdir(run_.c_str()) != 0) setup_failed("chdir");
  written = 0;
  directories_made = 0;
  confined = run_;
}

void ScratchDir::leave() {
  confined = {};
  if (::fchdir(home_fd_) != 0) setup_failed("fchdir");
  remove_tree(run_);
  if (environment_now() != environment_) {
    ::clearenv();
    // setenv copies (glibc keeps each distinct entry once, so restoring again costs nothing new).
    for (const std::string& entry : environment_) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }
}

}  // namespace kqvm_fuzz

namespace {

bool refused(const char* path) {
  if (kqvm_fuzz::confined.empty() || path == nullptr) return false;
  if (kqvm_fuzz::path_stays_inside(path, kqvm_fuzz::confined)) return false;
  errno = EACCES;
  return true;
}

bool over_bound(std::uint64_t end) {
  return !kqvm_fuzz::confined.empty() && end > kqvm_fuzz::kWriteBound;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (refused(path)) return -1;
  return __real_open(path, flags, mode);
}

int __wrap_stat(const char* path, struct stat* st) { return refused(path) ? -1 : __real_stat(path, st); }
int __wrap_lstat(const char* path, struct stat* st) { return refused(path) ? -1 : __real_lstat(path, st); }
char* __wrap_realpath(const char* path, char* resolved) {
  return refused(path) ? nullptr : __real_realpath(path, resolved);
}
DIR* __wrap_opendir(const char* path) { return refused(path) ? nullptr : __real_opendir(path); }
int __wrap_chdir(const char* path) { return refused(path) ? -1 : __real_chdir(path); }
int __wrap_mkdir(const char* path, mode_t mode) {
  if (refused(path)) return -1;
  if (!kqvm_fuzz::confined.empty() && kqvm_fuzz::directories_made >= kqvm_fuzz::kDirectoryBound) {
    errno = ENOSPC;
    return -1;
  }
  const int made = __real_mkdir(path, mode);
  if (made == 0) ++kqvm_fuzz::directories_made;
  return made;
}
int __wrap_rmdir(const char* path) { return refused(path) ? -1 : __real_rmdir(path); }
int __wrap_unlink(const char* path) { return refused(path) ? -1 : __real_unlink(path); }
int __wrap_rename(const char* from, const char* to) {
  return refused(from) || refused(to) ? -1 : __real_rename(from, to);
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (!kqvm_fuzz::confined.empty() && (from_dir != AT_FDCWD || to_dir != AT_FDCWD)) {
    errno = EACCES;
    return -1;
  }
  return refused(from) || refused(to) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __wrap_link(const char* from, const char* to) { return refused(from) || refused(to) ? -1 : __real_link(from, to); }

int __wrap_execv(const char* path, char* const argv[]) {
  if (!kqvm_fuzz::confined.empty()) {
    errno = EACCES;
    return -1;
  }
  return __real_execv(path, argv);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t n) {
  if (over_bound(kqvm_fuzz::written + n)) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t done = __real_write(fd, bytes, n);
  if (done > 0) kqvm_fuzz::written += static_cast<std::uint64_t>(done);
  return done;
}

ssize_t __wrap_pwrite(int fd, const void* bytes, size_t n, off_t at) {
  if (over_bound(kqvm_fuzz::written + n)) {
    errno = ENOSPC;
    return -1;
  }
  if (at >= 0 && over_bound(static_cast<std::uint64_t>(at) + n)) {
    errno = EFBIG;
    return -1;
  }
  const ssize_t done = __real_pwrite(fd, bytes, n, at);
  if (done > 0) kqvm_fuzz::written += static_cast<std::uint64_t>(done);
  return done;
}

int __wrap_ftruncate(int fd, off_t length) {
  if (length >= 0 && over_bound(static_cast<std::uint64_t>(length))) {
    errno = EFBIG;
    return -1;
  }
  return __real_ftruncate(fd, length);
}

}  // extern "C"
