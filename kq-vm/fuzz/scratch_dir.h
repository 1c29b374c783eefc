// The directory a fuzz input runs in: made afresh for each input and removed after it, with the
// process's file-system calls confined to it while the input runs.
//
// The confinement sits below the runtime: every call of the runtime, the forms layer and the
// storage engine that takes a path (open, stat, lstat, realpath, opendir, chdir, mkdir, rmdir,
// unlink, rename, renameat2, link) goes through a wrapper (the link option --wrap that
// kq_vm_fuzz_support gives every executable linking it). While a directory is entered, a wrapper
// refuses with EACCES a path with a ".." component and an absolute path outside the directory;
// relative paths resolve against a working directory that these rules keep inside it (nothing
// the program can do makes a symbolic link). Programs are never started (execv answers EACCES),
// the bytes written in one input are bounded (ENOSPC past the bound, EFBIG for a file end set
// past it) and so are the directories it makes (ENOSPC), and the environment is put back as it
// was when the input is left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kqvm_fuzz {

// The bytes one input may write to files in all (write, pwrite and ftruncate).
inline constexpr std::uint64_t kWriteBound = std::uint64_t{64} << 20;
// The directories one input may make (mkdir answers ENOSPC past it): a loop of MKDIR and CHDIR
// would otherwise leave a tree whose removal takes longer than the run.
inline constexpr std::uint64_t kDirectoryBound = 1024;

// Whether a confined call may use `path`: relative without a ".." component, or absolute, without
// one, naming `dir` itself or something below it. `dir` is absolute and canonical.
bool path_stays_inside(std::string_view path, std::string_view dir);

class ScratchDir {
 public:
  // A new directory for this process below /dev/shm (else $TMPDIR, else /tmp), named after the
  // process id; removed with the value. Those of processes that are gone are removed first.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Makes the input's directory empty, changes into it and confines the file-system calls to it.
  void enter();
  // Lifts the confinement, changes back to the working directory of the process at construction,
  // removes everything the input made and restores the environment.
  void leave();

  // The input's directory (absolute, canonical).
  const std::string& path() const { return run_; }

 private:
  std::string root_;
  std::string run_;
  int home_fd_ = -1;
  std::vector<std::string> environment_;
};

}  // namespace kqvm_fuzz
