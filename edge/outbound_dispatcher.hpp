// The two long-running tasks of durable delivery: the dispatcher, which claims due rows of the
// outbound queue in batches, sends each row on the edge's first transport (a row of the edge's own
// identity as a freshly timed, freshly signed envelope over its stored body and nonce) and
// records the outcome on the row, or, for a while, holds the row without spending an attempt
// while the transport does not know its destination yet; and the sweeper, which runs the queue's
// three repair sweeps on fixed timers. Both stop on the edge's shutdown signal. Also the retry
// time of a failed row.
//
// Invariants: each destination has its own lane: its rows are claimed in their own order, the
// earliest due first, and its sends in flight stay within its own window, which is one for a
// destination not heard from yet, opens as it answers (to eight) and closes to one while its
// latest send is unanswered past OUTBOUND_ANSWER_WAIT; what a silent, slow or dead destination
// costs is its own window. The sends of destinations that do not answer now are bounded as a
// group well below the bound over all destinations (thousands of sends, for memory only), and
// first sends of destinations not heard from lately have a place of their own beside that group,
// past a burst at a pace that destinations never answering cannot fill the bound with, the latest
// met first, so that those answering now and newcomers always have room; a destination that may
// not send has its rows parked in the queue (due later) until it may or answers, a pass's parks
// in one call. Each send the dispatcher waits for
// ends by its time-out (its claim, less a tenth for its mark), whatever the transport does; a
// destination the transport hears again (an announce, a link from it, a reconnect, a proof of a
// link request given up) has its
// back-off ended, and a send of it that then fails on its old path (or one that fails after
// another send of it was answered) gives its row back, its attempt not counted, to go again at
// once; a destination's back-off
// counts one failure per round of sends, however many were in flight when it went away; a claim
// leaves out by name only the destinations that answer with their window full (never more than
// the sends in flight), and a send that ends or a row the edge adds
// starts the next claim at once; the dispatcher always proposes a retry time and the queue decides whether
// the row is abandoned. A row whose send succeeded but whose mark failed is remembered by the dispatcher and
// marked, not sent again, when its claim has run out and it is claimed anew. No queue or transport failure
// ends either task. Thread safety: each task runs on one coroutine; the signal may be set from any thread.
#pragma once

#include "base/time.hpp"
#include "edge/async_support.hpp"
#include "edge/edge.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace morva::edge {

inline constexpr std::string_view OUTBOUND_LOG_TARGET = "morva_edge::outbound";
// A destination's latest send unanswered this long closes its window of sends in flight to one.
inline constexpr std::chrono::milliseconds OUTBOUND_ANSWER_WAIT{1'000};

// A boolean the edge owns (true asks the outbound tasks to stop) with change notification.
class ShutdownSignal {
 public:
  void set(bool value);
  [[nodiscard]] bool value() const;
  [[nodiscard]] std::uint64_t generation() const;
  // true as soon as the value was set after `seen` (a generation), false once `deadline` passed.
  Awaitable<bool> changed_since(std::uint64_t seen, SteadyClock::time_point deadline);
  // ChangeSignal::watch of the sets.
  bool watch(std::uint64_t seen, const std::shared_ptr<Notifier>& waiter) {
    return sets_.watch(seen, waiter);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  bool value_ = false;
  ChangeSignal sets_;  // advanced after every set, once the value is in place
};

// Seconds before the next attempt: e = clamp(attempt - 1, 0, 20); d = min(cap, base * 2^e)
// (saturating); max(1, d * (88 + jitter) / 100). `jitter` is taken modulo 25.
[[nodiscard]] std::uint64_t outbound_retry_delay_secs(std::int32_t attempt, std::uint64_t base_secs,
                                                      std::uint64_t cap_secs, std::uint32_t jitter);
// Now plus that delay with a fresh jitter (a random UUID's value modulo 25); whole seconds of
// `base` and `cap` count. A delay past the time line's end is clamped to its last second.
[[nodiscard]] Timestamp next_outbound_attempt_after(std::int32_t attempt, Duration base, Duration cap);

// Runs until the signal is true at the top of a pass, then ends once the rows in flight are
// done; ends at once without transports. An idle pass waits for the poll interval, a change of
// the signal, a row the edge added or a send's end. With a
// `signer`, every send of a row that identity signed is a fresh envelope over the stored body
// (reseal_envelope); other rows, and every row without one, go out as stored.
Awaitable<void> run_outbound_dispatcher(OutboundDispatchSettings settings,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<const EdgeIdentity> signer = nullptr);

// The sweeper's periods (constants, not settings); the first tick of each is at once.
struct OutboundSweepPeriods {
  std::chrono::milliseconds ack{30'000};
  std::chrono::milliseconds ttl{60'000};
  std::chrono::milliseconds claims{30'000};
};
// Runs until the signal changes, to either value.
// A failed sweep is a store that does not answer (`store_state`, none: the sweeper's own), or
// the close when the store is closing or the signal changed.
Awaitable<void> run_outbound_sweeper(std::shared_ptr<EdgeOutboundQueue> queue,
                                     std::shared_ptr<ShutdownSignal> shutdown,
                                     OutboundSweepPeriods periods = {},
                                     std::shared_ptr<log::StateChange> store_state = nullptr);

struct OutboundWorkers {
  std::future<void> dispatcher;
  std::future<void> sweeper;
};
// The dispatcher and the sweeper of `edge` on `runtime`. They tell the store's outages through
// `store_state`, the engine's when it watches its store (so that one outage is one line, whoever
// notices it), else a state of their own.
[[nodiscard]] OutboundWorkers spawn_outbound_workers(const std::shared_ptr<Edge>& edge, Runtime& runtime,
                                                     std::shared_ptr<ShutdownSignal> shutdown,
                                                     std::shared_ptr<log::StateChange> store_state = nullptr);

}  // namespace morva::edge
