// Occurrence and membership revocations (slots 26-31) on both backends.
#include "persist/store/postgres_backend.hpp"
#include "persist/store/sqlite_backend.hpp"
#include "persist/records/membership_revocation.hpp"

namespace morva::persist::store {

// Declines to record or list revocations of identity occurrences, family memberships and community
// memberships, on both backends. Each of the three kinds has its own record type and its own put
// and list pair, and each body returns an unsupported error naming the method called. A put that
// fails this way has written nothing, and a list reports the error whether or not rows exist.
auto SqliteBackend::put_identity_occurrence_revocation(IdentityOccurrenceRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_identity_occurrence_revocation"));
}

auto SqliteBackend::put_family_membership_revocation(FamilyMembershipRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_family_membership_revocation"));
}

auto SqliteBackend::put_community_membership_revocation(CommunityMembershipRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_community_membership_revocation"));
}

// Treating this error as an empty vector would turn "cannot tell" into "nothing revoked", so a
// caller deciding on membership has to handle the failure branch separately.
auto SqliteBackend::list_identity_occurrence_revocations_for(std::string_view) const -> federation::Result<std::vector<IdentityOccurrenceRevocation>> {
  return std::unexpected(federation::unsupported("list_identity_occurrence_revocations_for"));
}

auto SqliteBackend::list_family_membership_revocations_for(std::string_view) const -> federation::Result<std::vector<FamilyMembershipRevocation>> {
  return std::unexpected(federation::unsupported("list_family_membership_revocations_for"));
}

auto SqliteBackend::list_community_membership_revocations_for(std::string_view) const -> federation::Result<std::vector<CommunityMembershipRevocation>> {
  return std::unexpected(federation::unsupported("list_community_membership_revocations_for"));
}

// The Postgres bodies mirror the SQLite ones and take no pooled connection, so the call returns
// this error even when the database can't be reached.
auto PostgresBackend::put_identity_occurrence_revocation(IdentityOccurrenceRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_identity_occurrence_revocation"));
}

auto PostgresBackend::put_family_membership_revocation(FamilyMembershipRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_family_membership_revocation"));
}

auto PostgresBackend::put_community_membership_revocation(CommunityMembershipRevocation) const -> federation::Result<void> {
  return std::unexpected(federation::unsupported("put_community_membership_revocation"));
}

// With the argument ignored, an empty view and a full identifier take the same path: one error, no
// query, no vector built.
auto PostgresBackend::list_identity_occurrence_revocations_for(std::string_view) const -> federation::Result<std::vector<IdentityOccurrenceRevocation>> {
  return std::unexpected(federation::unsupported("list_identity_occurrence_revocations_for"));
}

auto PostgresBackend::list_family_membership_revocations_for(std::string_view) const -> federation::Result<std::vector<FamilyMembershipRevocation>> {
  return std::unexpected(federation::unsupported("list_family_membership_revocations_for"));
}

auto PostgresBackend::list_community_membership_revocations_for(std::string_view) const -> federation::Result<std::vector<CommunityMembershipRevocation>> {
  return std::unexpected(federation::unsupported("list_community_membership_revocations_for"));
}

}  // namespace morva::persist::store
