// Both erasures on both backends. Postgres sends each step once with the trace ids as a text
// array, in one transaction; SQLite goes in turns (below), each turn running the per-id statements
// over the traces of the events it deleted. The event delete runs before the LLM-call and
// detection steps, so their "no event left in the trace" guard sees the erasure's own deletes: a
// trace whose events span two turns is emptied, and its calls go, in the later one.
#include "persist/engine/grants/trace_erasure.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

using store::PgConn;
using store::PgError;
using store::PgParam;
using store::SqliteDb;
using store::SqliteError;
using store::SqliteValue;
using store::StoreError;

// ---- statements ----

// The guard shared by the LLM-call and detection steps: the trace has no event left. The calls
// have no index by trace: one pass over the table for the whole id list (a JSON array), where a
// statement per id read the whole table once for each trace.
constexpr std::string_view SQLITE_LLM_CALLS_OF_EMPTIED_TRACES =
    "DELETE FROM trace_llm_calls WHERE trace_id IN (SELECT value FROM json_each(?1)) AND NOT EXISTS (SELECT "
    "1 FROM trace_events WHERE trace_events.trace_id = trace_llm_calls.trace_id)";
constexpr std::string_view PG_LLM_CALLS_OF_EMPTIED_TRACES =
    "DELETE FROM morvalens.trace_llm_calls c WHERE c.trace_id = ANY($1::text[]) AND NOT EXISTS (SELECT 1 "
    "FROM "
    "morvalens.trace_events e WHERE e.trace_id = c.trace_id)";
constexpr std::string_view SQLITE_TOMBSTONE =
    "UPDATE morvalens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = "
    "NULL, "
    "erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM trace_events "
    "WHERE "
    "trace_events.trace_id = ?1)";
constexpr std::string_view PG_TOMBSTONE =
    "UPDATE morvalens_derived.detection_events d SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = "
    "NULL, "
    "erased_at = $2 WHERE d.trace_id = ANY($1::text[]) AND d.erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
    "morvalens.trace_events e WHERE e.trace_id = d.trace_id)";

constexpr std::string_view PG_AGENT_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1";
constexpr std::string_view PG_AGENT_EVENTS = "DELETE FROM morvalens.trace_events WHERE agent_id_hash = $1";

constexpr std::string_view PG_KEY_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
constexpr std::string_view PG_KEY_EVENTS =
    "DELETE FROM morvalens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
constexpr std::string_view SQLITE_TARGET_KEYS =
    "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2";
constexpr std::string_view PG_TARGET_KEYS =
    "SELECT key_id FROM morvalens.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND "
    "key_id = "
    "$2";
constexpr std::string_view SQLITE_KEY_REVOCATIONS =
    "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 OR scrub_key_id = "
    "?1";
constexpr std::string_view PG_KEY_REVOCATIONS =
    "DELETE FROM morvalens.federation_revocations WHERE revoked_key_id = ANY($1::text[]) OR revoking_key_id "
    "= "
    "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
constexpr std::string_view SQLITE_KEY_ATTESTATIONS =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR scrub_key_id "
    "= ?1";
constexpr std::string_view PG_KEY_ATTESTATIONS =
    "DELETE FROM morvalens.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR "
    "attested_key_id = "
    "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
constexpr std::string_view SQLITE_KEY_ROW = "DELETE FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view PG_KEY_ROW =
    "DELETE FROM morvalens.federation_keys WHERE key_id = ANY($1::text[])";

// The SQLite erasure's own: its mark (trace_erasures_pending) and one turn's events, through the
// agent's time index so that a turn reads only the rows it deletes (per key: from where the last
// turn stopped, past the agent's other keys' rows before it).
constexpr std::string_view SQLITE_PENDING_FIND =
    "SELECT erased_at, events_from_ts, federation_key_done, trace_events, trace_llm_calls, "
    "detection_events_tombstoned, federation_keys, federation_attestations, federation_revocations FROM "
    "trace_erasures_pending WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_INSERT =
    "INSERT INTO trace_erasures_pending (agent_id_hash, every_key, signing_key_id, erased_at) VALUES (?1, "
    "?2, ?3, ?4)";
