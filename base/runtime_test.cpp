#include "base/runtime.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva {
namespace {

std::string thread_name() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

std::shared_ptr<Runtime> start(std::size_t workers, std::string name = "morva-rt-worker") {
  auto runtime = Runtime::start({workers, std::move(name)});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// The threads of this process whose kernel name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++count;
  }
  return count;
}

// The kernel ids of this process's threads whose kernel name is `name`.
std::vector<std::string> thread_ids_named(const std::string& name) {
  std::vector<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ids.push_back(task.path().filename().string());
  }
  return ids;
}

// How often the threads `ids` have gone to wait so far: each wake-up ends in one. Being put off
// a core by the machine's other work is not counted, so load does not move the figure.
long waits_of(const std::vector<std::string>& ids) {
  constexpr std::string_view FIELD = "voluntary_ctxt_switches:";
  long total = 0;
  for (const std::string& id : ids) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(FIELD)) total += std::stol(line.substr(FIELD.size()));
  }
  return total;
}

TEST(Runtime, WorkersAreNamedAndRunSpawnedTasks) {
  auto runtime = start(3, "a-name-longer-than-fifteen");
  EXPECT_EQ(runtime->worker_count(), 3u);
  // Named by the time start returns, whether or not a worker has run yet.
  EXPECT_EQ(threads_named("a-name-longer-t"), 3);

  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> remaining = 30;
  std::promise<void> done;
  for (int i = 0; i < 30; ++i) {
    runtime->spawn([&] {
      {
        const std::lock_guard lock(mutex);
        names.insert(thread_name());
        EXPECT_EQ(Runtime::current(), runtime.get());
        EXPECT_TRUE(Runtime::is_thread_busy());
      }
      if (--remaining == 0) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(names, std::set<std::string>{"a-name-longer-t"});  // the kernel keeps 15 bytes
}

TEST(Runtime, DefaultsToOneWorkerPerCore) {
  auto runtime = start(0);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(runtime->worker_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(Runtime, ATaskThatThrowsDoesNotStopItsWorker) {
  auto runtime = start(1);
  runtime->spawn([] { throw std::runtime_error("task failure"); });
  std::promise<void> ran;
  runtime->spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, SpawnedTasksThatWaitForEachOtherEachGetAWorker) {
  // Every worker but one starts outside the context; tasks that can only finish together show
  // that each spawn brought one in.
  constexpr int TASKS = 4;
  auto runtime = start(TASKS);
  std::latch all_running(TASKS);
  std::atomic<int> met = 0;
  std::latch done(TASKS);
  for (int i = 0; i < TASKS; ++i) {
    runtime->spawn([&] {
      all_running.count_down();
      for (int waited_ms = 0; waited_ms < 10'000 && !all_running.try_wait(); ++waited_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (all_running.try_wait()) ++met;
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(met.load(), TASKS);
}

TEST(Runtime, AWorkerBlockedOnLaterWorkIsJoinedByAnother) {
  // Posted straight to the context, not spawned: only the watch can see that the one running
  // worker is stuck behind the work it waits for.
  auto runtime = start(2);
  std::promise<void> later_ran;
  std::promise<bool> first_saw_it;
  asio::post(runtime->io_context(), [&, ran = later_ran.get_future()] {
    first_saw_it.set_value(ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  });
  asio::post(runtime->io_context(), [&] { later_ran.set_value(); });
  EXPECT_TRUE(first_saw_it.get_future().get());
}

TEST(Runtime, TheWatchLeavesAWorkerWaitingForWorkAsleep) {
  // Every tick of the watch is a wait of its own thread; a marker to a worker waiting in the
  // reactor would wake it for nothing, once a tick.
  auto runtime = start(2, "rt-idle-worker");
  // An I/O object brings in the reactor, which the worker then waits in (without one it waits on
  // Asio's own condition, where a worker held in a handler may wait too: a marker goes).
  asio::steady_timer timer(runtime->io_context());
  std::promise<void> ran;
  asio::post(runtime->io_context(), [&] { ran.set_value(); });
  ran.get_future().get();
  const auto workers = thread_ids_named("rt-idle-worker");
  const auto watch = thread_ids_named("morva-rt-watch");
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(watch.size(), 1u);
  const long workers_before = waits_of(workers);
  const long ticks_before = waits_of(watch);
  constexpr long TICKS = 12;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waits_of(watch) - ticks_before < TICKS && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(waits_of(watch) - ticks_before, TICKS);
  // Room for a wait of a worker's own (its runtime's housekeeping), not one a tick.
  EXPECT_LE(waits_of(workers) - workers_before, 3);
}

TEST(Runtime, OneConnectionsRoundTripsStayOnOneWorker) {
  // A light load on a socket: with every worker in the context, Asio hands the reactor to
  // another thread at each read, and the echoes alternate between threads.
  auto runtime = start(2);
  asio::local::stream_protocol::socket inside(runtime->io_context());
  asio::local::stream_protocol::socket outside(runtime->io_context());
  asio::local::connect_pair(inside, outside);
  std::mutex mutex;
  std::map<std::thread::id, int> echoes_by_thread;
  char byte = 0;
  // The echoes end by a byte read once `stopping` is set: the chain's last act, after which
  // nothing of this frame is touched (a close posted beside it could run on the other worker
  // while the chain was still in `echo`).
  std::atomic<bool> stopping{false};
  std::promise<void> ended;
  std::function<void()> echo = [&] {
    inside.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code& ec, std::size_t) {
      if (ec || stopping.load()) {
        ended.set_value();
        return;
      }
      {
        const std::lock_guard lock(mutex);
        ++echoes_by_thread[std::this_thread::get_id()];
      }
      asio::write(inside, asio::buffer(&byte, 1));
      echo();
    });
  };
  asio::post(runtime->io_context(), echo);
  const int fd = outside.native_handle();
  constexpr int ROUND_TRIPS = 200;
  int best_share = 0;
  // A loaded machine delays the watch's marker and brings in the second worker; each time it comes
  // back soon after leaving, it stays longer (up to a second). The rounds go on, a pause between
  // them long enough for it to leave, until one runs on one worker or the machine stayed loaded
  // for half a minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; best_share < ROUND_TRIPS * 9 / 10 && std::chrono::steady_clock::now() < give_up;
       ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(round < 3 ? 100 : 1200));
    {
      const std::lock_guard lock(mutex);
      echoes_by_thread.clear();
    }
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      char sent = 'x';
      ASSERT_EQ(::write(fd, &sent, 1), 1);
      ASSERT_EQ(::read(fd, &sent, 1), 1);
    }
    const std::lock_guard lock(mutex);
    for (const auto& [thread, echoes] : echoes_by_thread) best_share = std::max(best_share, echoes);
  }
  // With every worker in the context, each round splits about evenly.
  EXPECT_GE(best_share, ROUND_TRIPS * 9 / 10);
  stopping = true;
  const char last = 'x';
  ASSERT_EQ(::write(fd, &last, 1), 1);
  ended.get_future().wait();
}

TEST(DriveScope, SetsAndRestoresTheCurrentRuntime) {
  auto runtime = start(1);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(Runtime::is_thread_busy());
  {
    auto scope = DriveScope::enter(*runtime);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(Runtime::current(), runtime.get());
    EXPECT_TRUE(Runtime::is_thread_busy());
  }
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(Runtime::is_thread_busy());
}

TEST(DriveScope, RefusesANestedDriveOnTheSameThread) {
  auto first = start(1);
  auto second = start(1);
  auto outer = DriveScope::enter(*first);
  ASSERT_TRUE(outer.has_value());
  for (Runtime* runtime : {first.get(), second.get()}) {
    auto inner = DriveScope::enter(*runtime);
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().kind, RuntimeError::Kind::Nested);
    EXPECT_EQ(inner.error().message(), NESTED_RUNTIME_MESSAGE);
  }
  EXPECT_EQ(Runtime::current(), first.get());  // the refusal changed nothing
}

TEST(DriveScope, RefusesAWorkerOfAnyRuntime) {
  auto engine = start(1);
  auto other = start(1);
  std::promise<std::string> refusal;
  other->spawn([&] {
    auto scope = DriveScope::enter(*engine);
    refusal.set_value(scope ? "entered" : scope.error().message());
  });
  EXPECT_EQ(refusal.get_future().get(), NESTED_RUNTIME_MESSAGE);
}

TEST(DriveScope, SeveralThreadsDriveOneRuntimeAtOnce) {
  auto runtime = start(1);
  constexpr int THREADS = 4;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  std::vector<std::thread> threads;
  std::atomic<int> met = 0;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      auto scope = DriveScope::enter(*runtime);
      ASSERT_TRUE(scope.has_value());
      std::unique_lock lock(mutex);
      ++inside;
      all_in.notify_all();
      if (all_in.wait_for(lock, std::chrono::seconds(10), [&] { return inside == THREADS; })) ++met;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(met.load(), THREADS);
}

TEST(Runtime, DroppedAtOnceItEndsEveryWorkerWaitingOutsideTheContext) {
  // Right after start most workers are still on their way to the wait for a turn; the drop must
  // reach each whether it is before, in or after that wait.
  for (int i = 0; i < 200; ++i) {
    auto runtime = start(4);
    if (i % 2 == 1) runtime->spawn([] {});
  }
}

// The task drops the runtime while spawn, on this thread, may still be inside its post: the
// state must outlive that call (ThreadSanitizer saw the reaper free it under the post's signal).
TEST(Runtime, DroppingTheLastReferenceOnItsOwnWorkerDoesNotHang) {
  std::vector<std::promise<void>> released(20);  // each set by a task that may still be returning
  for (std::promise<void>& done : released) {
    auto runtime = start(2);
    Runtime* raw = runtime.get();
    raw->spawn([held = std::move(runtime), &done]() mutable {
      held.reset();  // the destructor runs on this worker
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

TEST(Runtime, AForkedChildDropsItsParentsRuntimeWithoutWaitingForIt) {
  auto runtime = start(2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    runtime.reset();  // the workers are not in this process: joining them would wait for ever
    ::_exit(0);
  }
  int status = -1;
  for (int waited_ms = 0; waited_ms < 10'000; waited_ms += 10) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child waited for its parent's runtime workers";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace morva
