// The io_context pool and the per-thread bookkeeping that lets a nested drive be refused.
// A work guard keeps the workers in `run()` while no task is queued; destruction releases it,
// stops the context and joins. When the last reference is dropped by a task on one of the
// runtime's own workers, that worker cannot join itself: a detached reaper thread takes the
// state, joins every worker and frees it. In a forked child the workers do not exist: the state
// is forgotten, never joined (a join would wait for ever) nor freed.
//
// How many workers run the context is `wanted`; the rest wait outside it, so Asio cannot hand
// them the reactor. It rises at once when a spawned task would find every running worker taken,
// and from the watch thread, which posts a marker each tick and adds a worker when the marker
// waited: a backlog, or a worker blocked. It posts none while every worker in the context waits
// in the reactor for I/O (the kernel's record of the system call each thread is in): none of
// them is in a handler, a marker would only wake one to run it, and work that arrives wakes one
// by itself. The watch's ticks stretch while markers keep running on time, and much further while
// the workers use next to no CPU: an idle runtime's watch wakes about once a second, and a spawn
// cuts that sleep short. `wanted` falls one worker at a time when the work of a calm stretch would
// have fitted in one worker fewer; the worker that runs the posted `Dismissed` leaves. The counts are
// atomics; a worker that leaves looks again before it waits, so a rise that came meanwhile is not missed.
#include "base/runtime.hpp"

#include "base/fork_pause.hpp"
#include "base/fork_thread.hpp"
#include "base/process_exit.hpp"

#include <asio.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva {

