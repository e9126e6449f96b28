// Multi-row INSERTs of trace event and LLM-call rows on Postgres.
//
// Invariants: the statement text holds only column names and placeholders; each chunk stays
// within the protocol's 65535 parameters; range checks run over the whole list before anything
// is sent, so a refused list sends nothing.
// Not here: the SQLite ingest writes (the ingest's own).
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json/json.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view EVENT_COLUMNS =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

constexpr std::string_view LLM_COLUMNS =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text";

// The SQL type of each LLM-call column, for the typed VALUES list of the guarded insert.
constexpr std::array<std::string_view, LLM_CALL_COLUMNS> LLM_COLUMN_TYPES = {
    "text", "text", "text", "int8", "text", "int4", "int4", "timestamptz", "float8", "text", "text", "text", "text",
    "text", "int4", "int4", "int4", "int4", "float8", "text", "text", "int4", "int4", "text", "text", "text"};

constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

template <class E>
const std::string& enum_text(E value) {
  static const auto names = [] {
    std::array<std::string, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto v = json::to_value(static_cast<E>(i));
      if (v.is_string()) out[i] = v.as_string();
    }
    return out;
  }();
  return names[static_cast<std::size_t>(value)];
}

PgParam text_or_null(const std::optional<std::string>& v) { return v ? PgParam::text(*v) : PgParam::null(); }
PgParam int_param(std::int64_t v) { return PgParam::text(std::to_string(v)); }
template <class I>
PgParam int_or_null(const std::optional<I>& v) {
  return v ? int_param(*v) : PgParam::null();
}
PgParam float_param(double v) {
  if (std::isnan(v)) return PgParam::text("NaN");
  if (std::isinf(v)) return PgParam::text(v > 0 ? "Infinity" : "-Infinity");
  return PgParam::text(json::float_text(v));
}
PgParam float_or_null(const std::optional<double>& v) { return v ? float_param(*v) : PgParam::null(); }
PgParam bool_param(bool v) { return PgParam::text(v ? "true" : "false"); }
PgParam time_param(Timestamp t) { return PgParam::text(pg_timestamp_text(t)); }

// Audit columns come from an ACTION_RESULT payload only: a whole i64 number and two strings.
void append_audit_params(const records::TraceEventRow& row, std::vector<PgParam>& params) {
  if (row.event_type != records::ReasoningEventType::ACTION_RESULT || !row.payload.is_object()) {
    params.insert(params.end(), 3, PgParam::null());
    return;
  }
  const json::Value* seq = row.payload.find("audit_sequence_number");
  std::optional<std::int64_t> seq_value = seq != nullptr && seq->is_number() ? seq->as_i64() : std::nullopt;
  params.push_back(int_or_null(seq_value));
  for (const char* name : {"audit_entry_hash", "audit_signature"}) {
    const json::Value* member = row.payload.find(name);
    params.push_back(member != nullptr && member->is_string() ? PgParam::text(member->as_string()) : PgParam::null());
  }
}

