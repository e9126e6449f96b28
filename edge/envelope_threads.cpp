// The threads start with the first large envelope, and are paused for a fork like the library's
// other pools.
#include "edge/envelope_threads.hpp"

#include "base/fork_pause.hpp"

#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <pthread.h>

namespace morva::edge {

struct EnvelopeThreads::Pool {
  Pool() {
    for (std::size_t i = 0; i < THREADS; ++i) asio::post(threads, [this] { name_this_thread(); });
  }
  // Named, not after the thread that made them: each takes one naming task, held until the others
  // have theirs (at most a second, for a pool stopped as it starts).
  void name_this_thread() {
    pthread_setname_np(pthread_self(), "morva-envelope");
    std::unique_lock lock(naming);
    ++named;
    all_named.notify_all();
    all_named.wait_for(lock, std::chrono::seconds(1), [this] { return named == THREADS; });
  }
  std::mutex naming;  // guards named
  std::condition_variable all_named;
  std::size_t named = 0;
  asio::thread_pool threads{THREADS};
  std::optional<fork_pause::Pool> fork_pause{
      std::in_place, THREADS, [this](std::function<void()> task) { asio::post(threads, std::move(task)); }};
};

EnvelopeThreads::EnvelopeThreads() = default;

EnvelopeThreads::~EnvelopeThreads() {
  if (!pool_) return;
  pool_->fork_pause.reset();
  // What is under way ends its step; what waits (a timer of a task's, a task not begun) is dropped,
  // as a stopped runtime's is.
  pool_->threads.stop();
  if (pool_->threads.get_executor().running_in_this_thread()) {
    // Dropped by a task of its own: a thread cannot wait for itself. The threads end by
    // themselves, and the pool they run in is left to them.
    (void)pool_.release();
    return;
  }
  pool_->threads.join();
}

asio::any_io_executor EnvelopeThreads::executor() {
  std::call_once(made_, [this] { pool_ = std::make_unique<Pool>(); });
  return pool_->threads.get_executor();
}

Awaitable<void> EnvelopeThreads::counted(Awaitable<void> task, Counts& counts) {
  counts.started.fetch_add(1);
  co_await std::move(task);
  counts.ended.fetch_add(1);
}

void EnvelopeThreads::spawn(Awaitable<void> task) {
  asio::co_spawn(executor(), counted(std::move(task), counts_), asio::detached);
}

}  // namespace morva::edge
