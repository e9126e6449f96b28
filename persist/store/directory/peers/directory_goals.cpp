// Node goals (slots 85-88) on both backends: a goal is written once under the row-hash conflict
// rule, read by id, listed by filter and retired.
//
// Invariants: the stored persist_row_hash is the one computed here from the goal as given and is
// written only by put_goal (retirement keeps it); a repeated put of the same goal succeeds without
// a write, another goal under a stored goal_id is a Conflict, also when two puts race (the insert
// skips a taken goal_id and the loser compares the winner's hash). goal_text is stored verbatim
// beside its whitespace-collapsed form. Retiring keeps the first retired_at. Every value reaches
// SQL as a bound parameter, the listing's filter clauses included.
// Not here: the JSON forms of the engine methods, UUID and time parsing of their arguments.
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_goal_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_goal_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Goal;

// The order here is the order in which both put_goal methods list their twelve values. Adding or
// moving a column means changing both arrays and the placeholders in the two insert statements
// together.
constexpr std::string_view GOAL_INSERTED_COLUMNS =
    "goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at, persist_row_hash";

// With DO NOTHING a taken goal_id is no error but an insert of zero rows, which put_goal takes as
// its cue to compare hashes. Only a clash on goal_id is absorbed this way; other constraint
// violations still fail the statement.
const std::string SQLITE_GOAL_INSERT_SQL = fmt::format(
    "INSERT INTO goals ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (goal_id) "
    "DO NOTHING",
    GOAL_INSERTED_COLUMNS);
const std::string PG_GOAL_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.goals ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (goal_id) DO NOTHING",
    GOAL_INSERTED_COLUMNS);
constexpr std::string_view SQLITE_GOAL_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM goals WHERE goal_id = ?1";
constexpr std::string_view PG_GOAL_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM morvalens.goals WHERE goal_id = $1";
const std::string SQLITE_GOAL_GET_SQL = fmt::format("SELECT {} FROM goals WHERE goal_id = ?1", GOAL_COLUMNS);
const std::string PG_GOAL_GET_SQL =
    fmt::format("SELECT {} FROM morvalens.goals WHERE goal_id = $1", PG_GOAL_COLUMNS);
// Retiring needs this separate question because an update that touches no row could mean either an
// unknown goal or one already retired.
constexpr std::string_view SQLITE_GOAL_EXISTS_SQL = "SELECT 1 FROM goals WHERE goal_id = ?1";
constexpr std::string_view PG_GOAL_EXISTS_SQL = "SELECT 1 FROM morvalens.goals WHERE goal_id = $1";
// The IS NULL test is what protects the first time. Retired at 10:00 and again at 11:00, a goal
// keeps 10:00, since the second update matches no row.
constexpr std::string_view SQLITE_GOAL_RETIRE_SQL =
    "UPDATE goals SET retired_at = ?2 WHERE goal_id = ?1 AND retired_at IS NULL";
constexpr std::string_view PG_GOAL_RETIRE_SQL =
    "UPDATE morvalens.goals SET retired_at = $2 WHERE goal_id = $1 AND retired_at IS NULL";

constexpr std::string_view GOAL_GET_LABEL = "get_goal";
constexpr std::string_view GOAL_LIST_LABEL = "list_goals";

// The message can name only the id, not the field that differs, because just the two hashes are
// compared.
fed::Error goal_conflict(const Goal& goal) {
  return fed::Conflict{
      fmt::format("goal_id {} already exists with different content", goal.goal_id.to_string())};
}

// For retire_goal, where an unknown id is the caller's mistake. Looking up an unknown id with
// get_goal is not an error and gives an empty result.
fed::Error absent(const Uuid& goal_id) {
  return fed::InvalidArgument{fmt::format("goal_id {} does not exist", goal_id.to_string())};
}

// The twelve inserted values in column order, as texts (none for NULL); each backend binds them
// in its own way.
struct GoalColumns {
  // Only values that have to be derived are kept here; the others, such as goal_text and
  // declared_at, are bound directly from the Goal.
  std::string goal_id;
  std::string goal_text_canonical;
  std::string_view scope_kind;
  // Set for a cohort scope only; the other two scopes leave it empty, and it is then stored as
  // NULL.
  std::optional<std::string> scope_cohort_id;
  std::string_view meta_dimension;
  std::optional<std::string> meta_deliberation;  // compact JSON
  std::string persist_row_hash;
};