void append_event_params(const records::TraceEventRow& row, std::vector<PgParam>& params) {
  params.push_back(PgParam::text(row.trace_id));
  params.push_back(PgParam::text(row.thought_id));
  params.push_back(text_or_null(row.task_id));
  params.push_back(text_or_null(row.step_point));
  params.push_back(PgParam::text(enum_text(row.event_type)));
  params.push_back(int_param(row.attempt_index));
  params.push_back(time_param(row.ts));
  params.push_back(text_or_null(row.agent_name));
  params.push_back(PgParam::text(row.agent_id_hash));
  params.push_back(text_or_null(row.cognitive_state));
  params.push_back(PgParam::text(enum_text(row.trace_level)));
  params.push_back(PgParam::text(row.payload.is_object() ? json::write_compact(row.payload) : std::string("{}")));
  params.push_back(int_or_null(row.cost_llm_calls));
  params.push_back(int_or_null(row.cost_tokens));
  params.push_back(float_or_null(row.cost_usd));
  params.push_back(PgParam::text(row.signature));
  params.push_back(PgParam::text(row.signing_key_id));
  params.push_back(bool_param(row.signature_verified));
  params.push_back(PgParam::text(row.schema_version));
  params.push_back(bool_param(row.pii_scrubbed));
  append_audit_params(row, params);
  params.push_back(text_or_null(row.original_content_hash));
  params.push_back(text_or_null(row.scrub_signature));
  params.push_back(text_or_null(row.scrub_key_id));
  params.push_back(row.scrub_timestamp ? time_param(*row.scrub_timestamp) : PgParam::null());
  params.push_back(text_or_null(row.agent_role));
  params.push_back(text_or_null(row.agent_template));
  params.push_back(text_or_null(row.deployment_domain));
  params.push_back(text_or_null(row.deployment_type));
  params.push_back(text_or_null(row.deployment_region));
  params.push_back(text_or_null(row.deployment_trust_mode));
  params.push_back(PgParam::text(row.verification_source == records::VerificationSource::edge ? "edge" : "persist"));
  params.push_back(PgParam::text(row.cohort_scope));
  params.push_back(text_or_null(row.cohort_target_id));
  params.push_back(text_or_null(row.signature_ml_dsa_65));
  params.push_back(text_or_null(row.pubkey_ml_dsa_65));
  params.push_back(text_or_null(row.pqc_key_id));
}

void append_llm_params(const records::LlmCallRow& row, std::vector<PgParam>& params) {
  params.push_back(PgParam::text(row.trace_id));
  params.push_back(PgParam::text(row.thought_id));
  params.push_back(text_or_null(row.task_id));
  params.push_back(int_or_null(row.parent_event_id));
  params.push_back(PgParam::text(enum_text(row.parent_event_type)));
  params.push_back(int_param(row.parent_attempt_index));
  params.push_back(int_param(row.attempt_index));
  params.push_back(time_param(row.ts));
  params.push_back(float_param(row.duration_ms));
  params.push_back(PgParam::text(row.handler_name));
  params.push_back(PgParam::text(row.service_name));
  params.push_back(text_or_null(row.model));
  params.push_back(text_or_null(row.base_url));
  params.push_back(text_or_null(row.response_model));
  params.push_back(int_or_null(row.prompt_tokens));
  params.push_back(int_or_null(row.completion_tokens));
  params.push_back(int_or_null(row.prompt_bytes));
  params.push_back(int_or_null(row.completion_bytes));
  params.push_back(float_or_null(row.cost_usd));
  params.push_back(PgParam::text(enum_text(row.status)));
  params.push_back(text_or_null(row.error_class));
  params.push_back(int_or_null(row.attempt_count));
  params.push_back(int_or_null(row.retry_count));
  params.push_back(text_or_null(row.prompt_hash));
  params.push_back(text_or_null(row.prompt));
  params.push_back(text_or_null(row.response_text));
}

// "($k+1,...,$k+n)" for each row; with `types`, each placeholder cast to its column's type.
void append_tuples(std::string& sql, std::size_t rows, std::size_t columns,
                   std::span<const std::string_view> types = {}) {
  std::size_t n = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ',';
    sql += '(';
    for (std::size_t c = 0; c < columns; ++c, ++n) {
      if (c > 0) sql += ',';
      sql += '$';
      sql += std::to_string(n);
      if (!types.empty()) {
        sql += "::";
        sql += types[c];
      }
    }
    sql += ')';
  }
}

