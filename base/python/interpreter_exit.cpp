// The exit watch: one atexit callback, the count of native threads inside Python and the
// finalising test, looked up at run time because the limited API has no name for it.
#include "base/python/interpreter_exit.hpp"

#include "base/fatal_report.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/python/ref.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace morva::python {

namespace {

constexpr std::string_view LOG_TARGET = "morva::python";

std::atomic<bool> g_exiting{false};

// Native threads between a granted enter_native and its leave_native, and host threads between
// a granted begin_return and its end_return.
struct InsideCount {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;     // guarded by mutex
  int returning = 0;  // guarded by mutex
};

// The thread that runs the exit callback: it takes the lock back after the hooks, as it must.
thread_local bool t_runs_exit = false;

InsideCount& inside_count() {
  static InsideCount* count = new InsideCount;  // NOLINT: used up to the process's last moment
  return *count;
}

// The threads counted in the parent do not exist in a forked child.
void reset_in_child() {
  InsideCount& count = inside_count();
  new (&count.mutex) std::mutex;  // a parent thread may have held it at the fork
  count.inside = 0;
  count.returning = 0;
}

using IntFunction = int (*)();
using StateFunction = PyThreadState* (*)();

template <class F>
F lookup(const char* current_name, const char* older_name) {
  void* found = dlsym(RTLD_DEFAULT, current_name);
  if (found == nullptr) found = dlsym(RTLD_DEFAULT, older_name);
  return reinterpret_cast<F>(found);
}

IntFunction is_finalizing_function() {
  static const IntFunction function = lookup<IntFunction>("Py_IsFinalizing", "_Py_IsFinalizing");
  return function;
}

StateFunction unchecked_state_function() {
  static const StateFunction function =
      lookup<StateFunction>("PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet");
  return function;
}

bool is_finalizing() {
  const IntFunction function = is_finalizing_function();
  return function != nullptr && function() != 0;
}

// Waits, without the interpreter lock, for the threads inside Python to leave and for the host
// threads taking the lock back to have it.
void drain_native_threads() {
  InsideCount& count = inside_count();
  std::unique_lock lock(count.mutex);
  const bool drained = count.left.wait_for(lock, std::chrono::milliseconds(EXIT_DRAIN_LIMIT_MS),
                                           [&] { return count.inside == 0 && count.returning == 0; });
  if (drained) return;
  const int inside = count.inside;
  const int returning = count.returning;
  // Logging may look at the interpreter (`GilAcquire`), which takes this lock: not under it.
  lock.unlock();
  log::log_event(LOG_TARGET, log::LogLevel::Warn,
                 "interpreter exit: native threads still inside Python after the wait",
                 {{"threads", inside}, {"returning", returning}, {"waited_ms", EXIT_DRAIN_LIMIT_MS}});
}

PyObject* on_interpreter_exit(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  t_runs_exit = true;
  {
    // Under the count's lock: a return either counted itself before, and is waited for, or sees
    // the exit and parks.
    const std::lock_guard lock(inside_count().mutex);
    g_exiting.store(true);
  }
  {
    const GilRelease released;
    stop_native_log_delivery();
    process::run_exit_hooks();
    drain_native_threads();
  }
  finish_native_log_delivery();  // what the services wrote as they stopped
  Py_INCREF(Py_None);
  return Py_None;
}

PyMethodDef g_exit_def = {"_morva_interpreter_exit", &on_interpreter_exit, METH_NOARGS, nullptr};

// The C library's exit handlers run after the interpreter's own exit, which says it is ending; an
// exit() before that was made by native code (a library, the embedding program), not by Python.
void on_c_exit() {
  if (!g_exiting.load())
    fatal::tell_ending(
        "the process is ending by a call to exit() while the Python interpreter still runs (not Python's "
        "own exit: native code called it)");
}

}  // namespace

std::expected<void, Failure> watch_interpreter_exit() {
  static bool armed = false;  // lock held
  if (armed) return {};
  // Resolved now, while nothing races the lookups.
  (void)is_finalizing_function();
  (void)unchecked_state_function();
  Ref function = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  if (!function) return fail(fetch_pending_error());
  Ref module = Ref::steal(PyImport_ImportModule("atexit"));
  if (!module) return fail(fetch_pending_error());
  Ref done = Ref::steal(PyObject_CallMethod(module.get(), "register", "O", function.get()));
  if (!done) return fail(fetch_pending_error());
  pthread_atfork(nullptr, nullptr, &reset_in_child);
  (void)std::atexit(&on_c_exit);
  armed = true;
  return {};
}

bool interpreter_accepts_threads() {
  return !g_exiting.load() && Py_IsInitialized() != 0 && !is_finalizing();
}

namespace detail {

bool enter_native() {
  InsideCount& count = inside_count();
  const std::lock_guard lock(count.mutex);
  if (!interpreter_accepts_threads()) return false;
  ++count.inside;
  return true;
}

void leave_native() {
  InsideCount& count = inside_count();
  {
    const std::lock_guard lock(count.mutex);
    --count.inside;
  }
  count.left.notify_all();
}

bool begin_return() {
  if (t_runs_exit) return true;
  InsideCount& count = inside_count();
  const std::lock_guard lock(count.mutex);
  // Only once the exit callback ran: the thread that finalises must take the lock back.
  if (g_exiting.load()) return false;
  ++count.returning;
  return true;
}

void end_return() {
  if (t_runs_exit) return;
  InsideCount& count = inside_count();
  {
    const std::lock_guard lock(count.mutex);
    --count.returning;
  }
  count.left.notify_all();
}

void park_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool holds_current_state(PyThreadState* state) {
  const StateFunction current = unchecked_state_function();
  if (current == nullptr) return !is_finalizing();
  return state != nullptr && current() == state;
}

}  // namespace detail

}  // namespace morva::python
