// Postgres rows of morvalens.federation_location_proofs, federation_organizations,
// federation_org_memberships and federation_partner_records turned into records.
//
// Invariants: columns are read by name through the directory getters, every column is read and
// the first failure is returned as federation Backend: "decode column {}: {}" for a column that
// does not read as its type or holds a value outside its field's range (a count past 32 bits, a
// negative threshold), "deserialize steward signatures: {}" for a signature list of the wrong
// shape. revision keeps its 64 bits. Stored hashes are taken over, never recomputed.
// Not here: the statements and the operations' error labels.
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/store/postgres/pg_row.hpp"

namespace morva::persist::store {

[[nodiscard]] federation::Result<records::LocationProof> pg_row_to_location_proof(PgRow row);
[[nodiscard]] federation::Result<records::Organization> pg_row_to_organization(PgRow row);
[[nodiscard]] federation::Result<records::OrgMembership> pg_row_to_org_membership(PgRow row);
// steward_signatures and threshold are not read.
[[nodiscard]] federation::Result<records::PartnerRecord> pg_row_to_partner_record(PgRow row);
// steward_signatures (jsonb array), threshold (integer), then the partner record.
[[nodiscard]] federation::Result<records::SignedPartnerRecord> pg_row_to_signed_partner_record(PgRow row);

}  // namespace morva::persist::store
