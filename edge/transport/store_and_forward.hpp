// `StoreAndForward`: signed envelopes kept byte for byte, in memory, for destinations that cannot
// be reached now, until someone drains them. Bounded three ways: a total byte budget (the oldest
// entry of the whole queue goes first), a count per destination (that destination's oldest goes)
// and a time to live (checked on every queue and drain).
//
// Invariants: `total_bytes` is the sum of the lengths of the queued envelopes; a destination is
// kept only while it has entries. Nothing is persisted.
// Thread safety: one mutex around every operation; any thread may call.
#pragma once

#include "base/bytes.hpp"
#include "edge/edge_error.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge {

class StoreAndForward {
 public:
  static constexpr std::uint32_t DEFAULT_MAX_QUEUED_PER_DESTINATION = 256;  // 0: no limit
  static constexpr std::uint64_t DEFAULT_MAX_TOTAL_BYTES = 67'108'864;
  static constexpr std::uint64_t DEFAULT_TTL_SECONDS = 604'800;  // 0: never expire

  // Milliseconds since the UNIX epoch; tests pass their own.
  using Clock = std::function<std::uint64_t()>;

  explicit StoreAndForward(std::optional<std::uint32_t> max_queued_per_destination = std::nullopt,
                           std::optional<std::uint64_t> max_total_bytes = std::nullopt,
                           std::optional<std::uint64_t> ttl_seconds = std::nullopt, Clock clock = {});

  // Keeps a copy of `envelope` for `destination`, evicting as the limits say. Refused, with
  // nothing changed (`Refused`): "envelope too large for store-and-forward: {} bytes > total
  // budget {}".
  [[nodiscard]] std::expected<void, TransportError> queue(std::string_view destination, ByteView envelope);
  // Up to `limit` envelopes of `destination`, oldest first, removed from the queue.
  [[nodiscard]] std::vector<Bytes> drain(std::string_view destination, std::uint32_t limit);
  // Entries of `destination` (no expiry is run first).
  [[nodiscard]] std::uint32_t pending_count(std::string_view destination) const;
  [[nodiscard]] std::uint64_t total_bytes() const;

 private:
  struct Entry {
    Bytes envelope;
    std::uint64_t enqueued_at_ms = 0;
  };
  void expire(std::uint64_t now_ms);
  void drop_front(std::map<std::string, std::deque<Entry>, std::less<>>::iterator it);

  std::uint32_t max_per_destination_;
  std::uint64_t max_total_bytes_;
  std::uint64_t ttl_seconds_;
  Clock clock_;
  mutable std::mutex mutex_;  // guards queues_ and total_bytes_
  std::map<std::string, std::deque<Entry>, std::less<>> queues_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace morva::edge
