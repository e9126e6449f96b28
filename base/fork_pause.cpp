// One registry behind a mutex that the forking thread holds from the pause to the fork's end, so
// that a child finds it consistent; the child makes it anew, since none of the parent's other
// threads came with it.
#include "base/fork_pause.hpp"

#include "base/fatal_report.hpp"
#include "base/fork_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::fork_pause {

struct Thread::Record {
  pthread_t handle{};
  std::function<void()> body;
  bool detached = false;
  bool owner_joining = false;
  bool joined = false;
};

namespace {

struct Registered {
  std::size_t threads;
  Pool::Post post;
};

constexpr std::chrono::milliseconds KEPT_LIMIT{250};

struct KeptLock {
  std::mutex* mutex;
  std::chrono::milliseconds fork_wait;
  bool taken = false;  // by the forking thread, for this fork
};

struct State {
  std::mutex mutex;
  std::condition_variable arrivals;  // a thread arrived or let go of its Active
  std::condition_variable release;   // the fork ended
  std::map<std::uint64_t, Registered> pools;
  std::uint64_t next_id = 1;
  std::uint64_t round = 0;  // counts forks; a pausing task of an earlier one does not wait
  bool forking = false;
  std::size_t arrived = 0;                             // pool threads paused in this round
  std::size_t active = 0;                              // Active scopes held
  std::vector<KeptLock> kept;                          // in the order they were made
  std::vector<int> child_closes;                       // see fork_pause::child_closes
  std::size_t passing = 0;                             // Threads starting, or ended and not yet joined
  std::vector<std::shared_ptr<Thread::Record>> ended;  // ended, not yet joined
};

State& state() {
  static auto* shared = new State;  // NOLINT: used up to the process's last moment
  return *shared;
}

void pause(std::uint64_t round) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.forking || s.round != round) return;  // the fork went on without this thread
  ++s.arrived;
  s.arrivals.notify_all();
  s.release.wait(lock, [&] { return !s.forking || s.round != round; });
}

// The ended threads no one is joining: joined here, within `until`, so that none is in its
// teardown at the fork. Call holding the state's mutex; no ended thread needs it any more.
void join_ended(State& s, std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  const auto nanoseconds = deadline.tv_nsec + std::max<std::int64_t>(left.count(), 0);
  deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  for (auto it = s.ended.begin(); it != s.ended.end();) {
    Thread::Record& record = **it;
    if (!record.owner_joining && ::pthread_timedjoin_np(record.handle, nullptr, &deadline) == 0) {
      record.joined = true;
      if (s.passing > 0) --s.passing;
      it = s.ended.erase(it);
    } else {
      ++it;
    }
  }
}

void before_fork() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.forking = true;
  const std::uint64_t round = ++s.round;
  s.arrived = 0;
  std::size_t expected = 0;
  for (auto& [id, pool] : s.pools) {
    for (std::size_t i = 0; i < pool.threads; ++i) {
      try {
        pool.post([round] { pause(round); });
        ++expected;
      } catch (...) {
        // that thread is not waited for
      }
    }
  }
  const auto until = std::chrono::steady_clock::now() + PAUSE_LIMIT;
  join_ended(s, until);
  s.arrivals.wait_until(lock, until,
                        [&] { return s.arrived >= expected && s.active == 0 && s.passing == 0; });
  // The locks' waits together stay within KEPT_LIMIT.
  const auto kept_until = std::chrono::steady_clock::now() + KEPT_LIMIT;
  for (KeptLock& kept : s.kept) {
    const auto until = std::min(kept_until, std::chrono::steady_clock::now() + kept.fork_wait);
    while (!(kept.taken = kept.mutex->try_lock()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  (void)lock.release();  // held until the fork has happened, in both processes
}

void after_fork_in_parent() {
  State& s = state();
  for (KeptLock& kept : s.kept)
    if (std::exchange(kept.taken, false)) kept.mutex->unlock();
  s.forking = false;
  s.mutex.unlock();
  s.release.notify_all();
}

void after_fork_in_child() {
  State& s = state();
  // Made anew rather than unlocked: the waits of the parent's paused threads are part of them.
  // The parent's pools are left as they are (their threads are not here).
  new (&s.mutex) std::mutex;
  new (&s.arrivals) std::condition_variable;
  new (&s.release) std::condition_variable;
  new (&s.pools) std::map<std::uint64_t, Registered>;
  for (KeptLock& kept : s.kept) {
    if (std::exchange(kept.taken, false))
      kept.mutex->unlock();
    else
      new (kept.mutex) std::mutex;  // its holder is a thread of the parent's
  }
  for (int fd : s.child_closes) ::close(fd);
  s.child_closes.clear();
  new (&s.ended) std::vector<std::shared_ptr<Thread::Record>>;  // the parent's threads
  s.forking = false;
  s.arrived = 0;
  s.active = 0;
  s.passing = 0;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
}

}  // namespace

Pool::Pool(std::size_t threads, Post post) {
  install_once();
  State& s = state();
  const std::lock_guard lock(s.mutex);
  id_ = s.next_id++;
  s.pools.emplace(id_, Registered{threads, std::move(post)});
}

Pool::~Pool() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.pools.erase(id_);
}

