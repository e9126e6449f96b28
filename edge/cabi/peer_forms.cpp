// Peer filters and policies on the wire, and a peer assembled from its key and its metadata row;
// the stored policy is read member by member, each checked for its type and range.
#include "edge/cabi/peer_forms.hpp"

#include "base/try.hpp"

#include <limits>

namespace morva::edge::cabi {

bool EdgePeerFilter::matches(const EdgePeer& peer) const {
  if (trust && *trust != peer.trust) return false;
  if (identity_type && *identity_type != peer.identity_type) return false;
  if (active && *active != peer.active) return false;
  return true;
}

PeerPolicy read_peer_policy(WireReader& r) {
  PeerPolicy p;
  const std::int32_t n = r.count();
  for (std::int32_t i = 0; i < n; ++i) p.subscription_filter.push_back(r.text());
  p.max_queue_depth = r.u32();
  if (r.tag()) p.ack_timeout_seconds_override = r.u32();
  if (r.tag()) p.priority_class = r.text();
  return p;
}

void write_peer_policy(WireWriter& w, const PeerPolicy& policy) {
  w.count(policy.subscription_filter.size());
  for (const auto& entry : policy.subscription_filter) w.text(entry);
  w.u32(policy.max_queue_depth);
  w.boolean(policy.ack_timeout_seconds_override.has_value());
  if (policy.ack_timeout_seconds_override) w.u32(*policy.ack_timeout_seconds_override);
  w.optional_text(policy.priority_class);
}

TrustClass read_trust(WireReader& r) {
  return static_cast<TrustClass>(r.enumeration("EdgePeerTrust", 4) - 1);
}

EdgePeerFilter read_peer_filter(WireReader& r) {
  EdgePeerFilter f;
  if (r.tag()) f.trust = read_trust(r);
  if (r.tag()) f.identity_type = r.text();
  if (r.tag()) f.active = r.boolean();
  return f;
}

void write_edge_peer(WireWriter& w, const EdgePeer& peer) {
  w.text(peer.key_id);
  w.text(peer.pubkey_ed25519_base64);
  w.text(peer.identity_type);
  w.boolean(peer.active);
  w.count(0);  // aux_list
  w.optional_text(peer.alias);
  w.optional_text(peer.notes);
  write_peer_policy(w, peer.policy);
  w.i32(static_cast<std::int32_t>(peer.trust) + 1);
  w.optional_text(peer.transport_identity);
  w.optional_text(std::nullopt);  // aux_text_4
  w.boolean(peer.canonical_bootstrap);
}

json::Value peer_policy_to_json(const PeerPolicy& policy) {
  json::Array filter;
  for (const auto& entry : policy.subscription_filter) filter.emplace_back(entry);
  json::Object o;
  o.insert_or_assign("ack_timeout_seconds_override", policy.ack_timeout_seconds_override
                                                         ? json::Value(*policy.ack_timeout_seconds_override)
                                                         : json::Value(nullptr));
  o.insert_or_assign("max_queue_depth", json::Value(policy.max_queue_depth));
  o.insert_or_assign("priority_class",
                     policy.priority_class ? json::Value(*policy.priority_class) : json::Value(nullptr));
  o.insert_or_assign("subscription_filter", json::Value(std::move(filter)));
  return json::Value(std::move(o));
}

namespace {

std::expected<std::uint32_t, EdgeError> stored_u32(const json::Value& v, std::string_view member) {
  auto n = v.as_u64();
  if (!v.is_number() || !n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EdgeError::persist("peer_metadata.policy_blob member " + std::string(member) +
                                              " is not a 32-bit count"));
  }
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::expected<PeerPolicy, EdgeError> peer_policy_from_stored(const json::Value& stored) {
  PeerPolicy p;
  if (!stored.is_object())
    return std::unexpected(EdgeError::persist("peer_metadata.policy_blob is not an object"));
  const auto& o = stored.as_object();
  if (const auto* f = o.find("subscription_filter"); f && !f->is_null()) {
    if (!f->is_array())
      return std::unexpected(
          EdgeError::persist("peer_metadata.policy_blob subscription_filter is not an array"));
    for (const auto& entry : f->as_array()) {
      if (!entry.is_string()) {
        return std::unexpected(
            EdgeError::persist("peer_metadata.policy_blob subscription_filter holds a non-string"));
      }
      p.subscription_filter.emplace_back(entry.as_string());
    }
  }
  if (const auto* d = o.find("max_queue_depth"); d && !d->is_null()) {
    auto n = stored_u32(*d, "max_queue_depth");
    MORVA_TRY(n);
    p.max_queue_depth = *n;
  }
  if (const auto* a = o.find("ack_timeout_seconds_override"); a && !a->is_null()) {
    auto n = stored_u32(*a, "ack_timeout_seconds_override");
    MORVA_TRY(n);
    p.ack_timeout_seconds_override = *n;
  }
  if (const auto* c = o.find("priority_class"); c && !c->is_null()) {
    if (!c->is_string())
      return std::unexpected(EdgeError::persist("peer_metadata.policy_blob priority_class is not a string"));
    p.priority_class = c->as_string();
  }
  return p;
}

std::expected<EdgePeer, EdgeError> peer_from_metadata(
    std::string key_id, std::string pubkey_base64, std::string identity_type,
    const std::optional<persist::records::PeerMetadataRow>& meta) {
  EdgePeer peer;
  peer.key_id = std::move(key_id);
  peer.pubkey_ed25519_base64 = std::move(pubkey_base64);
  peer.identity_type = std::move(identity_type);
  peer.active = meta && meta->is_live();
  if (meta) {
    peer.trust = meta->trust;
    peer.alias = meta->alias;
    peer.notes = meta->notes;
    peer.transport_identity = meta->transport_identity;
    if (meta->policy_blob && !meta->policy_blob->is_null()) {
      auto policy = peer_policy_from_stored(*meta->policy_blob);
      MORVA_TRY(policy);
      peer.policy = std::move(*policy);
    }
  }
  return peer;
}

}  // namespace morva::edge::cabi
