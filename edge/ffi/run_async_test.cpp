/*
 * Checks the bridge on which a blocking call waits for work done elsewhere, from its pure
 * arithmetic up to whole calls. Table rows drive the parsing of the stall interval and the times
 * at which warnings fall due, without any clock. ThreadExecutor, reached through TABLE, then takes
 * the engine's place, so that run_async is seen returning a value, failing when none is sent and
 * outwaiting its interval. The last test blocks a real one-worker Runtime with a latch to check a
 * call that has a deadline. The log itself is not read, so the warnings are checked only by their
 * due times.
 */
#include "edge/ffi/run_async.hpp"

#include "base/runtime.hpp"
#include "base/test_rows.hpp"
#include "edge/ffi/transport_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge::ffi {
namespace {

struct IntervalCase {
  const char* name;
  // The text as the environment would give it; nullptr is a variable that is not set.
  const char* value;
  std::uint64_t expected;
};

// Digits with at most one plus in front are taken, and other text falls back to 5000. The top of
// the range is exact: 18446744073709551615 is kept, and one more falls back instead of wrapping. A
// value past a week stays whole, because the wait is cut into steps later, in wait_bridge_slot.
const std::vector<IntervalCase>& interval_cases() {
  static const std::vector<IntervalCase> rows = {
      {"unset", nullptr, 5000},
      {"250", "250", 250},
      {"plus 250", "+250", 250},
      {"0", "0", 0},
      {"empty", "", 5000},
      {"a plus alone", "+", 5000},
      {"abc", "abc", 5000},
      {"minus 5", "-5", 5000},
      {"a blank before", " 250", 5000},
      {"a blank after", "250 ", 5000},
      {"two plus signs", "++1", 5000},
      {"past a week", "604800001", 604800001},
      {"i64 max", "9223372036854775807", 9223372036854775807ULL},
      {"u64 max", "18446744073709551615", 18446744073709551615ULL},  // the whole range
      {"past u64 max", "18446744073709551616", 5000},
  };
  return rows;
}

class StallWarnIntervalRows : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(StallWarnIntervalRows, ParsesOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(stall_warn_interval_ms(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StallWarnIntervalRows, ::testing::ValuesIn(interval_cases()),
                         morva::test::row_names(interval_cases(), &IntervalCase::name));

struct StallWarnCase {
  const char* name;
  std::uint64_t interval, quiet;
  std::vector<std::uint64_t> due;  // the first warnings, in ms since the wait began
};

// With interval 5000 and quiet 30000 the first warning is due at 35000 and the next one interval
// later, at 40000. With interval 1 the spacing is raised to 1000, hence 1, 1001, 2001. The MAX
// rows would wrap round to small numbers if the sums did not saturate.
const std::vector<StallWarnCase>& stall_warn_cases() {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  static const std::vector<StallWarnCase> cases = {
      {"the default", 5000, 0, {5000, 10000, 15000}},
      {"a tiny interval", 1, 0, {1, 1001, 2001}},
      {"an interval past the operation's own time-out", 5000, 30000, {35000, 40000}},
      {"the largest interval saturates", MAX, 0, {MAX, MAX}},
      {"a huge time-out saturates", 1, MAX, {MAX, MAX}},
      {"a huge interval past a time-out saturates", MAX, 1, {MAX, MAX}},
  };
  return cases;
}

class StallWarnIntervals : public ::testing::TestWithParam<StallWarnCase> {};

TEST_P(StallWarnIntervals, WarningsComeAtTheIntervalButNeverFasterThanOnceASecond) {
  const StallWarnCase& c = GetParam();
  // The index doubles as the number of warnings already given.
  for (std::size_t i = 0; i < c.due.size(); ++i)
    EXPECT_EQ(stall_warning_due_ms(c.interval, c.quiet, i), c.due[i]) << c.name << " #" << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, StallWarnIntervals, ::testing::ValuesIn(stall_warn_cases()),
                         morva::test::row_names(stall_warn_cases(), &StallWarnCase::name));

TEST(StallWarnInterval, ThirtyWarningsAtOneMillisecondOverThirtySeconds) {
  // MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS=1 over a 30 s call.
  std::uint64_t warnings = 0;
  while (stall_warning_due_ms(1, 0, warnings) <= 30000) ++warnings;
  // Warning n, counted from 0, is due at 1 + 1000 * n: n = 29 gives 29001, and n = 30 gives 30001,
  // past the 30 s.
  EXPECT_EQ(warnings, 30U);
}

// An executor that runs each task on a thread of its own, or drops it unrun.
struct ThreadExecutor {
  bool drop_unrun = false;
  static void spawn(void* data, persist::ffi::TaskOpaque* task) {
    // Read before the thread starts: the thread is detached and may outlive the executor, which is
    // a local of the test.
    const bool drop = static_cast<ThreadExecutor*>(data)->drop_unrun;
    std::thread([task, drop] {
      // The executor owns the cell and frees it; the data inside is freed by run or drop. Exactly
      // one of these must be called: with neither the caller would wait on, with both the task
      // would be deleted twice.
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

// A stall interval run_async is given (0: no stall warnings).
struct RunAsyncInterval {
  const char* name;
  std::uint64_t interval;
};

const std::vector<RunAsyncInterval>& outcome_intervals() {
  static const std::vector<RunAsyncInterval> rows = {{"interval 0", 0}, {"interval 5000", 5000}};
  return rows;
}

class RunAsyncOutcomes : public ::testing::TestWithParam<RunAsyncInterval> {};

TEST_P(RunAsyncOutcomes, ReturnsTheOperationsValueAndFaultsWhenNothingIsSent) {
  const std::uint64_t interval = GetParam().interval;
  ThreadExecutor runs;
  ThreadExecutor drops{true};
  const persist::ffi::AsyncExecutor running{&runs, &TABLE};
  const persist::ffi::AsyncExecutor dropping{&drops, &TABLE};

  EXPECT_EQ(run_async<std::string>(running, [] { return std::string("value"); }, interval), "value");

  // The "boom" stays inside run_task, which catches it; what the caller gets is the bridge's own
  // runtime_error.
  auto thrown = [&] {
    (void)run_async<int>(running, []() -> int { throw std::runtime_error("boom"); }, interval);
  };
  EXPECT_THROW(thrown(), std::runtime_error);
  try {
    (void)run_async<int>(dropping, [] { return 1; }, interval);
    ADD_FAILURE() << "a dropped task gave a value";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("an edge call's task ended without a result"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RunAsyncOutcomes, ::testing::ValuesIn(outcome_intervals()),
                         morva::test::row_names(outcome_intervals(), &RunAsyncInterval::name));

// Under interval 5 the 30 ms operation passes one warning, and the next would be due only at 1005
// ms. Under the largest interval the wait must be cut into steps, as the whole of it does not fit
// the clock.
const std::vector<RunAsyncInterval>& waiting_intervals() {
  static const std::vector<RunAsyncInterval> rows = {
      {"interval 5", 5}, {"largest interval", std::numeric_limits<std::uint64_t>::max()}};
  return rows;
}

class RunAsyncWaits : public ::testing::TestWithParam<RunAsyncInterval> {};

TEST_P(RunAsyncWaits, KeepsWaitingPastTheStallIntervalAndReturnsAtOnceUnderAHugeOne) {
  ThreadExecutor runs;
  const persist::ffi::AsyncExecutor running{&runs, &TABLE};
  const int value = run_async<int>(
      running,
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 7;
      },
      GetParam().interval);
  EXPECT_EQ(value, 7);
}

INSTANTIATE_TEST_SUITE_P(Rows, RunAsyncWaits, ::testing::ValuesIn(waiting_intervals()),
                         morva::test::row_names(waiting_intervals(), &RunAsyncInterval::name));

// A call bounded by its own deadline returns by it whatever its runtime does: blocked (too busy
// to start the task), or running a task whose own wait outlasts the deadline; a task that ends in
// time gives its value. A task left behind runs on once the runtime is free, its value dropped.
TEST(RunOnUntil, ReturnsByTheDeadlineWhateverTheRuntimeDoes) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    bool runtime_blocked;
    // Zero means the task sets no timer at all.
    std::chrono::milliseconds task_waits;
    std::optional<int> value;
  };
  for (const Row& row : {Row{"runtime blocked", true, 0ms, std::nullopt},
                         Row{"task waits past the deadline", false, 60s, std::nullopt},
                         Row{"task ends in time", false, 0ms, 7}}) {
    SCOPED_TRACE(row.name);
    // One worker only: a second one would be free to run the task while the latch holds the first.
    auto runtime = Runtime::start({.workers = 1, .thread_name = "bound-test"});
    ASSERT_TRUE(runtime.has_value());
    std::latch release(1);
    if (row.runtime_blocked) asio::post((*runtime)->io_context(), [&release] { release.wait(); });
    // Shared with the task, which may still run after this row's call has returned.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const auto wait = row.task_waits;
    // The lambda captures nothing, and its parameters are taken by value: they are kept in the
    // coroutine's frame, while captures would die with the lambda.
    auto task = [](std::shared_ptr<std::atomic<bool>> ran, std::chrono::milliseconds wait) -> Awaitable<int> {
      if (wait > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        asio::error_code ended;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      }
      *ran = true;
      co_return 7;
    };
    auto call = std::async(std::launch::async, [&] {
      return detail::run_on_until(**runtime, task(ran, wait), std::chrono::steady_clock::now() + 100ms);
    });
    // The 30 s bound lies well past the 100 ms deadline but below the task's 60 s, so a call that
    // waited for its task would show up as late.
    const bool returned = call.wait_for(30s) == std::future_status::ready;
    // Sampled before the latch is released, since the freed worker may run the task at once.
    const bool ran_at_return = *ran;
    // Comes before the ASSERT, which leaves the test on failure and would otherwise leave the
    // worker blocked.
    release.count_down();
    ASSERT_TRUE(returned) << "the call did not return by its deadline";
    EXPECT_EQ(call.get(), row.value);
    EXPECT_FALSE(row.runtime_blocked && ran_at_return) << "the runtime ran the task before the call returned";
  }
}

}  // namespace
}  // namespace morva::edge::ffi
