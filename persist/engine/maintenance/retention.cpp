// The managed tables and their time columns, and the policies' set, get, list and pass on both
// backends. Table and column enter the DELETE's text only after the managed list has named them.
#include "persist/engine/maintenance/retention.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/engine/maintenance_pg.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_retention_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_retention.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace morva::persist::engine::maintenance {
namespace {

using records::RetentionPolicy;
using records::RetentionPolicyRow;
using records::RetentionReport;
using store::MaintenanceError;

// The numbers are unsigned in a policy but are stored as signed 64-bit integers, so this is the
// highest value that survives the round trip.
constexpr std::uint64_t MAX_STORED = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// These arrays list the time columns a policy may choose for a table. The managed tables refer to
// them, so they need static storage.
constexpr std::string_view TS[] = {"ts"};
constexpr std::string_view OBSERVED[] = {"observed_at"};
constexpr std::string_view QUEUE_DONE[] = {"delivered_at", "abandoned_at"};
// Either column is accepted, and the policy's choice changes what min_keep_secs counts from: the
// observation or the expiry.
constexpr std::string_view TELEMETRY[] = {"observed_at", "expires_at"};

// Operational history only: trace events and their model calls, finished queue rows, edge
// detections and telemetry. A pending queue row has no delivered or abandoned time, so it stays.
constexpr ManagedTable SQLITE_TABLES[] = {
    {"edge_detection_events", OBSERVED},
    {"edge_outbound_queue", QUEUE_DONE},
    {"morvagraph_telemetry_metrics", TELEMETRY},
    {"trace_events", TS},
    {"trace_llm_calls", TS},
};
// The same five tables as above under their schema-qualified names. A new table needs an entry in
// both lists and a pair in SAME_TABLE, or its name will not carry over between backends.
constexpr ManagedTable PG_TABLES[] = {
    {"morvagraph.telemetry_metrics", TELEMETRY},
    {"morvalens.edge_detection_events", OBSERVED},
    {"morvalens.edge_outbound_queue", QUEUE_DONE},
    {"morvalens.trace_events", TS},
    {"morvalens.trace_llm_calls", TS},
};
// One table's two names, so that a host's policy names one table whichever backend it runs on.
constexpr std::pair<std::string_view, std::string_view> SAME_TABLE[] = {
    {"edge_detection_events", "morvalens.edge_detection_events"},
    {"edge_outbound_queue", "morvalens.edge_outbound_queue"},
    {"morvagraph_telemetry_metrics", "morvagraph.telemetry_metrics"},
    {"trace_events", "morvalens.trace_events"},
    {"trace_llm_calls", "morvalens.trace_llm_calls"},
};

// For requests the caller can correct, as opposed to failed(), which reports a backend error.
MaintenanceError invalid(std::string text) {
  return {MaintenanceError::Kind::InvalidArgument, std::move(text)};
}
MaintenanceError failed(std::string_view label, std::string_view message) {
  return MaintenanceError::backend(fmt::format("{}: {}", label, message));
}

// Has to pass before set_on, whose casts to a signed integer assume it. A min_keep_secs of
// 9223372036854775808 is refused here; cast unchecked it would be stored as a negative number.
MaintenanceResult<void> check_numbers(const RetentionPolicy& policy) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> numbers[] = {
      {"min_keep_secs", policy.min_keep_secs},
      {"pressure_trigger_bytes", policy.pressure_trigger_bytes},
      {"pressure_target_bytes", policy.pressure_target_bytes},
      {"interval_secs", policy.interval_secs},
  };
  // An absent pressure value passes, since it is stored as NULL.
  for (const auto& [name, value] : numbers) {
    if (value && *value > MAX_STORED)
      return std::unexpected(
          invalid(fmt::format("{} {} exceeds the largest storable value {}", name, *value, MAX_STORED)));
  }
  return {};
}

// An absent value becomes monostate, the variant's NULL, so that "no limit set" stays distinct
// from a limit of 0.
store::SqliteValue optional_number(const std::optional<std::uint64_t>& v) {
  if (!v) return std::monostate{};
  return static_cast<std::int64_t>(*v);
}
// Sent as decimal text; the server converts it to the type of the column it is inserted into.
store::PgParam pg_number(std::uint64_t v) { return store::PgParam::text(std::to_string(v)); }
store::PgParam pg_optional_number(const std::optional<std::uint64_t>& v) {
  return v ? pg_number(*v) : store::PgParam::null();
}

