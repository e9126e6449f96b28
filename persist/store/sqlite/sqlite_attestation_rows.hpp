// SQLite attestation rows: the whole-row decoder of federation_attestations, the one-row read by
// id, and the local-tier write (writer lookup, then delete/insert in one write transaction).
//
// Invariants: the decoder finds columns by name and reads them in a fixed order, so the first
// bad column decides the error; an unreadable time text fails naming its column; the local write
// checks everything before its transaction and rolls back whatever the transaction left open.
// Not here: the directory methods' own statements and error labels (directory_*.cpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;

// The 20 columns every attestation select lists, in this order.
inline constexpr std::string_view SQLITE_ATTESTATION_COLUMNS =
    "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at";

// The current row of a stepped statement selecting SQLITE_ATTESTATION_COLUMNS. JSON columns that
// do not parse are conversion failures at their select-list position (envelope 7,
// subject_key_ids 15); a rule number outside 0..255 fails at 16.
[[nodiscard]] std::expected<records::Attestation, SqliteError> sqlite_row_to_attestation(
    const SqliteStatement& stmt);

// Steps `stmt` to its end, decoding every row; the first failure ends the read.
[[nodiscard]] std::expected<std::vector<records::Attestation>, SqliteError> sqlite_attestation_rows(
    SqliteStatement& stmt);

// The attestation with that id, whatever its tier; none when no row has it. The caller holds
// the connection lock.
[[nodiscard]] std::expected<std::optional<records::Attestation>, SqliteError> sqlite_query_attestation(
    SqliteDb& db, std::string_view attestation_id);

// InvalidArgument "FK constraint violated on local attestation insert (...): {}" when the text
// holds "FOREIGN KEY", else Backend "insert local attestation: {}".
[[nodiscard]] records::federation::Error sqlite_local_attestation_insert_error(const SqliteError& error);

// BEGIN DEFERRED, the delete of the writer's local rows of `dimension` (only with `replace`), the
// insert of `row` with tier 'local', COMMIT; ROLLBACK when a transaction is still open after a
// failure. The caller holds the connection lock. Returns the first database error.
[[nodiscard]] std::expected<void, SqliteError> sqlite_replace_local_attestation_tx(
    SqliteDb& db, const records::Attestation& row, std::string_view dimension, bool replace);

// The whole local write of slots 5 (replace) and 6 (append): checks, writer lookup (one hold of
// the lock), row building, then the transaction (a second hold). Returns the new id.
[[nodiscard]] federation::Result<std::string> sqlite_upsert_local_attestation(
    const SqliteBackend& backend, records::LocalAttestationInput input, bool replace);

}  // namespace morva::persist::store
