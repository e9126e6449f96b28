// JSON declarations of the trust topology.
#include "persist/records/attestations/trust_topology.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::optional;
using morva::json::required;

// Gives the topology and its nodes and edges their JSON form through member tables, with no logic
// of its own. The topology's table refers to vectors of the other two records, so their tables
// decide how its contents look.
template <>
struct morva::json::Record<rec::TopologyNode> {
  using T = rec::TopologyNode;
  static constexpr std::string_view name = "TopologyNode";
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("identity_type", &T::identity_type),
      optional("identity_ref", &T::identity_ref),
  };
};

// The table is set two to a line; the written order runs left to right, then down, so inserting or
// moving an entry changes the output.
template <>
struct morva::json::Record<rec::TopologyEdge> {
  using T = rec::TopologyEdge;
  static constexpr std::string_view name = "TopologyEdge";
  static constexpr auto fields = std::tuple{
      required("from_key", &T::from_key),     required("to_key", &T::to_key),
      required("purpose", &T::purpose),       required("scope", &T::scope),
      required("weight", &T::weight),         required("edge_type", &T::edge_type),
      required("granted_at", &T::granted_at), optional("revoked_at", &T::revoked_at),
  };
};

template <>
struct morva::json::Record<rec::TrustTopology> {
  using T = rec::TrustTopology;
  static constexpr std::string_view name = "TrustTopology";
  static constexpr auto fields = std::tuple{
      required("nodes", &T::nodes),
      required("edges", &T::edges),
  };
};

// The instantiations have to follow the Record specialisations, which must be declared before
// their first use.
template struct morva::json::Codecs<rec::TopologyNode>;
template struct morva::json::Codecs<rec::TopologyEdge>;
template struct morva::json::Codecs<rec::TrustTopology>;