// Rows older than the result may go. With min_keep_secs 3600 and `now` at noon the cutoff is
// 11:00. The subtraction is checked, so a huge keep time gives an error naming the policy and not
// a wrapped time.
MaintenanceResult<Timestamp> cutoff_of(Timestamp now, const RetentionPolicyRow& row) {
  auto cutoff = now.checked_sub(Duration::from_secs(row.policy.min_keep_secs));
  if (!cutoff)
    return std::unexpected(
        invalid(fmt::format("retention policy {}: min_keep_secs {} reaches before the earliest time",
                            text::debug_str(row.table_name), row.policy.min_keep_secs)));
  return *cutoff;
}

// Pressure counts only when both values are set. With just one of them the table is pruned by age
// on every pass, and its report never says exhausted.
bool pressure_gated(const RetentionPolicy& policy) {
  return policy.pressure_trigger_bytes && policy.pressure_target_bytes;
}

// ---- SQLite ----

MaintenanceResult<void> set_on(const store::SqliteBackend& backend, const std::string& table,
                               const RetentionPolicy& policy) {
  // The time and the values are prepared before the lock is taken, so the lock covers only the
  // statement.
  const std::string updated_at = store::sqlite_time_text(Timestamp::now());
  const store::SqliteValue values[] = {
      table,
      policy.time_column,
      static_cast<std::int64_t>(policy.min_keep_secs),
      optional_number(policy.pressure_trigger_bytes),
      optional_number(policy.pressure_target_bytes),
      static_cast<std::int64_t>(policy.interval_secs),
      updated_at,
  };
  auto conn = backend.lock();
  // There is one row per table name, so setting a policy again replaces it whole. A new policy
  // without pressure values overwrites the earlier ones with NULL; nothing is merged.
  auto stmt = conn->prepare(
      "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
      "CONFLICT(table_name) "
      "DO UPDATE SET time_column = excluded.time_column, min_keep_secs = excluded.min_keep_secs, "
      "pressure_trigger_bytes = excluded.pressure_trigger_bytes, pressure_target_bytes = "
      "excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, updated_at = "
      "excluded.updated_at");
  if (!stmt) return std::unexpected(failed("set_retention", stmt.error().message));
  if (auto bound = store::bind_values(*stmt, values); !bound)
    return std::unexpected(failed("set_retention", bound.error().message));
  if (auto done = stmt->step(); !done) return std::unexpected(failed("set_retention", done.error().message));
  return {};
}

