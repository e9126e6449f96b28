// The peer records of the C interface and their wire and JSON forms.
#pragma once

#include "base/json/value.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/edge_error.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/keys/peer_metadata.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge::cabi {

struct PeerPolicy {
  std::vector<std::string> subscription_filter;
  std::uint32_t max_queue_depth = 1000;
  std::optional<std::uint32_t> ack_timeout_seconds_override;
  std::optional<std::string> priority_class;
  friend bool operator==(const PeerPolicy&, const PeerPolicy&) = default;
};

// Wire trust values 1..4 are the directory's classes in order.
using persist::records::TrustClass;

struct EdgePeer {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  bool active = false;
  std::optional<std::string> alias;  // travels as aux_text_1
  std::optional<std::string> notes;  // aux_text_2
  PeerPolicy policy;
  TrustClass trust = TrustClass::untrusted;
  std::optional<std::string> transport_identity;  // aux_text_3
  bool canonical_bootstrap = false;
};

struct EdgePeerFilter {
  std::optional<TrustClass> trust;
  std::optional<std::string> identity_type;
  std::optional<bool> active;
  [[nodiscard]] bool matches(const EdgePeer& peer) const;
};

[[nodiscard]] PeerPolicy read_peer_policy(WireReader& r);
void write_peer_policy(WireWriter& w, const PeerPolicy& policy);
[[nodiscard]] TrustClass read_trust(WireReader& r);
[[nodiscard]] EdgePeerFilter read_peer_filter(WireReader& r);
void write_edge_peer(WireWriter& w, const EdgePeer& peer);

// The four-member policy object, members in name order, absent fields as null.
[[nodiscard]] json::Value peer_policy_to_json(const PeerPolicy& policy);
// The policy a stored value describes; members it lacks keep their defaults. A member of the
// wrong type is a damaged stored value (`Persist`, naming the column and member).
[[nodiscard]] std::expected<PeerPolicy, EdgeError> peer_policy_from_stored(const json::Value& stored);

// The peer as the directory holds it: active only with a live peer row (the directory reads a
// removed peer as having none), untrusted and with the default policy without one.
[[nodiscard]] std::expected<EdgePeer, EdgeError> peer_from_metadata(
    std::string key_id, std::string pubkey_base64, std::string identity_type,
    const std::optional<persist::records::PeerMetadataRow>& meta);

}  // namespace morva::edge::cabi
