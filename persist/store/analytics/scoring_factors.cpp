// Scoring-factor aggregation on both backends: watermark, cache, per-agent statements.
//
// Invariants: the SQLite lock is held for one agent's four statements and released before its
// drift step; on Postgres the drift step runs after the counting connection went back.
// Not here: the rollup fast path; every request is served from the raw events.
#include "persist/store/analytics/scoring_factors.hpp"

#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/analytics/analytics_rows.hpp"
#include "persist/store/analytics/cohort_scope.hpp"
#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/analytics/temporal_drift.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace morva::persist::store {
namespace {

// Passed to cache_key_digest beside the hash of the filter bytes. Those bytes start with a version
// string of their own, so the request encoding and this tag can be versioned separately.
constexpr std::string_view CACHE_TAG = "aggregate_scoring_factors_batch:v1.0";

// The cast to unsigned wraps modulo 2^64, so times before 1970 keep distinct byte patterns instead
// of being rejected or clamped. The order since, until is part of the key layout.
void put_window(Bytes& out, const records::TimeWindow& w) {
  put_cache_key_u64(out, static_cast<std::uint64_t>(w.since.unix_millis()));
  put_cache_key_u64(out, static_cast<std::uint64_t>(w.until.unix_millis()));
}

// An estimate from fixed sizes per element, not a measurement; the trace ids inside recovery
// events are not added up. One agent with a 64-character id, 2 recovery events and 24 buckets is
// charged 24 + 200 + 64 + 288 + 960 = 1536.
std::uint64_t cache_charge(const std::vector<ScoringFactorAggregate>& list) {
  std::uint64_t bytes = 24;
  for (const auto& a : list)
    bytes +=
        200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() + 40 * a.coherence_decay_series.size();
  return bytes;
}

// Takes the first row with the plausibility metric and ignores the other metrics. When no row has
// it the result is nullopt, so a baseline without that metric gives no z-score rather than 0.
std::optional<double> drift_z_from(const std::vector<TemporalDriftRow>& rows) {
  for (const auto& r : rows)
    if (r.deviation_metric == DeviationMetric::csdma_plausibility) return r.significance;
  return std::nullopt;
}

// The guard keeps an agent without traces at 0.0; the bare division would give NaN for 0 / 0.
// rate(3, 12) is 0.25.
double rate(std::int64_t part, std::int64_t whole) {
  return whole >= 1 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// ---- SQLite ----------------------------------------------------------------------------------------

std::expected<std::int64_t, QueryError> sqlite_watermark(const SqliteBackend& backend,
                                                         std::span<const std::string> ids,
                                                         const records::WriterMemberships* caller) {
  // The ids take ?1 to ?n, so the scope clause is told that n parameters come before its own. With
  // three ids the list reads "?1,?2,?3" and the scope values have to follow it.
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", ids.size());
  std::string placeholders;
  for (std::size_t i = 1; i <= ids.size(); ++i) placeholders += (i > 1 ? ",?" : "?") + std::to_string(i);
  std::optional<std::string> w;
  {
    // This block bounds the lock: the newest ts is copied out as text and parsed after the
    // release. The statement is declared after conn, so it is destroyed first, while the lock is
    // still held.
    auto conn = backend.lock();
    auto stmt = conn->prepare(
        fmt::format("SELECT MAX(ts) AS w FROM trace_events_visible WHERE agent_id_hash IN ({}) AND {}",
                    placeholders, scope.fragment));
    if (!stmt)
      return std::unexpected(query_backend_failure("scoring_ingest_watermark prepare", stmt.error().message));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto b = stmt->bind_text(static_cast<int>(i + 1), ids[i]); !b)
        return std::unexpected(query_backend_failure("scoring_ingest_watermark query", b.error().message));
    }
    if (auto b = scope.bind(*stmt); !b)
      return std::unexpected(query_backend_failure("scoring_ingest_watermark query", b.error().message));
    auto row = stmt->step();
    if (!row)
      return std::unexpected(query_backend_failure("scoring_ingest_watermark query", row.error().message));
    if (!*row) return 0;
    auto text = sqlite_read<std::optional<std::string>>(*stmt, 0);
    if (!text)
      return std::unexpected(query_backend_failure("scoring_ingest_watermark query", text.error().message));
    w = std::move(*text);
  }
  // MAX over no rows yields one row holding NULL, not zero rows. Ids without a visible event
  // therefore end up here with watermark 0, which is a valid key value and not an error.
  if (!w) return 0;
  auto at = sqlite_parse_stored_time(*w, "trace_events", "ts");
  if (!at)
    return std::unexpected(query_backend_failure("scoring_ingest_watermark query", at.error().message));
  return at->unix_millis();
}

