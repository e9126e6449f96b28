// The executor table: its version, spawn from a thread outside every runtime, references held
// and given back, independence of two executors, and a task the dying runtime never ran.
#include "persist/ffi/executor_capsule.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>

namespace morva::persist::ffi {
namespace {

std::string thread_name() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

std::shared_ptr<Runtime> start(std::size_t workers) {
  auto runtime = Runtime::start({workers, "exec-rt"});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// A task that reports the answer it got (null: dropped) and the thread it came on.
struct Outcome {
  std::optional<std::string> text;
  std::string thread;
};
struct Probe {
  std::promise<Outcome> promise;
  TaskOpaque* task(std::string answer) {
    return make_op_task([answer] { return answer; }, [](std::string_view) { return std::string("fault"); },
                        [](void* context, const std::uint8_t* text, std::size_t length) {
                          Outcome outcome;
                          if (text != nullptr)
                            outcome.text.emplace(reinterpret_cast<const char*>(text), length);
                          outcome.thread = thread_name();
                          static_cast<Probe*>(context)->promise.set_value(std::move(outcome));
                        },
                        this);
  }
};

TEST(ExecutorCapsule, TableAnnouncesVersionOne) {
  auto runtime = start(1);
  AsyncExecutor* executor = new_async_executor(runtime);
  EXPECT_EQ(executor->vtable, &async_executor_table());
  EXPECT_EQ(executor->vtable->abi_version, 1u);
  release_capsule_handle(executor);
}

TEST(ExecutorCapsule, TaskSpawnedFromAPlainThreadRunsOnTheRuntime) {
  auto runtime = start(2);
  AsyncExecutor* executor = new_async_executor(runtime);
  Probe probe;
  std::thread outsider([&] {
    ASSERT_EQ(Runtime::current(), nullptr);
    executor->vtable->spawn(executor->data, probe.task("done"));
  });
  outsider.join();
  const Outcome outcome = probe.promise.get_future().get();
  EXPECT_EQ(outcome.text, "done");
  EXPECT_EQ(outcome.thread, "exec-rt");
  release_capsule_handle(executor);
}

TEST(ExecutorCapsule, ReferencesComeBackAndTheLastHolderShutsTheRuntimeDown) {
  auto runtime = start(2);
  std::weak_ptr<Runtime> watch = runtime;
  AsyncExecutor* first = new_async_executor(runtime);
  AsyncExecutor* second = new_async_executor(runtime);
  const long before = runtime.use_count();
  EXPECT_EQ(before, 3);

  std::vector<Probe> probes(64);
  for (Probe& probe : probes) first->vtable->spawn(first->data, probe.task("t"));
  for (Probe& probe : probes) EXPECT_EQ(probe.promise.get_future().get().text, "t");
  EXPECT_EQ(runtime.use_count(), before);

  release_capsule_handle(first);  // the other executor and the engine's runtime go on
  Probe after;
  second->vtable->spawn(second->data, after.task("still"));
  EXPECT_EQ(after.promise.get_future().get().text, "still");

  runtime.reset();  // the engine handle is gone; the capsule keeps the runtime alive
  ASSERT_FALSE(watch.expired());
  Probe late;
  second->vtable->spawn(second->data, late.task("late"));
  EXPECT_EQ(late.promise.get_future().get().text, "late");

  release_capsule_handle(second);
  EXPECT_TRUE(watch.expired());
}

TEST(ExecutorCapsule, ATaskTheRuntimeNeverRanAnswersAsDropped) {
  auto runtime = start(1);
  AsyncExecutor* executor = new_async_executor(runtime);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // The one worker holds the last reference and gives it up while the probe is still queued.
  runtime->spawn([keep = runtime, released]() mutable {
    released.wait();
    keep.reset();
  });
  runtime.reset();
  Probe probe;
  executor->vtable->spawn(executor->data, probe.task("never"));
  release_capsule_handle(executor);
  go.set_value();
  EXPECT_EQ(probe.promise.get_future().get().text, std::nullopt);
}

}  // namespace
}  // namespace morva::persist::ffi