constexpr std::string_view SQLITE_PENDING_FEDERATION =
    "UPDATE trace_erasures_pending SET federation_key_done = 1, federation_keys = federation_keys + ?4, "
    "federation_attestations = federation_attestations + ?5, federation_revocations = "
    "federation_revocations + ?6 WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_TURN =
    "UPDATE trace_erasures_pending SET trace_events = trace_events + ?4, trace_llm_calls = trace_llm_calls "
    "+ ?5, detection_events_tombstoned = detection_events_tombstoned + ?6, events_from_ts = ?7 WHERE "
    "agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_DONE =
    "DELETE FROM trace_erasures_pending WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_AGENT_TURN =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 ORDER BY ts LIMIT ?2) RETURNING trace_id, ts";
constexpr std::string_view SQLITE_KEY_TURN =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND signing_key_id = ?2 ORDER BY ts LIMIT ?3) "
    "RETURNING trace_id, ts";
constexpr std::string_view SQLITE_KEY_TURN_FROM =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND signing_key_id = ?2 AND ts >= ?4 ORDER BY ts "
    "LIMIT ?3) RETURNING trace_id, ts";

// ---- the audit row ----

std::expected<records::HardCaseEvent, crypto::CryptoError> erasure_audit(std::string_view agent_id_hash,
                                                                         const TraceErasureReport& report) {
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  records::HardCaseEvent event;
  event.event_id = id->to_string();
  event.kind = std::string(TRACE_ERASURE_KIND);
  event.target_key_id = std::string(agent_id_hash);
  event.detail = json::Value(json::Object{
      {"agent_id_hash", json::Value(std::string(agent_id_hash))},
      {"detection_events_tombstoned", json::Value(report.detection_events_tombstoned)},
      {"trace_events", json::Value(report.trace_events)},
      {"trace_llm_calls", json::Value(report.trace_llm_calls)},
  });
  event.emitted_at = report.erased_at;
  return event;
}

// ---- SQLite steps (the caller holds the lock and the transaction) ----

using SqliteStep = std::expected<std::uint64_t, SqliteError>;

// Runs `sql` once with `params`; the rows it changed.
SqliteStep sqlite_run(SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params) {
  MORVA_TRY(store::sqlite_run_bound(db, sql, params));
  return static_cast<std::uint64_t>(db.changes());
}

// The LLM calls of the traces among `ids` that have no event left.
SqliteStep sqlite_delete_calls_of_emptied(SqliteDb& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  json::Array list;
  list.reserve(ids.size());
  for (const std::string& id : ids) list.emplace_back(id);
  const SqliteValue param[] = {json::write_compact(json::Value(std::move(list)))};
  return sqlite_run(db, SQLITE_LLM_CALLS_OF_EMPTIED_TRACES, param);
}

// Runs `sql` once per id (?1, with `extra` from ?2 on), prepared once; the changed rows summed.
SqliteStep sqlite_run_per_id(SqliteDb& db, std::string_view sql, const std::vector<std::string>& ids,
                             std::span<const SqliteValue> extra = {}) {
  if (ids.empty()) return 0;
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  std::uint64_t total = 0;
  for (const std::string& id : ids) {
    stmt->reset();
    MORVA_TRY(stmt->bind_text(1, id));
    MORVA_TRY(store::bind_values(*stmt, extra, 2));
    MORVA_TRY(stmt->step());
    total += static_cast<std::uint64_t>(db.changes());
  }
  return total;
}

// Column 0 of every row as text, in the order returned.
std::expected<std::vector<std::string>, SqliteError> sqlite_texts(SqliteDb& db, std::string_view sql,
                                                                  std::span<const SqliteValue> params) {
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  MORVA_TRY(store::bind_values(*stmt, params));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    MORVA_TRY(row);
    if (!*row) return out;
    auto text = store::sqlite_read<std::string>(*stmt, 0);
    MORVA_TRY(text);
    out.push_back(std::move(*text));
  }
}

