// The engine's organisation, membership and partner-record writes and their listings.
//
// Invariants: the trust anchors an admission checks against come from the federation directory,
// not from the caller (federation/pinned_anchors.hpp), so a caller cannot make a key of its own
// choosing an anchor. The cursor of the pages is compound
// (asserted_at, attestation_id): a page that ends inside a run of rows of one instant resumes
// after its last row, not after the instant.
// Not here: the admission checks (directory_organizations.cpp), argument decoding.
#pragma once

#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::attest {

enum class OperationalRowKind : std::uint8_t { Organization = 0, OrgMembership = 1, PartnerRecord = 2 };

// The pinned-anchor checks live beside the directory, where every path that stores these rows
// passes; the engine's names for them.
using federation::is_pinned_steward;
using federation::pin_org_anchors;
using federation::pin_steward_roster;
using federation::PinnedAnchors;

[[nodiscard]] Result<void> put_organization(const BackendDispatch& backend,
                                            records::SignedOrganization record,
                                            const std::vector<verify::ThresholdMember>& key_directory,
                                            const std::vector<std::string>& root_stewards);
[[nodiscard]] Result<void> put_org_membership(const BackendDispatch& backend,
                                              records::SignedOrgMembership record,
                                              const std::vector<verify::ThresholdMember>& key_directory,
                                              const std::vector<std::string>& root_stewards);
[[nodiscard]] Result<void> put_partner_record(const BackendDispatch& backend,
                                              records::SignedPartnerRecord record,
                                              const std::vector<verify::ThresholdMember>& steward_roster);

// Every row of the kind for the subject (org_id; license_id for partner records), compact JSON.
[[nodiscard]] Result<std::string> list_org_rows_for_json(const BackendDispatch& backend,
                                                         std::string_view subject_id,
                                                         OperationalRowKind kind);

// A page after the cursor, compact JSON. The cursor's attestation_id, when given, resumes inside
// a run of rows sharing its instant; without it every row of that instant is skipped.
[[nodiscard]] Result<std::string> list_org_rows_since_json(const BackendDispatch& backend,
                                                           std::optional<federation::ListingCursor> after,
                                                           std::uint32_t limit, OperationalRowKind kind);
[[nodiscard]] Result<std::string> list_signed_partner_records_since(
    const BackendDispatch& backend, std::optional<federation::ListingCursor> after, std::uint32_t limit);

}  // namespace morva::persist::engine::attest
