// Local-tier attestation writes (slots 5, 6) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/attestation_inputs.hpp"

namespace morva::persist::store {

// Rejects both local attestation writes on either backend, with the upsert and insert forms told
// apart only by the name in the error. Since the input is unnamed, its contents aren't checked,
// and a malformed input gets the same answer as a valid one.
auto SqliteBackend::attestation_upsert_local(LocalAttestationInput) const -> federation::Result<std::string> {
  return std::unexpected(federation::unsupported("attestation_upsert_local"));
}

auto SqliteBackend::attestation_insert_local(LocalAttestationInput) const -> federation::Result<std::string> {
  return std::unexpected(federation::unsupported("attestation_insert_local"));
}

// The success type is a string, so failure must be read from the result and not from an empty
// string.
auto PostgresBackend::attestation_upsert_local(LocalAttestationInput) const -> federation::Result<std::string> {
  return std::unexpected(federation::unsupported("attestation_upsert_local"));
}

auto PostgresBackend::attestation_insert_local(LocalAttestationInput) const -> federation::Result<std::string> {
  return std::unexpected(federation::unsupported("attestation_insert_local"));
}

}  // namespace morva::persist::store
