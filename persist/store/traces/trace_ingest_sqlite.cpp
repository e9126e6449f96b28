// The SQLite store of one admitted trace batch: both tables in one transaction under the
// connection lock, each row one bind and one step of a statement from the connection's cache.
//
// Invariants: times are bound in the one stored form (sqlite_time_text), so the dedup index and
// the LLM-call guard compare like with like; the lock is held from BEGIN to the end of the
// transaction and nothing in between waits on anything but SQLite.
#include "base/json/json.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/trace_batch_write.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace morva::persist::store {
namespace {

// Stores a batch of trace events and LLM calls by running two fixed INSERT statements, one after
// the other, inside a single transaction. For each statement insert_rows takes the cached form,
// then gives each row a fresh RowBinder, a bind function that fills the placeholders by position,
// one step and a reset. The column list, the placeholder numbers and the order of calls in the
// bind function therefore have to change together. A row that is already stored is not an error:
// the statement changes nothing and the row goes missing from the inserted count.
constexpr std::string_view EVENTS_INSERT_SQL =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
    "agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, "
    "audit_entry_hash, "
    "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39) "
    "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

// A call stored before (by an earlier send of the same batch, or earlier in this one) is skipped.
constexpr std::string_view LLM_CALLS_INSERT_SQL =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, cost_usd, status, "
    "error_class, attempt_count, retry_count, prompt_hash, prompt, response_text) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, "
    "?23, ?24, ?25, ?26 WHERE NOT EXISTS (SELECT 1 FROM trace_llm_calls t WHERE t.thought_id = ?2 AND t.ts = "
    "?8 "
    "AND t.trace_id = ?1 AND t.attempt_index = ?7 AND t.parent_event_type IS ?5 AND t.parent_attempt_index "
    "IS ?6 "
    "AND t.handler_name IS ?10)";

// Binds the values of one row in order from ?1; the first failure is kept and later binds skipped.
class RowBinder {
 public:
  // The position starts again at ?1 with each binder, so a binder serves exactly one row.
  explicit RowBinder(SqliteStatement& stmt) : stmt_(stmt) {}

  // An absent value is bound as NULL instead of being passed over, because a skipped position
  // would shift each later value into the wrong column.
  void null() { keep(stmt_.bind_null(next_++)); }
  void text(std::string_view v) { keep(stmt_.bind_text(next_++, v)); }
  // Without this exact match a std::string would convert equally well to the view and to either
  // optional, and the call would be ambiguous.
  void text(const std::string& v) { text(std::string_view(v)); }
  void text(const std::optional<std::string>& v) { v ? text(std::string_view(*v)) : null(); }
  void text(const std::optional<std::string_view>& v) { v ? text(*v) : null(); }
  void integer(std::int64_t v) { keep(stmt_.bind_int64(next_++, v)); }
  template <class I>
  void integer(const std::optional<I>& v) {
    v ? integer(static_cast<std::int64_t>(*v)) : null();
  }
  void real(double v) { keep(stmt_.bind_double(next_++, v)); }
  void real(const std::optional<double>& v) { v ? real(*v) : null(); }
  void time(Timestamp t) {
    // The text is kept in a member so that the view handed to the bind points at live memory
    // during the call.
    scratch_ = sqlite_time_text(t);
    text(std::string_view(scratch_));
  }
  void time(const std::optional<Timestamp>& t) { t ? time(*t) : null(); }

  // Has to be checked before the step, since the bind calls themselves report nothing.
  [[nodiscard]] std::expected<void, SqliteError> result() const { return result_; }

