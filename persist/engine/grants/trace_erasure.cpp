// Both erasures on both backends. Postgres sends each step once with the trace ids as a text
// array, in one transaction; SQLite goes in the store's turns (sqlite_trace_erasure.hpp). The event
// delete runs before the LLM-call and detection steps, so their "no event left in the trace" guard
// sees the erasure's own deletes.
#include "persist/engine/grants/trace_erasure.hpp"

#include "base/try.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

using store::PgConn;
using store::PgError;
using store::PgParam;
using store::StoreError;

// ---- statements ----

constexpr std::string_view PG_LLM_CALLS_OF_EMPTIED_TRACES =
    "DELETE FROM morvalens.trace_llm_calls c WHERE c.trace_id = ANY($1::text[]) AND NOT EXISTS (SELECT 1 "
    "FROM "
    "morvalens.trace_events e WHERE e.trace_id = c.trace_id)";
// The detection row stays, but loses its trace id, body hash and canonical bytes. The erased_at
// test keeps the first erasure time of a row that is already a tombstone, and the NOT EXISTS guard
// spares detections of a trace in which another agent still has events.
constexpr std::string_view PG_TOMBSTONE =
    "UPDATE morvalens_derived.detection_events d SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = "
    "NULL, "
    "erased_at = $2 WHERE d.trace_id = ANY($1::text[]) AND d.erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
    "morvalens.trace_events e WHERE e.trace_id = d.trace_id)";

// A trace with ten of the agent's events yields its id once.
constexpr std::string_view PG_AGENT_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1";
constexpr std::string_view PG_AGENT_EVENTS = "DELETE FROM morvalens.trace_events WHERE agent_id_hash = $1";

// Narrower than the agent's list: a trace is listed only if this key signed at least one of the
// agent's events in it.
constexpr std::string_view PG_KEY_TRACE_IDS =
    "SELECT DISTINCT trace_id FROM morvalens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
constexpr std::string_view PG_KEY_EVENTS =
    "DELETE FROM morvalens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2";
// The identity conditions tie the key to the agent: a key of another agent, or of another identity
// type, returns no row, and the federation deletes are then skipped. FOR UPDATE holds the row lock
// until the transaction ends.
constexpr std::string_view PG_TARGET_KEYS =
    "SELECT key_id FROM morvalens.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND "
    "key_id = "
    "$2 FOR UPDATE";
// A row goes if the key was revoked by it, issued it or signed its scrub, so revocations this key
// made of other keys are deleted too.
constexpr std::string_view PG_KEY_REVOCATIONS =
    "DELETE FROM morvalens.federation_revocations WHERE revoked_key_id = ANY($1::text[]) OR revoking_key_id "
    "= "
    "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
// Likewise covers attestations in both directions, those the key gave and those it received, as
// well as those it scrub-signed.
constexpr std::string_view PG_KEY_ATTESTATIONS =
    "DELETE FROM morvalens.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR "
    "attested_key_id = "
    "ANY($1::text[]) OR scrub_key_id = ANY($1::text[])";
constexpr std::string_view PG_KEY_ROW =
    "DELETE FROM morvalens.federation_keys WHERE key_id = ANY($1::text[])";

// ---- SQLite: the store's erasure in turns ----

std::expected<PerKeyErasureReport, StoreError> per_key(const store::SqliteBackend& backend,
                                                       std::string_view agent, std::string_view key,
                                                       bool include_federation_key) {
  // Passing a key restricts the erasure to events signed with it; whole() passes no key and so
  // covers all of the agent's.
  auto done = store::sqlite_erase_traces(backend, agent, std::string(key), include_federation_key);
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
  // No key and no federation erasure: the agent's key rows are left to the per-key path.
  auto done = store::sqlite_erase_traces(backend, agent, std::nullopt, false);
  if (!done) return std::unexpected(StoreError::backend("erasure tx: " + done.error().message));
  TraceErasureReport report;
  report.trace_events = done->trace_events;
  report.trace_llm_calls = done->trace_llm_calls;
  report.detection_events_tombstoned = done->detection_events_tombstoned;
  // This time comes from the erasure itself, unlike the per-key report, which reads the clock
  // after the work is done.
  report.erased_at = done->erased_at;
  return report;
}

