// Attestation listings (slots 9, 10, 12) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/attestation.hpp"

namespace morva::persist::store {

// Answers the attestation reads, three listings and one single lookup, on either backend with an
// unsupported error that carries the method's own name. The arguments are unnamed and no
// connection is taken, so the outcome doesn't depend on the key passed or on what the store holds.
// Callers must test the result before reading the vector, since a failure here is distinct from a
// successful empty list.
auto SqliteBackend::list_attestations_for(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("list_attestations_for"));
}

auto SqliteBackend::list_attestations_by(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("list_attestations_by"));
}

auto SqliteBackend::attestations_binding_content(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("attestations_binding_content"));
}

// Kept identical to the SQLite listing, so a test body run on both backends meets the same error
// text argument.
auto PostgresBackend::list_attestations_for(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("list_attestations_for"));
}

auto PostgresBackend::list_attestations_by(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("list_attestations_by"));
}

auto PostgresBackend::attestations_binding_content(std::string_view) const -> federation::Result<std::vector<Attestation>> {
  return std::unexpected(federation::unsupported("attestations_binding_content"));
}

// Three outcomes fit this return type: an error, a success holding nullopt, and a success holding
// a record. This body yields the first, so callers can't read it as "no such attestation".
auto SqliteBackend::get_attestation(std::string_view) const -> federation::Result<std::optional<Attestation>> {
  return std::unexpected(federation::unsupported("get_attestation"));
}

auto PostgresBackend::get_attestation(std::string_view) const -> federation::Result<std::optional<Attestation>> {
  return std::unexpected(federation::unsupported("get_attestation"));
}

}  // namespace morva::persist::store
