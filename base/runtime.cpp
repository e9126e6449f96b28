// The io_context pool and the per-thread bookkeeping that lets a nested drive be refused.
// A work guard keeps the workers in `run()` while no task is queued; destruction releases it,
// stops the context and joins. When the last reference is dropped by a task on one of the
// runtime's own workers, that worker cannot join itself: a detached reaper thread takes the
// state, joins every worker and frees it. In a forked child the workers do not exist: the state
// is forgotten, never joined (a join would wait for ever) nor freed.
#include "base/runtime.hpp"

#include "base/fork_pause.hpp"
#include "base/process_exit.hpp"

#include <asio.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace morva {

namespace {

thread_local Runtime* t_worker_of = nullptr;  // set for the life of a worker thread
thread_local Runtime* t_current = nullptr;    // the runtime the thread works for or drives
thread_local bool t_driving = false;

std::size_t cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::Impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  std::uint32_t pid = process::current_pid();  // the process whose threads these are
  std::optional<fork_pause::Pool> fork_pause;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::start(Options options) {
  const std::size_t count = options.workers == 0 ? cores_available() : options.workers;
  std::string name = options.thread_name.substr(0, 15);
  std::shared_ptr<Runtime> runtime(new Runtime(std::make_unique<Impl>()));
  Runtime* self = runtime.get();
  Impl* impl = runtime->impl_.get();
  try {
    impl->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      impl->workers.emplace_back([self, impl] {
        t_worker_of = self;
        t_current = self;
        for (;;) {
          try {
            impl->context.run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("runtime task failed: {}", e.what());
          } catch (...) {
            spdlog::error("runtime task failed with a non-standard exception");
          }
        }
      });
      // Named from here, so every worker carries its name once start returns (a worker naming
      // itself may not have run yet when the caller looks).
      pthread_setname_np(impl->workers.back().native_handle(), name.c_str());
    }
  } catch (const std::system_error& e) {
    // The destructor joins the workers started so far.
    return std::unexpected(RuntimeError{.kind = RuntimeError::Kind::ThreadStart, .reason = e.what()});
  }
  impl->fork_pause.emplace(
      count, [impl](std::function<void()> task) { asio::post(impl->context, std::move(task)); });
  return runtime;
}

Runtime::~Runtime() {
  if (process::is_other_process(impl_->pid)) {
    (void)impl_.release();  // NOLINT: the parent's state; its locks may be held by absent threads
    return;
  }
  impl_->fork_pause.reset();
  impl_->work.reset();
  impl_->context.stop();
  if (t_worker_of == this) {
    // This worker is still inside the context's run(): a reaper joins every worker, this one
    // included once it has returned, and only then frees the state.
    try {
      std::thread([impl = std::move(impl_)] {
        for (std::thread& worker : impl->workers) {
          if (worker.joinable()) worker.join();
        }
      }).detach();
    } catch (const std::system_error&) {
      for (std::thread& worker : impl_->workers) worker.detach();
      (void)impl_.release();  // no thread to reap with: leave the state to the workers
    }
    return;
  }
  for (std::thread& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

asio::io_context& Runtime::io_context() { return impl_->context; }

Runtime* Runtime::current() { return t_current; }

bool Runtime::is_thread_busy() { return t_worker_of != nullptr || t_driving; }

std::expected<DriveScope, RuntimeError> DriveScope::enter(Runtime& runtime) {
  if (Runtime::is_thread_busy()) return std::unexpected(RuntimeError{.kind = RuntimeError::Kind::Nested});
  Runtime* previous = t_current;
  t_current = &runtime;
  t_driving = true;
  return DriveScope(previous);
}

DriveScope::DriveScope(DriveScope&& other) noexcept
    : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

DriveScope::~DriveScope() {
  if (!active_) return;
  t_current = previous_;
  t_driving = false;
}

}  // namespace morva
