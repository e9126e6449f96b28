// The task cell of the op-capsule protocol and the consumer's calls, waiting or not.
//
// Invariant: a task made here answers exactly once, whichever of run or drop ends it; the
// consumer's function is called once, and the waiting caller's slot takes the first answer only.
// The functions entered from foreign code are noexcept: an exception inside them ends the
// process instead of unwinding into a caller that cannot take it.
#include "persist/ffi/op_capsule.hpp"

#include "base/runtime.hpp"
#include "persist/ffi/executor_capsule.hpp"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace morva::persist::ffi {

namespace {

struct OpTask {
  OpBody body;
  OpFaultWriter on_fault;
  OpReplyCallback callback;
  void* context;
};

void op_task_run(void* data) noexcept {
  std::unique_ptr<OpTask> task(static_cast<OpTask*>(data));
  std::string text;
  try {
    text = task->body();
  } catch (const std::exception& e) {
    text = task->on_fault(e.what());
  } catch (...) {
    text = task->on_fault("task failed with a non-standard exception");
  }
  task->body = nullptr;  // the references the body held go before the answer is given
  task->callback(task->context, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void op_task_drop(void* data) noexcept {
  std::unique_ptr<OpTask> task(static_cast<OpTask*>(data));
  task->body = nullptr;
  task->callback(task->context, nullptr, 0);
}

constexpr TaskVtable OP_TASK_VTABLE{&op_task_run, &op_task_drop};

using Answered = std::move_only_function<void(std::optional<std::string>)>;

void reply_to_function(void* context, const std::uint8_t* result, std::size_t length) noexcept {
  const std::unique_ptr<Answered> answered(static_cast<Answered*>(context));
  if (result == nullptr) {
    (*answered)(std::nullopt);
    return;
  }
  (*answered)(std::string(reinterpret_cast<const char*>(result), length));
}

// The waiting caller's one-shot slot, shared with the answer.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;              // guarded by mutex
  std::optional<std::string> answer;  // guarded by mutex
};

}  // namespace

TaskOpaque* make_op_task(OpBody body, OpFaultWriter on_fault, OpReplyCallback callback,
                         void* context) noexcept {
  auto task = std::make_unique<OpTask>(OpTask{std::move(body), on_fault, callback, context});
  auto cell = std::make_unique<TaskOpaque>(TaskOpaque{task.release(), &OP_TASK_VTABLE});
  return cell.release();
}

void run_task(TaskOpaque* task) noexcept {
  std::unique_ptr<TaskOpaque> owned(task);
  const TaskOpaque cell = *owned;
  owned.reset();
  cell.vtable->run(cell.data);
}

void drop_task(TaskOpaque* task) noexcept {
  std::unique_ptr<TaskOpaque> owned(task);
  const TaskOpaque cell = *owned;
  owned.reset();
  cell.vtable->drop(cell.data);
}

OpCapsuleHandle* new_op_capsule_handle(void* data, const OpCapsuleTable* table) noexcept {
  return ::new (::operator new(sizeof(OpCapsuleHandle))) OpCapsuleHandle{data, table};
}

AsyncExecutor* new_async_executor_handle(void* data, const AsyncExecutorTable* table) noexcept {
  return ::new (::operator new(sizeof(AsyncExecutor))) AsyncExecutor{data, table};
}

void release_capsule_handle(void* handle) noexcept {
  // Both handle kinds are {data, table}, and both tables keep `drop` at word 2.
  struct Head {
    void* data;
    const unsigned char* table;
  };
  Head head;
  std::memcpy(&head, handle, sizeof head);
  OpDropFn drop = nullptr;
  std::memcpy(&drop, head.table + offsetof(OpCapsuleTable, drop), sizeof drop);
  drop(head.data);
  ::operator delete(handle);
}

std::uint32_t announced_abi_version(const OpCapsuleTable& table) { return table.abi_version; }

namespace {

TaskOpaque* build_op_task(const OpCapsuleHandle& capsule, std::string_view op_text, Answered answered) {
  void* context = std::make_unique<Answered>(std::move(answered)).release();  // back in reply_to_function
  return capsule.vtable->build_op(capsule.data, reinterpret_cast<const std::uint8_t*>(op_text.data()),
                                  op_text.size(), &reply_to_function, context);
}

}  // namespace

void call_op_then(const OpCapsuleHandle& capsule, const AsyncExecutor& executor, std::string_view op_text,
                  Answered answered) {
  executor.vtable->spawn(executor.data, build_op_task(capsule, op_text, std::move(answered)));
}

std::expected<std::string, OpCallEnd> call_op(const OpCapsuleHandle& capsule, const AsyncExecutor& executor,
                                              std::string_view op_text, std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<ReplySlot>();
  Answered answered = [slot](std::optional<std::string> answer) {
    const std::lock_guard lock(slot->mutex);
    if (slot->answered) return;
    slot->answered = true;
    slot->answer = std::move(answer);
    slot->answered_cv.notify_all();
  };
  // A thread of the executor's own runtime runs the op itself: a task spawned there could wait
  // for this very thread (a runtime of one worker, or all of its workers waiting so).
  Runtime* behind = runtime_behind(executor);
  if (behind != nullptr && Runtime::current() == behind)
    run_task(build_op_task(capsule, op_text, std::move(answered)));
  else
    call_op_then(capsule, executor, op_text, std::move(answered));
  std::unique_lock lock(slot->mutex);
  if (!slot->answered_cv.wait_for(lock, timeout, [&] { return slot->answered; }))
    return std::unexpected(OpCallEnd::timed_out);
  if (!slot->answer) return std::unexpected(OpCallEnd::dropped);
  return std::move(*slot->answer);
}

std::optional<std::string> call_op_blocking(const OpCapsuleHandle& capsule, const AsyncExecutor& executor,
                                            std::string_view op_text) {
  auto answer = call_op(capsule, executor, op_text, DEFAULT_OP_REPLY_TIMEOUT);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace morva::persist::ffi