// ---- the SQLite erasures: a mark, then turns ----
//
// A 10^6-event erasure in one transaction would keep every other writer out for its whole length,
// so the SQLite erasure goes in turns (SqliteBulkTurns). Its first transaction writes the mark
// (trace_erasures_pending) and, per key, the directory rows; no event goes before the mark is
// committed. Each turn then deletes a bounded run of the subject's events, tombstones and deletes
// what hangs on the traces it emptied and adds its counts to the mark, in one transaction; the turn
// that finds fewer events than it may take is the last: it removes the mark and writes the audit.
// A failed turn rolls back alone and leaves the mark; the next erasure of the subject goes on from
// it with the erasure's first time and counts, so the caller sees one erasure with one report.
// Events ingested while the turns run are erased with it when they land before the last turn.

constexpr int SQLITE_TEXT_CLASS = 3;  // sqlite3_column_type's SQLITE_TEXT

struct SqliteSubject {
  std::string agent;
  std::optional<std::string> key;  // none: every key

  [[nodiscard]] std::array<SqliteValue, 3> params() const {
    return {agent, std::int64_t{key ? 0 : 1}, key.value_or(std::string())};
  }
};

struct SqlitePending {
  std::string erased_at;
  std::optional<std::string> events_from_ts;
  bool federation_key_done = false;
  std::uint64_t trace_events = 0, trace_llm_calls = 0, tombstoned = 0;
  std::uint64_t federation_keys = 0, federation_attestations = 0, federation_revocations = 0;
};

std::expected<std::optional<SqlitePending>, SqliteError> sqlite_pending(SqliteDb& db,
                                                                        const SqliteSubject& subject) {
  auto stmt = db.prepare(SQLITE_PENDING_FIND);
  MORVA_TRY(stmt);
  MORVA_TRY(store::bind_values(*stmt, subject.params()));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::optional<SqlitePending>();
  SqlitePending out;
  auto erased_at = store::sqlite_read<std::string>(*stmt, 0);
  MORVA_TRY(erased_at);
  out.erased_at = std::move(*erased_at);
  auto from = store::sqlite_read<std::optional<std::string>>(*stmt, 1);
  MORVA_TRY(from);
  out.events_from_ts = std::move(*from);
  auto done = store::sqlite_read<std::int64_t>(*stmt, 2);
  MORVA_TRY(done);
  out.federation_key_done = *done != 0;
  std::uint64_t* counts[] = {&out.trace_events,    &out.trace_llm_calls,         &out.tombstoned,
                             &out.federation_keys, &out.federation_attestations, &out.federation_revocations};
  for (int i = 0; i < 6; ++i) {
    auto n = store::sqlite_read<std::int64_t>(*stmt, 3 + i);
    MORVA_TRY(n);
    *counts[i] = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }
  return std::optional<SqlitePending>(std::move(out));
}

