// Communities (slots 23-25) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/community.hpp"

namespace morva::persist::store {

// Refuses community writes and reads on both backends by returning an unsupported error from each
// method before any store access. No state is shared between the calls, so their order doesn't
// matter.
auto SqliteBackend::put_community(Community) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_community"));
}

// The error sits in the outer Result, not in the optional: has_value() on the result is false, and
// there is no inner optional to inspect.
auto SqliteBackend::lookup_community(std::string_view) const -> federation::Result<std::optional<Community>> {
  return std::unexpected(federation::unsupported("lookup_community"));
}

auto SqliteBackend::list_communities_for_member(std::string_view) const -> federation::Result<std::vector<Community>> {
  return std::unexpected(federation::unsupported("list_communities_for_member"));
}

// The record is taken by value, so a caller that moves it in has given it up even though the call
// fails.
auto PostgresBackend::put_community(Community) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_community"));
}

auto PostgresBackend::lookup_community(std::string_view) const -> federation::Result<std::optional<Community>> {
  return std::unexpected(federation::unsupported("lookup_community"));
}

auto PostgresBackend::list_communities_for_member(std::string_view) const -> federation::Result<std::vector<Community>> {
  return std::unexpected(federation::unsupported("list_communities_for_member"));
}

}  // namespace morva::persist::store
