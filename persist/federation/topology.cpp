// The trust-topology query and the delegation-graph walk.
#include "persist/federation/topology.hpp"

#include "base/json/members.hpp"
#include "base/try.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/keys/key_record.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;
using records::Attestation;

constexpr std::string_view SCORES = "scores";

std::string dimension_of(const Attestation& row) {
  return std::string(json::string_member(row.attestation_envelope, "dimension").value_or(""));
}

using KeyPair = std::pair<std::string, std::string>;  // (attesting, attested)

// The running total of one edge: the sum of its rows' weights and the earliest of their asserted
// times.
struct ScoreGroup {
  double weight = 0.0;
  Timestamp granted_at;
};

}  // namespace

// The listed rows are first sorted into scores, withdrawals and delegations. One more listing per
// scorer completes the delegations, then the scores are grouped into edges, and the keys of the
// edges that remain become the nodes.
Result<records::TrustTopology> build_trust_topology(const FederationDirectory& directory,
                                                    const records::FederationDirectoryFilter& filter) {
  // This check also guards the listing below, which dereferences grantee_key whenever granter_key
  // is absent.
  if (!filter.names_an_endpoint()) {
    return std::unexpected(
        Error(fed::InvalidArgument{std::string(records::FEDERATION_DIRECTORY_FILTER_NO_ENDPOINT)}));
  }
  // With both endpoints set, the granter's rows are listed and the loop narrows them to the
  // grantee.
  auto fetched = filter.granter_key ? directory.list_attestations_by(*filter.granter_key)
                                    : directory.list_attestations_for(*filter.grantee_key);
  MORVA_TRY(fetched);

  // These point into `fetched`, which must stay in place and unchanged until the groups are built.
  std::vector<const Attestation*> scores;
  std::map<KeyPair, Timestamp> withdrawn;  // the first withdrawal seen per pair
  std::set<std::string, std::less<>> delegated;
  for (const Attestation& row : *fetched) {
    if (filter.granter_key && filter.grantee_key && row.attested_key_id != *filter.grantee_key) continue;
    if (filter.purpose) {
      // A row without a dimension string fails every purpose filter, even one for the empty
      // purpose, although an unfiltered query groups it under that empty purpose.
      const auto dimension = json::string_member(row.attestation_envelope, "dimension");
      if (!dimension || *dimension != *filter.purpose) continue;
    }
    // Only what the owner signed of its type and subject counts, in either direction.
    if (!signs_type(row) || !signs_subject(row)) continue;
    if (row.attestation_type == SCORES) {
      scores.push_back(&row);
    } else if (is_retraction_type(row.attestation_type)) {
      // The pair carries no dimension, so one withdrawal marks the pair's edges in each dimension.
      withdrawn.try_emplace(KeyPair{row.attesting_key_id, row.attested_key_id}, row.asserted_at);
    } else if (row.attestation_type == DELEGATES_TO) {
      delegated.insert(row.attested_key_id);
    }
  }

  // A scorer that someone delegates to speaks with delegated trust.
  std::set<std::string, std::less<>> scorers_read;
  for (const Attestation* row : scores) {
    // Each scorer is read about once, however many scores it gave.
    if (!scorers_read.insert(row->attesting_key_id).second) continue;
    auto about_scorer = directory.list_attestations_for(row->attesting_key_id);
    MORVA_TRY(about_scorer);
    for (const Attestation& other : *about_scorer)
      if (signed_as(other, DELEGATES_TO)) delegated.insert(other.attested_key_id);
  }

  std::map<std::tuple<std::string, std::string, std::string>, ScoreGroup> groups;
  for (const Attestation* row : scores) {
    auto [it, fresh] = groups.try_emplace({row->attesting_key_id, row->attested_key_id, dimension_of(*row)});
    ScoreGroup& group = it->second;
    // A score without a weight counts as 1.0, so rows of 0.25 and no weight add up to 1.25.
    group.weight += row->weight.value_or(1.0);
    // The first row has to set the time outright: a new group starts at the default Timestamp, the
    // epoch, which would otherwise stay as the earliest.
    if (fresh || row->asserted_at < group.granted_at) group.granted_at = row->asserted_at;
  }

  records::TrustTopology topology;
  std::set<std::string> node_keys;
  for (auto& [key, group] : groups) {
    const auto& [attesting, attested, dimension] = key;
    records::TopologyEdge edge;
    const auto withdrawal = withdrawn.find(KeyPair{attesting, attested});
    if (withdrawal != withdrawn.end()) {
      // Leaving before the keys are inserted also means that a key seen only on dropped edges gets
      // no node and no lookup.
      if (!filter.include_revoked) continue;
      edge.edge_type = std::string(records::EDGE_ADVERSARIAL);
      edge.revoked_at = withdrawal->second;
    } else {
      edge.edge_type =
          std::string(delegated.contains(attesting) ? records::EDGE_DELEGATED : records::EDGE_DIRECT);
    }
    // The edge runs from the scored key to its scorer: A scoring B gives from_key B and to_key A.
    // Delegation edges run the other way, from the attesting key.
    edge.from_key = attested;
    edge.to_key = attesting;
    edge.purpose = dimension;
    edge.scope = dimension;
    edge.weight = group.weight;
    edge.granted_at = group.granted_at;
    node_keys.insert(edge.from_key);
    node_keys.insert(edge.to_key);
    topology.edges.push_back(std::move(edge));
  }

  // The set visits each key once and in order, which is what leaves the nodes sorted without a
  // sort of their own.
  for (const std::string& key_id : node_keys) {
    auto row = directory.lookup_public_key(key_id);
    MORVA_TRY(row);
    // A key the directory does not know keeps its node, with an empty identity type and no
    // reference.
    records::TopologyNode node{key_id, {}, std::nullopt};
    if (*row) {
      node.identity_type = std::move((*row)->identity_type);
      node.identity_ref = std::move((*row)->identity_ref);
    }
    topology.nodes.push_back(std::move(node));
  }
  // The groups were ordered by scorer first, so the edges need sorting again. No two edges share
  // all three fields, so a plain sort gives one fixed order.
  std::sort(topology.edges.begin(), topology.edges.end(), [](const auto& x, const auto& y) {
    return std::tie(x.from_key, x.to_key, x.purpose) < std::tie(y.from_key, y.to_key, y.purpose);
  });
  return topology;
}

