// The store-and-forward queue; see store_and_forward.hpp.
#include "edge/transport/store_and_forward.hpp"

#include "edge/bootstrap.hpp"

#include <fmt/format.h>

#include <chrono>

namespace morva::edge {

namespace {
std::uint64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 reads as 0 instead of wrapping to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

// Only an absent limit takes its default; an explicit 0 is kept. It switches off the count or the
// expiry, but as a byte budget it refuses every envelope that is not empty.
StoreAndForward::StoreAndForward(std::optional<std::uint32_t> max_queued_per_destination,
                                 std::optional<std::uint64_t> max_total_bytes,
                                 std::optional<std::uint64_t> ttl_seconds, Clock clock)
    : max_per_destination_(max_queued_per_destination.value_or(DEFAULT_MAX_QUEUED_PER_DESTINATION)),
      max_total_bytes_(max_total_bytes.value_or(DEFAULT_MAX_TOTAL_BYTES)),
      ttl_seconds_(ttl_seconds.value_or(DEFAULT_TTL_SECONDS)),
      clock_(clock ? std::move(clock) : Clock(wall_clock_ms)) {}

// `it` must name a queue with an entry, and may be erased here, so the caller cannot use it
// afterwards.
void StoreAndForward::drop_front(std::map<std::string, std::deque<Entry>, std::less<>>::iterator it) {
  total_bytes_ = saturating_sub(total_bytes_, it->second.front().envelope.size());
  it->second.pop_front();
  if (it->second.empty()) queues_.erase(it);
}

void StoreAndForward::expire(std::uint64_t now_ms) {
  if (ttl_seconds_ == 0) return;
  // Capped, since the product would wrap to a short life; the cap puts the cutoff at 0, so nothing
  // expires.
  const std::uint64_t ttl_ms = ttl_seconds_ > UINT64_MAX / 1000 ? UINT64_MAX : ttl_seconds_ * 1000;
  // With a 10 s life at 1,010,000 the cutoff is 1,000,000: an entry stamped 1,000,000 stays, and
  // goes one millisecond later.
  const std::uint64_t cutoff = saturating_sub(now_ms, ttl_ms);
  for (auto it = queues_.begin(); it != queues_.end();) {
    std::deque<Entry>& entries = it->second;
    // Looking at the front is enough while the clock does not go back, as entries are appended in
    // time order.
    while (!entries.empty() && entries.front().enqueued_at_ms < cutoff) {
      total_bytes_ = saturating_sub(total_bytes_, entries.front().envelope.size());
      entries.pop_front();
    }
    it = entries.empty() ? queues_.erase(it) : std::next(it);
  }
}

std::expected<void, TransportError> StoreAndForward::queue(std::string_view destination, ByteView envelope) {
  // Tested before anything is expired or evicted, and it ensures that the eviction below can make
  // room: an emptied queue fits any envelope that passes.
  if (envelope.size() > max_total_bytes_)
    return std::unexpected(
        TransportError::refused(store_and_forward_over_budget_text(envelope.size(), max_total_bytes_)));
  std::scoped_lock lock(mutex_);
  const std::uint64_t now = clock_();
  expire(now);
  while (total_bytes_ + envelope.size() > max_total_bytes_ && !queues_.empty()) {
    // The oldest first entry; among equal times the destination that sorts first.
    auto oldest = queues_.begin();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->second.front().enqueued_at_ms < oldest->second.front().enqueued_at_ms) oldest = it;
    }
    drop_front(oldest);
  }
  // Looked up only now, because expiry and eviction may have erased this destination's queue.
  auto it = queues_.find(destination);
  if (it == queues_.end()) it = queues_.emplace(std::string(destination), std::deque<Entry>{}).first;
  if (max_per_destination_ != 0 && it->second.size() >= max_per_destination_) {
    total_bytes_ = saturating_sub(total_bytes_, it->second.front().envelope.size());
    // Not drop_front: with a limit of 1 that would erase the emptied queue and leave `it` dangling
    // for the push below.
    it->second.pop_front();
  }
  it->second.push_back(Entry{Bytes(envelope.begin(), envelope.end()), now});
  total_bytes_ += envelope.size();
  return {};
}

std::vector<Bytes> StoreAndForward::drain(std::string_view destination, std::uint32_t limit) {
  std::scoped_lock lock(mutex_);
  expire(clock_());
  std::vector<Bytes> out;
  auto it = queues_.find(destination);
  if (it == queues_.end()) return out;
  while (out.size() < limit && !it->second.empty()) {
    // The size is read before the move on the next line empties the envelope.
    total_bytes_ = saturating_sub(total_bytes_, it->second.front().envelope.size());
    out.push_back(std::move(it->second.front().envelope));
    it->second.pop_front();
  }
  if (it->second.empty()) queues_.erase(it);
  return out;
}

std::uint32_t StoreAndForward::pending_count(std::string_view destination) const {
  std::scoped_lock lock(mutex_);
  auto it = queues_.find(destination);
  if (it == queues_.end()) return 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(it->second.size(), UINT32_MAX));
}

std::uint64_t StoreAndForward::total_bytes() const {
  std::scoped_lock lock(mutex_);
  return total_bytes_;
}

}  // namespace morva::edge
