// Both erasures on both backends. Postgres sends each step once with the trace ids as a text
// array; SQLite prepares each per-id statement once and runs it per id, under the connection lock
// held from BEGIN to the end. The event delete runs before the LLM-call and detection steps, so
// their "no event left in the trace" guard sees the erasure's own deletes.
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
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <array>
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

constexpr std::string_view SQLITE_AGENT_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1";
constexpr std::string_view PG_AGENT_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1";
constexpr std::string_view SQLITE_AGENT_EVENTS = "DELETE FROM trace_events WHERE agent_id_hash = ?1";
constexpr std::string_view PG_AGENT_EVENTS = "DELETE FROM morvalens.trace_events WHERE agent_id_hash = $1";

constexpr std::string_view SQLITE_KEY_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
constexpr std::string_view PG_KEY_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
constexpr std::string_view SQLITE_KEY_EVENTS =
    "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2";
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

std::expected<PerKeyErasureReport, StoreError> per_key(const store::SqliteBackend& backend,
                                                       std::string_view agent, std::string_view key,
                                                       bool include_federation_key) {
  PerKeyErasureReport report;
  auto run = [&](SqliteDb& db) -> std::expected<void, SqliteError> {
    const SqliteValue pair[] = {std::string(agent), std::string(key)};
    auto ids = sqlite_texts(db, SQLITE_KEY_TRACE_IDS, pair);
    MORVA_TRY(ids);
    auto events = sqlite_run(db, SQLITE_KEY_EVENTS, pair);
    MORVA_TRY(events);
    report.trace_events_deleted = *events;
    auto calls = sqlite_delete_calls_of_emptied(db, *ids);
    MORVA_TRY(calls);
    report.trace_llm_calls_deleted = *calls;
    if (!include_federation_key) return {};
    auto targets = sqlite_texts(db, SQLITE_TARGET_KEYS, pair);
    MORVA_TRY(targets);
    if (targets->empty()) return {};
    auto revocations = sqlite_run_per_id(db, SQLITE_KEY_REVOCATIONS, *targets);
    MORVA_TRY(revocations);
    auto attestations = sqlite_run_per_id(db, SQLITE_KEY_ATTESTATIONS, *targets);
    MORVA_TRY(attestations);
    auto keys = sqlite_run_per_id(db, SQLITE_KEY_ROW, *targets);
    MORVA_TRY(keys);
    report.federation_revocations_deleted = *revocations;
    report.federation_attestations_deleted = *attestations;
    report.federation_keys_deleted = *keys;
    return {};
  };
  auto fail = [](const SqliteError& e) {
    return std::unexpected(StoreError::backend("dsar tx: " + e.message));
  };
  {
    auto conn = backend.lock();
    store::SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN DEFERRED"); !begun) return fail(begun.error());
    if (auto done = run(*conn); !done) return fail(done.error());
    if (auto committed = tx.commit(); !committed) return fail(committed.error());
  }
  report.deleted_at = Timestamp::now();
  return report;
}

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

std::expected<TraceErasureReport, StoreError> whole(const store::SqliteBackend& backend,
                                                    std::string_view agent) {
  TraceErasureReport report;
  report.erased_at = Timestamp::now();
  const std::string erased_at = store::sqlite_time_text(report.erased_at);
  auto run = [&](SqliteDb& db) -> std::expected<void, SqliteError> {
    const SqliteValue agent_param[] = {std::string(agent)};
    auto ids = sqlite_texts(db, SQLITE_AGENT_TRACE_IDS, agent_param);
    MORVA_TRY(ids);
    auto events = sqlite_run(db, SQLITE_AGENT_EVENTS, agent_param);
    MORVA_TRY(events);
    report.trace_events = *events;
    const SqliteValue stamp[] = {erased_at};
    auto tombstoned = sqlite_run_per_id(db, SQLITE_TOMBSTONE, *ids, stamp);
    MORVA_TRY(tombstoned);
    report.detection_events_tombstoned = *tombstoned;
    auto calls = sqlite_delete_calls_of_emptied(db, *ids);
    MORVA_TRY(calls);
    report.trace_llm_calls = *calls;
    if (report.trace_events == 0 && report.trace_llm_calls == 0 && report.detection_events_tombstoned == 0)
      return {};
    auto audit = erasure_audit(agent, report);
    if (!audit) return std::unexpected(SqliteError{0, 0, audit.error().message()});
    return store::sqlite_insert_hard_case(db, *audit);
  };
  auto fail = [](const SqliteError& e) {
    return std::unexpected(StoreError::backend("erasure tx: " + e.message));
  };
  auto conn = backend.lock();
  store::SqliteTransaction tx(*conn);
  if (auto begun = tx.begin("BEGIN DEFERRED"); !begun) return fail(begun.error());
  if (auto done = run(*conn); !done) return fail(done.error());
  if (auto committed = tx.commit(); !committed) return fail(committed.error());
  return report;
}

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
