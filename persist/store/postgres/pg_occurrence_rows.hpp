// The Postgres decoder of one federation_identity_occurrences row.
//
// Invariants: columns are found by name and read in a fixed order (the two key halves first),
// so the first failing column names the error; `encryption_pubkeys` is present only when both
// halves are non-NULL, one half alone reads as no keys. Texts are taken over as stored.
// Not here: the statements (directory_occurrences.cpp), any validation of what was stored.
#pragma once

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>

namespace morva::persist::store {

// The record of one row selecting identity_key_id, occurrence_key_id, device_class,
// hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64 and
// pubkey_ml_kem_768_base64 (any order). Error: Backend "decode column {}: {}".
[[nodiscard]] std::expected<records::IdentityOccurrence, records::federation::Error>
pg_row_to_identity_occurrence(PgRow row);

}  // namespace morva::persist::store
