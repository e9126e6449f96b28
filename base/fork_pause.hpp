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
// A thread's own start and end are outside any Active: the sanitizer's runtime allocates there,
// so a fork that meets a thread starting or ending is not covered.
//
// Every wait is bounded (a thread blocked on the host, e.g. on the interpreter lock the forking
// thread holds, cannot arrive): after `PAUSE_LIMIT` the fork goes on.
// Not paused: the threads that pump the host's own callbacks (subscriptions, LoRa channels),
// which spend their time in host code and so wait on the interpreter lock the forking thread holds.
// Not here: what a child may do with the parent's objects (process::is_other_process).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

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

}  // namespace morva::fork_pause
