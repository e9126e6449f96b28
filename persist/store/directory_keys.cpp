// Federation keys (slots 0-3) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/key_record.hpp"

namespace morva::persist::store {

// Gives the same unsupported error for key writes, single-key lookups and the two key listings on
// both backends. Each body builds the error and returns it without locking a connection or reading
// the key table, so rows placed there directly by a fixture don't change the answer.
auto SqliteBackend::put_public_key(KeyRecord) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_public_key"));
}

auto SqliteBackend::lookup_public_key(std::string_view) const -> federation::Result<std::optional<KeyRecord>> {
  return std::unexpected(federation::unsupported("lookup_public_key"));
}

// An identity with no keys would be a successful empty vector; the error returned here keeps that
// case apart.
auto SqliteBackend::lookup_keys_for_identity(std::string_view) const -> federation::Result<std::vector<KeyRecord>> {
  return std::unexpected(federation::unsupported("lookup_keys_for_identity"));
}

auto SqliteBackend::list_keys_by_identity_type(std::string_view) const -> federation::Result<std::vector<KeyRecord>> {
  return std::unexpected(federation::unsupported("list_keys_by_identity_type"));
}

// The string passed to unsupported repeats the method name by hand in each body, so renaming a
// method means changing its SQLite and Postgres literals too.
auto PostgresBackend::put_public_key(KeyRecord) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_public_key"));
}

auto PostgresBackend::lookup_public_key(std::string_view) const -> federation::Result<std::optional<KeyRecord>> {
  return std::unexpected(federation::unsupported("lookup_public_key"));
}

auto PostgresBackend::lookup_keys_for_identity(std::string_view) const -> federation::Result<std::vector<KeyRecord>> {
  return std::unexpected(federation::unsupported("lookup_keys_for_identity"));
}

auto PostgresBackend::list_keys_by_identity_type(std::string_view) const -> federation::Result<std::vector<KeyRecord>> {
  return std::unexpected(federation::unsupported("list_keys_by_identity_type"));
}

}  // namespace morva::persist::store