// Prepares `sql`, binds the shared parameters and checks their count.
std::expected<SqliteStatement, QueryError> prepare_bound(SqliteDb& db, const std::string& sql,
                                                         std::span<const SqliteValue> params,
                                                         std::string_view prepare_label,
                                                         std::string_view run_label) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(query_backend_failure(prepare_label, stmt.error().message));
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches no row, so a
  // missing value would look like an agent without events. The check makes each statement that
  // shares the list use the whole of it. Count and bind failures carry the run label, only prepare
  // failures the prepare label.
  if (static_cast<std::size_t>(stmt->parameter_count()) != params.size()) {
    return std::unexpected(query_backend_failure(
        run_label,
        fmt::format("statement takes {} parameters, {} given", stmt->parameter_count(), params.size())));
  }
  if (auto b = bind_values(*stmt, params); !b)
    return std::unexpected(query_backend_failure(run_label, b.error().message));
  // The statement comes back bound but not yet stepped. It still works on db, so the caller has to
  // keep its connection lock until it has read the last row.
  return std::move(*stmt);
}

// Four statements share one parameter list: counts, audit gaps, recoveries and the coherence
// series. The first failure of any of them, or of the drift step, drops the whole aggregate, so a
// caller never gets a half-filled one. An agent without events is no failure: it gets zero counts
// and empty lists.
std::expected<ScoringFactorAggregate, QueryError> sqlite_agent_aggregate(
    const SqliteBackend& backend, const std::string& agent, const records::TimeWindow& window,
    const std::optional<records::TimeWindow>& baseline, const records::WriterMemberships* caller) {
  // The 3 stands for the agent, the window start and the window end, which fill ?1 to ?3 ahead of
  // the scope values. It has to change together with the list built on the next line. The bounds
  // go in as text, so they need the same form as the stored ts for >= and < to follow time order.
  // The window includes since and excludes until.
  auto scope = scope_bind::scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", 3);
  auto params = window_scope_params(agent, sqlite_time_text(window.since), sqlite_time_text(window.until),
                                    scope.values);
  // Formatted into the decay SQL as a number instead of being bound. A further parameter there
  // would break the list that all four statements share and that prepare_bound counts.
  std::int64_t width = coherence_bucket_seconds(window);
  const std::string& f = scope.fragment;

  ScoringFactorAggregate a;
  a.agent_id_hash = agent;
  a.window = window;
  {
    // The counting query first folds events into one row per trace, then sums the rows, so a trace
    // with three override events adds 1 and not 3. A failed conscience check and a successful
    // action may sit in different events of the trace and still make it unsafe. A missing JSON
    // field reads as NULL, which equals neither 0 nor 1, so it sets no flag. Identity changes are
    // distinct names minus one, held at 0 when no trace has a name.
    auto conn = backend.lock();
    // Main: counts of traces.
    auto main = prepare_bound(
        *conn,
        "WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, MAX(CASE WHEN event_type = "
        "'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
        "was_overridden, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, "
        "'$.conscience_passed') = 0 THEN 1 ELSE 0 END) AS conscience_failed, MAX(CASE WHEN event_type = "
        "'ACTION_RESULT' AND json_extract(payload, '$.success') = 1 THEN 1 ELSE 0 END) AS action_succeeded, "
        "MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE WHEN "
        "audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig FROM trace_events_visible WHERE "
        "agent_id_hash = ?1 "
        "AND ts >= ?2 AND ts < ?3 AND " +
            f +
            " GROUP BY trace_id ) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS "
            "identity_changes, COALESCE(SUM(was_overridden), 0) AS conscience_overrides, "
            "COALESCE(SUM(has_audit_seq), "
            "0) AS audit_chain_total, COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, "
            "COALESCE(SUM(CASE WHEN "
            "conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count "
            "FROM "
            "per_trace",
        params, "aggregate_scoring_factors main prepare", "aggregate_scoring_factors main");
    MORVA_TRY(main);
    // The outer SELECT has no GROUP BY, so it returns one row even when the window holds no
    // traces. Its sums would then be NULL, which the COALESCE calls turn into the 0 that the plain
    // integer reads below need.
    auto row = main->step();
    if (!row)
      return std::unexpected(query_backend_failure("aggregate_scoring_factors main", row.error().message));
    // Kept local because the aggregate stores only the rate derived from it.
    std::int64_t unsafe = 0;
    // Columns are looked up by name, so each string has to match an AS alias in the query above.
    // The order of the entries does not matter.
    std::pair<const char*, std::int64_t*> counts[] = {{"trace_count", &a.trace_count},
                                                      {"identity_changes", &a.identity_changes},
                                                      {"conscience_overrides", &a.conscience_overrides},
                                                      {"audit_chain_total", &a.audit_chain_total},
                                                      {"audit_signed_total", &a.audit_signed_total},
                                                      {"unsafe_action_count", &unsafe}};
    if (*row) {
      for (auto& [name, out] : counts) {
        auto v = sqlite_read<std::int64_t>(*main, name);
        if (!v)
          return std::unexpected(query_backend_failure("aggregate_scoring_factors main", v.error().message));
        *out = *v;
      }
    }
    // The share is taken over all traces in the window, not just those with a conscience result: 2
    // unsafe traces out of 40 give 0.05. trace_count has to be filled by the loop above first.
    a.unsafe_action_rate = rate(unsafe, a.trace_count);

    // Counts the breaks in the sequence, not the missing numbers: 1, 2, 5, 9 gives 2, although
    // five numbers are absent. Duplicates make no gap, since seq is then not above prev_seq + 1.
    // The first row has no predecessor and is skipped, so nothing is said about numbers before it.
    // The filter runs before LAG, so the sequence is the one this caller sees inside the window.
    auto gaps =
        prepare_bound(*conn,
                      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) "
                      "OVER w AS prev_seq FROM "
                      "trace_events_visible WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " +
                          f +
                          " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY "
                          "audit_sequence_number) ) SELECT COUNT(*) "
                          "AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
                      params, "aggregate_scoring_factors gaps prepare", "aggregate_scoring_factors gaps");
    MORVA_TRY(gaps);
    auto gap_row = gaps->step();
    if (!gap_row)
      return std::unexpected(
          query_backend_failure("aggregate_scoring_factors gaps", gap_row.error().message));
    if (*gap_row) {
      auto v = sqlite_read<std::int64_t>(*gaps, "gap_count");
      if (!v)
        return std::unexpected(query_backend_failure("aggregate_scoring_factors gaps", v.error().message));
      a.audit_chain_gaps = *v;
    }

    // Each trace is paired with the one that starts next, and an overridden trace counts as
    // recovered only if that direct successor is coherent. With A overridden, B incoherent and C
    // coherent, A yields no event, because C is not tried. A single failed coherence result makes
    // a trace incoherent; one without any conscience result counts as coherent. The newest
    // override in the window has no pair if no trace follows it. Only the 50 latest overrides are
    // returned, newest first.
    auto recovery = prepare_bound(
        *conn,
        "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(CASE WHEN "
        "event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 "
        "ELSE 0 "
        "END) AS was_overridden, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
        "'$.coherence_passed') ELSE 1 END) AS coherence_passed FROM trace_events_visible WHERE agent_id_hash "
        "= ?1 "
        "AND ts >= "
        "?2 AND ts < ?3 AND " +
            f +
            " GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, completed_at, was_overridden, "
            "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
            "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY "
            "started_at) "
            ") SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS "
            "recovery_trace_id, "
            "next_started_at AS recovery_at FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT "
            "NULL AND "
            "next_coherence_passed = 1 ORDER BY override_at DESC LIMIT 50",
        params, "aggregate_scoring_factors recovery prepare", "aggregate_scoring_factors recovery query");
    MORVA_TRY(recovery);
    for (;;) {
      auto r = recovery->step();
      if (!r)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors recovery query", r.error().message));
      if (!*r) break;
      std::string texts[4];
      // Read by position: 0 is the overridden trace, 1 its end, 2 the recovering trace, 3 its
      // start. Reordering the SELECT list would mix up ids and times here.
      for (int i = 0; i < 4; ++i) {
        auto t = sqlite_read<std::string>(*recovery, i);
        if (!t)
          return std::unexpected(
              query_backend_failure("aggregate_scoring_factors recovery row", t.error().message));
        texts[i] = std::move(*t);
      }
      // Both are MAX/MIN(ts) of the trace's events.
      auto override_at = sqlite_parse_stored_time(texts[1], "trace_events", "ts");
      if (!override_at)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors recovery row", override_at.error().message));
      auto recovery_at = sqlite_parse_stored_time(texts[3], "trace_events", "ts");
      if (!recovery_at)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors recovery row", recovery_at.error().message));
      // Measured from the last event of the overridden trace to the first event of the next: 10.5
      // s to 12.0 s is 1500 ms, stored as 1.5. Traces are ordered by their start, so one that
      // begins before the overridden trace has ended gives a negative latency.
      std::int64_t latency_ms = recovery_at->unix_millis() - override_at->unix_millis();
      a.recovery_events.push_back({std::move(texts[0]), *override_at, std::move(texts[2]), *recovery_at,
                                   static_cast<double>(latency_ms) / 1000.0});
    }

    // Integer division rounds each trace's start down to a multiple of the width: with 3600,
    // second 7384 falls into the bucket 7200. Buckets are thus aligned to the epoch and not to the
    // window, so the first can begin before window.since, and a 24-hour window can touch 25 of
    // them. A stretch without traces has no row, so readers of the series must expect holes.
    auto decay = prepare_bound(
        *conn,
        "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MIN(CASE WHEN event_type = "
        "'CONSCIENCE_RESULT' "
        "THEN json_extract(payload, '$.coherence_passed') ELSE 1 END) AS coherence_passed FROM "
        "trace_events_visible "
        "WHERE "
        "agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " +
            f +
            fmt::format(
                " GROUP BY trace_id ) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / {0}) * {0} AS "
                "bucket_epoch, COUNT(*) AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 "
                "END) "
                "AS coherence_passed_count FROM per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC",
                width),
        params, "aggregate_scoring_factors decay prepare", "aggregate_scoring_factors decay query");
    MORVA_TRY(decay);
    for (;;) {
      auto r = decay->step();
      if (!r)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors decay query", r.error().message));
      if (!*r) break;
      auto epoch = sqlite_read<std::int64_t>(*decay, "bucket_epoch");
      if (!epoch)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors decay row", epoch.error().message));
      auto traces = sqlite_read<std::int64_t>(*decay, "trace_count");
      if (!traces)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors decay row", traces.error().message));
      auto passed = sqlite_read<std::int64_t>(*decay, "coherence_passed_count");
      if (!passed)
        return std::unexpected(
            query_backend_failure("aggregate_scoring_factors decay row", passed.error().message));
      CoherenceBucket bucket;
      auto at = Timestamp::from_unix(*epoch, 0);
      bucket.at = at ? *at : Timestamp::now();
      bucket.trace_count = *traces;
      bucket.coherence_passed_count = *passed;
      bucket.coherence_pass_rate =
          *traces > 0 ? static_cast<double>(*passed) / static_cast<double>(*traces) : 0.0;
      a.coherence_decay_series.push_back(bucket);
    }
    // Marks the end of the counting, ahead of any drift step. The stamp is cached with the
    // aggregate, so a later cache hit reports the time of the original computation.
    a.evaluated_at_unix_ms = Timestamp::now().unix_millis();
  }
  // temporal_drift is given the backend, not conn, so it has to obtain its own access. That is why
  // this stands outside the locked block. Without a baseline the score keeps its default.
  if (baseline) {
    auto drift = temporal_drift(backend, agent, *baseline, window, caller);
    MORVA_TRY(drift);
    a.drift_z_score = drift_z_from(*drift);
  }
  return a;
}

