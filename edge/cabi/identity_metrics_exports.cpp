// Identity, metrics and queue depth of the C interface: the running edge's instance id, when
// its identity was made, a digest of its public keys and the keys themselves; reachability and
// inbound-drop figures; the durable queue's depth per delivery class. The edge keeps no history
// of its errors and events, so those two reads refuse with NotImplemented instead of answering
// with an empty list.
#include "base/log.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/cabi/mesh_access.hpp"
#include "morva-crypto/primitives.hpp"

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>

// The exports are in the global namespace; the names of ours they use:
namespace crypto = morva::crypto;
namespace edge = morva::edge;
using morva::Bytes;
using morva::ByteView;
using morva::Timestamp;
using morva::edge::cabi::CABI_LOG_TARGET;
using morva::edge::cabi::CallError;
using morva::edge::cabi::edge_from_slot;
using morva::edge::cabi::FfiError;
using morva::edge::cabi::guarded;
using morva::edge::cabi::lift_value;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::take_arguments;
using morva::edge::cabi::time_text;
using morva::edge::cabi::WireReader;
using morva::edge::cabi::WireWriter;
using morva::log::log_event;
using morva::log::LogLevel;

namespace {

std::pair<Bytes, std::optional<Bytes>> public_keys_of(const edge::Edge& edge, std::string_view operation) {
  auto keys = edge.local_signer().public_keys();
  if (!keys) {
    log_event(CABI_LOG_TARGET, LogLevel::Warn, operation, {{"error", keys.error().message()}});
    throw CallError{FfiError::Internal};
  }
  return std::move(*keys);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

constexpr std::array<edge::DeliveryClass, 4> DELIVERY_CLASSES = {
    edge::DeliveryClass::Ephemeral, edge::DeliveryClass::Durable, edge::DeliveryClass::Mandatory,
    edge::DeliveryClass::Federation};

void write_text_u64_map(WireWriter& w, const std::map<std::string, std::uint64_t>& map) {
  w.count(map.size());
  for (const auto& [key, value] : map) {
    w.text(key);
    w.u64(value);
  }
}

}  // namespace

extern "C" {

MorvaEdgeByteBuffer morva_edge_fn_current_ratchet_id(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(
      status, [&] { return make_buffer(std::string_view(edge_from_slot()->local_signer().instance_id())); });
}

MorvaEdgeByteBuffer morva_edge_fn_last_rotation_at(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(
      status, [&] { return make_buffer(time_text(edge_from_slot()->local_signer().created_at())); });
}

MorvaEdgeByteBuffer morva_edge_fn_identity_hash(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    const auto [classical, pqc] = public_keys_of(*edge, "identity_hash");
    const auto digest = pqc ? crypto::sha256_concat({ByteView(classical), ByteView(*pqc)})
                            : crypto::sha256_concat({ByteView(classical)});
    WireWriter w;
    w.byte_sequence(ByteView(digest.data(), 16));
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_identity_pubkeys(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    const auto [classical, pqc] = public_keys_of(*edge, "federation_pubkeys");
    WireWriter w;
    w.count(pqc ? 2 : 1);
    w.text("ed25519");
    w.byte_sequence(ByteView(classical));
    if (pqc) {
      w.text("ml_dsa_65");
      w.byte_sequence(ByteView(*pqc));
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_metrics_snapshot(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    const auto entries = edge->reachability().snapshot();
    std::uint64_t attempts = 0;
    std::uint64_t successes = 0;
    for (const auto& entry : entries) {
      attempts = saturating_add(attempts, entry.attempts);
      successes = saturating_add(successes, entry.successes);
    }
    const std::uint64_t window = edge->reachability().window_secs();
    WireWriter w;
    write_text_u64_map(w,
                       {{"reachability.attempts_total", attempts},
                        {"reachability.successes_total", successes},
                        {"inbound.dropped_low_trust_total", edge->metrics().trust_short_circuits_total()}});
    w.count(2);
    w.text("reachability.peer_medium_count");
    w.f64(static_cast<double>(entries.size()));
    w.text("reachability.window_seconds");
    w.f64(static_cast<double>(window));
    w.text(time_text(Timestamp::now()));
    w.u64(window);
    return make_buffer(ByteView(w.bytes()));
  });
}

// The depth the edge's gauge holds for rows in the durable queue's send stage: for one delivery
// class, or summed over all of them when none is named. A name that is no delivery class is
// refused: answering 0 for it would claim an empty queue.
MorvaEdgeByteBuffer morva_edge_fn_queue_depth(MorvaEdgeByteBuffer class_buf, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(class_buf);
    const auto delivery_class =
        lift_value("delivery_class", raw, [](WireReader& r) { return r.optional_text(); });
    auto edge = edge_from_slot();
    std::uint64_t depth = 0;
    bool named = !delivery_class;
    for (const auto c : DELIVERY_CLASSES) {
      if (delivery_class && edge::delivery_class_name(c) != *delivery_class) continue;
      named = true;
      depth = saturating_add(depth, edge->metrics().durable_queue_depth(c));
    }
    if (!named) throw CallError{FfiError::InvalidArgument};
    WireWriter w;
    write_text_u64_map(w, {{delivery_class.value_or("all"), depth}});
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_recent_errors(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    (void)edge_from_slot();
    throw CallError{FfiError::NotImplemented};
  });
}

MorvaEdgeByteBuffer morva_edge_fn_recent_events(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    (void)edge_from_slot();
    throw CallError{FfiError::NotImplemented};
  });
}

}  // extern "C"
