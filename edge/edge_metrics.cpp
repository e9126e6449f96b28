// The metric families: one lock each, copied family by family for the snapshot.
#include "edge/edge_metrics.hpp"

#include <mutex>

namespace morva::edge {

namespace {
// Keeps the edge's running counters and gauges in separate families, each a map behind its own
// shared mutex, so writers to different families do not wait for each other. Most increments go
// through one helper that creates a missing entry at zero and adds to it under the exclusive lock.
// Readers take the shared lock, and the snapshot copies one family after another, turning typed
// keys into text as it goes.
template <typename Map, typename Key>
void add(std::shared_mutex& lock, Map& values, Key&& key, std::uint64_t n) {
  // Exclusive even when the key exists, because the count is a plain integer changed in place.
  std::unique_lock guard(lock);
  auto it = values.find(key);
  // The key is forwarded only here, after the lookup, so an existing entry costs no move or copy
  // into the map.
  if (it == values.end()) it = values.emplace(std::forward<Key>(key), 0).first;
  it->second += n;  // wraps modulo 2^64
}

// Live maps keep the two parts apart; they are joined only for the snapshot, as in "http:timeout".
std::string pair_key(const std::pair<std::string, std::string>& p) { return p.first + ":" + p.second; }
}  // namespace

void EdgeMetrics::inc_envelopes_sent(wire::MessageType type) { add(sent_.lock, sent_.values, type, 1); }
void EdgeMetrics::inc_envelopes_received(wire::MessageType type) {
  add(received_.lock, received_.values, type, 1);
}
void EdgeMetrics::inc_send_failure(std::string_view transport_id, std::string_view error_class) {
  add(send_failures_.lock, send_failures_.values,
      std::pair<std::string, std::string>(transport_id, error_class), 1);
}
void EdgeMetrics::inc_verify_failure(InboundVerifyError::Kind kind) {
  add(verify_failures_.lock, verify_failures_.values, kind, 1);
}
void EdgeMetrics::inc_durable_queue_depth(DeliveryClass delivery_class) {
  add(durable_depth_.lock, durable_depth_.values, delivery_class, 1);
}
// Does not use add(), as it must neither create an entry nor pass below zero: at depth 1, two
// calls leave 0 instead of wrapping to 2^64 - 1.
void EdgeMetrics::dec_durable_queue_depth(DeliveryClass delivery_class) {
  std::unique_lock guard(durable_depth_.lock);
  auto it = durable_depth_.values.find(delivery_class);
  if (it != durable_depth_.values.end() && it->second > 0) --it->second;
}
// A class never counted reads as 0, and the read adds no entry for it.
std::uint64_t EdgeMetrics::durable_queue_depth(DeliveryClass delivery_class) const {
  std::shared_lock guard(durable_depth_.lock);
  auto it = durable_depth_.values.find(delivery_class);
  return it == durable_depth_.values.end() ? 0 : it->second;
}
void EdgeMetrics::add_transport_bytes_in(std::string_view transport_id, std::uint64_t bytes) {
  add(bytes_in_.lock, bytes_in_.values, std::string(transport_id), bytes);
}
void EdgeMetrics::add_transport_bytes_out(std::string_view transport_id, std::uint64_t bytes) {
  add(bytes_out_.lock, bytes_out_.values, std::string(transport_id), bytes);
}
// A gauge, not a counter: the latest ratio replaces the earlier one for that peer and medium.
void EdgeMetrics::set_peer_reachability_ratio(std::string_view peer_key_id, std::string_view medium,
                                              double ratio) {
  std::unique_lock guard(reachability_.lock);
  reachability_.values.insert_or_assign(std::pair<std::string, std::string>(peer_key_id, medium), ratio);
}

// One shared lock spans the whole loop, so the total belongs to a single moment across all types.
std::uint64_t EdgeMetrics::envelopes_received_sum() const {
  std::shared_lock guard(received_.lock);
  std::uint64_t sum = 0;
  for (const auto& [type, n] : received_.values) sum += n;
  return sum;
}

EdgeMetricsSnapshot EdgeMetrics::snapshot() const {
  EdgeMetricsSnapshot s;
  // The guard lasts for one family's copy, so no two family locks are held together here. The
  // price is that families can differ by a moment: an envelope counted after sent_ is copied may
  // be missing there while its receipt already shows.
  const auto copy = [](const auto& family, auto& into, auto&& key_text) {
    std::shared_lock guard(family.lock);
    for (const auto& [key, value] : family.values) into[key_text(key)] = value;
  };
  const auto type_name = [](wire::MessageType t) { return std::string(wire::wire_name(t)); };
  copy(sent_, s.envelopes_sent_total, type_name);
  copy(received_, s.envelopes_received_total, type_name);
  copy(send_failures_, s.send_failures_total, pair_key);
  copy(verify_failures_, s.verify_failures_total,
       [](InboundVerifyError::Kind k) { return std::string(InboundVerifyError::of(k).kind_token()); });
  copy(durable_depth_, s.durable_queue_depth,
       [](DeliveryClass c) { return std::string(delivery_class_name(c)); });
  copy(bytes_in_, s.transport_bytes_in_total, [](const std::string& k) { return k; });
  copy(bytes_out_, s.transport_bytes_out_total, [](const std::string& k) { return k; });
  copy(reachability_, s.peer_reachability_ratio, pair_key);
  // Read through its accessor, apart from the keyed families, since it is a single total without a
  // key.
  s.trust_short_circuits_total = trust_short_circuits_total();
  return s;
}

}  // namespace morva::edge