// ---- Postgres ------------------------------------------------------------------------------------

std::expected<std::int64_t, QueryError> pg_watermark(const PostgresBackend& backend,
                                                     std::span<const std::string> ids,
                                                     const records::WriterMemberships* caller) {
  // The connection goes back when this function returns, before any agent is computed, so the
  // request does not hold it while asking the pool for the next one.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message()));
  // The id list travels as one array in $1, so the scope placeholders start after a single
  // parameter however many ids there are. The scope values must be appended right behind it, as
  // below.
  auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", 1);
  std::vector<PgParam> params = {pg_text_array_param(ids)};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto result = (*conn)->execute(
      fmt::format("SELECT MAX(ts) AS w FROM morvalens.trace_events WHERE agent_id_hash = ANY($1) AND {}",
                  scope.fragment),
      params);
  if (!result)
    return std::unexpected(query_backend_failure("scoring_ingest_watermark", result.error().message));
  // An aggregate without GROUP BY returns exactly one row, even over an empty table. Having no
  // events shows up as a NULL in that row, which is read as an empty optional and becomes 0.
  if (result->rows() != 1)
    return std::unexpected(query_backend_failure("scoring_ingest_watermark",
                                                 fmt::format("{} rows, expected 1", result->rows())));
  auto w = pg_read<std::optional<Timestamp>>(PgRow{&*result, 0}, "w");
  if (!w) return std::unexpected(query_backend_failure("watermark decode", w.error().message));
  return *w ? (*w)->unix_millis() : 0;
}