// Shared by both backends, so the same goal gets the same hash and the same column texts whichever
// database holds it. The one failure it passes on explicitly is that of the hash, which comes
// first, before any column is filled.
federation::Result<GoalColumns> goal_columns(const Goal& goal) {
  auto hash = records::compute_row_hash(goal);
  MORVA_TRY(hash);
  GoalColumns c;
  c.goal_id = goal.goal_id.to_string();
  c.goal_text_canonical = records::collapse_whitespace(goal.goal_text);
  if (std::holds_alternative<records::goal_scope::SingleDeclarer>(goal.scope)) {
    c.scope_kind = "single_declarer";
  } else if (std::holds_alternative<records::goal_scope::Federation>(goal.scope)) {
    c.scope_kind = "federation";
  } else {
    // Reached by elimination, so the std::get below relies on Cohort being the only alternative
    // left. A further scope kind needs its own branch, or the std::get would throw for it.
    c.scope_kind = "cohort";
    c.scope_cohort_id = std::get<records::goal_scope::Cohort>(goal.scope).cohort_id;
  }
  c.meta_dimension = records::text_form(goal.meta_goal_alignment.dimension);
  // Without a deliberation reference the column stays NULL; no empty JSON text is written in its
  // place.
  if (goal.meta_goal_alignment.deliberation_ref)
    c.meta_deliberation = json::write_compact(*goal.meta_goal_alignment.deliberation_ref);
  c.persist_row_hash = std::move(*hash);
  return c;
}

// The listing's WHERE clause and its parameters, numbered in the order they are added.
struct GoalFilterClause {
  std::string where;  // empty, or "WHERE {clauses}"
  std::vector<std::string> params;
};

// The marker is the only difference between the backends: '?' for SQLite and '$' for Postgres.
// With '$', retired goals excluded, declared_by_key_id "k1" and cohort_id "c9", the result is
// WHERE retired_at IS NULL AND declared_by_key_id = $1 AND scope_cohort_id = $2, with the
// parameters k1 and c9.
GoalFilterClause filter_clause(const records::GoalsFilter& filter, char marker) {
  GoalFilterClause out;
  std::vector<std::string> clauses;
  // This clause takes no parameter, so it does not shift the numbering of those that follow.
  if (!filter.include_retired) clauses.emplace_back("retired_at IS NULL");
  auto add = [&](std::string_view column, std::string value) {
    // The value goes in before the clause is formatted, so size() is already its 1-based position:
    // the first value added gets number 1. Formatting first would number from 0.
    out.params.push_back(std::move(value));
    clauses.push_back(fmt::format("{} = {}{}", column, marker, out.params.size()));
  };
  if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
  if (filter.m1_dimension) add("meta_dimension", std::string(records::text_form(*filter.m1_dimension)));
  if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
  if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
  // With retired goals included and no other filter, where stays empty and the listing selects the
  // whole table.
  if (!clauses.empty()) out.where = fmt::format("WHERE {}", fmt::join(clauses, " AND "));
  return out;
}

// A foreign key violation means that the goal refers to a row that does not exist, which is the
// caller's input and so an InvalidArgument. Other failures keep the "insert goal" label.
fed::Error sqlite_goal_insert_failed(const SqliteError& e) {
  if (e.is_foreign_key_violation())
    return fed::InvalidArgument{"FK constraint violated on put_goal: " + e.message};
  return labelled("insert goal", e.message);
}

fed::Error pg_goal_insert_failed(const PgError& e) {
  if (e.is_foreign_key_violation())
    return fed::InvalidArgument{"FK constraint violated on put_goal: " + e.message};
  // A value that the table's own CHECK rules refuse is also the caller's input. The constraint's
  // name goes into the message to show which rule it was, with "?" when the server gave none.
  if (e.is_check_violation()) {
    return fed::InvalidArgument{fmt::format("CHECK constraint violated on put_goal (constraint={}): {}",
                                            e.constraint.empty() ? "?" : e.constraint, e.message)};
  }
  return labelled("insert goal", e.message);
}

}  // namespace

// ---- SQLite ----

