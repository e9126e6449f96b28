// Key revocations (slots 13, 14) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/revocation.hpp"

namespace morva::persist::store {

// Refuses to store or list key revocations on both backends, returning an unsupported error in
// place of a result. The put takes a SignedRevocation while the listing's element type is
// Revocation, so the two signatures don't share a record type.
auto SqliteBackend::put_revocation(SignedRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_revocation"));
}

auto SqliteBackend::revocations_for(std::string_view) const -> federation::Result<std::vector<Revocation>> {
  return std::unexpected(federation::unsupported("revocations_for"));
}

auto PostgresBackend::put_revocation(SignedRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_revocation"));
}

// An error here says nothing about whether the key is revoked.
auto PostgresBackend::revocations_for(std::string_view) const -> federation::Result<std::vector<Revocation>> {
  return std::unexpected(federation::unsupported("revocations_for"));
}

}  // namespace morva::persist::store
