// The interpreter's exit as the library's native threads see it. The interpreter ends any thread
// that takes its lock once finalisation has begun, mid-call; a thread of ours ended that way
// unwinds through `GilAcquire` or `GilRelease` and aborts the process. So the modules watch the
// exit: from the interpreter's atexit on, no native thread enters Python (`GilAcquire` is
// refused), no host thread coming back from a call that released the lock takes it again (it is
// parked: the host's daemon threads end with the process), the log's delivery thread ends, the
// process's exit hooks (base/process_exit.hpp) stop the background services with the lock
// released, the threads already inside Python, or taking the lock back, get a bounded time to
// leave, and the native records still queued are delivered (log_bridge.hpp).
//
// Not here: which services stop (their owners add exit hooks); the lock guards (guard.hpp).
#pragma once

#include "base/python/failure.hpp"

#include <expected>

namespace morva::python {

// Registers the atexit callback once per process (later calls do nothing). Lock held.
[[nodiscard]] std::expected<void, Failure> watch_interpreter_exit();

// Whether a native thread may take the interpreter lock now: the interpreter is up, its exit
// has not begun and it is not finalising.
[[nodiscard]] bool interpreter_accepts_threads();

// How long the exit waits for native threads to leave Python.
inline constexpr int EXIT_DRAIN_LIMIT_MS = 3000;

namespace detail {
// The bookkeeping of `GilAcquire`: `enter_native` is false (and nothing counted) once the exit
// has begun; every true `enter_native` is paired with one `leave_native`.
[[nodiscard]] bool enter_native();
void leave_native();
// The bookkeeping of `GilRelease`'s return: `begin_return` is false once the exit has begun
// (except on the thread running the exit itself); every true one is paired with one
// `end_return` after the lock was taken back. The exit waits for returns under way.
[[nodiscard]] bool begin_return();
void end_return();
// Blocks the calling thread for the rest of the process's life, touching nothing.
[[noreturn]] void park_for_exit();
// Whether this thread's state is the interpreter's current one (false once the interpreter has
// ended this thread's hold during finalisation: releasing then is fatal).
[[nodiscard]] bool holds_current_state(PyThreadState* state);
}  // namespace detail

}  // namespace morva::python
