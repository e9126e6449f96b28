// A queue's entries are in arrival order, so the sweep stops at each destination's first entry
// still young; the byte total shrinks by what left.
#include "edge/detector/store_forward_expiry.hpp"

#include <limits>

namespace morva::edge {

void expire_store_and_forward(StoreAndForwardState& state, std::uint64_t now_ms) {
  if (state.ttl_seconds == 0) return;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ttl_ms = state.ttl_seconds > MAX / 1000 ? MAX : state.ttl_seconds * 1000;
  const std::uint64_t cutoff = now_ms > ttl_ms ? now_ms - ttl_ms : 0;
  std::uint64_t removed = 0;
  for (auto it = state.queues.begin(); it != state.queues.end();) {
    auto& fifo = it->second;
    while (!fifo.empty() && fifo.front().queued_at_ms < cutoff) {
      removed += fifo.front().envelope.size();
      fifo.pop_front();
    }
    it = fifo.empty() ? state.queues.erase(it) : std::next(it);
  }
  state.total_bytes = state.total_bytes > removed ? state.total_bytes - removed : 0;
}

}  // namespace morva::edge