std::int64_t stored_count(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// The per-key directory step: the key's row when it is an agent key of the agent, after the
// revocations and attestations naming it; the three counts.
std::expected<std::array<std::uint64_t, 3>, SqliteError> sqlite_federation_key(SqliteDb& db,
                                                                               const SqliteSubject& subject) {
  const SqliteValue pair[] = {subject.agent, subject.key.value_or(std::string())};
  auto targets = sqlite_texts(db, SQLITE_TARGET_KEYS, pair);
  MORVA_TRY(targets);
  if (targets->empty()) return std::array<std::uint64_t, 3>{0, 0, 0};
  auto revocations = sqlite_run_per_id(db, SQLITE_KEY_REVOCATIONS, *targets);
  MORVA_TRY(revocations);
  auto attestations = sqlite_run_per_id(db, SQLITE_KEY_ATTESTATIONS, *targets);
  MORVA_TRY(attestations);
  auto keys = sqlite_run_per_id(db, SQLITE_KEY_ROW, *targets);
  MORVA_TRY(keys);
  return std::array<std::uint64_t, 3>{*keys, *attestations, *revocations};
}

// The first transaction: the mark found or written (its time `now` when new) and, when asked and
// not done before, the directory step. The mark as it now stands.
std::expected<SqlitePending, SqliteError> sqlite_mark(SqliteDb& db, const SqliteSubject& subject,
                                                      Timestamp now, bool include_federation_key) {
  auto found = sqlite_pending(db, subject);
  MORVA_TRY(found);
  if (!*found) {
    const auto key = subject.params();
    const SqliteValue insert[] = {key[0], key[1], key[2], store::sqlite_time_text(now)};
    MORVA_TRY(store::sqlite_run_bound(db, SQLITE_PENDING_INSERT, insert));
    found = sqlite_pending(db, subject);
    MORVA_TRY(found);
    if (!*found) return std::unexpected(SqliteError{0, 0, "trace_erasures_pending: the mark did not stay"});
  }
  SqlitePending pending = std::move(**found);
  if (!include_federation_key || pending.federation_key_done || !subject.key) return pending;
  auto counts = sqlite_federation_key(db, subject);
  MORVA_TRY(counts);
  const auto key = subject.params();
  const SqliteValue update[] = {key[0],
                                key[1],
                                key[2],
                                stored_count((*counts)[0]),
                                stored_count((*counts)[1]),
                                stored_count((*counts)[2])};
  MORVA_TRY(store::sqlite_run_bound(db, SQLITE_PENDING_FEDERATION, update));
  pending.federation_key_done = true;
  pending.federation_keys += (*counts)[0];
  pending.federation_attestations += (*counts)[1];
  pending.federation_revocations += (*counts)[2];
  return pending;
}

// One turn of at most `rows` events. None when the mark is gone (another connection ended the
// erasure); else the mark with this turn's counts added, and whether this turn was the last.
struct SqliteTurn {
  SqlitePending pending;
  bool last = false;
};
std::expected<std::optional<SqliteTurn>, SqliteError> sqlite_turn(SqliteDb& db, const SqliteSubject& subject,
                                                                  std::int64_t rows) {
  auto found = sqlite_pending(db, subject);
  MORVA_TRY(found);
  if (!*found) return std::optional<SqliteTurn>();
  SqliteTurn turn{std::move(**found), false};
  SqlitePending& p = turn.pending;

  std::string_view sql = SQLITE_AGENT_TURN;
  std::vector<SqliteValue> params{subject.agent};
  if (subject.key) {
    params.emplace_back(*subject.key);
    sql = p.events_from_ts ? SQLITE_KEY_TURN_FROM : SQLITE_KEY_TURN;
  }
  params.emplace_back(rows);
  if (subject.key && p.events_from_ts) params.emplace_back(*p.events_from_ts);
  std::vector<std::string> ids;
  std::int64_t deleted = 0;
  {
    auto stmt = db.prepare(sql);
    MORVA_TRY(stmt);
    MORVA_TRY(store::bind_values(*stmt, params));
    for (;;) {
      auto row = stmt->step();
      MORVA_TRY(row);
      if (!*row) break;
      ++deleted;
      auto trace = store::sqlite_read<std::string>(*stmt, 0);
      MORVA_TRY(trace);
      ids.push_back(std::move(*trace));
      // A time stored as anything but text sorts before every text: the cursor stays where it is.
      if (stmt->column_type(1) == SQLITE_TEXT_CLASS) {
        auto ts = store::sqlite_read<std::string>(*stmt, 1);
        MORVA_TRY(ts);
        if (!p.events_from_ts || *ts > *p.events_from_ts) p.events_from_ts = std::move(*ts);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::uint64_t tombstoned = 0;
  if (!subject.key) {
    const SqliteValue stamp[] = {p.erased_at};
    auto done = sqlite_run_per_id(db, SQLITE_TOMBSTONE, ids, stamp);
    MORVA_TRY(done);
    tombstoned = *done;
  }
  auto calls = sqlite_delete_calls_of_emptied(db, ids);
  MORVA_TRY(calls);
  p.trace_events += static_cast<std::uint64_t>(deleted);
  p.trace_llm_calls += *calls;
  p.tombstoned += tombstoned;
  const auto key = subject.params();
  turn.last = deleted < rows;
  if (!turn.last) {
    const SqliteValue update[] = {key[0],
                                  key[1],
                                  key[2],
                                  deleted,
                                  stored_count(*calls),
                                  stored_count(tombstoned),
                                  p.events_from_ts ? SqliteValue(*p.events_from_ts) : SqliteValue()};
    MORVA_TRY(store::sqlite_run_bound(db, SQLITE_PENDING_TURN, update));
    return std::optional<SqliteTurn>(std::move(turn));
  }
  MORVA_TRY(store::sqlite_run_bound(db, SQLITE_PENDING_DONE, key));
  return std::optional<SqliteTurn>(std::move(turn));
}

// Erasures of this process go one at a time: two turns of one subject never race for its mark.
std::mutex& sqlite_erasure_turn() {
  static std::mutex mutex;
  return mutex;
}

// The erasure of `subject` to its end: the mark, then turns until the last. `audit` writes the
// audit row inside the last turn's transaction (from the final counts). The final counts, or the
// failure of the first transaction or turn that failed.
std::expected<SqlitePending, SqliteError> sqlite_erase(
    const store::SqliteBackend& backend, const SqliteSubject& subject, bool include_federation_key,
    const std::function<std::expected<void, SqliteError>(SqliteDb&, const SqlitePending&)>& audit) {
  std::lock_guard one_at_a_time(sqlite_erasure_turn());
  SqlitePending pending;
  {
    auto conn = backend.lock();
    store::SqliteTransaction tx(*conn);
    MORVA_TRY(tx.begin("BEGIN IMMEDIATE"));
    auto marked = sqlite_mark(*conn, subject, Timestamp::now(), include_federation_key);
    MORVA_TRY(marked);
    MORVA_TRY(tx.commit());
    pending = std::move(*marked);
  }
  store::SqliteBulkTurns turns(backend);
  for (;;) {
    turns.start();
    {
      auto conn = backend.lock();
      store::SqliteTransaction tx(*conn);
      MORVA_TRY(tx.begin("BEGIN IMMEDIATE"));
      auto turn = sqlite_turn(*conn, subject, turns.rows());
      MORVA_TRY(turn);
      if (!*turn) return pending;  // ended by another connection
      pending = std::move((*turn)->pending);
      if ((*turn)->last) {
        MORVA_TRY(audit(*conn, pending));
        MORVA_TRY(tx.commit());
        return pending;
      }
      MORVA_TRY(tx.commit());
    }
    turns.finished();
  }
}

std::expected<PerKeyErasureReport, StoreError> per_key(const store::SqliteBackend& backend,
                                                       std::string_view agent, std::string_view key,
                                                       bool include_federation_key) {
  auto done =
      sqlite_erase(backend, {std::string(agent), std::string(key)}, include_federation_key,
                   [](SqliteDb&, const SqlitePending&) -> std::expected<void, SqliteError> { return {}; });
  if (!done) return std::unexpected(StoreError::backend("dsar tx: " + done.error().message));
  PerKeyErasureReport report;
  report.trace_events_deleted = done->trace_events;
  report.trace_llm_calls_deleted = done->trace_llm_calls;
  report.federation_keys_deleted = done->federation_keys;
  report.federation_attestations_deleted = done->federation_attestations;
  report.federation_revocations_deleted = done->federation_revocations;
  report.deleted_at = Timestamp::now();
  return report;
}

std::expected<TraceErasureReport, StoreError> whole(const store::SqliteBackend& backend,
                                                    std::string_view agent) {
  auto report_of = [](const SqlitePending& p) -> std::expected<TraceErasureReport, SqliteError> {
    auto erased_at = parse_rfc3339(p.erased_at);
    if (!erased_at)
      return std::unexpected(SqliteError{
          0, 0, fmt::format("trace_erasures_pending.erased_at {} does not read as RFC 3339", p.erased_at)});
    TraceErasureReport report;
    report.trace_events = p.trace_events;
    report.trace_llm_calls = p.trace_llm_calls;
    report.detection_events_tombstoned = p.tombstoned;
    report.erased_at = *erased_at;
    return report;
  };
  auto done = sqlite_erase(backend, {std::string(agent), std::nullopt}, false,
                           [&](SqliteDb& db, const SqlitePending& p) -> std::expected<void, SqliteError> {
                             auto report = report_of(p);
                             MORVA_TRY(report);
                             if (report->trace_events == 0 && report->trace_llm_calls == 0 &&
                                 report->detection_events_tombstoned == 0)
                               return {};
                             auto event = erasure_audit(agent, *report);
                             if (!event) return std::unexpected(SqliteError{0, 0, event.error().message()});
                             return store::sqlite_insert_hard_case(db, *event);
                           });
  if (!done) return std::unexpected(StoreError::backend("erasure tx: " + done.error().message));
  auto report = report_of(*done);
  if (!report) return std::unexpected(StoreError::backend("erasure tx: " + report.error().message));
  return *report;
}

// ---- Postgres steps ----

// Runs one statement; its affected rows, or the step's text around the server's message.
std::expected<std::uint64_t, StoreError> pg_run(PgConn& conn, std::string_view sql,
                                                std::span<const PgParam> params, std::string_view step) {
  auto result = conn.execute(sql, params);
  if (!result)
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", step, result.error().message)));
  return result->affected_rows();
}

std::expected<std::vector<std::string>, StoreError> pg_texts(PgConn& conn, std::string_view sql,
                                                             std::span<const PgParam> params,
                                                             std::string_view step) {
  auto result = conn.execute(sql, params);
  if (!result)
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", step, result.error().message)));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    if (result->is_null(r, 0))
      return std::unexpected(StoreError::backend("decode column 0: unexpected NULL in a text column"));
    out.emplace_back(result->text(r, 0));
  }
  return out;
}

std::expected<store::PooledConnection, StoreError> pg_connection(const store::PostgresBackend& backend) {
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(StoreError::backend(fmt::format("pool: {}", conn.error().message)));
  return std::move(*conn);
}

// ---- the per-key erasure ----

std::expected<PerKeyErasureReport, StoreError> per_key(const store::PostgresBackend& backend,
                                                       std::string_view agent, std::string_view key,
                                                       bool include_federation_key) {
  PerKeyErasureReport report;
  {
    auto conn = pg_connection(backend);
    MORVA_TRY(conn);
    PgConn& db = **conn;
    store::PgTransaction tx(db);
    if (auto begun = tx.begin("START TRANSACTION"); !begun)
      return std::unexpected(StoreError::backend("begin tx: " + begun.error().message));
    const PgParam pair[] = {PgParam::text(agent), PgParam::text(key)};
    auto ids = pg_texts(db, PG_KEY_TRACE_IDS, pair, "collect trace_ids");
    MORVA_TRY(ids);
    auto events = pg_run(db, PG_KEY_EVENTS, pair, "delete trace_events");
    MORVA_TRY(events);
    report.trace_events_deleted = *events;
    if (!ids->empty()) {
      const PgParam list[] = {store::pg_text_array_param(*ids)};
      auto calls = pg_run(db, PG_LLM_CALLS_OF_EMPTIED_TRACES, list, "delete trace_llm_calls");
      MORVA_TRY(calls);
      report.trace_llm_calls_deleted = *calls;
    }
    if (include_federation_key) {
      auto targets = pg_texts(db, PG_TARGET_KEYS, pair, "collect target_key_ids");
      MORVA_TRY(targets);
      if (!targets->empty()) {
        const PgParam list[] = {store::pg_text_array_param(*targets)};
        auto revocations = pg_run(db, PG_KEY_REVOCATIONS, list, "delete federation_revocations");
        MORVA_TRY(revocations);
        auto attestations = pg_run(db, PG_KEY_ATTESTATIONS, list, "delete federation_attestations");
        MORVA_TRY(attestations);
        auto keys = pg_run(db, PG_KEY_ROW, list, "delete federation_keys");
        MORVA_TRY(keys);
        report.federation_revocations_deleted = *revocations;
        report.federation_attestations_deleted = *attestations;
        report.federation_keys_deleted = *keys;
      }
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(StoreError::backend("commit dsar tx: " + committed.error().message));
  }
  report.deleted_at = Timestamp::now();
  return report;
}

// ---- the whole erasure ----

std::expected<TraceErasureReport, StoreError> whole(const store::PostgresBackend& backend,
                                                    std::string_view agent) {
  TraceErasureReport report;
  // Postgres keeps microseconds (rounding the rest): the reported time is the one it stores.
  report.erased_at = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  auto conn = pg_connection(backend);
  MORVA_TRY(conn);
  PgConn& db = **conn;
  store::PgTransaction tx(db);
  if (auto begun = tx.begin("START TRANSACTION"); !begun)
    return std::unexpected(StoreError::backend("begin erasure tx: " + begun.error().message));
  const PgParam agent_param[] = {PgParam::text(agent)};
  auto ids = pg_texts(db, PG_AGENT_TRACE_IDS, agent_param, "collect trace_ids");
  MORVA_TRY(ids);
  auto events = pg_run(db, PG_AGENT_EVENTS, agent_param, "delete trace_events");
  MORVA_TRY(events);
  report.trace_events = *events;
  if (!ids->empty()) {
    const PgParam tombstone[] = {store::pg_text_array_param(*ids),
                                 PgParam::text(store::pg_timestamp_text(report.erased_at))};
    auto tombstoned = pg_run(db, PG_TOMBSTONE, tombstone, "tombstone detection_events");
    MORVA_TRY(tombstoned);
    report.detection_events_tombstoned = *tombstoned;
    const PgParam list[] = {store::pg_text_array_param(*ids)};
    auto calls = pg_run(db, PG_LLM_CALLS_OF_EMPTIED_TRACES, list, "delete trace_llm_calls");
    MORVA_TRY(calls);
    report.trace_llm_calls = *calls;
  }
  if (report.trace_events != 0 || report.trace_llm_calls != 0 || report.detection_events_tombstoned != 0) {
    auto audit = erasure_audit(agent, report);
    if (!audit)
      return std::unexpected(StoreError::backend("emit trace_erasure audit: " + audit.error().message()));
    if (auto inserted = store::pg_insert_hard_case(db, *audit); !inserted)
      return std::unexpected(StoreError::backend("emit trace_erasure audit: " + inserted.error().message));
  }
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(StoreError::backend("commit erasure tx: " + committed.error().message));
  return report;
}

}  // namespace

std::expected<PerKeyErasureReport, StoreError> delete_traces_for_agent(const BackendDispatch& backend,
                                                                       std::string_view agent_id_hash,
                                                                       std::string_view signature_key_id,
                                                                       bool include_federation_key) {
  return visit_backend(backend, [&](const auto& b) {
    return per_key(b, agent_id_hash, signature_key_id, include_federation_key);
  });
}

std::expected<TraceErasureReport, StoreError> delete_traces_for_agent_id_hash(
    const BackendDispatch& backend, std::string_view agent_id_hash) {
  return visit_backend(backend, [&](const auto& b) { return whole(b, agent_id_hash); });
}

}  // namespace morva::persist::engine::grants