// Three outcomes: an error, an empty optional when the table has no policy, or the policy.
MaintenanceResult<std::optional<RetentionPolicy>> get_on(const store::SqliteBackend& backend,
                                                         const std::string& table) {
  constexpr std::string_view label = "get_retention";
  auto conn = backend.lock();
  auto stmt = conn->prepare(
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "retention_policies WHERE table_name = ?1");
  if (!stmt) return std::unexpected(failed(label, stmt.error().message));
  if (auto b = stmt->bind_text(1, table); !b) return std::unexpected(failed(label, b.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(failed(label, row.error().message));
  if (!*row) return std::optional<RetentionPolicy>();
  auto time_column = store::sqlite_read<std::string>(*stmt, "time_column");
  if (!time_column) return std::unexpected(failed(label, time_column.error().message));
  // Read as signed, the way they are stored. The conversion to the policy's types is left to
  // retention_policy_from_stored, which can refuse a row.
  auto min_keep = store::sqlite_read<std::int64_t>(*stmt, "min_keep_secs");
  if (!min_keep) return std::unexpected(failed(label, min_keep.error().message));
  auto trigger = store::sqlite_read<std::optional<std::int64_t>>(*stmt, "pressure_trigger_bytes");
  if (!trigger) return std::unexpected(failed(label, trigger.error().message));
  auto target = store::sqlite_read<std::optional<std::int64_t>>(*stmt, "pressure_target_bytes");
  if (!target) return std::unexpected(failed(label, target.error().message));
  auto interval = store::sqlite_read<std::int64_t>(*stmt, "interval_secs");
  if (!interval) return std::unexpected(failed(label, interval.error().message));
  // The keep time comes before the column name in this call, unlike the order of the SELECT.
  auto policy =
      records::retention_policy_from_stored(*min_keep, std::move(*time_column), *trigger, *target, *interval);
  if (!policy) return std::unexpected(failed(label, policy.error().text));
  return std::optional<RetentionPolicy>(std::move(*policy));
}

std::expected<std::uint64_t, MaintenanceError> sqlite_pragma(store::SqliteDb& db, std::string_view pragma) {
  auto stmt = db.prepare(pragma);
  if (!stmt) return std::unexpected(failed("run_retention", stmt.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(failed("run_retention", row.error().message));
  if (!*row) return std::unexpected(failed("run_retention", fmt::format("{} gave no row", pragma)));
  auto value = store::sqlite_read<std::int64_t>(*stmt, 0);
  if (!value) return std::unexpected(failed("run_retention", value.error().message));
  // A negative value becomes 0, because casting it straight to unsigned would give an enormous
  // size and open every pressure gate.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*value, 0));
}

// Size of the whole database and not of one table: 1000 pages of 4096 bytes give 4096000.
std::expected<std::uint64_t, MaintenanceError> sqlite_size(store::SqliteDb& db) {
  auto pages = sqlite_pragma(db, "PRAGMA page_count");
  if (!pages) return pages;
  auto page_size = sqlite_pragma(db, "PRAGMA page_size");
  if (!page_size) return page_size;
  return *pages * *page_size;
}

// Handles the policies one after another. An error ends the pass and returns no reports, not even
// for tables already handled.
MaintenanceResult<std::vector<RetentionReport>> run_on(const store::SqliteBackend& backend, Timestamp now) {
  auto policies = store::list_retention(backend);
  MORVA_TRY(policies);
  // Takes the lock for one measurement and lets it go on return. Holding it across the loop would
  // keep other users of the connection out for the whole pass.
  auto size_now = [&]() {
    auto conn = backend.lock();
    return sqlite_size(conn.db());
  };
  std::vector<RetentionReport> out;
  for (const auto& row : *policies) {
    // Checked again although set_retention did so, because the names now come from a stored row
    // and are about to become SQL text. `false` selects the SQLite list.
    MORVA_TRY(check_retention_target(false, row.table_name, row.policy.time_column));
    auto size = size_now();
    MORVA_TRY(size);
    auto cutoff = cutoff_of(now, row);
    MORVA_TRY(cutoff);
    const bool gated = pressure_gated(row.policy);
    // Below the trigger nothing is deleted, but a report is still added, marked as not run. With a
    // trigger of 1000 bytes, a size of 999 skips the table and 1000 goes on.
    if (gated && *size < *row.policy.pressure_trigger_bytes) {
      out.push_back({row.table_name, false, 0, *size, false});
      continue;
    }
    // Both names are on the managed list, so they are fixed words of this file. The rows go in
    // turns (an ingest waits for one turn, not the pass).
    const store::SqliteValue before[] = {store::sqlite_time_text(*cutoff)};
    // julianday turns both sides into numbers, so times are compared as instants and not as text.
    // A NULL time gives NULL, which is not true, so such a row stays. The placeholder is ?3
    // although `before` holds one value; its number has to agree with what sqlite_delete_in_turns
    // binds.
    auto deleted = store::sqlite_delete_in_turns(
        backend, row.table_name, fmt::format("julianday({}) < julianday(?3)", row.policy.time_column),
        before);
    if (!deleted) return std::unexpected(failed("run_retention", deleted.error().message));
    bool exhausted = false;
    if (gated) {
      auto after = size_now();
      MORVA_TRY(after);
      // Says that the database is still at or above the target after every row past the cutoff was
      // deleted. The pass never cuts into min_keep_secs to get lower.
      exhausted = *after >= *row.policy.pressure_target_bytes;
    }
    // The size reported is the one measured before the deletion, the same value the gate was
    // judged on.
    out.push_back({row.table_name, true, *deleted, *size, exhausted});
  }
  return out;
}

// ---- Postgres ----

std::expected<store::PooledConnection, MaintenanceError> pg_connection(
    const store::PostgresBackend& backend) {
  auto conn = backend.pool_get_once();
  if (!conn)
    return std::unexpected(
        MaintenanceError::backend(fmt::format("retention pool: {}", conn.error().message)));
  // Moves the connection out to the caller, who holds it for as long as the returned object lives.
  return std::move(*conn);
}

MaintenanceResult<void> set_on(const store::PostgresBackend& backend, const std::string& table,
                               const RetentionPolicy& policy) {
  auto conn = pg_connection(backend);
  MORVA_TRY(conn);
  const store::PgParam params[] = {
      store::PgParam::text(table),
      store::PgParam::text(policy.time_column),
      pg_number(policy.min_keep_secs),
      pg_optional_number(policy.pressure_trigger_bytes),
      pg_optional_number(policy.pressure_target_bytes),
      pg_number(policy.interval_secs),
  };
  // The same replace-whole upsert as on SQLite, except that updated_at comes from the server's
  // clock and not from this process.
  auto done = (*conn)->execute(
      "INSERT INTO morvalens.retention_policies (table_name, time_column, min_keep_secs, "
      "pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT "
      "(table_name) DO UPDATE SET time_column = EXCLUDED.time_column, min_keep_secs = "
      "EXCLUDED.min_keep_secs, "
      "pressure_trigger_bytes = EXCLUDED.pressure_trigger_bytes, pressure_target_bytes = "
      "EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, updated_at = now()",
      params);
  if (!done) return std::unexpected(store::pg_error_with_db_message(done.error(), "set_retention"));
  return {};
}

MaintenanceResult<std::optional<RetentionPolicy>> get_on(const store::PostgresBackend& backend,
                                                         const std::string& table) {
  auto conn = pg_connection(backend);
  MORVA_TRY(conn);
  const store::PgParam params[] = {store::PgParam::text(table)};
  auto rows = (*conn)->execute(
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "morvalens.retention_policies WHERE table_name = $1",
      params);
  if (!rows) return std::unexpected(store::pg_error_with_db_message(rows.error(), "get_retention"));
  // No stored policy is an empty result, not an error.
  if (rows->rows() == 0) return std::optional<RetentionPolicy>();
  auto policy = store::pg_row_to_retention_policy(store::PgRow{&*rows, 0});
  MORVA_TRY(policy);
  return std::optional<RetentionPolicy>(std::move(*policy));
}

// Measures the whole current database, so the pressure values of every policy are compared with
// the same figure and not with the size of their own table.
std::expected<std::uint64_t, MaintenanceError> pg_size(store::PgConn& conn) {
  auto rows = conn.execute("SELECT pg_database_size(current_database())");
  if (!rows) return std::unexpected(store::pg_error_with_db_message(rows.error(), "pg_database_size"));
  if (rows->rows() != 1) return std::unexpected(failed("pg_database_size", "expected one row"));
  auto size = store::pg_read<std::int64_t>(store::PgRow{&*rows, 0}, store::PgColumn(0));
  if (!size) return std::unexpected(failed("pg_database_size", size.error().message));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
}

// No transaction is opened around the loop, so each DELETE stands on its own, and those already
// done remain when a later table fails. One connection serves all tables.
MaintenanceResult<std::vector<RetentionReport>> run_on(const store::PostgresBackend& backend, Timestamp now) {
  auto policies = engine::list_retention(backend);
  MORVA_TRY(policies);
  auto conn = pg_connection(backend);
  MORVA_TRY(conn);
  std::vector<RetentionReport> out;
  for (const auto& row : *policies) {
    MORVA_TRY(check_retention_target(true, row.table_name, row.policy.time_column));
    auto size = pg_size(**conn);
    MORVA_TRY(size);
    auto cutoff = cutoff_of(now, row);
    MORVA_TRY(cutoff);
    const bool gated = pressure_gated(row.policy);
    if (gated && *size < *row.policy.pressure_trigger_bytes) {
      out.push_back({row.table_name, false, 0, *size, false});
      continue;
    }
    const store::PgParam params[] = {store::PgParam::text(to_rfc3339(*cutoff))};
    // Identifiers cannot be bound as parameters, so the two names are formatted in, which is why
    // the check above must come first. The cutoff is bound. A row whose time is NULL does not
    // match and stays.
    auto done = (*conn)->execute(
        fmt::format("DELETE FROM {} WHERE {} < $1::timestamptz", row.table_name, row.policy.time_column),
        params);
    if (!done) return std::unexpected(store::pg_error_with_db_message(done.error(), "run_retention DELETE"));
    // Done right after the DELETE and not at the end, so the results are dropped even when a later
    // table ends the pass with an error. A DELETE that matched nothing leaves them alone.
    if (done->affected_rows() > 0) backend.forget_analytics_results();
    bool exhausted = false;
    if (gated) {
      auto after = pg_size(**conn);
      MORVA_TRY(after);
      exhausted = *after >= *row.policy.pressure_target_bytes;
    }
    out.push_back({row.table_name, true, done->affected_rows(), *size, exhausted});
  }
  return out;
}

}  // namespace

// The span points at constants with static storage, so callers may keep it.
std::span<const ManagedTable> retention_managed_tables(bool postgres) {
  if (postgres) return PG_TABLES;
  return SQLITE_TABLES;
}

// Accepts a table only under the name used on the given backend, so names from callers go through
// retention_table_name first.
MaintenanceResult<void> check_retention_target(bool postgres, std::string_view table,
                                               std::string_view time_column) {
  // The form of both names is checked before the lists are searched, so a malformed name gets the
  // identifier error and not the "not managed" one.
  for (std::string_view name : {table, time_column}) {
    if (auto ok = records::validate_sql_identifier(name); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const auto& managed : retention_managed_tables(postgres)) {
    if (managed.table != table) continue;
    if (std::find(managed.time_columns.begin(), managed.time_columns.end(), time_column) !=
        managed.time_columns.end())
      return {};
    // The table was found, so the search ends here with the columns it accepts. For trace_events
    // with observed_at, the message says that ts is expected.
    return std::unexpected(invalid(
        fmt::format("table {} is not judged by the column {} (expected one of: {})", text::debug_str(table),
                    text::debug_str(time_column), fmt::join(managed.time_columns, ", "))));
  }
  std::vector<std::string_view> names;
  for (const auto& managed : retention_managed_tables(postgres)) names.push_back(managed.table);
  return std::unexpected(invalid(fmt::format("table {} is not managed by retention (expected one of: {})",
                                             text::debug_str(table), fmt::join(names, ", "))));
}

// Takes either name and returns the one for the backend: "trace_events" becomes
// "morvalens.trace_events" on Postgres and stays as it is on SQLite. An unknown name comes back
// unchanged, so a later error quotes what the caller wrote.
std::string retention_table_name(bool postgres, std::string_view table) {
  for (const auto& [sqlite_name, pg_name] : SAME_TABLE) {
    if (table == sqlite_name || table == pg_name) return std::string(postgres ? pg_name : sqlite_name);
  }
  return std::string(table);
}

// Translates the name, checks table, column and numbers, and only then touches the database. The
// translated name is the one stored, so a table has one policy row whichever name the caller used.
MaintenanceResult<void> set_retention(const BackendDispatch& backend, const std::string& table_name,
                                      const RetentionPolicy& policy) {
  const bool postgres = is_postgres(backend);
  const std::string table = retention_table_name(postgres, table_name);
  if (auto ok = check_retention_target(postgres, table, policy.time_column); !ok) return ok;
  if (auto ok = check_numbers(policy); !ok) return ok;
  return visit_backend(backend, [&](const auto& b) { return set_on(b, table, policy); });
}

MaintenanceResult<std::optional<RetentionPolicy>> get_retention(const BackendDispatch& backend,
                                                                const std::string& table_name) {
  // The name is translated but not checked against the managed list; one that has no stored row
  // gives an empty optional.
  const std::string table = retention_table_name(is_postgres(backend), table_name);
  return visit_backend(backend, [&](const auto& b) { return get_on(b, table); });
}

MaintenanceResult<std::vector<RetentionPolicyRow>> list_retention(const BackendDispatch& backend) {
  return visit_backend(backend, [&](const auto& b) {
    // The two functions live in different namespaces, so overloading on the backend type does not
    // choose between them. The branch not taken is discarded for each type, which works only
    // because the lambda is generic.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, store::SqliteBackend>) {
      return store::list_retention(b);
    } else {
      return engine::list_retention(b);
    }
  });
}

// `now` comes from the caller and is used for every policy, so all cutoffs of one pass are
// measured from the same instant.
MaintenanceResult<std::vector<RetentionReport>> run_retention(const BackendDispatch& backend, Timestamp now) {
  return visit_backend(backend, [&](const auto& b) { return run_on(b, now); });
}

}  // namespace morva::persist::engine::maintenance
