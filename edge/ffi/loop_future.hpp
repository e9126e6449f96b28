// The bridge from an asynchronous step to asyncio: a future of the event loop running in the
// calling thread, settled later from any thread through the loop's thread-safe call, so that the
// result reaches the awaiting coroutine on the loop's own thread.
//
// Invariants: a future is settled at most once; a future that was cancelled (or otherwise done)
// before its settlement arrives is left as it is. References are given up through
// `release_later` when the last owner goes without the interpreter lock.
#pragma once

#include "base/python/failure.hpp"

#include <expected>
#include <functional>
#include <memory>

namespace morva::edge::ffi {

class LoopFuture {
 public:
  // A new future of the running loop. `on_cancel` runs on the loop's thread, lock held, when the
  // future is cancelled; it must not wait. No running loop: the RuntimeError of
  // asyncio.get_running_loop(). Lock held.
  [[nodiscard]] static std::expected<std::shared_ptr<LoopFuture>, python::Failure> create(
      std::function<void()> on_cancel);

  LoopFuture(const LoopFuture&) = delete;
  LoopFuture& operator=(const LoopFuture&) = delete;
  ~LoopFuture();

  // A new reference to the future. Lock held.
  [[nodiscard]] python::Ref future() const;

  // From a thread that does not hold the interpreter lock: takes it, builds the result with
  // `make` (a failure becomes the future's exception) and hands it to the loop. A loop that has
  // closed meanwhile drops it.
  void settle(const std::function<python::Outcome()>& make);

 private:
  LoopFuture(python::Ref loop, python::Ref future) : loop_(loop.release()), future_(future.release()) {}
  PyObject* loop_;
  PyObject* future_;
};

// The exception object of a failure (an internal fault as the internal-fault exception). Lock held.
[[nodiscard]] std::expected<python::Ref, python::Fault> exception_object(python::Failure failure);

// StopAsyncIteration, the end of an asynchronous iteration, as an error to hand to a future.
[[nodiscard]] python::PyErrorValue stop_async_iteration();

}  // namespace morva::edge::ffi
