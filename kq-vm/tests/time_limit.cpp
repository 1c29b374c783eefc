// A time limit on every test of kq_vm_tests: a program that never ends, or a debugger stop that never
// comes, fails the run at once with the test's name instead of holding the suite until ctest's limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kLimitSeconds = 60;  // three times the slowest test under the sanitizers on a loaded machine

char running_test[512];  // written before the alarm is armed; read by the handler only

void write_all(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(2, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_time_limit(int) {
  write_all("\nkq_vm_tests: time limit exceeded: ");
  write_all(running_test);
  write_all("\n");
  ::_exit(1);
}

class TimeLimit final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::snprintf(running_test, sizeof running_test, "%s.%s (%u s)", test.test_suite_name(), test.name(),
                  kLimitSeconds);
    std::signal(SIGALRM, on_time_limit);
    ::alarm(kLimitSeconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

[[maybe_unused]] const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit);
  return true;
}();

}  // namespace