 private:
  // The bind has already been tried when this runs, so later values are still bound after a
  // failure; only their errors are dropped in favour of the first.
  void keep(std::expected<void, SqliteError> bound) {
    if (result_ && !bound) result_ = std::move(bound);
  }
  SqliteStatement& stmt_;
  // SQLite numbers parameters from 1, not 0.
  int next_ = 1;
  // SQLite copies each text it is given (SQLITE_TRANSIENT), so one scratch buffer serves all.
  std::string scratch_;
  std::expected<void, SqliteError> result_;
};

// The n-th bind call here fills ?n of EVENTS_INSERT_SQL, 39 in all. Swapping two calls of the same
// kind would raise no error and store values under the wrong columns.
void bind_event(RowBinder& b, const records::TraceEventRow& row, std::string& payload) {
  b.text(row.trace_id);
  b.text(row.thought_id);
  b.text(row.task_id);
  b.text(row.step_point);
  b.text(stored_text(row.event_type));
  b.integer(static_cast<std::int64_t>(row.attempt_index));
  b.time(row.ts);
  b.text(row.agent_name);
  b.text(row.agent_id_hash);
  b.text(row.cognitive_state);
  b.text(stored_text(row.trace_level));
  // append_compact adds to the buffer, which the caller shares between rows, so without the clear
  // a row would carry the JSON of the row before it.
  payload.clear();
  // A payload that is not a JSON object (null, an array, a number) is stored as an empty object.
  if (row.payload.is_object())
    json::append_compact(payload, row.payload);
  else
    payload = "{}";
  b.text(std::string_view(payload));
  b.integer(row.cost_llm_calls);
  b.integer(row.cost_tokens);
  b.real(row.cost_usd);
  b.text(row.signature);
  b.text(row.signing_key_id);
  b.integer(row.signature_verified ? 1 : 0);
  b.text(row.schema_version);
  b.integer(row.pii_scrubbed ? 1 : 0);
  // The three audit columns, ?21 to ?23, are derived from the row by one helper and not read from
  // its fields here.
  const AuditColumns audit = audit_columns(row);
  b.integer(audit.sequence_number);
  b.text(audit.entry_hash);
  b.text(audit.signature);
  b.text(row.original_content_hash);
  b.text(row.scrub_signature);
  b.text(row.scrub_key_id);
  b.time(row.scrub_timestamp);
  b.text(row.agent_role);
  b.text(row.agent_template);
  b.text(row.deployment_domain);
  b.text(row.deployment_type);
  b.text(row.deployment_region);
  b.text(row.deployment_trust_mode);
  b.text(stored_text(row.verification_source));
  b.text(row.cohort_scope);
  b.text(row.cohort_target_id);
  b.text(row.signature_ml_dsa_65);
  b.text(row.pubkey_ml_dsa_65);
  b.text(row.pqc_key_id);
}

// Fills ?1 to ?26 of LLM_CALLS_INSERT_SQL. Seven of them (?1, ?2, ?5, ?6, ?7, ?8, ?10) are used
// again by the NOT EXISTS guard, so moving a bind changes what counts as a duplicate as well as
// what is stored.
void bind_llm_call(RowBinder& b, const records::LlmCallRow& row) {
  b.text(row.trace_id);
  b.text(row.thought_id);
  b.text(row.task_id);
  b.integer(row.parent_event_id);
  // The guard compares this value with IS, under which two NULLs are equal; with = a NULL would
  // never match and a resent call would be stored twice.
  b.text(stored_text(row.parent_event_type));
  b.integer(static_cast<std::int64_t>(row.parent_attempt_index));
  b.integer(static_cast<std::int64_t>(row.attempt_index));
  b.time(row.ts);
  b.real(row.duration_ms);
  b.text(row.handler_name);
  b.text(row.service_name);
  b.text(row.model);
  b.text(row.base_url);
  b.text(row.response_model);
  b.integer(row.prompt_tokens);
  b.integer(row.completion_tokens);
  b.integer(row.prompt_bytes);
  b.integer(row.completion_bytes);
  b.real(row.cost_usd);
  b.text(stored_text(row.status));
  b.text(row.error_class);
  b.integer(row.attempt_count);
  b.integer(row.retry_count);
  b.text(row.prompt_hash);
  b.text(row.prompt);
  b.text(row.response_text);
}

// Runs `rows` through the cached statement `sql`; the rows it changed.
template <class Row, class Bind>
std::expected<std::uint64_t, std::string> insert_rows(SqliteDb& db, std::string_view sql, std::size_t columns,
                                                      std::span<const Row> rows, Bind bind) {
  // This also runs for an empty span, which prepares the statement, inserts nothing and returns 0.
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  // Catches a statement whose placeholders no longer agree with the column count constant before
  // any row is written.
  if (stmt->parameter_count() != static_cast<int>(columns)) {
    return std::unexpected(
        fmt::format("statement takes {} parameters, expected {}", stmt->parameter_count(), columns));
  }
  std::uint64_t inserted = 0;
  for (const Row& row : rows) {
    RowBinder binder(*stmt);
    bind(binder, row);
    if (auto bound = binder.result(); !bound) return std::unexpected(std::move(bound.error().message));
    auto done = stmt->step();
    if (!done) return std::unexpected(std::move(done.error().message));
    // changes() speaks of the latest completed write only, so it is read right after the step.
    // Three rows of which the second is a duplicate add 1, 0 and 1, giving 2.
    inserted += static_cast<std::uint64_t>(db.changes());
    // SQLite refuses new binds on a statement that has been stepped and not reset.
    stmt->reset();
  }
  return inserted;
}

}  // namespace

std::expected<TraceBatchCounts, StoreError> insert_trace_batch(
    const SqliteBackend& backend, std::span<const records::TraceEventRow> events,
    std::span<const records::LlmCallRow> llm_calls) {
  // An empty batch returns zero counts without taking the lock or opening a transaction.
  if (events.empty() && llm_calls.empty()) return TraceBatchCounts{};
  const auto events_failed = [](std::string_view cause) {
    return StoreError::backend(fmt::format("insert trace_events: {}", cause));
  };
  auto conn = backend.lock();
  // Declared after conn, so on each return path it is destroyed first, while the connection lock
  // is still held.
  SqliteTransaction tx(conn.db());
  // DEFERRED takes no database lock at BEGIN; a database kept busy by another connection can thus
  // show up as an error of the first insert.
  if (auto begun = tx.begin("BEGIN DEFERRED"); !begun)
    return std::unexpected(events_failed(begun.error().message));
  TraceBatchCounts counts;
  std::string payload;
  auto inserted = insert_rows(
      conn.db(), EVENTS_INSERT_SQL, TRACE_EVENT_COLUMNS, events,
      [&payload](RowBinder& b, const records::TraceEventRow& row) { bind_event(b, row, payload); });
  if (!inserted) return std::unexpected(events_failed(inserted.error()));
  counts.events_inserted = *inserted;
  // Duplicates within the batch count as conflicts too: 5 events with 3 inserted give 2. The
  // comparison keeps the unsigned subtraction from wrapping.
  counts.events_conflicted = events.size() > *inserted ? events.size() - *inserted : 0;
  auto calls = insert_rows(conn.db(), LLM_CALLS_INSERT_SQL, LLM_CALL_COLUMNS, llm_calls, bind_llm_call);
  if (!calls)
    return std::unexpected(StoreError::backend(fmt::format("insert trace_llm_calls: {}", calls.error())));
  counts.llm_calls_inserted = *calls;
  // The counts are returned only after the commit succeeds, so a caller never sees numbers for
  // rows that were not kept.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(events_failed(committed.error().message));
  return counts;
}

}  // namespace morva::persist::store
