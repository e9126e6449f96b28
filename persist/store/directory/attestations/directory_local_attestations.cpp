// Local-tier attestation writes (slots 5 and 6) on both backends: slot 5 replaces the writer's
// local rows of the envelope's dimension, slot 6 appends.
//
// Invariants: each call writes at most one row, in its own transaction; rows of the federation
// tier are never touched. The attesting key must be registered; it is not tied to this node's
// own key (the backend is not told that key).
// Not here: the checks, row building and statements (local_attestation_row, *_attestation_rows).
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

namespace morva::persist::store {

auto SqliteBackend::attestation_upsert_local(LocalAttestationInput input) const
    -> federation::Result<std::string> {
  return sqlite_upsert_local_attestation(*this, std::move(input), true);
}

auto SqliteBackend::attestation_insert_local(LocalAttestationInput input) const
    -> federation::Result<std::string> {
  return sqlite_upsert_local_attestation(*this, std::move(input), false);
}

auto PostgresBackend::attestation_upsert_local(LocalAttestationInput input) const
    -> federation::Result<std::string> {
  return pg_upsert_local_attestation(*this, std::move(input), true);
}

auto PostgresBackend::attestation_insert_local(LocalAttestationInput input) const
    -> federation::Result<std::string> {
  return pg_upsert_local_attestation(*this, std::move(input), false);
}

}  // namespace morva::persist::store
