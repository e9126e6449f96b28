// Multi-row INSERTs of trace event and LLM-call rows on Postgres.
//
// Invariants: the statement text holds only column names and placeholders; each statement stays
// within the protocol's 65535 parameters; range checks run over the whole list before anything
// is sent, so a refused list sends nothing; parameter pointers stay valid until the pipeline has
// been read (the rows are borrowed for the call, made texts live in one buffer that has stopped
// growing).
// Not here: the SQLite ingest writes (the ingest's own).
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/traces/trace_batch_write.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view EVENT_COLUMNS =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

constexpr std::string_view LLM_COLUMNS =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, "
    "ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, "
    "completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text";

// The SQL type of each LLM-call column, for the typed VALUES list of the guarded insert.
constexpr std::array<std::string_view, LLM_CALL_COLUMNS> LLM_COLUMN_TYPES = {
    "text",   "text", "text", "int8", "text", "int4", "int4", "timestamptz", "float8",
    "text",   "text", "text", "text", "text", "int4", "int4", "int4",        "int4",
    "float8", "text", "text", "int4", "int4", "text", "text", "text"};

constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// The text parameters of one list, for libpq's text format: pointers into the rows' own strings
// where a column holds one as is, static texts for enumerations and booleans, and one scratch
// buffer for the texts made here (numbers, times, JSON). Nothing is copied per parameter.
class TextParams {
 public:
  explicit TextParams(std::size_t count) { values_.reserve(count); }

  void null() { values_.push_back(nullptr); }
  void text(const std::string& v) { values_.push_back(v.c_str()); }
  void text(const char* v) { values_.push_back(v); }
  void text(const std::optional<std::string>& v) { values_.push_back(v ? v->c_str() : nullptr); }
  void boolean(bool v) { values_.push_back(v ? "true" : "false"); }

