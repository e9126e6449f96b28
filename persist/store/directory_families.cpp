// Families (slots 19-22) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/family.hpp"

namespace morva::persist::store {

// Turns down family writes, member additions and family reads on both backends with an unsupported
// error built from the method's name. Nothing is stored or queried, so a failed put_family leaves
// no partial row for a later lookup to find.
auto SqliteBackend::put_family(Family) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_family"));
}

// Result<bool> has two layers: testing the result itself asks whether the call succeeded, and only
// then does the contained bool mean anything. Here the first test already fails, which is
// different from a successful false.
auto SqliteBackend::add_family_member(std::string_view, FamilyMember) const -> federation::Result<bool> {
  return std::unexpected(federation::unsupported("add_family_member"));
}

auto SqliteBackend::lookup_family(std::string_view) const -> federation::Result<std::optional<Family>> {
  return std::unexpected(federation::unsupported("lookup_family"));
}

auto SqliteBackend::list_families_for_member(std::string_view) const -> federation::Result<std::vector<Family>> {
  return std::unexpected(federation::unsupported("list_families_for_member"));
}

auto PostgresBackend::put_family(Family) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_family"));
}

auto PostgresBackend::add_family_member(std::string_view, FamilyMember) const -> federation::Result<bool> {
  return std::unexpected(federation::unsupported("add_family_member"));
}

auto PostgresBackend::lookup_family(std::string_view) const -> federation::Result<std::optional<Family>> {
  return std::unexpected(federation::unsupported("lookup_family"));
}

// The string_view is not kept, so the caller's buffer need only outlive the call.
auto PostgresBackend::list_families_for_member(std::string_view) const -> federation::Result<std::vector<Family>> {
  return std::unexpected(federation::unsupported("list_families_for_member"));
}

}  // namespace morva::persist::store
