// Two read-only graph views over the federation-tier attestations, computed through the
// directory interface alone: the trust topology around a granter or grantee (aggregated "scores"
// edges classed direct, delegated or adversarial) and the delegation graph reached breadth-first
// from a root key over "delegates_to" rows, each edge annotated with its withdrawal.
//
// Invariants: reads only, one after another; any directory error ends the call with that error
// and no partial result. Withdrawals ("withdraws", "recants") annotate, they never filter a
// delegation edge. Depth is clamped to MAX_DELEGATION_DEPTH and the visited set bounds expansion.
// Not here: the records and their JSON forms (trust_topology.hpp, attestation.hpp, delegation.hpp).
#pragma once

#include "persist/federation/admission/admission_checks.hpp"  // MAX_DELEGATION_DEPTH
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/delegation.hpp"
#include "persist/records/attestations/trust_topology.hpp"

#include <cstdint>
#include <string_view>

namespace morva::persist::federation {

// The topology of the filter's scores edges, nodes sorted by key_id and edges by (from_key,
// to_key, purpose). InvalidArgument FEDERATION_DIRECTORY_FILTER_NO_ENDPOINT, before any read,
// when the filter names neither a granter nor a grantee.
[[nodiscard]] Result<records::TrustTopology> build_trust_topology(
    const FederationDirectory& directory, const records::FederationDirectoryFilter& filter);

// The delegation edges reachable from `from_key` within min(max_depth, MAX_DELEGATION_DEPTH)
// hops, sorted by (depth, from_key, to_key). InvalidArgument "from_key must be non-empty".
[[nodiscard]] Result<records::DelegationGraph> build_delegation_graph(const FederationDirectory& directory,
                                                                      std::string_view from_key,
                                                                      std::uint64_t max_depth);

}  // namespace morva::persist::federation
