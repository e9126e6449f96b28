// The executor's spawn and drop. Both are entered from foreign code and are noexcept: a failure
// inside them (memory exhaustion) ends the process rather than unwinding into the caller.
//
// A spawned cell is moved into a shared pending task that runs it once; if the runtime is
// destroyed with the task still queued, the pending task's destructor drops the cell, so every
// task answers exactly once either way.
#include "persist/ffi/executor_capsule.hpp"

#include <utility>

namespace morva::persist::ffi {

namespace {

using RuntimeRef = std::shared_ptr<Runtime>;

class PendingTask {
 public:
  explicit PendingTask(TaskOpaque cell) : cell_(cell) {}
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;
  ~PendingTask() {
    if (cell_.vtable != nullptr) std::exchange(cell_.vtable, nullptr)->drop(cell_.data);
  }
  void run() noexcept {
    if (cell_.vtable != nullptr) std::exchange(cell_.vtable, nullptr)->run(cell_.data);
  }

 private:
  TaskOpaque cell_;  // vtable null once run or dropped
};

void executor_spawn(void* data, TaskOpaque* task) noexcept {
  const RuntimeRef runtime = *static_cast<const RuntimeRef*>(data);  // held for the call
  std::unique_ptr<TaskOpaque> cell(task);
  auto pending = std::make_shared<PendingTask>(*cell);
  cell.reset();
  runtime->spawn([pending] { pending->run(); });
}

void executor_drop(void* data) noexcept {
  std::unique_ptr<RuntimeRef> reference(static_cast<RuntimeRef*>(data));
}

constexpr AsyncExecutorTable EXECUTOR_TABLE{ASYNC_EXECUTOR_ABI_VERSION, &executor_spawn, &executor_drop};

}  // namespace

AsyncExecutor* new_async_executor(std::shared_ptr<Runtime> runtime) noexcept {
  auto reference = std::make_unique<RuntimeRef>(std::move(runtime));
  return new_async_executor_handle(reference.release(), &EXECUTOR_TABLE);
}

const AsyncExecutorTable& async_executor_table() { return EXECUTOR_TABLE; }

Runtime* runtime_behind(const AsyncExecutor& executor) {
  if (executor.vtable != &EXECUTOR_TABLE) return nullptr;
  return static_cast<const RuntimeRef*>(executor.data)->get();
}

}  // namespace morva::persist::ffi
