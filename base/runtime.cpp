// The io_context pool, its connection loops and the per-thread bookkeeping that lets a nested
// drive be refused. A work guard keeps the threads in `run()` while no task is queued;
// destruction releases them, stops the contexts and joins. When the last reference is dropped by
// a task on one of the runtime's own threads, that thread cannot join itself: a detached reaper
// thread takes the state, joins every thread and frees it. In a forked child the workers do not exist: the
// state is forgotten, never joined (a join would wait for ever) nor freed.
#include "base/runtime.hpp"

#include "base/fork_pause.hpp"
#include "base/process_exit.hpp"

#include <asio.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

// A context whose handlers can be destroyed while every context of the runtime still exists:
// a connection's frame on a loop holds work of the shared context and the other way round.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// A connection loop: a context of one thread, told so (Asio then wakes no other thread for the
// reactor when its thread takes a completion).
struct Loop {
  Context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
  std::optional<fork_pause::Pool> fork_pause;
};

// Runs `context` on the calling thread, a thread of `runtime`'s, until it is stopped.
void run_for(Runtime* runtime, asio::io_context& context) {
  t_worker_of = runtime;
  t_current = runtime;
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("runtime task failed: {}", e.what());
    } catch (...) {
      spdlog::error("runtime task failed with a non-standard exception");
    }
  }
}

}  // namespace

struct Runtime::Impl {
  Context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  std::string name;
  std::uint32_t pid = process::current_pid();  // the process whose threads these are
  std::optional<fork_pause::Pool> fork_pause;
  std::mutex loops_mutex;  // guards loops, loops_tried
  bool loops_tried = false;
  std::vector<std::unique_ptr<Loop>> loops;  // after `context`: freed before it
  std::atomic<std::size_t> next_loop{0};

  // With every thread joined: what is still queued on the loops and on the shared context is
  // destroyed while both still exist, then the loops go before the context.
  ~Impl() {
    for (auto& loop : loops) loop->context.shutdown();
    context.shutdown();
    loops.clear();
  }
  // Ends the threads' runs; they are joined after.
  void stop() {
    fork_pause.reset();
    work.reset();
    context.stop();
    std::scoped_lock lock(loops_mutex);
    for (auto& loop : loops) {
      loop->fork_pause.reset();
      loop->work.reset();
      loop->context.stop();
    }
  }
  void join_all() {
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    for (auto& loop : loops) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  }
  void detach_all() {
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.detach();
    }
    for (auto& loop : loops) {
      if (loop->thread.joinable()) loop->thread.detach();
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::start(Options options) {
  const std::size_t count = options.workers == 0 ? cores_available() : options.workers;
  std::shared_ptr<Runtime> runtime(new Runtime(std::make_unique<Impl>()));
  Runtime* self = runtime.get();
  Impl* impl = runtime->impl_.get();
  impl->name = options.thread_name.substr(0, 15);
  const std::string& name = impl->name;
  try {
    impl->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      impl->workers.emplace_back([self, impl] { run_for(self, impl->context); });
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
  impl_->stop();
  if (t_worker_of == this) {
    // This thread is still inside a context's run(): a reaper joins every thread, this one
    // included once it has returned, and only then frees the state.
    try {
      std::thread([impl = std::move(impl_)] { impl->join_all(); }).detach();
    } catch (const std::system_error&) {
      impl_->detach_all();
      (void)impl_.release();  // no thread to reap with: leave the state to the threads
    }
    return;
  }
  impl_->join_all();
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

asio::io_context& Runtime::io_context() { return impl_->context; }

asio::io_context* Runtime::connection_loop() {
  Impl& impl = *impl_;
  {
    std::scoped_lock lock(impl.loops_mutex);
    if (!impl.loops_tried) {
      impl.loops_tried = true;
      try {
        for (std::size_t i = 0; i < impl.workers.size(); ++i) {
          auto loop = std::make_unique<Loop>();
          Loop* raw = loop.get();
          loop->thread = std::thread([this, raw] { run_for(this, raw->context); });
          pthread_setname_np(loop->thread.native_handle(), impl.name.c_str());
          loop->fork_pause.emplace(
              1, [raw](std::function<void()> task) { asio::post(raw->context, std::move(task)); });
          impl.loops.push_back(std::move(loop));
        }
      } catch (const std::system_error& e) {
        spdlog::warn("runtime connection loops not started: {}", e.what());
      }
      if (impl.loops.size() < impl.workers.size()) {
        // All or none: the ones started stop with the runtime, unused.
        for (auto& loop : impl.loops) {
          loop->fork_pause.reset();
          loop->work.reset();
          loop->context.stop();
          loop->thread.join();
        }
        impl.loops.clear();
      }
    }
    if (impl.loops.empty()) return nullptr;
  }
  // Set once under the lock and never changed until the runtime ends.
  return &impl.loops[impl.next_loop.fetch_add(1, std::memory_order_relaxed) % impl.loops.size()]->context;
}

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
