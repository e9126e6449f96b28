// The connection-level steps of roster growth, member removals and hard-case records, and the
// transaction wrappers that run several of them as one change. The single-statement operations
// (add_family_member, add_community_member, the removal puts, record_hard_case) and the
// transactional roster changes (add_member, swap_member) are built from the same steps, so each
// statement exists once.
//
// Invariants: a SQLite step runs on a connection whose lock the caller holds; a Postgres step runs
// on the connection the caller took from the pool. No step begins or ends a transaction: a removal
// of several statements relies on its caller's transaction. A failed body inside a transaction is
// rolled back before its error is returned; a committed transaction returns the body's result.
// Not here: the operations' entries (directory_families.cpp, directory_communities.cpp,
// directory_membership_revocations.cpp, directory_rosters.cpp, directory_hard_cases.cpp).
#pragma once

#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morva::persist::store {

// ---- hard cases ---------------------------------------------------------------------------------

inline constexpr std::string_view SQLITE_HARD_CASE_INSERT_SQL =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES "
    "(?1, "
    "?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING";
inline constexpr std::string_view PG_HARD_CASE_INSERT_SQL =
    "INSERT INTO morvalens.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
    "emitted_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";

// The six parameters of the inserts: absent keys as NULL, detail as compact JSON text, the time
// in each backend's column form.
[[nodiscard]] std::vector<SqliteValue> sqlite_hard_case_params(const records::HardCaseEvent& event);
[[nodiscard]] std::vector<PgParam> pg_hard_case_params(const records::HardCaseEvent& event);

// One insert; a repeated event_id changes nothing and succeeds. The database's own error.
[[nodiscard]] std::expected<void, SqliteError> sqlite_insert_hard_case(SqliteDb& db,
                                                                       const records::HardCaseEvent& event);
[[nodiscard]] std::expected<void, PgError> pg_insert_hard_case(PgConn& db,
                                                               const records::HardCaseEvent& event);

// ---- group reads --------------------------------------------------------------------------------

// The lookups of slots 21 and 24 on a given connection, with their errors.
[[nodiscard]] federation::Result<std::optional<records::Family>> sqlite_lookup_family_on(
    SqliteDb& db, std::string_view key);
[[nodiscard]] federation::Result<std::optional<records::Family>> pg_lookup_family_on(PgConn& db,
                                                                                     std::string_view key);
[[nodiscard]] federation::Result<std::optional<records::Community>> sqlite_lookup_community_on(
    SqliteDb& db, std::string_view key);
[[nodiscard]] federation::Result<std::optional<records::Community>> pg_lookup_community_on(
    PgConn& db, std::string_view key);

// ---- roster growth ------------------------------------------------------------------------------

// Slots 20 and 50 after their read: `current` is the row as read (none: the unknown-key refusal).
// False when the key is already on the roster (nothing written); otherwise the roster with the
// member appended and its new hash is written only while the row still carries the hash it was
// read with, and a row changed since is the lost-update failure.
[[nodiscard]] federation::Result<bool> sqlite_append_family_member(SqliteDb& db,
                                                                   std::optional<records::Family> current,
                                                                   std::string_view family_key_id,
                                                                   records::FamilyMember member);
[[nodiscard]] federation::Result<bool> pg_append_family_member(PgConn& db,
                                                               std::optional<records::Family> current,
                                                               std::string_view family_key_id,
                                                               records::FamilyMember member);
[[nodiscard]] federation::Result<bool> sqlite_append_community_member(
    SqliteDb& db, std::optional<records::Community> current, std::string_view community_key_id,
    records::CommunityMember member);
[[nodiscard]] federation::Result<bool> pg_append_community_member(PgConn& db,
                                                                  std::optional<records::Community> current,
                                                                  std::string_view community_key_id,
                                                                  records::CommunityMember member);

// ---- removals -----------------------------------------------------------------------------------

// The statements of slots 27 and 28 (revocation row, its hard case and, for a community, the key
// epoch advance) without transaction control; the caller's transaction makes them one change.
// The community removal refuses a future-dated effective_at before any statement.
[[nodiscard]] federation::Result<void> sqlite_write_family_removal(
    SqliteDb& db, records::FamilyMembershipRevocation revocation);
[[nodiscard]] federation::Result<void> pg_write_family_removal(
    PgConn& db, records::FamilyMembershipRevocation revocation);
[[nodiscard]] federation::Result<void> sqlite_write_community_removal(
    SqliteDb& db, records::CommunityMembershipRevocation revocation);
[[nodiscard]] federation::Result<void> pg_write_community_removal(
    PgConn& db, records::CommunityMembershipRevocation revocation);

// ---- transactions -------------------------------------------------------------------------------

// BEGIN DEFERRED, `body`, COMMIT on a connection whose lock the caller holds. `control_failed`
// words a failed BEGIN or COMMIT; a failed body keeps its own error. On any failure the
// transaction is rolled back (its own error dropped) when one is still open.
template <class Body>
[[nodiscard]] std::invoke_result_t<Body&> sqlite_in_transaction(
    SqliteDb& db, const std::function<records::federation::Error(const SqliteError&)>& control_failed,
    Body&& body) {
  using R = std::invoke_result_t<Body&>;
  SqliteTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return R(std::unexpect, control_failed(begun.error()));
  R result = body();
  if (!result) return result;
  if (auto committed = tx.commit(); !committed) return R(std::unexpect, control_failed(committed.error()));
  return result;
}

// START TRANSACTION, `body`, COMMIT on one pooled connection: Backend "begin tx: {}" and
// "commit tx: {}" for the two controls; a failed body is rolled back and keeps its error.
template <class Body>
[[nodiscard]] std::invoke_result_t<Body&> pg_in_transaction(PgConn& db, Body&& body) {
  using R = std::invoke_result_t<Body&>;
  PgTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return R(std::unexpect, labelled("begin tx", begun.error().message));
  R result = body();
  if (!result) return result;
  if (auto committed = tx.commit(); !committed)
    return R(std::unexpect, labelled("commit tx", committed.error().message));
  return result;
}

}  // namespace morva::persist::store