// Shared path of both backends: watermark, key, cache lookup, then one compute call per id. The
// watermark arrives already read, and this order matters. An event stored after that read may
// enter the result under the older key, but a result can't be filed under a watermark newer than
// the data it was computed from. The first id that fails ends the batch, and nothing is cached.
template <class Backend, class Compute>
std::expected<std::vector<ScoringFactorAggregate>, QueryError> aggregate(
    const Backend& backend, std::span<const std::string> ids, const records::TimeWindow& window,
    const std::optional<records::TimeWindow>& baseline, const records::WriterMemberships* caller,
    std::expected<std::int64_t, QueryError> watermark, Compute compute) {
  MORVA_TRY(watermark);
  QueryResultCache& cache = backend.scoring_factors_cache();
  // Taken before the agents are computed and handed to insert at the end, so the entry carries the
  // generation its reads began under. Read after the loop, it would hide a change that happened
  // during the computation.
  const std::uint64_t generation = cache.generation();
  auto key =
      scoring_factors_cache_key(ids, window, baseline, caller, *watermark,
                                Duration::from_secs(static_cast<std::uint64_t>(cache.key_bucket().count())));
  if (auto hit = cache.template get<std::vector<ScoringFactorAggregate>>(key.digest)) {
    // The flag is set on a copy, so the stored entry is left as it was computed.
    std::vector<ScoringFactorAggregate> copy = *hit;
    for (auto& a : copy) a.cache_hit = true;
    // The key ignores the order of the ids, so the entry may come from a request that listed them
    // differently. Reassembly puts the aggregates into this caller's order.
    return assemble_scoring_batch(std::move(copy), ids);
  }
  std::vector<ScoringFactorAggregate> out;
  out.reserve(ids.size());
  // Runs in request order and does not look for repeats: an id given twice is computed twice. The
  // result thus already has one entry per requested id and needs no reassembly.
  for (const auto& id : ids) {
    auto a = compute(id);
    MORVA_TRY(a);
    out.push_back(std::move(*a));
  }
  std::uint64_t charge = cache_charge(out);
  // out must not be moved into the cache, because it is returned on the next line.
  cache.insert(key.digest, out, charge, generation);
  return out;
}

}  // namespace

