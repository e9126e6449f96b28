// SQLite rows of the family, membership-revocation and hard-case tables turned into records, and
// the insert-error rule the group writes share.
//
// Invariants: decoders find their columns by name and stop at the first failure, in the read
// order of each record (members or times first); a JSON column that does not parse is a
// conversion failure naming the column's fixed place in the record's select list (members 2,
// witness_set 5), whatever extra columns the statement selects in front. A time text that does
// not read is a conversion failure naming the table and column, never the current time.
// Not here: the statements (the directory operations'), the community decoder, validation of
// member lists, protocols or witness keys beyond their JSON form.
#pragma once

#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// A failed insert (or write transaction) of the table labelled `label`: InvalidArgument
// "FK constraint violated on {label} insert: {}" when the error text contains "FOREIGN KEY",
// else Backend "insert {label}: {}".
[[nodiscard]] records::federation::Error sqlite_insert_error_message(const SqliteError& error,
                                                                     std::string_view label);

// The witness_set text as a list of key ids: a JSON array of strings, else a conversion failure
// at position 5.
[[nodiscard]] std::expected<std::vector<std::string>, SqliteError> parse_witness_set(std::string_view text);

// The current row of a stepped statement.
// Family select list: family_key_id, family_name, members, founded_at, consensus_protocol,
// consensus_protocol_entrenched, persist_row_hash.
[[nodiscard]] std::expected<records::Family, SqliteError> sqlite_row_to_family(const SqliteStatement& row);
// Revocation select lists: group column, member column, first time column, effective_at, reason,
// witness_set, persist_row_hash.
[[nodiscard]] std::expected<records::IdentityOccurrenceRevocation, SqliteError>
sqlite_row_to_identity_occurrence_revocation(const SqliteStatement& row);
[[nodiscard]] std::expected<records::FamilyMembershipRevocation, SqliteError>
sqlite_row_to_family_membership_revocation(const SqliteStatement& row);
[[nodiscard]] std::expected<records::CommunityMembershipRevocation, SqliteError>
sqlite_row_to_community_membership_revocation(const SqliteStatement& row);
// Hard-case select list: event_id, kind, target_key_id, subject_key_id, detail, emitted_at, read
// detail first, then emitted_at and the texts. A NULL target or subject reads as absent; a detail
// that is not JSON, or an emitted_at that is not an RFC 3339 time, is a conversion failure naming
// hard_case_events and the column.
[[nodiscard]] std::expected<records::HardCaseEvent, SqliteError> sqlite_row_to_hard_case_event(
    const SqliteStatement& row);

}  // namespace morva::persist::store
