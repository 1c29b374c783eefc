/*
 * Builds argument lists for /bin/sh and runs them as real child processes, checking exit status,
 * inherited streams and signals, and the error for programs that cannot start.
 */
#include "kq-runtime/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kqruntime {
namespace {

TEST(ShellCommand, UsesTheSystemShell) {
  EXPECT_EQ(shell_command("echo hi"), (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  // Without a command there is no -c, so the shell reads its standard input.
  EXPECT_EQ(shell_command(""), (std::vector<std::string>{"/bin/sh"}));
}

TEST(ShellCommand, InheritsTheStandardStreams) {
  char path[] = "/tmp/kq_shell_XXXXXX";
  // Replaces the X characters in path itself, so the later uses see the real name.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string command = std::string("printf 'a b' > ") + path;
  ASSERT_EQ(*start_and_wait(shell_command(command)), 0);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a b");
  std::remove(path);
}

TEST(ShellCommand, TheCommandGetsTheDefaultSigpipe) {
  // The runtime ignores SIGPIPE (signal 13, bit 12 of SigIgn); its commands must not inherit that.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const ShellResult r =
      start_and_wait(shell_command("exit $(( 0x$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status) >> 12 & 1 ))"));
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would keep
  // SIGPIPE ignored for later tests.
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
}

TEST(ShellCommand, AProgramThatCannotStartIsError53) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"/nonexistent/kq-shell"}, std::vector<std::string>{"/"}, std::vector<std::string>{},
        shell_command(std::string("exit 0\0zz", 9))}) {  // the system would take it up to the NUL
    const ShellResult r = start_and_wait(command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 53);
  }
}

}  // namespace
}  // namespace kqruntime