  template <class I>
  void integer(I v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    made(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  template <class I>
  void integer(const std::optional<I>& v) {
    if (v)
      integer(*v);
    else
      null();
  }
  void real(double v) {
    if (std::isnan(v)) return text("NaN");
    if (std::isinf(v)) return text(v > 0 ? "Infinity" : "-Infinity");
    made(json::float_text(v));
  }
  void real(const std::optional<double>& v) {
    if (v)
      real(*v);
    else
      null();
  }
  void time(Timestamp t) { made(pg_timestamp_text(t)); }
  void time(const std::optional<Timestamp>& t) {
    if (t)
      time(*t);
    else
      null();
  }
  void json_object(const json::Value& v) {
    if (!v.is_object()) return text("{}");
    start_made();
    json::append_compact(scratch_, v);
    scratch_.push_back('\0');
  }

  // The parameters of rows [first, first + count), once every row is in.
  [[nodiscard]] std::span<const char* const> rows(std::size_t first, std::size_t count, std::size_t columns) {
    if (!resolved_) {
      for (auto [index, offset] : made_) values_[index] = scratch_.data() + offset;
      resolved_ = true;
    }
    return std::span<const char* const>(values_).subspan(first * columns, count * columns);
  }

 private:
  // A text made here: its place is fixed up once the scratch buffer has stopped growing.
  void start_made() {
    made_.emplace_back(values_.size(), scratch_.size());
    values_.push_back(nullptr);
  }
  void made(std::string_view v) {
    start_made();
    scratch_.append(v);
    scratch_.push_back('\0');
  }

  std::vector<const char*> values_;
  std::vector<std::pair<std::size_t, std::size_t>> made_;  // (parameter, scratch offset)
  std::string scratch_;
  bool resolved_ = false;
};

void append_audit_params(const records::TraceEventRow& row, TextParams& params) {
  const AuditColumns audit = audit_columns(row);
  params.integer(audit.sequence_number);
  for (const std::string* text : {audit.entry_hash, audit.signature}) {
    if (text != nullptr)
      params.text(*text);
    else
      params.null();
  }
}

void append_event_params(const records::TraceEventRow& row, TextParams& params) {
  params.text(row.trace_id);
  params.text(row.thought_id);
  params.text(row.task_id);
  params.text(row.step_point);
  params.text(stored_text(row.event_type));
  params.integer(row.attempt_index);
  params.time(row.ts);
  params.text(row.agent_name);
  params.text(row.agent_id_hash);
  params.text(row.cognitive_state);
  params.text(stored_text(row.trace_level));
  params.json_object(row.payload);
  params.integer(row.cost_llm_calls);
  params.integer(row.cost_tokens);
  params.real(row.cost_usd);
  params.text(row.signature);
  params.text(row.signing_key_id);
  params.boolean(row.signature_verified);
  params.text(row.schema_version);
  params.boolean(row.pii_scrubbed);
  append_audit_params(row, params);
  params.text(row.original_content_hash);
  params.text(row.scrub_signature);
  params.text(row.scrub_key_id);
  params.time(row.scrub_timestamp);
  params.text(row.agent_role);
  params.text(row.agent_template);
  params.text(row.deployment_domain);
  params.text(row.deployment_type);
  params.text(row.deployment_region);
  params.text(row.deployment_trust_mode);
  params.text(row.verification_source == records::VerificationSource::edge ? "edge" : "persist");
  params.text(row.cohort_scope);
  params.text(row.cohort_target_id);
  params.text(row.signature_ml_dsa_65);
  params.text(row.pubkey_ml_dsa_65);
  params.text(row.pqc_key_id);
}

void append_llm_params(const records::LlmCallRow& row, TextParams& params) {
  params.text(row.trace_id);
  params.text(row.thought_id);
  params.text(row.task_id);
  params.integer(row.parent_event_id);
  params.text(stored_text(row.parent_event_type));
  params.integer(row.parent_attempt_index);
  params.integer(row.attempt_index);
  params.time(row.ts);
  params.real(row.duration_ms);
  params.text(row.handler_name);
  params.text(row.service_name);
  params.text(row.model);
  params.text(row.base_url);
  params.text(row.response_model);
  params.integer(row.prompt_tokens);
  params.integer(row.completion_tokens);
  params.integer(row.prompt_bytes);
  params.integer(row.completion_bytes);
  params.real(row.cost_usd);
  params.text(stored_text(row.status));
  params.text(row.error_class);
  params.integer(row.attempt_count);
  params.integer(row.retry_count);
  params.text(row.prompt_hash);
  params.text(row.prompt);
  params.text(row.response_text);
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

// The event statements are prepared per connection, one per shape: TRACE_EVENTS_PER_STATEMENT
// rows, and each power of two below it for the rest of a list (so a connection holds a few
// shapes, never one per list length).
struct EventShape {
  std::size_t rows;
  std::string name;
  std::string sql;
};

const std::vector<EventShape>& event_shapes() {
  static const std::vector<EventShape> shapes = [] {
    std::vector<EventShape> out;
    out.push_back({TRACE_EVENTS_PER_STATEMENT, "", ""});
    std::size_t rows = std::bit_floor(TRACE_EVENTS_PER_STATEMENT);
    if (rows == TRACE_EVENTS_PER_STATEMENT) rows /= 2;
    for (; rows >= 1; rows /= 2) out.push_back({rows, "", ""});
    for (auto& shape : out) {
      shape.name = fmt::format("morva_trace_events_{}", shape.rows);
      shape.sql = trace_events_insert_sql(shape.rows);
    }
    return out;  // largest first
  }();
  return shapes;
}

struct Piece {
  std::size_t first;  // first row
  std::size_t rows;
  const char* prepared;  // the shape's statement name, or null for `sql`
  const std::string* sql;
};

// The pieces of `rows` event rows: whole statements of the largest shape, then the rest by
// descending powers of two.
std::vector<Piece> event_pieces(std::size_t rows) {
  std::vector<Piece> out;
  std::size_t first = 0;
  for (const EventShape& shape : event_shapes()) {
    for (; rows - first >= shape.rows; first += shape.rows)
      out.push_back({first, shape.rows, shape.name.c_str(), nullptr});
  }
  return out;
}

// Begins, sends every piece and commits in one pipeline; returns the affected-row total.
template <class Row, class AppendParams>
std::expected<std::uint64_t, StoreError> insert_pieces(PgConn& conn, std::span<const Row> rows,
                                                       std::span<const Piece> pieces, std::size_t columns,
                                                       AppendParams append_params,
                                                       std::string_view insert_label,
                                                       std::string_view commit_label) {
  TextParams params(rows.size() * columns);
  for (const auto& row : rows) append_params(row, params);
  std::vector<PgConn::PipelineCommand> commands;
  commands.reserve(pieces.size() + 2);
  commands.push_back({nullptr, "BEGIN", {}});
  for (const Piece& piece : pieces) {
    commands.push_back({piece.prepared, piece.sql != nullptr ? piece.sql->c_str() : nullptr,
                        params.rows(piece.first, piece.rows, columns)});
  }
  commands.push_back({nullptr, "COMMIT", {}});
  auto done = conn.run_pipeline(commands);
  // The pool rolls back a transaction left open when the connection goes back.
  if (!done) {
    const std::size_t failed = done.error().command;
    std::string_view label = failed == 0                     ? std::string_view("begin tx")
                             : failed == commands.size() - 1 ? commit_label
                                                             : insert_label;
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", label, done.error().error.message)));
  }
  std::uint64_t affected = 0;
  for (std::size_t i = 1; i + 1 < done->size(); ++i) affected += (*done)[i].affected_rows();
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
  sql +=
      ") WHERE NOT EXISTS (SELECT 1 FROM morvalens.trace_llm_calls t WHERE t.trace_id = v.trace_id AND "
      "t.thought_id = v.thought_id AND t.attempt_index = v.attempt_index AND t.ts = v.ts AND "
      "t.parent_event_type IS NOT DISTINCT FROM v.parent_event_type AND "
      "t.parent_attempt_index IS NOT DISTINCT FROM v.parent_attempt_index AND "
      "t.handler_name IS NOT DISTINCT FROM v.handler_name)";
  return sql;
}

namespace {

std::expected<void, StoreError> check_event_ranges(std::span<const records::TraceEventRow> rows) {
  for (const auto& row : rows) {
    if (row.attempt_index > I32_MAX) {
      return std::unexpected(StoreError::backend(
          fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", row.attempt_index)));
    }
  }
  return {};
}

std::expected<void, StoreError> check_llm_ranges(std::span<const records::LlmCallRow> rows) {
  for (const auto& row : rows) {
    if (row.parent_attempt_index > I32_MAX) {
      return std::unexpected(StoreError::backend(
          fmt::format("parent_attempt_index {} exceeds i32::MAX", row.parent_attempt_index)));
    }
    if (row.attempt_index > I32_MAX)
      return std::unexpected(
          StoreError::backend(fmt::format("attempt_index {} exceeds i32::MAX", row.attempt_index)));
  }
  return {};
}

// The event pieces of `rows` rows, their statements prepared on `conn`.
std::expected<std::vector<Piece>, StoreError> prepared_event_pieces(PgConn& conn, std::size_t rows) {
  std::vector<Piece> pieces = event_pieces(rows);
  for (const Piece& piece : pieces) {
    const EventShape& shape = *std::find_if(event_shapes().begin(), event_shapes().end(),
                                            [&](const EventShape& s) { return s.rows == piece.rows; });
    if (auto prepared = conn.prepare_once(shape.name, shape.sql); !prepared)
      return std::unexpected(
          StoreError::backend(fmt::format("insert trace_events: {}", prepared.error().message)));
  }
  return pieces;
}

// Whole statements of the protocol's limit, unprepared: the guard against a re-sent call reads
// the rows stored before each statement, so where a list is cut decides which repeats inside it
// are kept, and that stays as it has always been.
struct LlmPlan {
  std::string whole_sql;
  std::string rest_sql;
  std::vector<Piece> pieces;
};

// Filled in place: the pieces point at the plan's own texts.
void plan_llm_pieces(LlmPlan& plan, std::size_t rows) {
  const std::size_t whole = rows / LLM_CALLS_PER_STATEMENT;
  const std::size_t rest = rows % LLM_CALLS_PER_STATEMENT;
  if (whole > 0) plan.whole_sql = llm_calls_insert_sql(LLM_CALLS_PER_STATEMENT);
  if (rest > 0) plan.rest_sql = llm_calls_insert_sql(rest);
  for (std::size_t i = 0; i < whole; ++i)
    plan.pieces.push_back({i * LLM_CALLS_PER_STATEMENT, LLM_CALLS_PER_STATEMENT, nullptr, &plan.whole_sql});
  if (rest > 0) plan.pieces.push_back({whole * LLM_CALLS_PER_STATEMENT, rest, nullptr, &plan.rest_sql});
}

}  // namespace

std::expected<InsertCounts, StoreError> insert_trace_events(const PostgresBackend& backend,
                                                            std::span<const records::TraceEventRow> rows) {
  if (rows.empty()) return InsertCounts{};
  if (auto ok = check_event_ranges(rows); !ok) return std::unexpected(std::move(ok.error()));
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto pieces = prepared_event_pieces(**conn, rows.size());
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto inserted = insert_pieces(**conn, rows, *pieces, TRACE_EVENT_COLUMNS, append_event_params,
                                "insert trace_events", "commit");
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  std::uint64_t total = rows.size();
  return InsertCounts{*inserted, total > *inserted ? total - *inserted : 0};
}

namespace {

// Two identical calls inside one list are one call, as a re-sent batch's are; the INSERT's check
// sees rows of earlier statements only, so the list keeps the first of each before it is sent.
// Empty when the list has no repeat (the common case: nothing is copied).
std::vector<records::LlmCallRow> first_of_each_call(std::span<const records::LlmCallRow> rows) {
  using Key = std::tuple<std::string_view, std::string_view, std::uint32_t, Timestamp,
                         records::ReasoningEventType, std::uint32_t, std::string_view>;
  std::set<Key> seen;
  std::vector<std::size_t> keep;
  keep.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const records::LlmCallRow& r = rows[i];
    if (seen.emplace(r.trace_id, r.thought_id, r.attempt_index, r.ts, r.parent_event_type,
                     r.parent_attempt_index, r.handler_name)
            .second)
      keep.push_back(i);
  }
  std::vector<records::LlmCallRow> out;
  if (keep.size() == rows.size()) return out;
  out.reserve(keep.size());
  for (std::size_t i : keep) out.push_back(rows[i]);
  return out;
}

}  // namespace

std::expected<std::uint64_t, StoreError> insert_trace_llm_calls(
    const PostgresBackend& backend, std::span<const records::LlmCallRow> all_rows) {
  const std::vector<records::LlmCallRow> unique = first_of_each_call(all_rows);
  const std::span<const records::LlmCallRow> rows = unique.empty() ? all_rows : std::span(unique);
  if (rows.empty()) return 0;
  if (auto ok = check_llm_ranges(rows); !ok) return std::unexpected(std::move(ok.error()));
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  LlmPlan plan;
  plan_llm_pieces(plan, rows.size());
  return insert_pieces(**conn, rows, plan.pieces, LLM_CALL_COLUMNS, append_llm_params,
                       "insert trace_llm_calls", "commit llm_calls");
}

std::expected<TraceBatchCounts, StoreError> insert_trace_batch(
    const PostgresBackend& backend, std::span<const records::TraceEventRow> events,
    std::span<const records::LlmCallRow> all_calls) {
  const std::vector<records::LlmCallRow> unique = first_of_each_call(all_calls);
  const std::span<const records::LlmCallRow> llm_calls = unique.empty() ? all_calls : std::span(unique);
  if (events.empty() && llm_calls.empty()) return TraceBatchCounts{};
  if (auto ok = check_event_ranges(events); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_llm_ranges(llm_calls); !ok) return std::unexpected(std::move(ok.error()));
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto event_plan = prepared_event_pieces(**conn, events.size());
  if (!event_plan) return std::unexpected(std::move(event_plan.error()));
  LlmPlan llm_plan;
  plan_llm_pieces(llm_plan, llm_calls.size());

  TextParams event_params(events.size() * TRACE_EVENT_COLUMNS);
  for (const auto& row : events) append_event_params(row, event_params);
  TextParams llm_params(llm_calls.size() * LLM_CALL_COLUMNS);
  for (const auto& row : llm_calls) append_llm_params(row, llm_params);

  std::vector<PgConn::PipelineCommand> commands;
  commands.reserve(event_plan->size() + llm_plan.pieces.size() + 2);
  commands.push_back({nullptr, "BEGIN", {}});
  for (const Piece& piece : *event_plan)
    commands.push_back(
        {piece.prepared, nullptr, event_params.rows(piece.first, piece.rows, TRACE_EVENT_COLUMNS)});
  const std::size_t first_llm = commands.size();
  for (const Piece& piece : llm_plan.pieces)
    commands.push_back(
        {nullptr, piece.sql->c_str(), llm_params.rows(piece.first, piece.rows, LLM_CALL_COLUMNS)});
  commands.push_back({nullptr, "COMMIT", {}});
  auto done = (*conn)->run_pipeline(commands);
  // The pool rolls back a transaction left open when the connection goes back.
  if (!done) {
    const std::size_t failed = done.error().command;
    std::string_view label = failed == 0                     ? std::string_view("begin tx")
                             : failed == commands.size() - 1 ? std::string_view("commit")
                             : failed < first_llm            ? std::string_view("insert trace_events")
                                                             : std::string_view("insert trace_llm_calls");
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", label, done.error().error.message)));
  }
  TraceBatchCounts counts;
  for (std::size_t i = 1; i < first_llm; ++i) counts.events_inserted += (*done)[i].affected_rows();
  for (std::size_t i = first_llm; i + 1 < done->size(); ++i)
    counts.llm_calls_inserted += (*done)[i].affected_rows();
  counts.events_conflicted =
      events.size() > counts.events_inserted ? events.size() - counts.events_inserted : 0;
  return counts;
}

}  // namespace morva::persist::store