auto SqliteBackend::put_goal(Goal goal) const -> federation::Result<void> {
  // The hash and columns are worked out before the lock is taken, so a goal that cannot be hashed
  // fails early and the connection is not held during that work.
  auto columns = goal_columns(goal);
  MORVA_TRY(columns);
  // Position decides the column: the first entry binds to ?1, the last to ?12. The entries must
  // follow GOAL_INSERTED_COLUMNS exactly, as many neighbours are texts and a swap would not be
  // caught by type.
  const SqliteValue values[] = {
      columns->goal_id,
      goal.declared_by_key_id,
      sqlite_time_text(goal.declared_at),
      goal.goal_text,
      columns->goal_text_canonical,
      std::string(columns->scope_kind),
      sqlite_optional_text(columns->scope_cohort_id),
      std::string(columns->meta_dimension),
      goal.meta_goal_alignment.rationale,
      sqlite_optional_text(columns->meta_deliberation),
      sqlite_time_value(goal.retired_at),
      columns->persist_row_hash,
  };
  // Insert and hash read under one hold of the lock, so no other put of this connection lands
  // between them; a row of another process is skipped by the insert and compared below.
  auto conn = lock();
  {
    // The block ends the insert statement's lifetime before the hash query below begins.
    auto stmt = conn->prepare(SQLITE_GOAL_INSERT_SQL);
    if (!stmt) return std::unexpected(sqlite_goal_insert_failed(stmt.error()));
    if (auto bound = bind_values(*stmt, values); !bound)
      return std::unexpected(sqlite_goal_insert_failed(bound.error()));
    if (auto done = stmt->step(); !done) return std::unexpected(sqlite_goal_insert_failed(done.error()));
    // One changed row means that the goal is new and the work is done. Zero means that the goal_id
    // was taken. The count belongs to the connection's latest write, so it has to be read under
    // the same lock, before another statement writes.
    if (conn->changes() == 1) return {};
  }
  auto check_failed = [](const SqliteError& e) { return labelled("conflict check", e.message); };
  auto stmt = conn->cached(SQLITE_GOAL_STORED_HASH_SQL);
  if (!stmt) return std::unexpected(check_failed(stmt.error()));
  if (auto bound = stmt->bind_text(1, columns->goal_id); !bound)
    return std::unexpected(check_failed(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(check_failed(row.error()));
  if (!*row) return {};
  auto stored = sqlite_read<std::string>(*stmt, 0);
  if (!stored) return std::unexpected(check_failed(stored.error()));
  // Equal hashes mean the same goal was put before, so a caller may repeat a put whose outcome it
  // did not learn.
  if (*stored == columns->persist_row_hash) return {};
  return std::unexpected(goal_conflict(goal));
}

auto SqliteBackend::get_goal(const Uuid& goal_id) const -> federation::Result<std::optional<Goal>> {
  auto rows =
      sqlite_select_rows(*this, SQLITE_GOAL_GET_SQL, goal_id.to_string(), GOAL_GET_LABEL, sqlite_row_to_goal);
  MORVA_TRY(rows);
  // An unknown id is a success without a value, which keeps it distinct from a failed read. Taking
  // the front row is enough because goal_id is the unique key that the insert's conflict rule
  // rests on.
  if (rows->empty()) return std::optional<Goal>();
  return std::optional<Goal>(std::move(rows->front()));
}

auto SqliteBackend::list_goals(GoalsFilter filter) const -> federation::Result<std::vector<Goal>> {
  const GoalFilterClause clause = filter_clause(filter, '?');
  // The goal_id breaks ties between goals declared at the same time, so the listing order is the
  // same from call to call. An empty where leaves only an extra space in the statement.
  const std::string sql =
      fmt::format("SELECT {} FROM goals {} ORDER BY declared_at, goal_id", GOAL_COLUMNS, clause.where);
  // Copied in order, so the value at index 0 meets placeholder ?1. Only the placeholders are in
  // the SQL text, never the filter values.
  const std::vector<SqliteValue> params(clause.params.begin(), clause.params.end());
  return sqlite_select_rows(*this, sql, params, GOAL_LIST_LABEL, sqlite_row_to_goal);
}

auto SqliteBackend::retire_goal(const Uuid& goal_id, Timestamp retired_at) const -> federation::Result<void> {
  auto failed = [](const SqliteError& e) { return labelled("retire_goal", e.message); };
  const std::string id = goal_id.to_string();
  // The lock is held from the existence check through the update, so no other user of this
  // connection can act between the two.
  auto conn = lock();
  {
    auto stmt = conn->cached(SQLITE_GOAL_EXISTS_SQL);
    if (!stmt) return std::unexpected(failed(stmt.error()));
    if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(failed(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(failed(row.error()));
    if (!*row) return std::unexpected(absent(goal_id));
  }
  auto stmt = conn->prepare(SQLITE_GOAL_RETIRE_SQL);
  if (!stmt) return std::unexpected(failed(stmt.error()));
  // The id comes first and the time second, matching ?1 and ?2 by number even though ?2 appears
  // first in the statement's text.
  const SqliteValue values[] = {id, sqlite_time_text(retired_at)};
  if (auto bound = bind_values(*stmt, values); !bound) return std::unexpected(failed(bound.error()));
  // The number of changed rows is not looked at: the goal was found above, so zero here means that
  // it was already retired, and that counts as success.
  if (auto done = stmt->step(); !done) return std::unexpected(failed(done.error()));
  return {};
}

// ---- Postgres ----

auto PostgresBackend::put_goal(Goal goal) const -> federation::Result<void> {
  // The connection is taken before the goal is hashed, so an exhausted or failing pool is reported
  // ahead of a hash error. The insert and the hash read then use this one connection.
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto columns = goal_columns(goal);
  MORVA_TRY(columns);
  const PgParam params[] = {
      PgParam::text(columns->goal_id),
      PgParam::text(goal.declared_by_key_id),
      PgParam::text(pg_timestamp_text(goal.declared_at)),
      PgParam::text(goal.goal_text),
      PgParam::text(columns->goal_text_canonical),
      PgParam::text(columns->scope_kind),
      pg_optional_text(columns->scope_cohort_id),
      PgParam::text(columns->meta_dimension),
      PgParam::text(goal.meta_goal_alignment.rationale),
      pg_optional_text(columns->meta_deliberation),
      pg_optional_time(goal.retired_at),
      PgParam::text(columns->persist_row_hash),
  };
  // When two puts of one goal_id race, Postgres makes the later insert wait until the earlier
  // transaction ends. If that one commits, this insert adds no row and the hash comparison below
  // decides between success and Conflict.
  auto inserted = (*conn)->execute(PG_GOAL_INSERT_SQL, params);
  if (!inserted) return std::unexpected(pg_goal_insert_failed(inserted.error()));
  if (inserted->affected_rows() == 1) return {};

  const PgParam key[] = {PgParam::text(columns->goal_id)};
  auto stored = (*conn)->execute(PG_GOAL_STORED_HASH_SQL, key);
  if (!stored) return std::unexpected(labelled("put_goal conflict check", stored.error().message));
  if (stored->rows() == 0) return {};
  // The column is read by name. PgRow only points at the stored result, which therefore has to
  // stay alive during the read.
  auto hash = pg_read<std::string>(PgRow{&*stored, 0}, "persist_row_hash");
  if (!hash) return std::unexpected(labelled("put_goal conflict check", hash.error().message));
  if (*hash == columns->persist_row_hash) return {};
  return std::unexpected(goal_conflict(goal));
}

auto PostgresBackend::get_goal(const Uuid& goal_id) const -> federation::Result<std::optional<Goal>> {
  auto rows = pg_select_rows(*this, PG_GOAL_GET_SQL, PgParam::text(goal_id.to_string()), GOAL_GET_LABEL,
                             pg_row_to_goal);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<Goal>();
  return std::optional<Goal>(std::move(rows->front()));
}

auto PostgresBackend::list_goals(GoalsFilter filter) const -> federation::Result<std::vector<Goal>> {
  // The connection is obtained here and passed to pg_select_rows_on, unlike in get_goal, which
  // hands the backend itself to its helper.
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const GoalFilterClause clause = filter_clause(filter, '$');
  const std::string sql = fmt::format("SELECT {} FROM morvalens.goals {} ORDER BY declared_at, goal_id",
                                      PG_GOAL_COLUMNS, clause.where);
  std::vector<PgParam> params;
  params.reserve(clause.params.size());
  // Text binding suits each filter value, as filter_clause produces strings only. The order is
  // kept, so the first one becomes $1.
  for (const std::string& p : clause.params) params.push_back(PgParam::text(p));
  return pg_select_rows_on(**conn, sql, params, GOAL_LIST_LABEL, pg_row_to_goal);
}

auto PostgresBackend::retire_goal(const Uuid& goal_id, Timestamp retired_at) const
    -> federation::Result<void> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const std::string id = goal_id.to_string();
  const PgParam key[] = {PgParam::text(id)};
  // No lock spans the two statements here. When two retirements overlap, it is the IS NULL test
  // inside the update, not this read, that lets only the first one set the time.
  auto found = (*conn)->execute(PG_GOAL_EXISTS_SQL, key);
  if (!found) return std::unexpected(labelled("retire_goal existence", found.error().message));
  if (found->rows() == 0) return std::unexpected(absent(goal_id));
  const PgParam params[] = {PgParam::text(id), PgParam::text(pg_timestamp_text(retired_at))};
  auto updated = (*conn)->execute(PG_GOAL_RETIRE_SQL, params);
  // The label says "update" where the earlier one says "existence", so the error text shows which
  // of the two statements failed. As on SQLite, an update that matches no row is not reported.
  if (!updated) return std::unexpected(labelled("retire_goal update", updated.error().message));
  return {};
}

}  // namespace morva::persist::store
