#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

TEST(Runtime, DroppingTheLastReferenceOnItsOwnWorkerDoesNotHang) {
  auto runtime = start(2);
  std::promise<void> released;
  Runtime* raw = runtime.get();
  raw->spawn([held = std::move(runtime), &released]() mutable {
    held.reset();  // the destructor runs on this worker
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
