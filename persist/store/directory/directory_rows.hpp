// Row mappers of the directory listings that read their columns themselves: the rows still
// waiting for a post-quantum signature (with the SQLite envelope pass), transport destinations
// and wholeness witnesses, on both backends; and the collecting loop every listing shares.
//
// Invariants: a listing returns every row in statement order or fails as a whole at its first
// bad row; nothing is repaired (a SQLite transport time that does not read fails naming
// transport_destinations and its column, never reads as now or as absent). Witness integers
// outside their field's width fail on both backends alike.
// Not here: the listing statements (the directory methods') and the whole-record decoders.
#pragma once

#include "base/json/json.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// A key, attestation or revocation still waiting for its post-quantum signature.
using federation::PendingPqcRow;

// The three tables whose rows can wait for a post-quantum signature.
enum class PendingPqcTable { keys, attestations, revocations };

// Postgres: columns by name (id, envelope as JSON, scrub_signature_classical, scrub_key_id); errors
// federation Backend "decode column {}: {}".
[[nodiscard]] std::expected<std::vector<PendingPqcRow>, records::federation::Error> pg_pending_pqc_rows(
    const PgResult& result, PendingPqcTable table);

// SQLite: positions 0..3 (id, envelope, classical signature, its key id) as text, then the envelope pass.
// Errors: the library's error wrapped by the method ("{method}: {}"), or federation Backend
// "registration_envelope decode: {}" / "attestation_envelope decode: {}" / "revocation_envelope decode: {}".
[[nodiscard]] std::expected<std::vector<PendingPqcRow>, records::federation::Error> sqlite_pending_pqc_rows(
    SqliteStatement& stmt, PendingPqcTable table, std::string_view method);

[[nodiscard]] std::expected<std::vector<records::TransportDestination>, records::federation::Error>
pg_transport_destination_rows(const PgResult& result);
[[nodiscard]] std::expected<std::vector<records::TransportDestination>, records::federation::Error>
sqlite_transport_destination_rows(SqliteStatement& stmt, std::string_view method);

// Witness rows of the ten corpus columns (all but admitted_at), in table order. Both backends
// refuse, in this order, a negative epoch_id ("witness epoch_id out of u64 range"), a leaf_count
// past 32 bits ("witness leaf_count out of u32 range"), a negative observed_at_unix_ms ("witness
// observed_at out of u64 range") and a witness_version past 16 bits ("witness_version out of u16
// range"), as Backend errors of those texts.
// Postgres: columns by name; "decode column {}: {}", "deserialize claim_namespaces: {}".
[[nodiscard]] std::expected<std::vector<records::WitnessCorpusRow>, records::federation::Error>
pg_witness_rows(const PgResult& result);
// SQLite: claim_namespaces (3) as a JSON array of strings, then 1, 2, 5, 6 as integers and
// 0, 4, 7, 8, 9 as text; a read failure is "{method}: {}", namespaces that do not read name the
// table and column.
[[nodiscard]] std::expected<std::vector<records::WitnessCorpusRow>, records::federation::Error>
sqlite_witness_rows(SqliteStatement& stmt, std::string_view method);

}  // namespace morva::persist::store
