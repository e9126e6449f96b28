// Postgres rows of the family, membership-revocation and hard-case tables turned into records,
// and the insert-error rule the group writes share.
//
// Invariants: columns are found by name (statement order and extra columns do not matter) and
// the first failure ends the decode; every failure is federation Backend: "decode column {}: {}"
// for a column that does not read as its type, "members deserialize: {}" and
// "witness_set deserialize: {}" for JSON of the wrong shape. Stored hashes are taken over, never
// recomputed.
// Not here: the statements (the directory operations'), the community decoder.
#pragma once

#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// A failed insert of the table labelled `label`: InvalidArgument "FK constraint violated on
// {label} insert: {}" for SQLSTATE 23503, else Backend "insert {label}: {}"; the text is the
// server's message, or the client's when the server sent none.
[[nodiscard]] records::federation::Error pg_insert_error_message(const PgError& error,
                                                                 std::string_view label);

// The witness_set column as a list of key ids (a JSON array of strings).
[[nodiscard]] std::expected<std::vector<std::string>, records::federation::Error> pg_witness_set_decode(
    PgRow row);

// Columns: family_key_id, family_name, members (jsonb), founded_at, consensus_protocol,
// consensus_protocol_entrenched (bool), persist_row_hash.
[[nodiscard]] std::expected<records::Family, records::federation::Error> pg_row_to_family(PgRow row);
// Columns: group column, member column, first time column, effective_at, reason, witness_set,
// persist_row_hash.
[[nodiscard]] std::expected<records::IdentityOccurrenceRevocation, records::federation::Error>
pg_row_to_identity_occurrence_revocation(PgRow row);
[[nodiscard]] std::expected<records::FamilyMembershipRevocation, records::federation::Error>
pg_row_to_family_membership_revocation(PgRow row);
[[nodiscard]] std::expected<records::CommunityMembershipRevocation, records::federation::Error>
pg_row_to_community_membership_revocation(PgRow row);
// Columns: event_id, kind, target_key_id, subject_key_id, detail (jsonb), emitted_at. A NULL
// target or subject reads as absent.
[[nodiscard]] std::expected<records::HardCaseEvent, records::federation::Error> pg_row_to_hard_case_event(
    PgRow row);

}  // namespace morva::persist::store
