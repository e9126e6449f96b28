// Community admission rules and the small cell and tier helpers that go with communities: the
// geographic constraint of a policy blob, H3 cell containment, the cell check of a location proof,
// and the at-rest encryption tier of a cohort scope.
//
// Invariants: the helpers are pure; the admission checks read only through the directory
// interface (so one body serves both backends), write nothing, and return the first failed read
// unchanged. Missing or malformed policy members simply apply no rule.
// Not here: the community SQL (directory_communities.cpp), the steward-binding walk
// (persist/federation/admission/admission_checks.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The at-rest encryption tier of a cohort scope; declaration order is fixed.
enum class CryptoTier { InvisibleEncrypted, CommunityDek, Plaintext };

// "invisible_encrypted", "community_dek", "plaintext".
[[nodiscard]] std::string_view crypto_tier_name(CryptoTier tier);

// "self"/"family" -> InvisibleEncrypted; "community"/"affiliations" -> CommunityDek unless the
// subkind is exactly "infrastructure" (then Plaintext); anything else -> Plaintext. Exact,
// case-sensitive.
[[nodiscard]] CryptoTier crypto_tier(std::string_view cohort_scope,
                                     std::optional<std::string_view> cohort_subkind);

// The constraint cell of a geographic community: only for an object whose "cohort_subkind" is the
// string "geographic" and whose "geographic_constraint" object holds a string "cell_id".
[[nodiscard]] std::optional<std::string> geographic_constraint_cell(
    const std::optional<json::Value>& policy_blob);

// The check a location proof's cell passes before it is stored. InvalidArgument:
// "location_proof cell_id must be lowercase hex (got {})", "location_proof cell_id is not hex: {}",
// "location_proof cell_id is not a valid H3 cell: {}", "location_proof cell_resolution {}
// disagrees with cell_id's encoded resolution {}". Result: the cell index.
[[nodiscard]] federation::Result<std::uint64_t> validate_location_cell(std::string_view cell_id,
                                                                       std::uint8_t cell_resolution);

// Geographic rule: when the policy names a constraint cell, every member (roster order) needs a
// proof (list_location_proofs_for) in force at `now` (not withdrawn, valid_until absent or later
// than now) whose cell lies in the constraint. The first member without one: InvalidArgument
// naming it and the cell.
[[nodiscard]] federation::Result<void> check_geographic_rule(const federation::FederationDirectory& directory,
                                                             const records::Community& community,
                                                             Timestamp now);

// Stewardship rule: unless the community is infrastructure with a registered "substrate_persist"
// key of its own, every registered member whose roles hold "node" (else "agent") must be
// steward-bound; otherwise UnstewardedCommunityMember.
[[nodiscard]] federation::Result<void> check_stewardship_rule(
    const federation::FederationDirectory& directory, const records::Community& community, Timestamp now);

// Every check put_community runs before its insert: canonical protocol, then the geographic rule
// then the stewardship rule, all against one reading of the clock.
[[nodiscard]] federation::Result<void> check_community_admission(
    const federation::FederationDirectory& directory, const records::Community& community);

}  // namespace morva::persist::store
