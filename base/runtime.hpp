// The engine's async runtime: one Asio io_context run by a pool of named worker threads (one per
// core unless told otherwise). The workers run only the tasks that operations and background work
// hand to the runtime; an engine call itself is driven by the calling thread (`DriveScope`).
//
// One worker runs the context at all times; the others join while work waits for a thread and
// leave once fewer carry it. A light load so stays on one thread: Asio wakes a second thread for
// its reactor whenever a thread takes a handler, and at one connection that hand-off between two
// threads costs more than the request's own work. A spawned task finds a free worker at once; a
// backlog of I/O, or a worker that blocks, brings another in within milliseconds.
//
// Every thread knows whether it is a runtime worker or is already driving an operation: such a
// thread may not start driving another one (it would wait for itself), and `DriveScope::enter`
// refuses it at once with `NESTED_RUNTIME_MESSAGE` instead of deadlocking.
//
// Asio stays out of this header; code that needs the io_context includes <asio.hpp> itself.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}  // namespace asio

namespace morva {

inline constexpr const char* NESTED_RUNTIME_MESSAGE =
    "Cannot start a runtime from within a runtime: this thread is already driving an operation or "
    "running tasks of an async runtime";

// Why a runtime could not start or be entered; `message()` is the exact text.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    ThreadStart,  // a worker thread could not be created: the system's reason
    Nested,       // NESTED_RUNTIME_MESSAGE
  };
  Kind kind;
  std::string reason{};  // ThreadStart

  [[nodiscard]] std::string message() const {
    return kind == Kind::Nested ? std::string(NESTED_RUNTIME_MESSAGE) : reason;
  }
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // the most that run at once; 0: one per core available to the process
    std::string thread_name = "morva-rt-worker";  // at most 15 bytes are kept (the kernel's limit)
  };

  // Builds the pool and starts its workers. Failure: `ThreadStart`.
  [[nodiscard]] static std::expected<std::shared_ptr<Runtime>, RuntimeError> start(Options options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins the workers. Tasks not yet run are dropped.
  ~Runtime();

  [[nodiscard]] std::size_t worker_count() const;

  // Hands a task to the workers; it runs on one of them, another worker joining if all that run
  // are taken. Thread-safe. A task that throws is logged and dropped; the worker goes on.
  void spawn(std::function<void()> task);

  // For code that builds Asio objects on the runtime (timers, sockets, coroutines).
  [[nodiscard]] asio::io_context& io_context();

  // The runtime the calling thread works for or drives an operation on, or null.
  [[nodiscard]] static Runtime* current();

  // Whether the calling thread is a worker of any runtime or is driving an operation.
  [[nodiscard]] static bool is_thread_busy();

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The scope in which the calling thread drives one operation with `runtime` as its current
// runtime; the previous context is restored when the scope ends.
class DriveScope {
 public:
  // Refused with `Nested` on a worker thread or a thread already driving.
  [[nodiscard]] static std::expected<DriveScope, RuntimeError> enter(Runtime& runtime);

  DriveScope(DriveScope&& other) noexcept;
  DriveScope(const DriveScope&) = delete;
  DriveScope& operator=(const DriveScope&) = delete;
  DriveScope& operator=(DriveScope&&) = delete;
  ~DriveScope();

 private:
  explicit DriveScope(Runtime* previous) : previous_(previous), active_(true) {}
  Runtime* previous_;
  bool active_;
};

}  // namespace morva