// ---- Postgres steps ----

// Runs one statement; its affected rows, or the step's text around the server's message.
std::expected<std::uint64_t, StoreError> pg_run(PgConn& conn, std::string_view sql,
                                                std::span<const PgParam> params, std::string_view step) {
  // The step name leads the error text, so a failure in a long transaction shows which statement
  // it came from.
  auto result = conn.execute(sql, params);
  if (!result)
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", step, result.error().message)));
  return result->affected_rows();
}

// Reads the first column of each row as text. Any NULL fails the whole call, so a caller never
// works from a partial list of ids.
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
  // Ownership moves to the caller, which must keep the connection alive for as long as it uses the
  // PgConn inside it.
  return std::move(*conn);
}

// ---- the per-key erasure ----

std::expected<PerKeyErasureReport, StoreError> per_key(const store::PostgresBackend& backend,
                                                       std::string_view agent, std::string_view key,
                                                       bool include_federation_key) {
  PerKeyErasureReport report;
  {
    // The inner block ends the transaction and gives up the connection before deleted_at is read.
    // The transaction is declared after the connection, so it is destroyed first, while its
    // connection is still held.
    auto conn = pg_connection(backend);
    MORVA_TRY(conn);
    PgConn& db = **conn;
    store::PgTransaction tx(db);
    if (auto begun = tx.begin("START TRANSACTION"); !begun)
      return std::unexpected(StoreError::backend("begin tx: " + begun.error().message));
    // Agent as $1 and key as $2, the order shared by the three statements that take this pair.
    const PgParam pair[] = {PgParam::text(agent), PgParam::text(key)};
    // The ids must be collected before the delete, since the event rows are what links the agent
    // and key to their traces. Every early return from here on leaves before the commit.
    auto ids = pg_texts(db, PG_KEY_TRACE_IDS, pair, "collect trace_ids");
    MORVA_TRY(ids);
    auto events = pg_run(db, PG_KEY_EVENTS, pair, "delete trace_events");
    MORVA_TRY(events);
    report.trace_events_deleted = *events;
    if (!ids->empty()) {
      const PgParam list[] = {store::pg_text_array_param(*ids)};
      // Suppose t1 has events signed by k1 and k2, and t2 only by k1. Erasing k1 passes both ids,
      // but t1 still has an event, so only the calls of t2 are deleted.
      auto calls = pg_run(db, PG_LLM_CALLS_OF_EMPTIED_TRACES, list, "delete trace_llm_calls");
      MORVA_TRY(calls);
      report.trace_llm_calls_deleted = *calls;
    }
    // This does not depend on any traces having been found, so a key whose events are already gone
    // can still be removed.
    if (include_federation_key) {
      // The key's row first, as a put of its claim takes it: a put under way ends before the
      // erasure reads what it kept, and one that comes after finds the key gone.
      auto targets = pg_texts(db, PG_TARGET_KEYS, pair, "collect target_key_ids");
      MORVA_TRY(targets);
      if (!targets->empty()) {
        // What this node kept for the key ends with it: its bytes go unless kept for another key.
        for (const std::string& target : *targets) {
          // Each hash is ended for this target alone, and all of it happens while the key row
          // still exists and is locked.
          auto kept = store::pg_blobs_kept_for(db, target);
          if (!kept)
            return std::unexpected(StoreError::backend("collect kept blobs: " + kept.error().message));
          for (const auto& sha : *kept) {
            if (auto ended = store::pg_end_keeping(db, sha, target); !ended)
              return std::unexpected(StoreError::backend("end kept blobs: " + ended.error().message));
          }
        }
        // The list holds the ids the lookup returned, not the caller's argument, so the deletes
        // reach only a key confirmed as this agent's.
        const PgParam list[] = {store::pg_text_array_param(*targets)};
        // Revocations and attestations go before the key row, so no row in those two tables still
        // names the key when it is deleted.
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
    auto committed = tx.commit();
    backend.forget_analytics_results();  // a commit that failed may yet have been made
    if (!committed)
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
  // As in the per-key path, the ids have to be read while the events still exist; afterwards
  // nothing in that table leads from the agent to its traces.
  auto ids = pg_texts(db, PG_AGENT_TRACE_IDS, agent_param, "collect trace_ids");
  MORVA_TRY(ids);
  auto events = pg_run(db, PG_AGENT_EVENTS, agent_param, "delete trace_events");
  MORVA_TRY(events);
  report.trace_events = *events;
  if (!ids->empty()) {
    // The time bound here is also the one given to the audit row and the report, so all three
    // agree.
    const PgParam tombstone[] = {store::pg_text_array_param(*ids),
                                 PgParam::text(store::pg_timestamp_text(report.erased_at))};
    auto tombstoned = pg_run(db, PG_TOMBSTONE, tombstone, "tombstone detection_events");
    MORVA_TRY(tombstoned);
    report.detection_events_tombstoned = *tombstoned;
    // A separate list because this statement has only $1; Postgres refuses a bind that supplies
    // more parameters than the statement takes.
    const PgParam list[] = {store::pg_text_array_param(*ids)};
    auto calls = pg_run(db, PG_LLM_CALLS_OF_EMPTIED_TRACES, list, "delete trace_llm_calls");
    MORVA_TRY(calls);
    report.trace_llm_calls = *calls;
  }
  // An erasure that changed nothing leaves no audit row. A second call for the same agent, with no
  // new events in between, finds no ids, keeps all three counts at zero and goes straight to the
  // commit.
  if (report.trace_events != 0 || report.trace_llm_calls != 0 || report.detection_events_tombstoned != 0) {
    auto audit = store::trace_erasure_audit(agent, report.trace_events, report.trace_llm_calls,
                                            report.detection_events_tombstoned, report.erased_at);
    if (!audit)
      return std::unexpected(StoreError::backend("emit trace_erasure audit: " + audit.error().message()));
    // The audit row is written in the same transaction as the deletes, so they are committed
    // together. If it cannot be built or inserted, the function returns before the commit and the
    // erasure is not made.
    if (auto inserted = store::pg_insert_hard_case(db, *audit); !inserted)
      return std::unexpected(StoreError::backend("emit trace_erasure audit: " + inserted.error().message));
  }
  auto committed = tx.commit();
  backend.forget_analytics_results();  // a commit that failed may yet have been made
  if (!committed)
    return std::unexpected(StoreError::backend("commit erasure tx: " + committed.error().message));
  return report;
}

}  // namespace

std::expected<PerKeyErasureReport, StoreError> delete_traces_for_agent(const BackendDispatch& backend,
                                                                       std::string_view agent_id_hash,
                                                                       std::string_view signature_key_id,
                                                                       bool include_federation_key) {
  // The visitor receives the concrete backend type, and overload resolution picks the SQLite or
  // the Postgres per_key. A further backend type would need its own per_key and whole before this
  // compiles.
  return visit_backend(backend, [&](const auto& b) {
    return per_key(b, agent_id_hash, signature_key_id, include_federation_key);
  });
}

std::expected<TraceErasureReport, StoreError> delete_traces_for_agent_id_hash(
    const BackendDispatch& backend, std::string_view agent_id_hash) {
  // Takes every signing key of the agent, and unlike the per-key call it cannot remove federation
  // rows.
  return visit_backend(backend, [&](const auto& b) { return whole(b, agent_id_hash); });
}

}  // namespace morva::persist::engine::grants
