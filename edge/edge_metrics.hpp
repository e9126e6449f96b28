// `EdgeMetrics`: the edge's in-process metric registry, eight keyed families and the trust
// short-circuit counter, updated on the hot paths (send paths, inbound pipeline, durable send)
// and copied point in time by the snapshot.
//
// Invariants: every update takes exactly one family's lock and releases it before returning;
// counts wrap modulo 2^64; nothing lowers a count. Each family is copied under its own lock, so a
// snapshot is consistent per family, not across families.
// Thread safety: every operation may run from any thread at once.
#pragma once

#include "edge/edge_error.hpp"
#include "edge/verify.hpp"
#include "edge/wire/edge_enums.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace morva::edge {

// The eight families by their rendered keys (message type and verify-failure names, "mesh:io"
// for a failure pair, "peer-x:mesh" for a reachability pair), and the counter.
struct EdgeMetricsSnapshot {
  std::map<std::string, std::uint64_t> envelopes_sent_total;
  std::map<std::string, std::uint64_t> envelopes_received_total;
  std::map<std::string, std::uint64_t> send_failures_total;
  std::map<std::string, std::uint64_t> verify_failures_total;
  std::map<std::string, std::uint64_t> durable_queue_depth;
  std::map<std::string, std::uint64_t> transport_bytes_in_total;
  std::map<std::string, std::uint64_t> transport_bytes_out_total;
  std::map<std::string, double> peer_reachability_ratio;
  std::uint64_t trust_short_circuits_total = 0;
};

class EdgeMetrics {
 public:
  void inc_envelopes_sent(wire::MessageType type);
  void inc_envelopes_received(wire::MessageType type);
  void inc_send_failure(std::string_view transport_id, std::string_view error_class);
  void inc_verify_failure(InboundVerifyError::Kind kind);
  void inc_durable_queue_depth(DeliveryClass delivery_class);
  // One row left the queue's send stage; the entry never goes below 0.
  void dec_durable_queue_depth(DeliveryClass delivery_class);
  [[nodiscard]] std::uint64_t durable_queue_depth(DeliveryClass delivery_class) const;
  void add_transport_bytes_in(std::string_view transport_id, std::uint64_t bytes);
  void add_transport_bytes_out(std::string_view transport_id, std::uint64_t bytes);
  void set_peer_reachability_ratio(std::string_view peer_key_id, std::string_view medium, double ratio);
  void inc_trust_short_circuits() { trust_short_circuits_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t trust_short_circuits_total() const {
    return trust_short_circuits_.load(std::memory_order_relaxed);
  }

  // The sum over every message type of "envelopes_received_total", under its read lock.
  [[nodiscard]] std::uint64_t envelopes_received_sum() const;
  [[nodiscard]] EdgeMetricsSnapshot snapshot() const;

 private:
  template <typename Key, typename Value>
  struct Family {
    mutable std::shared_mutex lock;
    std::map<Key, Value, std::less<>> values;
  };
  Family<wire::MessageType, std::uint64_t> sent_;
  Family<wire::MessageType, std::uint64_t> received_;
  Family<std::pair<std::string, std::string>, std::uint64_t> send_failures_;
  Family<InboundVerifyError::Kind, std::uint64_t> verify_failures_;
  Family<DeliveryClass, std::uint64_t> durable_depth_;
  Family<std::string, std::uint64_t> bytes_in_;
  Family<std::string, std::uint64_t> bytes_out_;
  Family<std::pair<std::string, std::string>, double> reachability_;
  std::atomic<std::uint64_t> trust_short_circuits_{0};
};

}  // namespace morva::edge