// Runs `chunks` statements in one transaction and commits; returns the affected-row total.
template <class Row, class BuildSql, class AppendParams>
std::expected<std::uint64_t, StoreError> insert_in_chunks(const PostgresBackend& backend, std::span<const Row> rows,
                                                          std::size_t per_statement, std::size_t columns,
                                                          BuildSql build_sql, AppendParams append_params,
                                                          std::string_view insert_label,
                                                          std::string_view commit_label) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto begun = (*conn)->execute("BEGIN"); !begun)
    return std::unexpected(StoreError::backend(fmt::format("begin tx: {}", begun.error().message)));
  std::uint64_t affected = 0;
  std::vector<PgParam> params;
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    auto chunk = rows.subspan(start, std::min(per_statement, rows.size() - start));
    params.clear();
    params.reserve(chunk.size() * columns);
    for (const auto& row : chunk) append_params(row, params);
    auto done = (*conn)->execute(build_sql(chunk.size()), params);
    // The pool rolls back the open transaction when the connection goes back.
    if (!done) return std::unexpected(StoreError::backend(fmt::format("{}: {}", insert_label, done.error().message)));
    affected += done->affected_rows();
  }
  if (auto committed = (*conn)->execute("COMMIT"); !committed)
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", commit_label, committed.error().message)));
  return affected;
}

}  // namespace

std::string trace_events_insert_sql(std::size_t rows) {
  std::string sql;
  sql.reserve(600 + rows * TRACE_EVENT_COLUMNS * 6);
  sql += "INSERT INTO morvalens.trace_events (";
  sql += EVENT_COLUMNS;
  sql += ") VALUES ";
  append_tuples(sql, rows, TRACE_EVENT_COLUMNS);
  sql += " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";
  return sql;
}

std::string llm_calls_insert_sql(std::size_t rows) {
  std::string sql;
  sql.reserve(900 + rows * LLM_CALL_COLUMNS * 12);
  sql += "INSERT INTO morvalens.trace_llm_calls (";
  sql += LLM_COLUMNS;
  sql += ") SELECT v.* FROM (VALUES ";
  append_tuples(sql, rows, LLM_CALL_COLUMNS, LLM_COLUMN_TYPES);
  sql += ") AS v (";
  sql += LLM_COLUMNS;
  // A call stored by an earlier send of the same batch is not stored again.
  sql += ") WHERE NOT EXISTS (SELECT 1 FROM morvalens.trace_llm_calls t WHERE t.trace_id = v.trace_id AND "
         "t.thought_id = v.thought_id AND t.attempt_index = v.attempt_index AND t.ts = v.ts AND "
         "t.parent_event_type IS NOT DISTINCT FROM v.parent_event_type AND "
         "t.parent_attempt_index IS NOT DISTINCT FROM v.parent_attempt_index AND "
         "t.handler_name IS NOT DISTINCT FROM v.handler_name)";
  return sql;
}

std::expected<InsertCounts, StoreError> insert_trace_events(const PostgresBackend& backend,
                                                            std::span<const records::TraceEventRow> rows) {
  if (rows.empty()) return InsertCounts{};
  for (const auto& row : rows) {
    if (row.attempt_index > I32_MAX) {
      return std::unexpected(StoreError::backend(
          fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", row.attempt_index)));
    }
  }
  auto inserted = insert_in_chunks(backend, rows, TRACE_EVENTS_PER_STATEMENT, TRACE_EVENT_COLUMNS,
                                   trace_events_insert_sql, append_event_params, "insert trace_events", "commit");
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  std::uint64_t total = rows.size();
  return InsertCounts{*inserted, total > *inserted ? total - *inserted : 0};
}

std::expected<std::uint64_t, StoreError> insert_trace_llm_calls(const PostgresBackend& backend,
                                                                std::span<const records::LlmCallRow> rows) {
  if (rows.empty()) return 0;
  for (const auto& row : rows) {
    if (row.parent_attempt_index > I32_MAX) {
      return std::unexpected(
          StoreError::backend(fmt::format("parent_attempt_index {} exceeds i32::MAX", row.parent_attempt_index)));
    }
    if (row.attempt_index > I32_MAX)
      return std::unexpected(StoreError::backend(fmt::format("attempt_index {} exceeds i32::MAX", row.attempt_index)));
  }
  return insert_in_chunks(backend, rows, LLM_CALLS_PER_STATEMENT, LLM_CALL_COLUMNS, llm_calls_insert_sql,
                          append_llm_params, "insert trace_llm_calls", "commit llm_calls");
}

}  // namespace morva::persist::store