namespace {

using namespace std::chrono_literals;

thread_local Runtime* t_worker_of = nullptr;  // set for the life of a worker thread
thread_local Runtime* t_current = nullptr;    // the runtime the thread works for or drives
thread_local bool t_driving = false;

// The watch's pace and thresholds. A marker late by more than `BACKLOG` on two ticks in a row, or
// not yet run after one, adds a worker. A stretch of `CALM` with no late marker, whose work fits in
// one worker fewer at `FITS_SHARE` of each, takes one away; a worker added back within `CALM` of
// that (the cores were short, not the work) doubles the stretch the next one needs, up to
// `LONGEST_CALM`, and one that held halves it again. `CALM_TICKS` ticks in a row without a late
// marker stretch the tick, up to `BUSY_TICK`: work that keeps flowing needs no look every 2 ms (a
// late marker brings `TICK` back). A runtime whose workers used under `IDLE_SHARE` of a core in a
// stretch is watched ever less often, up to `IDLE_TICK`; a spawn wakes such a watch at once.
constexpr std::chrono::microseconds TICK = 2ms;
constexpr std::chrono::microseconds BUSY_TICK = 8ms;
constexpr int CALM_TICKS = 4;
constexpr std::chrono::microseconds IDLE_TICK = 1s;
constexpr std::chrono::nanoseconds BACKLOG = 250us;
constexpr std::chrono::nanoseconds CALM = 32ms;
constexpr std::chrono::nanoseconds LONGEST_CALM = 1s;
constexpr double FITS_SHARE = 0.7;
constexpr double IDLE_SHARE = 0.02;

// Thrown by the task that sends the worker running it out of the context.
struct Dismissed {};

std::size_t cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether the thread whose kernel record of its system call `fd` reads waits in the reactor
// for I/O. False when the record cannot be read or the thread runs (then a marker goes, as it
// would without this look).
bool waits_in_reactor(int fd) {
  char text[24];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  text[got] = 0;
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text) return false;  // "running"
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
  return number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t capacity) : capacity(capacity) {}
  // A task may drop the runtime's last reference while the thread that spawned it is still in the
  // post (Asio signals its waiters after handing the task over): the state outlives that call.
  ~Impl() {
    while (spawning.load() != 0) std::this_thread::yield();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  const std::size_t capacity;               // the most workers that run at once
  std::vector<fork_pause::Thread> workers;  // written by `start` only, before it returns
  std::vector<clockid_t> cpu_clocks;
  // Each worker's kernel thread id, and whether it runs the context (between `join` and the end
  // of `serve`); written by the worker itself.
  std::unique_ptr<std::atomic<pid_t>[]> worker_tids;
  std::unique_ptr<std::atomic<bool>[]> inside;
  std::vector<int> syscall_fds;  // the watch's: each worker's record of its system call, or -1
  fork_pause::Thread watch;
  std::uint32_t pid = process::current_pid();  // the process whose threads these are
  std::optional<fork_pause::Pool> fork_pause;

  std::atomic<std::size_t> wanted{1};    // workers that should run the context
  std::atomic<std::size_t> running{0};   // workers inside it
  std::atomic<std::size_t> tasks{0};     // spawned tasks queued or running
  std::atomic<std::size_t> spawning{0};  // calls of spawn not yet returned
  std::atomic<std::int64_t> marker_ran{0};
  std::atomic<bool> stopping{false};
  // The watch sleeps past a busy tick (the runtime was idle); `nudged`: a spawn woke it since.
  std::atomic<bool> resting{false};
  std::atomic<bool> nudged{false};
  // Neither mutex guards data: each orders a change of the atomics above before a waiter's next
  // look, so that a notify cannot fall between its look and its wait.
  std::mutex standby_mutex;  // the workers outside the context wait for `wanted` or stopping
  std::condition_variable standby;
  std::mutex watch_mutex;  // the watch's sleep, which the destructor cuts short
  std::condition_variable watch_wake;

  void wake_standby() {
    {
      const std::lock_guard lock(standby_mutex);
    }
    standby.notify_all();
  }

  // Cuts a resting watch's sleep short: work came to an idle runtime.
  void nudge_watch() {
    if (!resting.exchange(false)) return;
    {
      const std::lock_guard lock(watch_mutex);
      nudged.store(true);
    }
    watch_wake.notify_all();
  }

  void want_at_least(std::size_t count) {
    count = std::min(count, capacity);
    std::size_t now = wanted.load();
    while (now < count) {
      if (wanted.compare_exchange_weak(now, count)) {
        wake_standby();
        return;
      }
    }
  }

  void dismiss_one() {
    std::size_t now = wanted.load();
    while (now > 1) {
      if (wanted.compare_exchange_weak(now, now - 1)) {
        asio::post(context, [] { throw Dismissed{}; });
        return;
      }
    }
  }

  // Waits until fewer workers run than are wanted and counts this one in; false once stopping.
  // `running` rises only here, under the lock, so the look and the count need no exchange.
  bool join() {
    std::unique_lock lock(standby_mutex);
    for (;;) {
      if (stopping.load()) return false;
      if (running.load() < wanted.load()) {
        running.fetch_add(1);
        return true;
      }
      standby.wait(lock);
    }
  }

  // Runs the context until this worker is dismissed (true) or the context stops (false).
  bool serve() {
    for (;;) {
      try {
        context.run();
        running.fetch_sub(1);
        return false;
      } catch (const Dismissed&) {
        running.fetch_sub(1);
        return true;
      } catch (const std::exception& e) {
        spdlog::error("runtime task failed: {}", e.what());
      } catch (...) {
        spdlog::error("runtime task failed with a non-standard exception");
      }
    }
  }

  // Whether every worker running the context waits in the reactor, none of them in a handler.
  [[nodiscard]] bool all_wait_in_reactor() {
    syscall_fds.resize(workers.size(), -1);
    bool any = false;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (!inside[i].load()) continue;
      int& fd = syscall_fds[i];
      if (fd < 0) {
        const pid_t tid = worker_tids[i].load();
        if (tid == 0) return false;
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
      }
      if (!waits_in_reactor(fd)) return false;
      any = true;
    }
    return any;
  }

  void close_syscall_fds() {
    for (int& fd : syscall_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  [[nodiscard]] std::int64_t cpu_ns() const {
    std::int64_t total = 0;
    for (const clockid_t clock : cpu_clocks) {
      timespec used{};
      if (clock_gettime(clock, &used) == 0) total += used.tv_sec * 1'000'000'000 + used.tv_nsec;
    }
    return total;
  }

  void watch_load() {
    std::chrono::microseconds tick = TICK;
    std::int64_t posted = 0;  // when the marker still being measured was posted; 0: none yet
    int late_ticks = 0;
    int on_time_ticks = 0;
    std::int64_t calm_needed = CALM.count();
    std::int64_t dismissed_at = 0;  // when a worker was last let go, until that is judged; 0: none
    std::int64_t stretch_start = steady_ns();
    std::int64_t stretch_cpu = cpu_ns();
    std::unique_lock lock(watch_mutex);
    for (;;) {
      resting.store(tick > BUSY_TICK);
      watch_wake.wait_for(lock, tick, [&] { return stopping.load() || nudged.load(); });
      if (stopping.load()) break;
      resting.store(false);
      if (nudged.exchange(false)) {
        tick = TICK;
        on_time_ticks = 0;
      }
      lock.unlock();
      const fork_pause::Active active;  // the marker's post allocates
      const std::int64_t now = steady_ns();
      const std::int64_t ran = marker_ran.load();
      const bool waiting = posted != 0 && ran < posted;
      const bool late = waiting || (posted != 0 && ran - posted > BACKLOG.count());
      late_ticks = late ? late_ticks + 1 : 0;
      if (late) {
        on_time_ticks = 0;
        tick = std::min(tick, TICK);
      } else if (++on_time_ticks >= CALM_TICKS && tick < BUSY_TICK) {
        on_time_ticks = 0;
        tick = std::min(tick * 2, BUSY_TICK);
      }
      if (waiting || late_ticks >= 2) {
        want_at_least(wanted.load() + 1);
        if (dismissed_at != 0 && now - dismissed_at < CALM.count()) {
          calm_needed = std::min(calm_needed * 2, LONGEST_CALM.count());
        }
        dismissed_at = 0;
        late_ticks = 0;
        tick = TICK;
      } else if (!late && now - stretch_start >= calm_needed) {
        if (dismissed_at != 0) calm_needed = std::max(calm_needed / 2, CALM.count());
        dismissed_at = 0;
        const std::int64_t cpu = cpu_ns();
        const double busy = static_cast<double>(cpu - stretch_cpu) / static_cast<double>(now - stretch_start);
        if (busy < IDLE_SHARE) {
          tick = std::min(tick * 2, IDLE_TICK);
        } else if (tick > BUSY_TICK) {
          tick = TICK;
        }
        const std::size_t serving = wanted.load();
        const bool fits_in_fewer =
            busy < FITS_SHARE * static_cast<double>(serving - 1) && tasks.load() < serving;
        if (serving > 1 && fits_in_fewer) {
          dismiss_one();
          dismissed_at = now;
        }
        stretch_start = now;
        stretch_cpu = cpu;
      }
      if (late) {  // a stretch is calm only without one
        stretch_start = now;
        stretch_cpu = cpu_ns();
      }
      if (!waiting && all_wait_in_reactor()) {
        posted = 0;  // none out: the next tick judges none
      } else if (!waiting) {
        posted = steady_ns();
        asio::post(context, [this] { marker_ran.store(steady_ns()); });
      }
      lock.lock();
    }
    close_syscall_fds();
  }

  void join_threads() {
    if (watch.joinable()) watch.join();
    for (fork_pause::Thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::start(Options options) {
  const std::size_t count = options.workers == 0 ? cores_available() : options.workers;
  const fork_pause::Active starting;  // a fork waits for the state's allocation
  std::string name = options.thread_name.substr(0, 15);
  std::shared_ptr<Runtime> runtime(new Runtime(std::make_unique<Impl>(count)));
  Runtime* self = runtime.get();
  Impl* impl = runtime->impl_.get();
  try {
    impl->workers.reserve(count);
    impl->cpu_clocks.reserve(count);
    impl->worker_tids = std::make_unique<std::atomic<pid_t>[]>(count);
    impl->inside = std::make_unique<std::atomic<bool>[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
      impl->workers.emplace_back([self, impl, i] {
        t_worker_of = self;
        t_current = self;
        impl->worker_tids[i].store(static_cast<pid_t>(::syscall(SYS_gettid)));
        while (impl->join()) {
          impl->inside[i].store(true);
          const bool dismissed = impl->serve();
          impl->inside[i].store(false);
          if (!dismissed) break;
        }
      });
      // Named from here, so every worker carries its name once start returns (a worker naming
      // itself may not have run yet when the caller looks).
      pthread_setname_np(impl->workers.back().native_handle(), name.c_str());
      clockid_t clock{};
      if (pthread_getcpuclockid(impl->workers.back().native_handle(), &clock) == 0)
        impl->cpu_clocks.push_back(clock);
    }
    if (count > 1) {
      impl->watch = fork_pause::Thread([impl] { impl->watch_load(); });
      pthread_setname_np(impl->watch.native_handle(), "morva-rt-watch");
    }
  } catch (const std::system_error& e) {
    // The destructor joins the threads started so far.
    return std::unexpected(RuntimeError{.kind = RuntimeError::Kind::ThreadStart, .reason = e.what()});
  }
  // A fork pauses every worker, so all of them are brought into the context for its tasks.
  impl->fork_pause.emplace(count, [impl](std::function<void()> task) {
    asio::post(impl->context, std::move(task));
    impl->want_at_least(impl->capacity);
  });
  return runtime;
}

Runtime::~Runtime() {
  if (process::is_other_process(impl_->pid)) {
    (void)impl_.release();  // NOLINT: the parent's state; its locks may be held by absent threads
    return;
  }
  impl_->fork_pause.reset();
  impl_->stopping.store(true);
  {
    const std::lock_guard lock(impl_->watch_mutex);
  }
  impl_->watch_wake.notify_all();
  impl_->wake_standby();
  impl_->work.reset();
  impl_->context.stop();
  if (t_worker_of == this) {
    // This worker is still inside the context's run(): a reaper joins every thread, this one
    // included once it has returned, and only then frees the state.
    // The reaper adopts the state only once it runs: a thread that cannot be made must not free
    // the state (its workers still joinable) on the way out.
    Impl* impl = impl_.get();
    try {
      fork_pause::Thread([impl] {
        const std::unique_ptr<Impl> owned(impl);
        owned->join_threads();
      }).detach();
    } catch (const std::system_error&) {
      if (impl->watch.joinable()) impl->watch.detach();
      for (fork_pause::Thread& worker : impl->workers) worker.detach();
    }
    (void)impl_.release();  // NOLINT: the reaper's now, or the workers' if there is none
    return;
  }
  impl_->join_threads();
  // Freeing the state allocates too: a fork waits for it (the host's call let go of its Active
  // before dropping the runtime, whose threads it must not wait for holding one).
  const fork_pause::Active freeing;
  impl_.reset();
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn(std::function<void()> task) {
  Impl& impl = *impl_;
  impl.spawning.fetch_add(1);
  const std::size_t pending = impl.tasks.fetch_add(1) + 1;
  asio::post(impl.context, [&impl, task = std::move(task)] {
    struct Done {
      Impl& impl;
      ~Done() { impl.tasks.fetch_sub(1); }
    } const done{impl};
    task();
  });
  if (pending > impl.wanted.load()) impl.want_at_least(pending);
  if (impl.resting.load(std::memory_order_relaxed)) impl.nudge_watch();
  impl.spawning.fetch_sub(1);  // the last touch of the state
}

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
