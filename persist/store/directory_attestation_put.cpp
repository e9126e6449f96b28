// Federation attestations through the admission pipeline (slot 4) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/attestation.hpp"

namespace morva::persist::store {

auto SqliteBackend::put_attestation(SignedAttestation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_attestation"));
}

auto PostgresBackend::put_attestation(SignedAttestation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_attestation"));
}

}  // namespace morva::persist::store