namespace {

// A delegation's scope: the envelope's `scope` string, or its string elements joined with ","
// (an array without strings counts as absent); else its `dimension` string; else empty.
std::string delegation_scope(const json::Value& envelope) {
  const json::Value* scope = envelope.is_object() ? envelope.find("scope") : nullptr;
  if (scope != nullptr && scope->is_string()) return std::string(scope->as_string());
  if (scope != nullptr && scope->is_array()) {
    std::string joined;
    // A flag rather than a test for empty text, since an empty string is an element too: ["", "y"]
    // joins to ",y", and [""] gives an empty scope without falling back to `dimension`.
    bool any = false;
    for (const json::Value& element : scope->as_array()) {
      if (!element.is_string()) continue;
      if (any) joined += ',';
      joined += element.as_string();
      any = true;
    }
    if (any) return joined;
  }
  return std::string(json::string_member(envelope, "dimension").value_or(""));
}

std::vector<std::string> evidence_refs(const json::Value& envelope) {
  std::vector<std::string> refs;
  const json::Value* member = envelope.is_object() ? envelope.find("evidence_refs") : nullptr;
  if (member == nullptr || !member->is_array()) return refs;
  for (const json::Value& element : member->as_array())
    if (element.is_string()) refs.emplace_back(element.as_string());
  return refs;
}

}  // namespace

Result<records::DelegationGraph> build_delegation_graph(const FederationDirectory& directory,
                                                        std::string_view from_key, std::uint64_t max_depth) {
  if (from_key.empty()) return std::unexpected(Error(fed::InvalidArgument{"from_key must be non-empty"}));
  records::DelegationGraph graph;
  graph.root_key = std::string(from_key);
  // The graph reports the bound that was applied, not the one asked for.
  graph.max_depth = std::min<std::uint64_t>(max_depth, MAX_DELEGATION_DEPTH);

  // Each entry is a key still to be read and its distance from the root in hops.
  std::deque<std::pair<std::string, std::uint64_t>> queue{{std::string(from_key), 0}};
  // The root counts as visited from the start, so a delegation back to it is recorded as an edge
  // but does not have it read again.
  std::set<std::string, std::less<>> visited{std::string(from_key)};
  while (!queue.empty()) {
    auto [key, depth] = std::move(queue.front());
    queue.pop_front();
    // Only a bound of 0 stops here, with the root, before any read; other keys are queued only
    // when they lie below the bound.
    if (depth >= graph.max_depth) continue;
    auto rows = directory.list_attestations_by(key);
    MORVA_TRY(rows);

    // Built from the key's whole listing before any edge, because a retraction may stand anywhere
    // in it. It points into `rows`, so both live for this one turn of the loop.
    const Retractions retractions(*rows);
    for (const Attestation& row : *rows) {
      if (!signed_as(row, DELEGATES_TO)) continue;
      records::DelegationEdge edge;
      edge.from_key = row.attesting_key_id;
      edge.to_key = row.attested_key_id;
      edge.scope = delegation_scope(row.attestation_envelope);
      edge.granted_at = row.asserted_at;
      edge.evidence_refs = evidence_refs(row.attestation_envelope);
      if (const Attestation* w = retractions.retraction_of(row); w != nullptr)
        edge.withdrawn_by =
            records::WithdrawalEntry{w->attesting_key_id, w->asserted_at, w->attestation_type};
      edge.depth = depth + 1;
      graph.edges.push_back(std::move(edge));
      // The edge is recorded either way; this only decides whether its delegate is read in turn.
      // With a bound of 3, delegates at depths 1 and 2 are queued and those at 3 are not.
      // Breadth-first order makes a key's first visit its shallowest, so later paths to it add
      // edges but no reads. A withdrawn edge is followed like the others.
      if (depth + 1 < graph.max_depth && visited.insert(row.attested_key_id).second) {
        queue.emplace_back(row.attested_key_id, depth + 1);
      }
    }
  }
  // Several grants between the same two keys tie at one depth, and the stable sort keeps them in
  // listing order.
  std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const auto& x, const auto& y) {
    return std::tie(x.depth, x.from_key, x.to_key) < std::tie(y.depth, y.from_key, y.to_key);
  });
  return graph;
}

}  // namespace morva::persist::federation
