// Postgres attestation rows: the whole-row decoder of morvalens.federation_attestations and the
// local-tier write (writer lookup, then delete/insert in one transaction on one connection).
//
// Invariants: the decoder finds columns by name and reads them in a fixed order, so the first
// bad column decides the error; the local write holds one pooled connection throughout and
// commits nothing unless every statement succeeded.
// Not here: the directory methods' own statements and error labels (directory_*.cpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class PostgresBackend;

// The 20 columns every attestation select lists, with the casts the decoder needs (the id as
// text, the numeric weight as float8).
inline constexpr std::string_view PG_ATTESTATION_COLUMNS =
    "attestation_id::text, attesting_key_id, attested_key_id, attestation_type, weight::float8 AS weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at";

// One row selecting PG_ATTESTATION_COLUMNS. Errors (Backend): "decode column {}: {}",
// "subject_key_ids decode: {}". The rule number keeps its low 8 bits.
[[nodiscard]] federation::Result<records::Attestation> pg_row_to_attestation(PgRow row);

// Every row of `result`, in order; the first failing row ends the read.
[[nodiscard]] federation::Result<std::vector<records::Attestation>> pg_attestation_rows(
    const PgResult& result);

// The whole local write of slots 5 (replace) and 6 (append) on Postgres. Returns the new id.
[[nodiscard]] federation::Result<std::string> pg_upsert_local_attestation(
    const PostgresBackend& backend, records::LocalAttestationInput input, bool replace);

}  // namespace morva::persist::store
