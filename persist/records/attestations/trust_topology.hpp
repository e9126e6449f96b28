// The trust topology the directory query answers with: the keys that occur on its edges and the
// aggregated "scores" edges between them.
//
// Invariants: declaration order is the written member order. A node's identity_ref and an edge's
// revoked_at are left out when none. Note the direction: an edge's from_key is the scored
// (attested) key and to_key the scorer, the reverse of a delegation edge.
// Not here: the query that builds it (persist/federation/topology.hpp), its filter (delegation.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

inline constexpr std::string_view EDGE_DIRECT = "direct";
inline constexpr std::string_view EDGE_DELEGATED = "delegated";
inline constexpr std::string_view EDGE_ADVERSARIAL = "adversarial";

struct TopologyNode {
  std::string key_id;
  std::string identity_type;                // empty when the key has no row
  std::optional<std::string> identity_ref;  // none when the key has no row
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct TopologyEdge {
  std::string from_key;  // the scored key
  std::string to_key;    // the scorer
  std::string purpose;   // the envelope's `dimension`, empty when none
  std::string scope;     // the same text as purpose
  double weight = 0.0;
  std::string edge_type;  // EDGE_DIRECT, EDGE_DELEGATED or EDGE_ADVERSARIAL
  Timestamp granted_at;
  std::optional<Timestamp> revoked_at;
  friend bool operator==(const TopologyEdge&, const TopologyEdge&) = default;
};

struct TrustTopology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;
  friend bool operator==(const TrustTopology&, const TrustTopology&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TopologyNode>;
extern template struct morva::json::Codecs<morva::persist::records::TopologyEdge>;
extern template struct morva::json::Codecs<morva::persist::records::TrustTopology>;
