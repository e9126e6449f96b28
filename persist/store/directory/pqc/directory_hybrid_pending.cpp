// The hybrid-pending listings (slots 78-80) on both backends: keys, attestations and revocations
// whose post-quantum half has not been attached yet, oldest first, with what a signer needs; only
// the rows of one owner (a key row by its key id, the others by the key of their classical half),
// so rows that the owner's signer will never complete never fill its listing. Local-tier rows carry
// no federation signature to complete and are never listed.
//
// Invariants: read only. The caller's limit is checked before any SQL: a negative limit is
// refused on both backends alike (SQLite would read it as "no limit", Postgres refuses it), zero
// lists nothing. A listing fails as a whole at its first unreadable row.
// Not here: the row mappers (directory_rows.hpp), the completion (directory_pqc_completion.cpp).
#include "base/try.hpp"
#include "persist/store/directory/directory_rows.hpp"
#include "persist/store/directory/directory_selects.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Result;

struct Listing {
  std::string_view operation;
  PendingPqcTable table;
  std::string_view sqlite_sql;
  std::string_view pg_sql;
};

constexpr Listing PENDING_KEYS{
    "list_hybrid_pending_keys", PendingPqcTable::keys,
    "SELECT key_id, registration_envelope, scrub_signature_classical, scrub_key_id FROM federation_keys "
    "WHERE "
    "pqc_completed_at IS "
    "NULL AND key_id = ?2 ORDER BY valid_from ASC LIMIT ?1",
    "SELECT key_id, registration_envelope, scrub_signature_classical, scrub_key_id FROM "
    "morvalens.federation_keys WHERE "
    "pqc_completed_at IS NULL AND key_id = $2 ORDER BY valid_from ASC LIMIT $1"};
constexpr Listing PENDING_ATTESTATIONS{
    "list_hybrid_pending_attestations", PendingPqcTable::attestations,
    "SELECT attestation_id, attestation_envelope, scrub_signature_classical, scrub_key_id FROM "
    "federation_attestations "
    "WHERE "
    "pqc_completed_at IS NULL AND tier = 'federation' AND scrub_key_id = ?2 ORDER BY asserted_at ASC LIMIT "
    "?1",
    "SELECT attestation_id::text AS attestation_id, attestation_envelope, scrub_signature_classical, "
    "scrub_key_id FROM "
    "morvalens.federation_attestations WHERE pqc_completed_at IS NULL AND tier = 'federation' AND "
    "scrub_key_id = "
    "$2 ORDER BY "
    "asserted_at ASC LIMIT $1"};
constexpr Listing PENDING_REVOCATIONS{
    "list_hybrid_pending_revocations", PendingPqcTable::revocations,
    "SELECT revocation_id, revocation_envelope, scrub_signature_classical, scrub_key_id FROM "
    "federation_revocations WHERE "
    "pqc_completed_at IS NULL AND scrub_key_id = ?2 ORDER BY revoked_at ASC LIMIT ?1",
    "SELECT revocation_id::text AS revocation_id, revocation_envelope, scrub_signature_classical, "
    "scrub_key_id FROM "
    "morvalens.federation_revocations WHERE pqc_completed_at IS NULL AND scrub_key_id = $2 ORDER BY "
    "revoked_at ASC LIMIT $1"};

Result<void> check_limit(const Listing& l, std::int64_t limit) {
  if (limit >= 0) return {};
  return std::unexpected(labelled(l.operation, fmt::format("LIMIT must not be negative (got {})", limit)));
}

Result<std::vector<PendingPqcRow>> sqlite_list_pending(const SqliteBackend& backend, const Listing& l,
                                                       std::int64_t limit, std::string_view owner_key_id) {
  MORVA_TRY(check_limit(l, limit));
  if (limit == 0) return std::vector<PendingPqcRow>();
  auto conn = backend.lock();
  auto stmt = conn->cached(l.sqlite_sql);
  if (!stmt) return std::unexpected(labelled(l.operation, stmt.error().message));
  if (auto bound = stmt->bind_int64(1, limit); !bound)
    return std::unexpected(labelled(l.operation, bound.error().message));
  if (auto bound = stmt->bind_text(2, owner_key_id); !bound)
    return std::unexpected(labelled(l.operation, bound.error().message));
  return sqlite_pending_pqc_rows(*stmt, l.table, l.operation);
}

Result<std::vector<PendingPqcRow>> pg_list_pending(const PostgresBackend& backend, const Listing& l,
                                                   std::int64_t limit, std::string_view owner_key_id) {
  MORVA_TRY(check_limit(l, limit));
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  if (limit == 0) return std::vector<PendingPqcRow>();
  const PgParam params[] = {PgParam::text(std::to_string(limit)), PgParam::text(owner_key_id)};
  auto result = (*conn)->execute(l.pg_sql, params);
  if (!result) return std::unexpected(labelled(l.operation, result.error().message));
  return pg_pending_pqc_rows(*result, l.table);
}

}  // namespace

auto SqliteBackend::list_hybrid_pending_keys(std::int64_t limit, std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return sqlite_list_pending(*this, PENDING_KEYS, limit, owner_key_id);
}
auto SqliteBackend::list_hybrid_pending_attestations(std::int64_t limit, std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return sqlite_list_pending(*this, PENDING_ATTESTATIONS, limit, owner_key_id);
}
auto SqliteBackend::list_hybrid_pending_revocations(std::int64_t limit, std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return sqlite_list_pending(*this, PENDING_REVOCATIONS, limit, owner_key_id);
}

auto PostgresBackend::list_hybrid_pending_keys(std::int64_t limit, std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return pg_list_pending(*this, PENDING_KEYS, limit, owner_key_id);
}
auto PostgresBackend::list_hybrid_pending_attestations(std::int64_t limit,
                                                       std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return pg_list_pending(*this, PENDING_ATTESTATIONS, limit, owner_key_id);
}
auto PostgresBackend::list_hybrid_pending_revocations(std::int64_t limit, std::string_view owner_key_id) const
    -> federation::Result<std::vector<PendingPqcRow>> {
  return pg_list_pending(*this, PENDING_REVOCATIONS, limit, owner_key_id);
}

}  // namespace morva::persist::store