namespace {

// The Active scopes this thread holds; it counts once in `active` while it holds any.
thread_local std::size_t held_here = 0;

void take_active() {
  install_once();
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.release.wait(lock, [&] { return !s.forking; });
  ++s.active;
}

void let_go_of_active() {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (s.active > 0) --s.active;  // none after a fork: the child counts its own anew
  }
  s.arrivals.notify_all();
}

}  // namespace

Active::Active() {
  if (held_here == 0) take_active();
  ++held_here;
}

Active::~Active() {
  if (--held_here == 0) let_go_of_active();
}

void fork_point() {
  if (held_here == 0) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.forking) return;
  if (s.active > 0) --s.active;
  s.arrivals.notify_all();
  s.release.wait(lock, [&] { return !s.forking; });
  ++s.active;
}

Outside::Outside() : held_(std::exchange(held_here, 0)) {
  if (held_ > 0) let_go_of_active();
}

Outside::~Outside() {
  if (held_ == 0) return;
  take_active();
  held_here = held_;
}

namespace {

// Installs no handlers: those registered at load by other parts (which take their locks after the
// pause) must stay behind the pause's, which the first Pool or Active registers.
void keep(std::mutex& mutex, std::chrono::milliseconds fork_wait) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.kept.push_back(KeptLock{&mutex, fork_wait});
}

}  // namespace

ProcessMutex::ProcessMutex(std::chrono::milliseconds fork_wait) { keep(mutex_, fork_wait); }

ProcessMutex::~ProcessMutex() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  std::erase_if(s.kept, [this](const KeptLock& kept) { return kept.mutex == &mutex_; });
}

void keep_usable_in_child(std::mutex& mutex, std::chrono::milliseconds fork_wait) { keep(mutex, fork_wait); }

void child_closes(int fd) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.child_closes.push_back(fd);
}

void child_closes_no_more(int fd) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  std::erase(s.child_closes, fd);
}

namespace {

void passed() {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (s.passing > 0) --s.passing;  // none after a fork: the child counts its own anew
  }
  s.arrivals.notify_all();
}

// Detached threads that have ended, joined without waiting (they give back their stacks so).
void reap_detached(State& s) {
  std::erase_if(s.ended, [&](const std::shared_ptr<Thread::Record>& record) {
    if (!record->detached || ::pthread_tryjoin_np(record->handle, nullptr) != 0) return false;
    record->joined = true;
    if (s.passing > 0) --s.passing;
    return true;
  });
}

void* run_thread(void* argument) {
  auto* given = static_cast<std::shared_ptr<Thread::Record>*>(argument);
  const std::shared_ptr<Thread::Record> self = std::move(*given);
  delete given;
  passed();
  [&]() noexcept {                       // an escaping exception ends the process, as std::thread's
    const fatal::SignalStack own_stack;  // an overflow of this thread's stack says so
    self->body();
  }();
  self->body = nullptr;
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.release.wait(lock, [&] { return !s.forking; });
  self->handle = ::pthread_self();
  ++s.passing;
  s.ended.push_back(self);
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> body) : record_(std::make_shared<Record>()) {
  install_once();
  record_->body = std::move(body);
  State& s = state();
  {
    std::unique_lock lock(s.mutex);
    // A thread that holds an Active is waited for by the fork already, which cannot come first.
    if (held_here == 0) s.release.wait(lock, [&] { return !s.forking; });
    ++s.passing;
    reap_detached(s);
  }
  auto* argument = new std::shared_ptr<Record>(record_);
  pthread_t handle{};
  const int failed = ::pthread_create(&handle, nullptr, &run_thread, argument);
  if (failed != 0) {
    delete argument;
    record_.reset();
    passed();
    throw std::system_error(failed, std::generic_category(), "thread");
  }
  const std::lock_guard lock(s.mutex);
  record_->handle = handle;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (record_) std::terminate();
  record_ = std::move(other.record_);
  return *this;
}

Thread::~Thread() {
  if (record_) std::terminate();
}

pthread_t Thread::native_handle() const noexcept {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  return record_ ? record_->handle : pthread_t{};
}

void Thread::join() {
  if (!record_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread");
  const std::shared_ptr<Record> record = std::move(record_);
  State& s = state();
  pthread_t handle{};
  {
    const std::lock_guard lock(s.mutex);
    if (record->joined) return;  // by a fork
    record->owner_joining = true;
    handle = record->handle;
  }
  ::pthread_join(handle, nullptr);
  {
    const std::lock_guard lock(s.mutex);
    record->joined = true;
    if (std::erase(s.ended, record) > 0 && s.passing > 0) --s.passing;
  }
  s.arrivals.notify_all();
}

void Thread::detach() {
  if (!record_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread");
  const std::shared_ptr<Record> record = std::move(record_);
  State& s = state();
  const std::lock_guard lock(s.mutex);
  record->detached = true;
}

}  // namespace morva::fork_pause
