/*
 * Adds two hooks, runs them in a forked child, where they must be skipped, and then in the parent,
 * where they must run once in reverse order.
 */
#include "base/process_exit.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace morva::process {
namespace {

TEST(ExitHooks, RunOnceNewestFirstAndNeverInAForkedChild) {
  static std::vector<int> ran;  // the C atexit handler may run these after the test
  ran.clear();
  add_exit_hook([] { ran.push_back(1); });
  add_exit_hook([] { ran.push_back(2); });

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    run_exit_hooks();
    ::_exit(ran.empty() && is_other_process(static_cast<std::uint32_t>(::getppid())) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  run_exit_hooks();
  // The second call finds the list already emptied; a repeat would leave four entries in `ran`,
  // not two.
  run_exit_hooks();
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  EXPECT_FALSE(is_other_process(current_pid()));
}

}  // namespace
}  // namespace morva::process
