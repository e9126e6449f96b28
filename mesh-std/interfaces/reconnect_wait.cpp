/*
 * Computes the pause before each try from a doubling step and a cap, which the outage's age or a
 * refusal raises. connection_lost() puts the fast cap back, so refused() has to come after it, and
 * both before the take() they should shape.
 */
#include "mesh-std/interfaces/reconnect_wait.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace morva::mesh {

ReconnectWait::ReconnectWait(std::chrono::milliseconds first_wait,
                             std::chrono::milliseconds reconnect_interval,
                             std::unique_ptr<RandomSource> jitter)
    : fast_longest_(std::max(std::min(reconnect_interval, LONGEST_FAST_WAIT), std::chrono::milliseconds(1))),
      first_(std::clamp(first_wait, std::chrono::milliseconds(0), fast_longest_)),
      slow_longest_(std::max(reconnect_interval, LONGEST_WAIT)),
      longest_(fast_longest_),
      next_(first_),
      jitter_(std::move(jitter)) {}

void ReconnectWait::connection_lost(bool framed) {
  longest_ = fast_longest_;
  if (!framed) return;
  next_ = first_;
  outage_since_.reset();
}

void ReconnectWait::refused() { longest_ = slow_longest_; }

std::chrono::milliseconds ReconnectWait::take(iface::Clock::time_point now) {
  if (!outage_since_) outage_since_ = now;
  if (now - *outage_since_ >= FAST_TRIES_FOR) longest_ = slow_longest_;
  const std::chrono::milliseconds wait = std::min(next_, longest_);
  // Grows from the undrawn wait, so jitter does not slow the doubling: 250, 500, then 1000 ms
  // under a 1000 ms cap. The 1 ms minimum gets a first wait of zero moving.
  next_ = wait >= longest_ / 2 ? longest_ : std::max(wait * 2, std::chrono::milliseconds(1));
  if (wait <= LONGEST_FAST_WAIT) return wait;
  // Between half the wait and all of it.
  const auto draw = jitter_->array<8>();
  std::uint64_t r = 0;
  for (const std::uint8_t b : draw) r = r << 8 | b;
  const auto half = static_cast<std::uint64_t>(wait.count() / 2);
  return std::chrono::milliseconds(wait.count() - static_cast<std::int64_t>(r % (half + 1)));
}

}  // namespace morva::mesh
