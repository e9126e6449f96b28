#include "edge/ffi/run_async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace morva::edge::ffi {
namespace {

TEST(StallWarnInterval, ParsesOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, 5000},
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"", 5000},
      {"+", 5000},
      {"abc", 5000},
      {"-5", 5000},
      {" 250", 5000},
      {"250 ", 5000},
      {"++1", 5000},
      {"604800000", 604800000},  // a week, the largest accepted
      {"604800001", 5000},
      {"9223372036854775807", 5000},
      {"18446744073709551615", 5000},  // wrapped the wait's deadline: a warning every poll
      {"18446744073709551616", 5000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stall_warn_interval_ms(c.value), c.expected) << (c.value != nullptr ? c.value : "<unset>");
}

// An executor that runs each task on a thread of its own, or drops it unrun.
struct ThreadExecutor {
  bool drop_unrun = false;
  static void spawn(void* data, persist::ffi::TaskOpaque* task) {
    const bool drop = static_cast<ThreadExecutor*>(data)->drop_unrun;
    std::thread([task, drop] {
      const persist::ffi::TaskOpaque cell = *task;
      delete task;
      if (drop) {
        cell.vtable->drop(cell.data);
      } else {
        cell.vtable->run(cell.data);
      }
    }).detach();
  }
};

const persist::ffi::AsyncExecutorTable TABLE{1, &ThreadExecutor::spawn, nullptr};

TEST(RunAsync, ReturnsTheOperationsValueAndFaultsWhenNothingIsSent) {
  ThreadExecutor runs;
  ThreadExecutor drops{true};
  const persist::ffi::AsyncExecutor running{&runs, &TABLE};
  const persist::ffi::AsyncExecutor dropping{&drops, &TABLE};

  for (std::uint64_t interval : {0ULL, 5000ULL}) {
    EXPECT_EQ(run_async<std::string>(running, [] { return std::string("value"); }, interval), "value");

    auto thrown = [&] {
      (void)run_async<int>(running, []() -> int { throw std::runtime_error("boom"); }, interval);
    };
    EXPECT_THROW(thrown(), std::runtime_error);
    try {
      (void)run_async<int>(dropping, [] { return 1; }, interval);
      ADD_FAILURE() << "a dropped task gave a value";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(
          std::string(error.what()).starts_with("morva_edge::run_async spawned task ended without sending"));
      EXPECT_EQ(std::string(error.what()).ends_with(": RecvError"), interval == 0);
    }
  }
}

TEST(RunAsync, KeepsWaitingPastTheStallInterval) {
  ThreadExecutor runs;
  const persist::ffi::AsyncExecutor running{&runs, &TABLE};
  const int value = run_async<int>(
      running,
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 7;
      },
      5);
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace morva::edge::ffi
