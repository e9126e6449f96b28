// SQLite rows of federation_location_proofs, federation_organizations, federation_org_memberships
// and federation_partner_records turned into records.
//
// Invariants: columns are found by name, so `SELECT *` and explicit lists read alike; columns are
// read times first, then JSON, then the rest, and the first failure is returned. Stored values
// are never repaired: a time text that does not read as RFC 3339, JSON text that does not parse,
// or an integer outside its field's range is a conversion failure naming the table and column.
// revision keeps its 64 bits (a negative INTEGER is a revision of 2^63 or more); requires_supervisor
// is true for any non-zero value. Stored hashes are taken over, never recomputed.
// Not here: the statements and the operations' error labels (directory_locations.cpp,
// directory_organizations.cpp, directory_partner_records.cpp).
#pragma once

#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>

namespace morva::persist::store {

[[nodiscard]] std::expected<records::LocationProof, SqliteError> sqlite_row_to_location_proof(
    const SqliteStatement& row);
[[nodiscard]] std::expected<records::Organization, SqliteError> sqlite_row_to_organization(
    const SqliteStatement& row);
[[nodiscard]] std::expected<records::OrgMembership, SqliteError> sqlite_row_to_org_membership(
    const SqliteStatement& row);
// steward_signatures and threshold are not read.
[[nodiscard]] std::expected<records::PartnerRecord, SqliteError> sqlite_row_to_partner_record(
    const SqliteStatement& row);
// The partner record, then steward_signatures (a JSON array of signatures), then threshold.
[[nodiscard]] std::expected<records::SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(
    const SqliteStatement& row);

}  // namespace morva::persist::store
