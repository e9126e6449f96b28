// Identity occurrences (slots 15-17) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/identity_occurrence.hpp"

namespace morva::persist::store {

// Returns an unsupported error for storing an identity occurrence, listing occurrences and finding
// the one for a given key, on SQLite and Postgres alike. The methods are const and touch no
// member, so repeated or concurrent calls don't affect one another here.
auto SqliteBackend::put_identity_occurrence(IdentityOccurrence) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_identity_occurrence"));
}

auto SqliteBackend::list_identity_occurrences_for(std::string_view) const -> federation::Result<std::vector<IdentityOccurrence>> {
  return std::unexpected(federation::unsupported("list_identity_occurrences_for"));
}

// At most one record can come back through this optional, while the listing above uses a vector.
// An occurrence that isn't found would be a success with nullopt, not this error.
auto SqliteBackend::lookup_identity_for_occurrence(std::string_view) const -> federation::Result<std::optional<IdentityOccurrence>> {
  return std::unexpected(federation::unsupported("lookup_identity_for_occurrence"));
}

auto PostgresBackend::put_identity_occurrence(IdentityOccurrence) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_identity_occurrence"));
}

auto PostgresBackend::list_identity_occurrences_for(std::string_view) const -> federation::Result<std::vector<IdentityOccurrence>> {
  return std::unexpected(federation::unsupported("list_identity_occurrences_for"));
}

auto PostgresBackend::lookup_identity_for_occurrence(std::string_view) const -> federation::Result<std::optional<IdentityOccurrence>> {
  return std::unexpected(federation::unsupported("lookup_identity_for_occurrence"));
}

}  // namespace morva::persist::store
