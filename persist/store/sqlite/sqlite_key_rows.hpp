// The SQLite decoder of one federation_keys row into a KeyRecord, shared by every statement that
// selects the 18 key columns (KEY_RECORD_COLUMNS), whatever their order.
//
// Invariants: columns are found by name; a stored time that does not read is a conversion
// failure naming federation_keys and the column (never the current time); `roles` and `attestation_evidence`
// are lenient (unselected, NULL, another storage class, empty or unparseable text give no roles / no
// evidence); every other column failure ends the decode with the row layer's error. Not here: statements and
// the operations' error labels (directory_keys.cpp).
#pragma once

#include "persist/records/keys/key_record.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::store {

// The select list of every key read, in the directory's column order (same on both backends).
inline constexpr std::string_view KEY_RECORD_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";

// The current row of a stepped statement. A registration_envelope that is not JSON is a
// conversion failure naming position 8.
[[nodiscard]] std::expected<records::KeyRecord, SqliteError> sqlite_row_to_key_record(
    const SqliteStatement& stmt);
// The same for a statement that selects exactly KEY_RECORD_COLUMNS in their order (the
// directory's own key reads): no name lookup per row, same results and errors.
[[nodiscard]] std::expected<records::KeyRecord, SqliteError> sqlite_row_to_key_record_in_key_order(
    const SqliteStatement& stmt);
// The same read into `out`, a default-made record (a caller building its result in place); on
// failure `out` holds part of the row.
[[nodiscard]] std::expected<void, SqliteError> sqlite_read_key_record_in_key_order(
    const SqliteStatement& stmt, records::KeyRecord& out);

}  // namespace morva::persist::store
