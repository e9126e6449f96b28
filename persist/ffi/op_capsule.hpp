// The op-capsule protocol shared by the engine's capsules and their consumers in other modules:
// the C-layout records a capsule's pointer leads to, the task cell that `build_op` returns and
// the executor's `spawn` takes over, and the helpers both sides use to build, run and await one
// operation.
//
// Layouts (64-bit words, fixed; a consumer built elsewhere reads them byte for byte):
//   capsule pointer -> CapsulePayload {handle, owned name pointer, owned name length}
//   handle          -> {data, vtable}            (OpCapsuleHandle, or AsyncExecutor)
//   op table        -> {abi_version u32 + 4 zero bytes, build_op, drop}
//   executor table  -> {abi_version u64, spawn, drop}
//   TaskOpaque      -> heap cell {data, vtable -> TaskVtable {run, drop}}
// `drop` sits at word 2 of both tables, so one capsule destructor serves every capsule.
//
// One operation: the consumer writes its op as JSON text, calls `build_op` (which reads the text
// at once and keeps nothing of the caller's buffer), hands the task to the executor's `spawn`,
// and gets exactly one answer through its callback, on a runtime thread: the result as JSON text,
// failures as the result's Err variant. A task the runtime drops unrun (shutdown) answers
// with a null text and length 0 instead, so the consumer can release its context and stop
// waiting; it never answers twice.
//
// Not here: the Python capsule objects (capsule_objects.hpp) and what each capsule's ops mean.
#pragma once

#include "persist/ffi/capsule_abi.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::ffi {

extern "C" {

// The answer of one op: (context, result text, its length in bytes). The text is valid only
// during the call. A null text means the task was dropped without running.
using OpReplyCallback = void (*)(void* context, const std::uint8_t* result, std::size_t length);

struct TaskVtable {
  void (*run)(void* data);   // runs the task to its end (it answers) and frees it
  void (*drop)(void* data);  // frees it unrun (it answers with a null text)
};

// The heap cell `build_op` returns; whoever calls `spawn` gives it up.
struct TaskOpaque {
  void* data;
  const TaskVtable* vtable;
};

using OpBuildFn = TaskOpaque* (*)(void* data, const std::uint8_t* op, std::size_t op_length,
                                  OpReplyCallback callback, void* context);
using OpDropFn = void (*)(void* data);

struct OpCapsuleTable {
  std::uint32_t abi_version;
  std::uint32_t abi_version_high;  // zero, so a 64-bit reader sees the same version
  OpBuildFn build_op;
  OpDropFn drop;
};

struct OpCapsuleHandle {
  void* data;
  const OpCapsuleTable* vtable;
};

using ExecutorSpawnFn = void (*)(void* data, TaskOpaque* task);

struct AsyncExecutorTable {
  std::uint64_t abi_version;
  ExecutorSpawnFn spawn;
  OpDropFn drop;
};

struct AsyncExecutor {
  void* data;
  const AsyncExecutorTable* vtable;
};

// What a capsule's pointer addresses. The engine's capsules own no name copy (null, 0).
struct CapsulePayload {
  void* handle;
  char* owned_name;
  std::size_t owned_name_length;
};

}  // extern "C"

static_assert(sizeof(OpCapsuleTable) == 24 && offsetof(OpCapsuleTable, drop) == 16);
static_assert(sizeof(AsyncExecutorTable) == 24 && offsetof(AsyncExecutorTable, drop) == 16);
static_assert(sizeof(OpCapsuleHandle) == 16 && sizeof(AsyncExecutor) == 16 && sizeof(TaskOpaque) == 16);
static_assert(sizeof(CapsulePayload) == 24);

// The C description of the same records (capsule_abi.h) matches word for word.
static_assert(sizeof(MorvaOpCapsuleTable) == sizeof(OpCapsuleTable) &&
              offsetof(MorvaOpCapsuleTable, build_op) == offsetof(OpCapsuleTable, build_op) &&
              offsetof(MorvaOpCapsuleTable, drop) == offsetof(OpCapsuleTable, drop));
static_assert(sizeof(MorvaAsyncExecutorTable) == sizeof(AsyncExecutorTable) &&
              offsetof(MorvaAsyncExecutorTable, spawn) == offsetof(AsyncExecutorTable, spawn));
static_assert(sizeof(MorvaTaskOpaque) == sizeof(TaskOpaque) &&
              sizeof(MorvaOpCapsule) == sizeof(OpCapsuleHandle) &&
              sizeof(MorvaAsyncExecutor) == sizeof(AsyncExecutor) &&
              sizeof(MorvaCapsulePayload) == sizeof(CapsulePayload));
