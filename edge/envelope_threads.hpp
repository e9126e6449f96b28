// Where a large envelope's costly steps run: sealing and signing it, a durable row's reseal, the
// receiver's verify and dispatch of it, its compression into a resource. Threads of their own, not
// a runtime's workers: a megabyte's steps hold a thread for a good part of a second (seconds on a
// busy host), while every other send's proof, link and timer on those workers waits behind it. A
// smaller envelope's steps run at once, where they cost less than the hand-over.
//
// Thread safety: every member may be called from any thread. The owner drops the threads last: a
// task here must not hold them (the one that would drop them on one of its own threads leaves them
// to end by themselves).
#pragma once

#include "edge/async_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace morva::edge {

// An envelope from this size on is handled on the envelope threads.
inline constexpr std::size_t LARGE_ENVELOPE_BYTES = 64 * 1024;

class EnvelopeThreads {
 public:
  static constexpr std::size_t THREADS = 2;

  EnvelopeThreads();
  ~EnvelopeThreads();
  EnvelopeThreads(const EnvelopeThreads&) = delete;
  EnvelopeThreads& operator=(const EnvelopeThreads&) = delete;

  [[nodiscard]] static bool large(std::size_t bytes) { return bytes >= LARGE_ENVELOPE_BYTES; }

  // `work()` on these threads when `bytes` is large, its result handed back on the caller's
  // executor; at once otherwise.
  template <class Work>
  Awaitable<std::invoke_result_t<Work&>> run(std::size_t bytes, Work work) {
    using Result = std::invoke_result_t<Work&>;
    if (!large(bytes)) co_return work();
    // Optional only because a task's result handed across executors must have an empty state.
    std::optional<Result> done =
        co_await asio::co_spawn(executor(), worked<Result>(std::move(work), counts_), asio::use_awaitable);
    co_return std::move(*done);
  }

  // Starts `task` here, detached: what it does between its waits runs on these threads.
  void spawn(Awaitable<void> task);

  [[nodiscard]] asio::any_io_executor executor();
  // How many tasks have begun and ended on these threads: a test's order of events.
  [[nodiscard]] std::uint64_t started() const { return counts_.started.load(); }
  [[nodiscard]] std::uint64_t ended() const { return counts_.ended.load(); }

 private:
  struct Counts {
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> ended{0};
  };
  template <class Result, class Work>
  static Awaitable<std::optional<Result>> worked(Work work, Counts& counts) {
    counts.started.fetch_add(1);
    std::optional<Result> done(work());
    counts.ended.fetch_add(1);
    co_return done;
  }
  static Awaitable<void> counted(Awaitable<void> task, Counts& counts);

  struct Pool;
  std::once_flag made_;
  std::unique_ptr<Pool> pool_;  // made by the first `executor`
  Counts counts_;
};

}  // namespace morva::edge
