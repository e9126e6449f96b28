// The read-only questions over stewardship, moderation, age and delegation: each answers through
// one admission rule of persist/federation (so the walks honour expiry, withdrawals and key
// revocations exactly as the rules do) and hands back JSON text, a boolean or a verdict token.
//
// Invariants: reads only; the clock is read once per question; key-id sets come sorted by bytes
// with no repeats; a failing read is the error, never a "false" or an empty answer (except the
// reasoned reachability, whose verdict names the failure).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/delegation.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::persist::engine::cohort {

using federation::FederationDirectory;
using federation::Result;

// "true" or "false".
[[nodiscard]] Result<std::string> is_named_moderator_json(const FederationDirectory& directory,
                                                          std::string_view key_id,
                                                          std::string_view community_id,
                                                          std::string_view duty);
[[nodiscard]] Result<std::string> is_steward_bound_json(const FederationDirectory& directory,
                                                        std::string_view key_id);
// The band as a JSON string: "\"minor\"", "\"adult\"" or "\"unknown\"".
[[nodiscard]] Result<std::string> age_band_json(const FederationDirectory& directory,
                                                std::string_view key_id);
[[nodiscard]] Result<std::string> duty_holders_for_community_json(const FederationDirectory& directory,
                                                                  std::string_view community_id,
                                                                  std::string_view duty);
[[nodiscard]] Result<std::string> duty_holders_for_content_json(const FederationDirectory& directory,
                                                                std::string_view content_sha256,
                                                                std::string_view community_id,
                                                                std::string_view duty);

[[nodiscard]] Result<std::string> moderators_of_json(const FederationDirectory& directory,
                                                     std::string_view community_key_id,
                                                     std::string_view duty);
[[nodiscard]] Result<std::string> delegations_to_json(const FederationDirectory& directory,
                                                      std::string_view key_id);
[[nodiscard]] Result<std::string> steward_bindings_of_json(const FederationDirectory& directory,
                                                           std::string_view key_id);
[[nodiscard]] Result<std::string> nodes_stewarded_by_json(const FederationDirectory& directory,
                                                          std::string_view steward_user_key_id);
// Anchor first.
[[nodiscard]] Result<std::string> steward_binding_chain_json(const FederationDirectory& directory,
                                                             std::string_view key_id);

[[nodiscard]] Result<bool> reachable_under_scope(const FederationDirectory& directory,
                                                 std::string_view issuer_key_id,
                                                 std::string_view target_key_id, std::string_view scope,
                                                 std::uint64_t max_depth);
// The verdict's token; never an error.
[[nodiscard]] std::string reachable_under_scope_with_reasons(const FederationDirectory& directory,
                                                             std::string_view issuer_key_id,
                                                             std::string_view target_key_id,
                                                             std::string_view scope, std::uint64_t max_depth);

// The trust topology around the filter's granter or grantee, and the delegation graph from one
// key, as JSON text.
[[nodiscard]] Result<std::string> federation_directory_query(
    const FederationDirectory& directory, const records::FederationDirectoryFilter& filter);
[[nodiscard]] Result<std::string> delegates_to_graph(const FederationDirectory& directory,
                                                     std::string_view from_key, std::uint64_t max_depth);

}  // namespace morva::persist::engine::cohort