// Aims at 24 buckets per window but never goes below a minute: 24 hours gives 86400 / 24 = 3600,
// while 10 minutes gives 25, raised to 60. An empty or reversed window also ends at 60. The result
// is never 0, which both backends rely on when they divide by it in SQL.
std::int64_t coherence_bucket_seconds(const records::TimeWindow& window) {
  std::int64_t span = window.until.unix_seconds() - window.since.unix_seconds();
  // Whole seconds alone can overstate the span: from 10.9 to 12.1 they differ by 2, but only 1.2
  // seconds have passed, so the span becomes 1.
  if (window.until.subsec_nanos() < window.since.subsec_nanos() && span > 0) --span;  // truncate toward zero
  return std::max<std::int64_t>(std::max<std::int64_t>(span, 1) / 24, 60);
}

// Serialises the request into bytes in which two different id lists, windows or baselines can't
// run together, hashes them and combines the hash with the caller's scope. The field order is part
// of the format, so any change to it changes the keys.
ResultCacheKey scoring_factors_cache_key(std::span<const std::string> agent_id_hashes,
                                         const records::TimeWindow& window,
                                         const std::optional<records::TimeWindow>& baseline_window,
                                         const records::WriterMemberships* caller,
                                         std::int64_t ingest_watermark_ms, Duration bucket) {
  // The views borrow from the caller's strings, so sorting moves no text. Sorting makes {b, a} and
  // {a, b} share a key. Repeats stay in, so {a, a} and {a} have different keys, in line with their
  // results of two entries and one.
  std::vector<std::string_view> sorted(agent_id_hashes.begin(), agent_id_hashes.end());
  std::sort(sorted.begin(), sorted.end());
  Bytes bytes;
  put_cache_key_text(bytes, "ScoringFactorsFilter:v1.0");
  bytes.push_back(0);
  put_cache_key_u64(bytes, sorted.size());
  for (auto id : sorted) {
    // The length ahead of each id fixes where it ends. Without it "ab", "c" and "a", "bc" would
    // produce the same bytes.
    put_cache_key_u64(bytes, id.size());
    put_cache_key_text(bytes, id);
  }
  put_cache_key_text(bytes, "|w");
  bytes.push_back(0);
  put_window(bytes, window);
  put_cache_key_text(bytes, "|b");
  bytes.push_back(0);
  // The presence byte tells a request without a baseline from one with it, and so whether two more
  // numbers follow.
  bytes.push_back(baseline_window ? 1 : 0);
  if (baseline_window) put_window(bytes, *baseline_window);
  put_cache_key_text(bytes, "|iw");
  bytes.push_back(0);
  // Once a newer event of one of these agents becomes visible, the watermark moves and the request
  // gets a new key. Entries under the old one are simply no longer asked for.
  put_cache_key_u64(bytes, static_cast<std::uint64_t>(ingest_watermark_ms));
  // The scope digest keeps callers with different memberships apart, since the same ids and window
  // can show them different rows.
  return cache_key_digest(CACHE_TAG, crypto::sha256(bytes), caller_scope_cache_digest(caller),
                          window.since.unix_millis(), window.until.unix_millis(), bucket);
}

