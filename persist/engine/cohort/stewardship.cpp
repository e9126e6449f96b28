// The questions' bodies, each reading the clock once and handing its answer back as JSON text.
#include "persist/engine/cohort/stewardship.hpp"

#include "base/try.hpp"
#include "persist/engine/cohort/cohort_json.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/admission/admission_moderators.hpp"
#include "persist/federation/age_band.hpp"
#include "persist/federation/topology.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/trust_topology.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace morva::persist::engine::cohort {
namespace {

// A failed read returns through MORVA_TRY before the value is touched, so the error reaches the
// caller unchanged and is not turned into "false".
Result<std::string> bool_json(Result<bool> answer) {
  MORVA_TRY(answer);
  // The test is on the held value: testing the Result itself would ask only whether the read
  // succeeded, and a successful false would come out as "true".
  return std::string(*answer ? "true" : "false");
}

// Ids is deduced from the walk's own Result, so one helper serves every walk whose container
// json_key_id_set accepts.
template <class Ids>
Result<std::string> key_set_json(Result<Ids> ids) {
  MORVA_TRY(ids);
  return json_key_id_set(*ids);
}

// The walks clamp at 16 edges anyway; a depth past size_t is that clamp too.
std::size_t walk_depth(std::uint64_t max_depth) {
  // Where size_t has 32 bits, a bare cast would wrap 4294967297 to 1 and cut the walk short; the
  // min makes it 4294967295 first. With a 64-bit size_t the min changes nothing.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max_depth, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

Result<std::string> is_named_moderator_json(const FederationDirectory& directory, std::string_view key_id,
                                            std::string_view community_id, std::string_view duty) {
  return bool_json(federation::is_named_moderator(directory, key_id, community_id, duty));
}

Result<std::string> is_steward_bound_json(const FederationDirectory& directory, std::string_view key_id) {
  return bool_json(federation::is_steward_bound(directory, key_id));
}

// "unknown" is a successful answer, distinct from a failed read. The text keeps its JSON quotes,
// so a caller parses it before comparing.
Result<std::string> age_band_json(const FederationDirectory& directory, std::string_view key_id) {
  auto band = federation::age_band(directory, key_id);
  MORVA_TRY(band);
  return json::write_compact(json::Value(federation::age_band_text(*band)));
}

// An empty community id gives "[]", not an error. A duty no delegation covers can still have a
// holder: with only "moderate" delegated, "takedown" in community c answers ["r"], its root.
Result<std::string> duty_holders_for_community_json(const FederationDirectory& directory,
                                                    std::string_view community_id, std::string_view duty) {
  return key_set_json(federation::duty_holders_for_community(directory, community_id, duty));
}

Result<std::string> duty_holders_for_content_json(const FederationDirectory& directory,
                                                  std::string_view content_sha256,
                                                  std::string_view community_id, std::string_view duty) {
  return key_set_json(federation::duty_holders_for_content(directory, content_sha256, community_id, duty));
}

// The root counts beside its live delegates: where r delegates to m1, m2 (expired) and m3 (key
// revoked), the answer is ["m1","r"].
Result<std::string> moderators_of_json(const FederationDirectory& directory,
                                       std::string_view community_key_id, std::string_view duty) {
  return key_set_json(federation::moderators_of(directory, community_key_id, duty));
}

// This reads the directory's rows and not an admission rule, so a listed delegation is no proof of
// authority: m2's expired row appears here while is_named_moderator_json answers "false" for m2.
Result<std::string> delegations_to_json(const FederationDirectory& directory, std::string_view key_id) {
  auto delegations = directory.delegations_to(key_id);
  MORVA_TRY(delegations);
  return json_array_text(*delegations);
}

Result<std::string> steward_bindings_of_json(const FederationDirectory& directory, std::string_view key_id) {
  return key_set_json(federation::steward_bindings_of(directory, key_id));
}

Result<std::string> nodes_stewarded_by_json(const FederationDirectory& directory,
                                            std::string_view steward_user_key_id) {
  return key_set_json(federation::nodes_stewarded_by(directory, steward_user_key_id));
}

Result<std::string> steward_binding_chain_json(const FederationDirectory& directory,
                                               std::string_view key_id) {
  auto chain = federation::steward_binding_chain(directory, key_id);
  MORVA_TRY(chain);
  // Written as a list and not through key_set_json, because the position carries meaning: sorting
  // by bytes would lose which key is the anchor.
  return json_text_list(*chain);
}

Result<bool> reachable_under_scope(const FederationDirectory& directory, std::string_view issuer_key_id,
                                   std::string_view target_key_id, std::string_view scope,
                                   std::uint64_t max_depth) {
  // The qualifier is needed, since an unqualified call would also find this function itself. Depth
  // counts edges, so 0 does not reach even a direct delegate.
  return federation::reachable_under_scope(directory, issuer_key_id, target_key_id, scope,
                                           walk_depth(max_depth));
}

// With no Result to carry an error, a caller must compare the token with "reachable"; getting a
// string back does not mean the walk succeeded.
std::string reachable_under_scope_with_reasons(const FederationDirectory& directory,
                                               std::string_view issuer_key_id, std::string_view target_key_id,
                                               std::string_view scope, std::uint64_t max_depth) {
  return std::string(federation::reachability_verdict_token(federation::reachable_under_scope_with_reasons(
      directory, issuer_key_id, target_key_id, scope, walk_depth(max_depth))));
}

Result<std::string> federation_directory_query(const FederationDirectory& directory,
                                               const records::FederationDirectoryFilter& filter) {
  auto topology = federation::build_trust_topology(directory, filter);
  MORVA_TRY(topology);
  return json::write_compact(*topology);
}

// The depth goes on without walk_depth, so any bound on it is the builder's own. An empty from_key
// comes back as an invalid-argument error, not as an empty graph.
Result<std::string> delegates_to_graph(const FederationDirectory& directory, std::string_view from_key,
                                       std::uint64_t max_depth) {
  auto graph = federation::build_delegation_graph(directory, from_key, max_depth);
  MORVA_TRY(graph);
  return json::write_compact(*graph);
}

}  // namespace morva::persist::engine::cohort
