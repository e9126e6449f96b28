// The expiry sweep of the transports' store-and-forward queue: entries older than the queue's
// lifetime leave it, oldest first per destination, before the queue takes or hands out entries.
// The caller holds the queue's lock. A lifetime of 0 keeps entries for ever.
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace morva::edge {

struct StoreAndForwardEntry {
  std::string destination;
  Bytes envelope;  // its length is the entry's size
  std::uint64_t queued_at_ms = 0;
};

struct StoreAndForwardState {
  std::map<std::string, std::deque<StoreAndForwardEntry>, std::less<>>
      queues;  // per destination, oldest first
  std::uint64_t total_bytes = 0;
  std::uint64_t ttl_seconds = 0;
};

// Removes, per destination, the front entries queued strictly before now - ttl (the product
// and the difference saturate); stops at the first younger entry; drops emptied destinations.
void expire_store_and_forward(StoreAndForwardState& state, std::uint64_t now_ms);

}  // namespace morva::edge