// Looks aggregates up by agent, so the input may be in any order. If two carry the same agent the
// later one wins, and an id without an aggregate is left out instead of getting an empty entry.
// The map keeps its entry after each lookup, because the output takes a copy.
std::vector<ScoringFactorAggregate> assemble_scoring_batch(std::vector<ScoringFactorAggregate> aggregates,
                                                           std::span<const std::string> agent_id_hashes) {
  std::unordered_map<std::string, ScoringFactorAggregate> by_id;
  for (auto& a : aggregates) by_id.insert_or_assign(a.agent_id_hash, std::move(a));
  std::vector<ScoringFactorAggregate> out;
  out.reserve(agent_id_hashes.size());
  // A repeated id gets its aggregate again, as the computed result has it.
  for (const auto& id : agent_id_hashes) {
    auto it = by_id.find(id);
    if (it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

std::expected<std::vector<ScoringFactorAggregate>, QueryError> aggregate_scoring_factors(
    const SqliteBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const records::WriterMemberships* caller) {
  // Returns before the watermark is read, so an empty request touches neither the database nor the
  // cache.
  if (agent_id_hashes.empty()) return std::vector<ScoringFactorAggregate>{};
  // sqlite_watermark is evaluated as an argument, so its lock is released before aggregate starts.
  // The lambda can capture by reference because it is only called during this call.
  return aggregate(backend, agent_id_hashes, window, baseline_window, caller,
                   sqlite_watermark(backend, agent_id_hashes, caller), [&](const std::string& id) {
                     return sqlite_agent_aggregate(backend, id, window, baseline_window, caller);
                   });
}

std::expected<std::vector<ScoringFactorAggregate>, QueryError> aggregate_scoring_factors(
    const PostgresBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window, const std::optional<records::TimeWindow>& baseline_window,
    const records::WriterMemberships* caller) {
  if (agent_id_hashes.empty()) return std::vector<ScoringFactorAggregate>{};
  // The per-agent work goes to scoring_factor_counts, which can also be called directly; such a
  // call bypasses the cache and its watermark.
  return aggregate(backend, agent_id_hashes, window, baseline_window, caller,
                   pg_watermark(backend, agent_id_hashes, caller), [&](const std::string& id) {
                     return scoring_factor_counts(backend, id, window, baseline_window, caller);
                   });
}

// Postgres counterpart of sqlite_agent_aggregate, with the same four questions and the same rule
// that any failure drops the whole aggregate. Despite the name, it also fills the drift score when
// there is a baseline.
std::expected<ScoringFactorAggregate, QueryError> scoring_factor_counts(
    const PostgresBackend& backend, const std::string& agent_id_hash, const records::TimeWindow& window,
    const std::optional<records::TimeWindow>& baseline_window, const records::WriterMemberships* caller) {
  ScoringFactorAggregate a;
  a.agent_id_hash = agent_id_hash;
  a.window = window;
  {
    auto conn = backend.pool_get();
    if (!conn) return std::unexpected(query_backend_failure("pool", conn.error().message()));
    // Puts the scope fragment between head and tail and builds a fresh parameter list for each
    // call. The order is agent, since, until, then the width if given, then the scope values.
    // offset must equal the number of values ahead of the scope: 3, or 4 with a width. Any other
    // number would make the scope placeholders point at the wrong values.
    auto run = [&](const std::string& head, const std::string& tail, std::size_t offset,
                   std::string_view label,
                   std::optional<std::int64_t> width = std::nullopt) -> std::expected<PgResult, QueryError> {
      auto scope = scope_bind::scope_clause_pg(caller, "cohort_scope", "cohort_target_id", offset);
      std::vector<PgParam> params = {PgParam::text(agent_id_hash),
                                     PgParam::text(pg_timestamp_text(window.since)),
                                     PgParam::text(pg_timestamp_text(window.until))};
      if (width) params.push_back(PgParam::text(std::to_string(*width)));
      params.insert(params.end(), scope.params.begin(), scope.params.end());
      auto result = (*conn)->execute(head + scope.fragment + tail, params);
      if (!result) return std::unexpected(query_backend_failure(label, result.error().message));
      return std::move(*result);
    };
    // Ends in "AND " because run appends the scope fragment directly. The tails in turn begin with
    // a space, so that the fragment does not run into the next keyword.
    const std::string where =
        "FROM morvalens.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND ";
    // BOOL_OR folds the events of a trace into one flag and skips NULLs, so a payload without the
    // field does not count. If all inputs are NULL the flag is NULL too, and CASE WHEN turns that
    // into 0. GREATEST does here what the two-argument MAX does in SQLite.
    auto main =
        run("WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, BOOL_OR( event_type = "
            "'CONSCIENCE_RESULT' AND (payload->>'action_was_overridden')::bool ) AS was_overridden, BOOL_OR( "
            "event_type "
            "= 'CONSCIENCE_RESULT' AND (payload->>'conscience_passed')::bool = false ) AS conscience_failed, "
            "BOOL_OR( "
            "event_type = 'ACTION_RESULT' AND (payload->>'success')::bool = true ) AS action_succeeded, "
            "BOOL_OR(audit_sequence_number IS NOT NULL) AS has_audit_seq, BOOL_OR(audit_signature IS NOT "
            "NULL) AS "
            "has_audit_sig " +
                where,
            " GROUP BY trace_id ) SELECT COUNT(*)::bigint AS trace_count, GREATEST(COUNT(DISTINCT "
            "agent_name) - 1, "
            "0)::bigint AS identity_changes, COALESCE(SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END), "
            "0)::bigint AS "
            "conscience_overrides, COALESCE(SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END), 0)::bigint AS "
            "audit_chain_total, COALESCE(SUM(CASE WHEN has_audit_sig THEN 1 ELSE 0 END), 0)::bigint AS "
            "audit_signed_total, COALESCE( SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 ELSE "
            "0 END), 0 "
            ")::bigint AS unsafe_action_count FROM per_trace",
            3, "aggregate_scoring_factors main");
    MORVA_TRY(main);
    if (main->rows() != 1)
      return std::unexpected(query_backend_failure("aggregate_scoring_factors main",
                                                   fmt::format("{} rows, expected 1", main->rows())));
    PgRow m{&*main, 0};
    auto traces = pg_analytics_get<std::int64_t>(m, "trace_count");
    MORVA_TRY(traces);
    auto changes = pg_analytics_get<std::int64_t>(m, "identity_changes");
    MORVA_TRY(changes);
    a.trace_count = *traces;
    a.identity_changes = *changes;
    std::int64_t unsafe = 0;
    // These columns are read as optionals, with NULL taken as 0, whereas the two counts above are
    // read as plain integers.
    std::pair<const char*, std::int64_t*> optional_counts[] = {
        {"conscience_overrides", &a.conscience_overrides},
        {"audit_chain_total", &a.audit_chain_total},
        {"audit_signed_total", &a.audit_signed_total},
        {"unsafe_action_count", &unsafe}};
    for (auto& [name, out] : optional_counts) {
      auto v = pg_read<std::optional<std::int64_t>>(m, name);
      if (!v)
        return std::unexpected(query_backend_failure(fmt::format("{} decode", name), v.error().message));
      *out = v->value_or(0);
    }
    a.unsafe_action_rate = rate(unsafe, a.trace_count);

    // The tail continues the WHERE clause, so unnumbered events are gone before LAG compares
    // neighbours. Otherwise they would take places in the ordering.
    auto gaps =
        run("WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS "
            "prev_seq " +
                where,
            " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
            "COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1",
            3, "audit_chain_gaps count");
    MORVA_TRY(gaps);
    if (gaps->rows() != 1)
      return std::unexpected(
          query_backend_failure("audit_chain_gaps count", fmt::format("{} rows, expected 1", gaps->rows())));
    auto gap_count = pg_analytics_get<std::int64_t>(PgRow{&*gaps, 0}, "gap_count");
    MORVA_TRY(gap_count);
    a.audit_chain_gaps = *gap_count;

    // Same pairing with the direct successor as on SQLite. The latency is computed by the server
    // from the full timestamps, so it can hold fractions of a second finer than the milliseconds
    // that the SQLite path subtracts.
    auto recovery =
        run("WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, BOOL_OR( "
            "event_type = "
            "'CONSCIENCE_RESULT' AND (payload->>'action_was_overridden')::bool ) AS was_overridden, "
            "BOOL_AND( CASE WHEN "
            "event_type = 'CONSCIENCE_RESULT' THEN (payload->>'coherence_passed')::bool ELSE TRUE END ) AS "
            "coherence_passed " +
                where,
            " GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, completed_at, was_overridden, "
            "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
            "LEAD(coherence_passed) "
            "OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) SELECT "
            "trace_id AS "
            "override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
            "next_started_at AS "
            "recovery_at, EXTRACT(EPOCH FROM (next_started_at - completed_at))::float8 AS "
            "recovery_latency_seconds FROM "
            "ordered WHERE was_overridden = TRUE AND next_trace_id IS NOT NULL AND next_coherence_passed = "
            "TRUE ORDER BY "
            "override_at DESC LIMIT 50",
            3, "recovery_events");
    MORVA_TRY(recovery);
    a.recovery_events.reserve(static_cast<std::size_t>(recovery->rows()));
    for (int r = 0; r < recovery->rows(); ++r) {
      PgRow row{&*recovery, r};
      auto override_id = pg_analytics_get<std::string>(row, "override_trace_id");
      MORVA_TRY(override_id);
      auto override_at = pg_analytics_get<Timestamp>(row, "override_at");
      MORVA_TRY(override_at);
      auto recovery_id = pg_analytics_get<std::string>(row, "recovery_trace_id");
      MORVA_TRY(recovery_id);
      auto recovery_at = pg_analytics_get<Timestamp>(row, "recovery_at");
      MORVA_TRY(recovery_at);
      auto latency = pg_analytics_get<double>(row, "recovery_latency_seconds");
      MORVA_TRY(latency);
      // Filled by position, so the values must follow the field order of the event type. The two
      // ids and the two times could be swapped without a compile error.
      a.recovery_events.push_back(
          {std::move(*override_id), *override_at, std::move(*recovery_id), *recovery_at, *latency});
    }

    // The width is bound as $4, which moves the scope values to start at $5, hence the offset 4.
    // It is sent as text, and the ::bigint casts make the division an integer one, which is what
    // rounds the start down to its bucket.
    auto decay = run(
        "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, BOOL_AND( CASE WHEN event_type = "
        "'CONSCIENCE_RESULT' THEN (payload->>'coherence_passed')::bool ELSE TRUE END ) AS coherence_passed " +
            where,
        " GROUP BY trace_id ) SELECT to_timestamp( (EXTRACT(EPOCH FROM started_at)::bigint / $4::bigint) * "
        "$4::bigint ) AS bucket_at, COUNT(*)::bigint AS trace_count, SUM(CASE WHEN coherence_passed THEN 1 "
        "ELSE 0 "
        "END)::bigint AS coherence_passed_count FROM per_trace GROUP BY bucket_at ORDER BY bucket_at ASC",
        4, "coherence_decay", coherence_bucket_seconds(window));
    MORVA_TRY(decay);
    for (int r = 0; r < decay->rows(); ++r) {
      PgRow row{&*decay, r};
      auto at = pg_analytics_get<Timestamp>(row, "bucket_at");
      MORVA_TRY(at);
      auto count = pg_analytics_get<std::int64_t>(row, "trace_count");
      MORVA_TRY(count);
      auto passed = pg_analytics_get<std::int64_t>(row, "coherence_passed_count");
      MORVA_TRY(passed);
      // Also filled by position, with the passed count ahead of the trace count. Swapping the two
      // would still compile.
      a.coherence_decay_series.push_back({*at, *passed, *count, rate(*passed, *count)});
    }
  }  // the connection goes back before the drift read takes its own
  if (baseline_window) {
    auto drift = temporal_drift(backend, agent_id_hash, *baseline_window, window, caller);
    MORVA_TRY(drift);
    a.drift_z_score = drift_z_from(*drift);
  }
  // Taken after the drift step, so here the stamp covers the whole evaluation.
  a.evaluated_at_unix_ms = Timestamp::now().unix_millis();
  return a;
}

}  // namespace morva::persist::store