static_assert(MORVA_DIRECTORY_ABI_VERSION == 1 && MORVA_ASYNC_EXECUTOR_ABI_VERSION == 1);

inline constexpr std::uint64_t ASYNC_EXECUTOR_ABI_VERSION = 1;
inline constexpr std::uint32_t OUTBOUND_QUEUE_ABI_VERSION = 1;
inline constexpr std::uint32_t SIGNER_ABI_VERSION = 1;
inline constexpr std::uint32_t DIRECTORY_ABI_VERSION = 1;

inline constexpr const char* EXECUTOR_CAPSULE_NAME = "morva_persist::executor_capsule_v1";
inline constexpr const char* OUTBOUND_QUEUE_CAPSULE_NAME = "morva_persist::outbound_queue_ops_v1";
inline constexpr const char* SIGNER_CAPSULE_NAME = "morva_persist::signer_ops_v1";
inline constexpr const char* DIRECTORY_CAPSULE_NAME = "morva_persist::directory_ops_v1";

// --- serving side ------------------------------------------------------------------------------

// The reply text of one op, computed when the task runs. A body that throws is answered with
// `on_fault(what)` instead (the capsule's Err variant), never by unwinding into the runtime.
using OpBody = std::function<std::string()>;
using OpFaultWriter = std::string (*)(std::string_view what);

// A task that, when run, computes `body` and calls `callback(context, text, length)` once.
// Dropped unrun, it calls `callback(context, nullptr, 0)` once. Out of memory ends the process.
[[nodiscard]] TaskOpaque* make_op_task(OpBody body, OpFaultWriter on_fault, OpReplyCallback callback,
                                       void* context) noexcept;

// Runs or drops a task cell and frees it (what an executor does with one).
void run_task(TaskOpaque* task) noexcept;
void drop_task(TaskOpaque* task) noexcept;

// The handles capsules point to, freed by `release_capsule_handle`.
[[nodiscard]] OpCapsuleHandle* new_op_capsule_handle(void* data, const OpCapsuleTable* table) noexcept;
[[nodiscard]] AsyncExecutor* new_async_executor_handle(void* data, const AsyncExecutorTable* table) noexcept;

// Frees a handle made for a capsule: calls its table's `drop` with `data`, then frees the
// handle. Serves OpCapsuleHandle and AsyncExecutor alike (their tables share the `drop` slot).
void release_capsule_handle(void* handle) noexcept;

// --- consuming side ----------------------------------------------------------------------------

// The version a table announces, read as a 32-bit reader does (the low word of the first slot).
[[nodiscard]] std::uint32_t announced_abi_version(const OpCapsuleTable& table);

// How long a consumer waits for one answer unless told otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_OP_REPLY_TIMEOUT{60'000};

// Why a call ended without an answer text.
enum class OpCallEnd {
  dropped,    // the task was dropped unrun (the runtime stopped)
  timed_out,  // no answer within the time-out; a late answer is discarded
};

// Sends one op through `capsule`, spawns the task on `executor` and waits at most `timeout` for
// the answer. The wait shares only a counted slot with the callback, so an answer that comes
// after the time-out is taken and freed safely. On a thread of the runtime behind an executor of
// new_async_executor (a worker, or a thread driving an operation there) the task runs on the
// calling thread instead, to its end: spawned, it could wait for that very thread. Must not run
// while holding the interpreter lock (the task may need it).
[[nodiscard]] std::expected<std::string, OpCallEnd> call_op(const OpCapsuleHandle& capsule,
                                                            const AsyncExecutor& executor,
                                                            std::string_view op_text,
                                                            std::chrono::milliseconds timeout);

// Sends one op through `capsule` and spawns the task on `executor` without waiting: `answered`
// runs once, on the thread that ends the task, with the answer text or with none when the task
// was dropped unrun. For a caller whose thread must not wait; a time-out is the caller's. May run
// on any thread.
void call_op_then(const OpCapsuleHandle& capsule, const AsyncExecutor& executor, std::string_view op_text,
                  std::move_only_function<void(std::optional<std::string>)> answered);

// call_op with the default time-out; none when there was no answer.
[[nodiscard]] std::optional<std::string> call_op_blocking(const OpCapsuleHandle& capsule,
                                                          const AsyncExecutor& executor,
                                                          std::string_view op_text);

}  // namespace morva::persist::ffi
