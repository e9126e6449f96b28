// A bound on every test of a binary, for the waits no test can bound itself (a join in a
// destructor, a runtime's end): a test still running past it is named on stderr and the binary
// aborts, so the hang fails that test by name instead of holding the suite until its own limit.
// Never a measure of speed: the bound is minutes. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace morva::test {

namespace detail {

// What the watching thread reads: made once and never freed, as the thread runs to the process's
// end and gtest destroys its listeners at exit.
struct WatchedTest {
  explicit WatchedTest(std::chrono::seconds limit) : bound(limit) {}
  const std::chrono::seconds bound;
  std::mutex lock;  // guards all below
  std::condition_variable changed;
  std::string running;  // empty between tests
  std::chrono::steady_clock::time_point deadline{};

  void watch() {
    std::unique_lock held(lock);
    for (;;) {
      if (running.empty()) {
        changed.wait(held);
        continue;
      }
      if (changed.wait_until(held, deadline) == std::cv_status::no_timeout) continue;
      if (running.empty() || std::chrono::steady_clock::now() < deadline) continue;
      std::fprintf(stderr, "[  HUNG    ] %s still running after %lld s: aborted\n", running.c_str(),
                   static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::abort();
    }
  }
};

class TestWatchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit TestWatchdog(std::chrono::seconds bound) : watched_(new WatchedTest(bound)) {
    std::thread([watched = watched_] { watched->watch(); }).detach();
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::scoped_lock held(watched_->lock);
    watched_->running = std::string(info.test_suite_name()) + "." + info.name();
    watched_->deadline = std::chrono::steady_clock::now() + watched_->bound;
    watched_->changed.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::scoped_lock held(watched_->lock);
    watched_->running.clear();
    watched_->changed.notify_all();
  }

 private:
  WatchedTest* const watched_;
};

}  // namespace detail

// Installs the watchdog for the binary; call once, from a namespace-scope initialiser.
inline bool install_test_watchdog(std::chrono::seconds bound) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new detail::TestWatchdog(bound));
  return true;
}

}  // namespace morva::test
