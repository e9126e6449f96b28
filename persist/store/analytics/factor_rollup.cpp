// The hourly rollup on both backends. The two refreshes fill the score columns differently
// (SQLite sums per-trace averages and counts traces, Postgres sums and counts events); the trace
// counts mean the same on both.
#include "persist/store/analytics/factor_rollup.hpp"

#include "base/try.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>

namespace morva::persist::store {
namespace {

// The 21 names are matched by position to what both refresh statements select: five key columns,
// the trace count, three sum and count pairs, the override and fragility counts, five check
// failures and the two audit counts. Moving a name here means moving its expression in both
// builders.
constexpr std::string_view ROLLUP_COLUMNS =
    "bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, trace_count, csdma_sum, "
    "csdma_n, "
    "k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, override_trace_count, "
    "fragility_trace_count, "
    "conscience_fail_trace_count, entropy_fail_trace_count, coherence_fail_trace_count, "
    "optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count, audit_seq_trace_count, "
    "audit_sig_trace_count";

// Each total is replaced, not added to, so folding an hour twice gives the same row; in return a
// refresh must read the whole hour it writes. The COALESCE calls make NULL keys equal to each
// other, since a unique index by default treats NULLs as distinct and would let a second row in.
// The conflict target has to match a unique index on these same expressions.
constexpr std::string_view ROLLUP_CONFLICT =
    " ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
    "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET trace_count = "
    "excluded.trace_count, "
    "csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, "
    "k_eff_n = excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, "
    "correlation_risk_n = excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, "
    "fragility_trace_count = excluded.fragility_trace_count, "
    "conscience_fail_trace_count = excluded.conscience_fail_trace_count, "
    "entropy_fail_trace_count = excluded.entropy_fail_trace_count, "
    "coherence_fail_trace_count = excluded.coherence_fail_trace_count, "
    "optimization_veto_fail_trace_count = excluded.optimization_veto_fail_trace_count, "
    "epistemic_humility_fail_trace_count = excluded.epistemic_humility_fail_trace_count, "
    "audit_seq_trace_count = excluded.audit_seq_trace_count, audit_sig_trace_count = "
    "excluded.audit_sig_trace_count";

// The five check failures, each counted over CONSCIENCE_RESULT events whose member is false.
constexpr std::string_view CHECK_MEMBERS[] = {"conscience_passed", "entropy_passed", "coherence_passed",
                                              "optimization_veto_passed", "epistemic_humility_passed"};
constexpr std::string_view SCORE_MEMBERS[] = {"csdma_plausibility_score", "idma_k_eff",
                                              "idma_correlation_risk"};

}  // namespace

// The inner query folds events to one row per trace within an hour and key, and the outer one
// folds those rows into the bucket, so COUNT(*) there counts traces. Two events of one trace
// scoring 0.4 and 0.8 add 0.6 to the sum and 1 to the count, where the Postgres form adds 1.2 and
// 2. With bounded set, the text holds a ?1 that the caller must bind.
std::string sqlite_factor_rollup_upsert_sql(bool bounded) {
  std::string per_trace =
      "SELECT strftime('%Y-%m-%dT%H:00:00Z', te.ts) AS bucket, te.agent_id_hash, te.deployment_domain, "
      "te.cohort_scope, te.cohort_target_id, te.trace_id";
  // AVG skips events without the member and is NULL if none has it, while the presence flag is
  // then 0. An event lacking the score therefore does not pull the average down.
  for (std::size_t i = 0; i < std::size(SCORE_MEMBERS); ++i) {
    per_trace += fmt::format(
        ", AVG(json_extract(te.payload, '$.{0}')) AS score_avg_{1}, "
        "MAX(json_extract(te.payload, '$.{0}') IS NOT NULL) AS score_present_{1}",
        SCORE_MEMBERS[i], i);
  }
  // A comparison yields 1 or 0, so MAX over the events asks whether at least one of them matches.
  // JSON true reads as 1, a missing member makes the comparison NULL, and COALESCE turns an
  // all-NULL trace into 0. The fragility flag counts on events of whatever type.
  per_trace +=
      ", COALESCE(MAX(te.event_type = 'CONSCIENCE_RESULT' AND json_extract(te.payload, "
      "'$.action_was_overridden') = "
      "1), 0) AS overridden, COALESCE(MAX(json_extract(te.payload, '$.idma_fragility_flag') = 1), 0) AS "
      "fragile";
  // The comparison is with 0 and not a negated test for 1, so an absent check result is not taken
  // for a failure.
  for (std::size_t i = 0; i < std::size(CHECK_MEMBERS); ++i) {
    per_trace += fmt::format(
        ", COALESCE(MAX(te.event_type = 'CONSCIENCE_RESULT' AND json_extract(te.payload, '$.{}') = 0), 0) AS "
        "check_failed_{}",
        CHECK_MEMBERS[i], i);
  }
  // IS NOT NULL is itself never NULL, so these flags need no COALESCE. Rows whose cohort_scope is
  // NULL stay out along with self and family rows, because NOT IN gives NULL for them.
  per_trace +=
      ", MAX(te.audit_sequence_number IS NOT NULL) AS has_seq, MAX(te.audit_signature IS NOT NULL) AS "
      "has_sig "
      "FROM trace_events_visible te WHERE te.cohort_scope NOT IN ('self', 'family')";
  if (bounded) per_trace += " AND te.ts >= ?1";
  // A trace with events at 10:59 and 11:01 forms two groups and counts once in each hour's bucket.
  per_trace +=
      " GROUP BY bucket, te.agent_id_hash, te.deployment_domain, te.cohort_scope, te.cohort_target_id, "
      "te.trace_id";

  std::string outer = fmt::format(
      "INSERT INTO trace_events_factor_rollup_1h ({}) SELECT bucket, agent_id_hash, "
      "deployment_domain, cohort_scope, cohort_target_id, COUNT(*)",
      ROLLUP_COLUMNS);
  for (std::size_t i = 0; i < std::size(SCORE_MEMBERS); ++i) {
    // SUM is NULL if no trace in the bucket has the score, and COALESCE stores 0 instead; the
    // matching count of 0 tells that apart from a real sum of 0.
    outer += fmt::format(", COALESCE(SUM(score_avg_{0}), 0), SUM(score_present_{0})", i);
  }
  outer += ", SUM(overridden), SUM(fragile)";
  for (std::size_t i = 0; i < std::size(CHECK_MEMBERS); ++i)
    outer += fmt::format(", SUM(check_failed_{})", i);
  // "WHERE true" keeps the parser from reading ON CONFLICT as part of the SELECT.
  outer += ", SUM(has_seq), SUM(has_sig) FROM (" + per_trace +
           ") WHERE true GROUP BY bucket, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id";
  return outer + std::string(ROLLUP_CONFLICT);
}

// Works in one pass over the events: DISTINCT trace ids take the place of the per-trace subquery,
// so a trace with five matching events still counts once.
std::string pg_factor_rollup_upsert_sql(bool bounded) {
  std::string sql = fmt::format(
      "INSERT INTO morvalens.trace_events_factor_rollup_1h ({}) SELECT date_trunc('hour', te.ts), "
      "te.agent_id_hash, "
      "te.deployment_domain, te.cohort_scope, te.cohort_target_id, COUNT(DISTINCT te.trace_id)",
      ROLLUP_COLUMNS);
  for (std::string_view member : SCORE_MEMBERS) {
    sql += fmt::format(", COALESCE(SUM((te.payload->>'{0}')::float8), 0), COUNT(te.payload->>'{0}')", member);
  }
  // FILTER drops rows whose condition is NULL, so an event without the flag does not count. No
  // COALESCE is needed, as COUNT over no rows is 0.
  sql +=
      ", COUNT(DISTINCT te.trace_id) FILTER (WHERE te.event_type = 'CONSCIENCE_RESULT' AND "
      "(te.payload->>'action_was_overridden')::bool), COUNT(DISTINCT te.trace_id) FILTER (WHERE "
      "(te.payload->>'idma_fragility_flag')::bool)";
  for (std::string_view member : CHECK_MEMBERS) {
    sql += fmt::format(
        ", COUNT(DISTINCT te.trace_id) FILTER (WHERE te.event_type = 'CONSCIENCE_RESULT' AND "
        "(te.payload->>'{}')::bool = false)",
        member);
  }
  sql +=
      ", COUNT(DISTINCT te.trace_id) FILTER (WHERE te.audit_sequence_number IS NOT NULL), "
      "COUNT(DISTINCT te.trace_id) FILTER (WHERE te.audit_signature IS NOT NULL) FROM morvalens.trace_events "
      "te "
      "WHERE te.cohort_scope NOT IN ('self', 'family')";
  if (bounded) sql += " AND te.ts >= $1";
  // The numbers refer to the first five selected expressions, so the keys must stay in front of
  // the trace count.
  return sql + " GROUP BY 1, 2, 3, 4, 5" + std::string(ROLLUP_CONFLICT);
}

namespace {

// The refold bound: the start of the hour holding the watermark, one hour back.
Timestamp refold_bound(Timestamp watermark) {
  const std::int64_t secs = watermark.unix_seconds();
  // C++ remainders take the sign of the dividend; adding 3600 and reducing again keeps the result
  // in 0 to 3599 before the epoch too. For 7530 the remainder is 330 and the hour 7200; for -1 it
  // is 3599 and the hour -3600, not 0.
  const std::int64_t hour = secs - ((secs % 3600) + 3600) % 3600;
  // The bound has to fall on a whole hour because the upsert overwrites: starting at 10:30 would
  // replace the 10:00 bucket with its later events alone. A watermark of 11:20 gives 10:00, so
  // events that came late for the previous hour are folded too.
  return Timestamp::from_unix_seconds(hour - 3600);
}

ScoringFactorAggregate zero_aggregate(const std::string& agent, const records::TimeWindow& window) {
  ScoringFactorAggregate a;
  a.agent_id_hash = agent;
  a.window = window;
  a.evaluated_at_unix_ms = Timestamp::now().unix_millis();
  return a;
}

// Request order; each found entry serves its first request, every other occurrence gets zeros.
std::vector<ScoringFactorAggregate> in_request_order(std::map<std::string, ScoringFactorAggregate> found,
                                                     std::span<const std::string> agent_id_hashes,
                                                     const records::TimeWindow& window) {
  std::vector<ScoringFactorAggregate> out;
  out.reserve(agent_id_hashes.size());
  for (const auto& agent : agent_id_hashes) {
    auto it = found.find(agent);
    if (it == found.end()) {
      out.push_back(zero_aggregate(agent, window));
      continue;
    }
    out.push_back(std::move(it->second));
    // Erasing the entry keeps a repeated hash from finding the moved-from value: for A, B, A with
    // just A found, the result is A's counts, zeros, zeros.
    found.erase(it);
  }
  return out;
}

// Runs inside the transaction opened by refresh_factor_rollup, which rolls back on an error
// returned here. The watermark is read first and advanced last, so a failed upsert leaves the old
// one and the next run covers the same hours again.
std::expected<void, QueryError> sqlite_refresh_steps(SqliteDb& db) {
  std::optional<Timestamp> bound;
  {
    auto stmt = db.prepare("SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1");
    if (!stmt) return std::unexpected(query_backend_failure("rollup watermark read", stmt.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(query_backend_failure("rollup watermark read", row.error().message));
    // With no row, or a NULL in it, bound stays empty and the upsert folds the whole history.
    if (*row) {
      auto text = sqlite_read<std::optional<std::string>>(*stmt, 0);
      if (!text) return std::unexpected(query_backend_failure("rollup watermark read", text.error().message));
      if (*text) {
        auto at = sqlite_parse_stored_time(**text, "trace_events_factor_rollup_meta", "last_refreshed_ts");
        if (!at) return std::unexpected(query_backend_failure("rollup watermark read", at.error().message));
        bound = refold_bound(*at);
      }
    }
  }
  {
    // The flag and the bind below must agree: SQLite treats an unbound ?1 as NULL, and ts >= NULL
    // matches no row.
    auto stmt = db.prepare(sqlite_factor_rollup_upsert_sql(bound.has_value()));
    if (!stmt) return std::unexpected(query_backend_failure("rollup upsert", stmt.error().message));
    if (bound) {
      if (auto b = stmt->bind_text(1, sqlite_time_text(*bound)); !b) {
        return std::unexpected(query_backend_failure("rollup upsert", b.error().message));
      }
    }
    if (auto done = stmt->step(); !done)
      return std::unexpected(query_backend_failure("rollup upsert", done.error().message));
  }
  if (auto done = db.execute_script(SQLITE_ROLLUP_WATERMARK_SQL); !done) {
    return std::unexpected(query_backend_failure("rollup watermark advance", done.error().message));
  }
  return {};
}

}  // namespace

std::expected<bool, QueryError> factor_rollup_present(const SqliteBackend& backend) {
  auto conn = backend.lock();
  auto stmt = conn->prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'trace_events_factor_rollup_1h'");
  if (!stmt)
    return std::unexpected(query_backend_failure("factor_rollup_present probe", stmt.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(query_backend_failure("factor_rollup_present probe", row.error().message));
  return *row && stmt->column_int64(0) >= 1;
}

std::expected<bool, QueryError> factor_rollup_present(const PostgresBackend& backend) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  // to_regclass gives NULL for a missing table instead of raising an error, so absence comes back
  // as false.
  auto result = (*conn)->execute(
      "SELECT to_regclass('morvalens.trace_events_factor_rollup_1h') IS NOT NULL AS present");
  if (!result) return std::unexpected(query_backend_failure("factor_rollup probe", result.error().message));
  if (result->rows() != 1)
    return std::unexpected(query_backend_failure("factor_rollup probe", "expected exactly one row"));
  return pg_analytics_get<bool>(PgRow{&*result, 0}, "present");
}

std::expected<void, QueryError> refresh_factor_rollup(const SqliteBackend& backend) {
  auto conn = backend.lock();
  SqliteDb& db = conn.db();
  if (auto begun = db.execute_script("BEGIN DEFERRED"); !begun) {
    return std::unexpected(query_backend_failure("rollup refresh begin", begun.error().message));
  }
  auto steps = sqlite_refresh_steps(db);
  if (steps) {
    auto committed = db.execute_script("COMMIT");
    // Autocommit 0 means a transaction is still open, as after a COMMIT that failed because the
    // database was busy. It is rolled back so that the next user of the connection does not
    // inherit it; the commit's own error is what gets returned.
    if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.execute_script("ROLLBACK");
    if (!committed)
      return std::unexpected(query_backend_failure("rollup refresh commit", committed.error().message));
    return {};
  }
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
  // would then fail; hence the check. The rollback's result is dropped in favour of the error from
  // the steps.
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.execute_script("ROLLBACK");
  return steps;
}

std::expected<void, QueryError> refresh_factor_rollup(const PostgresBackend& backend) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  PgConn& pg = **conn;
  if (auto begun = pg.execute("START TRANSACTION"); !begun) {
    return std::unexpected(query_backend_failure("rollup refresh begin", begun.error().message));
  }
  // Any early return leaves the transaction open; the pooled handle rolls it back on release.
  const PgParam lock_key[] = {PgParam::text(std::to_string(FACTOR_ROLLUP_LOCK_KEY))};
  // The try form returns at once instead of waiting, and the lock is tied to the transaction, so
  // commit and rollback both release it.
  auto locked = pg.execute("SELECT pg_try_advisory_xact_lock($1) AS l", lock_key);
  if (!locked) return std::unexpected(query_backend_failure("rollup refresh lock", locked.error().message));
  if (locked->rows() != 1)
    return std::unexpected(query_backend_failure("rollup refresh lock", "expected exactly one row"));
  auto got = pg_analytics_get<bool>(PgRow{&*locked, 0}, "l");
  MORVA_TRY(got);
  // Another session holds the lock, so this call does nothing and still reports success; a caller
  // cannot tell from the result whether it refreshed.
  if (!*got) {
    (void)pg.execute("ROLLBACK");
    return {};
  }
  auto meta =
      pg.execute("SELECT last_refreshed_ts FROM morvalens.trace_events_factor_rollup_meta WHERE id = TRUE");
  if (!meta) return std::unexpected(query_backend_failure("rollup watermark read", meta.error().message));
  // Unlike on SQLite a missing row is an error here; a NULL watermark in the row is what asks for
  // a full fold.
  if (meta->rows() != 1)
    return std::unexpected(query_backend_failure("rollup watermark read", "expected exactly one row"));
  auto watermark = pg_analytics_get<std::optional<Timestamp>>(PgRow{&*meta, 0}, "last_refreshed_ts");
  MORVA_TRY(watermark);
  std::vector<PgParam> bound;
  // Whether this vector is empty decides both the SQL text and the parameter list, so $1 appears
  // exactly when a value is sent for it.
  if (*watermark) bound.push_back(PgParam::text(pg_timestamp_text(refold_bound(**watermark))));
  if (auto upsert = pg.execute(pg_factor_rollup_upsert_sql(!bound.empty()), bound); !upsert) {
    return std::unexpected(query_backend_failure("rollup upsert", upsert.error().message));
  }
  if (auto advance = pg.execute(PG_ROLLUP_WATERMARK_SQL); !advance) {
    return std::unexpected(query_backend_failure("rollup watermark advance", advance.error().message));
  }
  if (auto committed = pg.execute("COMMIT"); !committed) {
    return std::unexpected(query_backend_failure("rollup refresh commit", committed.error().message));
  }
  return {};
}

std::expected<std::vector<ScoringFactorAggregate>, QueryError> factor_rollup_batch(
    const SqliteBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window) {
  const std::size_t n = agent_id_hashes.size();
  std::string ids;
  // For three agents this gives ?1, ?2, ?3, then ?4 and ?5 hold the window. An empty request gives
  // IN (), which SQLite accepts and which matches nothing.
  for (std::size_t i = 1; i <= n; ++i) ids += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  // A null caller limits the read to public kinds, so community rows kept in the rollup are
  // filtered out here, and no values are added.
  auto scope = scope_bind::scope_clause_sqlite(nullptr, "cohort_scope", "cohort_target_id", n + 2);
  // The window is tested against bucket starts, so whole hours go in or stay out: 10:30 to 12:30
  // takes the 11:00 and 12:00 buckets in full and leaves out 10:00.
  const std::string sql = fmt::format(
      "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS "
      "override_trace_count, "
      "SUM(audit_seq_trace_count) AS audit_seq_trace_count, SUM(audit_sig_trace_count) AS "
      "audit_sig_trace_count "
      "FROM trace_events_factor_rollup_1h WHERE agent_id_hash IN ({}) AND bucket_start >= ?{} AND "
      "bucket_start < ?{} "
      "AND cohort_scope NOT IN ('self', 'family') AND {} GROUP BY agent_id_hash",
      ids, n + 1, n + 2, scope.fragment);
  const std::int64_t evaluated_at = Timestamp::now().unix_millis();
  std::map<std::string, ScoringFactorAggregate> found;
  {
    auto conn = backend.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(query_backend_failure("rollup batch prepare", stmt.error().message));
    std::vector<SqliteValue> values(agent_id_hashes.begin(), agent_id_hashes.end());
    values.emplace_back(sqlite_time_text(window.since));
    values.emplace_back(sqlite_time_text(window.until));
    auto bound = bind_values(*stmt, values);
    if (bound) bound = scope.bind(*stmt);
    if (!bound) return std::unexpected(query_backend_failure("rollup batch query", bound.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(query_backend_failure("rollup batch query", row.error().message));
      if (!*row) break;
      auto agent = sqlite_read<std::string>(*stmt, "agent_id_hash");
      auto traces = sqlite_read<std::int64_t>(*stmt, "trace_count");
      auto overrides = sqlite_read<std::int64_t>(*stmt, "override_trace_count");
      auto seq = sqlite_read<std::int64_t>(*stmt, "audit_seq_trace_count");
      auto sig = sqlite_read<std::int64_t>(*stmt, "audit_sig_trace_count");
      if (!agent || !traces || !overrides || !seq || !sig) {
        const SqliteError& e = !agent       ? agent.error()
                               : !traces    ? traces.error()
                               : !overrides ? overrides.error()
                               : !seq       ? seq.error()
                                            : sig.error();
        return std::unexpected(query_backend_failure("rollup batch row", e.message));
      }
      ScoringFactorAggregate a;
      a.agent_id_hash = *agent;
      a.window = window;
      a.trace_count = *traces;
      a.conscience_overrides = *overrides;
      a.audit_chain_total = *seq;
      a.audit_signed_total = *sig;
      a.evaluated_at_unix_ms = evaluated_at;
      found.insert_or_assign(std::move(*agent), std::move(a));
    }
  }
  return in_request_order(std::move(found), agent_id_hashes, window);
}

std::expected<std::vector<ScoringFactorAggregate>, QueryError> factor_rollup_batch(
    const PostgresBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message));
  auto scope = scope_bind::scope_clause_pg(nullptr, "cohort_scope", "cohort_target_id", 3);
  // Postgres sums bigint columns as numeric; the casts bring the totals back to the 64-bit
  // integers read below.
  const std::string sql = fmt::format(
      "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, SUM(override_trace_count)::bigint AS "
      "override_trace_count, SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
      "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count FROM "
      "morvalens.trace_events_factor_rollup_1h "
      "WHERE agent_id_hash = ANY($1) AND bucket_start >= $2 AND bucket_start < $3 AND cohort_scope NOT IN "
      "('self', "
      "'family') AND {} GROUP BY agent_id_hash",
      scope.fragment);
  // The agents travel as one array, so the window stays at $2 and $3 however many are asked for,
  // and an empty array matches nothing. Scope values would be numbered from $4, so they go last.
  std::vector<PgParam> params = {pg_text_array_param(agent_id_hashes),
                                 PgParam::text(pg_timestamp_text(window.since)),
                                 PgParam::text(pg_timestamp_text(window.until))};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto result = (*conn)->execute(sql, params);
  if (!result)
    return std::unexpected(query_backend_failure("aggregate_scoring_factors rollup", result.error().message));
  const std::int64_t evaluated_at = Timestamp::now().unix_millis();
  std::map<std::string, ScoringFactorAggregate> found;
  for (int i = 0; i < result->rows(); ++i) {
    const PgRow row{&*result, i};
    ScoringFactorAggregate a;
    a.window = window;
    a.evaluated_at_unix_ms = evaluated_at;
    auto agent = pg_analytics_get<std::string>(row, "agent_id_hash");
    MORVA_TRY(agent);
    // Each column name is paired with the address of its field in the local aggregate, which
    // therefore has to stay in place until the loop is done; it is moved into the map afterwards.
    for (auto [name, field] : {std::pair{"trace_count", &a.trace_count},
                               std::pair{"override_trace_count", &a.conscience_overrides},
                               std::pair{"audit_seq_trace_count", &a.audit_chain_total},
                               std::pair{"audit_sig_trace_count", &a.audit_signed_total}}) {
      auto value = pg_analytics_get<std::int64_t>(row, name);
      MORVA_TRY(value);
      *field = *value;
    }
    a.agent_id_hash = *agent;
    found.insert_or_assign(std::move(*agent), std::move(a));
  }
  return in_request_order(std::move(found), agent_id_hashes, window);
}

}  // namespace morva::persist::store
