// The library's own threads stand still while the process forks. A child starts with every lock
// as it was at the fork, and one held by a thread that is not copied stays held for ever: the
// allocator's lock in a sanitizer build, whose runtime takes none of its own around fork, hangs
// the child's first allocation. So fork waits until each thread is where it holds no lock.
//
// Two kinds of thread take part. A pool (an io_context, a thread pool, a job queue) registers how
// to hand a task to its threads: fork hands one pausing task to each thread and waits until all
// have arrived. A loop thread holds `Active` while it works and lets go while it blocks: fork
// waits until no thread holds one, and a thread that wants one meanwhile waits for the fork.
//
// A thread's own start and end are outside any Active: the sanitizer's runtime allocates there.
// The library makes its threads as fork_pause::Thread (base/fork_thread.hpp), whose start and end
// a fork waits for; a std::thread's are not covered.
//
// Every wait is bounded (a thread blocked on the host, e.g. on the interpreter lock the forking
// thread holds, cannot arrive): after `PAUSE_LIMIT` the fork goes on.
// Not paused: the threads that pump the host's own callbacks (subscriptions, LoRa channels),
// which spend their time in host code and so wait on the interpreter lock the forking thread holds.
//
// A process-wide lock (a registry's, a once-state's, one-at-a-time for a kind of operation) is kept
// usable in a child by `ProcessMutex`: the forking thread takes it for the fork, after the pause,
// and lets go of it in both processes, so the child finds what it guards whole. One the fork cannot
// take within its wait (held across a whole operation, or by a thread waiting on the host) is made
// anew in the child, unlocked: the thread that held it is not there. (From the first Pool or
// Active of the process on, which installs the fork's handlers.)
// Not here: what a child may do with the parent's objects (process::is_other_process).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace morva::fork_pause {

inline constexpr std::chrono::milliseconds PAUSE_LIMIT{1000};

// A pool's registration, for its lifetime. `post` hands a task to the pool, to run on one of its
// threads; it is called at fork time, so it must not wait on the pool. Drop the registration
// before the pool's threads stop.
class Pool {
 public:
  using Post = std::function<void(std::function<void()>)>;
  Pool(std::size_t threads, Post post);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  std::uint64_t id_;
};

// Held by a loop thread while it works, or a host's call while it runs in the library; never
// across a wait on another thread or on the host (see Outside). One taken on a thread that holds
// one already neither waits nor counts: the fork waits for the outer one. Ends on its own thread.
class Active {
 public:
  Active();
  ~Active();
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
};

// A place between two parts of a long call (the turns of a bulk write, two migrations) where a fork
// may happen: while one waits, the thread lets go of its Active scopes until the fork has happened,
// so that the fork need not go on beside it at PAUSE_LIMIT. Call holding no lock. Nothing on a
// thread that holds no Active, or while no fork waits.
void fork_point();

// Lets go of the Active scopes this thread holds for its own scope, a wait on the host (for the
// interpreter lock, which the forking thread holds), and takes them back at its end, once no fork
// is under way. Nothing on a thread that holds none.
class Outside {
 public:
  Outside();
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

 private:
  std::size_t held_;
};

// A std::mutex whose holder a fork waits for at most `fork_wait` (after the pause). Zero suits a
// lock held across a whole operation, which a fork would wait for in vain; what such a lock
// guards must be whole at every instant it is held (an order of turns, not a half-changed table).
// For a process-wide object, never destroyed while the process may fork.
class ProcessMutex {
 public:
  // The fork waits: a lock held for a moment (a list's, a registry's), and one held across a
  // whole operation.
  static constexpr std::chrono::milliseconds HELD_FOR_A_MOMENT{100};
  static constexpr std::chrono::milliseconds HELD_FOR_AN_OPERATION{0};

  explicit ProcessMutex(std::chrono::milliseconds fork_wait);
  ~ProcessMutex();
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// A descriptor that holds a lock for one of this process's threads (flock's locks belong to the
// open file description, which a child shares): a forked child closes its copy at once, so that
// the lock ends when the parent lets go of it, and the child's own open of the file can take it.
// Register after opening, and forget before closing.
void child_closes(int fd);
void child_closes_no_more(int fd);

// Kept usable as a ProcessMutex is, for a mutex of another library's that cannot be one; for the
// process's lifetime.
void keep_usable_in_child(std::mutex& mutex, std::chrono::milliseconds fork_wait);

}  // namespace morva::fork_pause
