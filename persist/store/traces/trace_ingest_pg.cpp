// Multi-row INSERTs of trace event and LLM-call rows on Postgres.
//
// Invariants: the statement text holds only column names and placeholders; each statement stays
// within the protocol's 65535 parameters; range checks run over the whole list before anything
// is sent, so a refused list sends nothing; a chunk's parameters are made just before it is sent
// and stay valid until libpq has copied them (the rows are borrowed for the call, made texts live
// in one buffer that has stopped growing), so the server works on one chunk while the next is made.
// Not here: the SQLite ingest writes (the ingest's own).
#include "persist/store/traces/trace_ingest_pg.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/traces/trace_batch_write.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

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

// The text parameters of one chunk, for libpq's text format: pointers into the rows' own strings
// where a column holds one as is, static texts for enumerations and booleans, and one scratch
// buffer for the texts made here (numbers, times, JSON). Nothing is copied or allocated per
// parameter; cleared for the next chunk, the buffers keep their room.
class TextParams {
 public:
  void clear() {
    values_.clear();
    made_.clear();
    scratch_.clear();
    resolved_ = false;
  }

  void null() { push(nullptr); }
  void text(const std::string& v) { push(v.c_str()); }
  void text(const char* v) { push(v); }
  void text(const std::optional<std::string>& v) { push(v ? v->c_str() : nullptr); }
  // A text that does not end in a zero byte of its own is copied aside.
  void copied_text(const std::optional<std::string_view>& v) { v ? made(*v) : null(); }
  void boolean(bool v) { push(v ? "true" : "false"); }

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
  void time(Timestamp t) {
    start_made();
    append_pg_timestamp_text(scratch_, t);
    scratch_.push_back('\0');
  }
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

  // Every parameter since the last clear, once the chunk's rows are all in.
  [[nodiscard]] std::span<const char* const> values() {
    if (!resolved_) {
      for (auto [index, offset] : made_) values_[index] = scratch_.data() + offset;
      resolved_ = true;
    }
    return values_;
  }

 private:
  void push(const char* v) {
    assert(!resolved_);
    values_.push_back(v);
  }
  // A text made here: its place is fixed up once the scratch buffer has stopped growing.
  void start_made() {
    made_.emplace_back(values_.size(), scratch_.size());
    push(nullptr);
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
  params.copied_text(audit.entry_hash);
  params.copied_text(audit.signature);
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

// One statement of a list: rows [first, first + rows), run as the prepared `prepared` or else
// as the text `sql`.
struct Chunk {
  std::size_t first;
  std::size_t rows;
  const char* prepared;
  const std::string* sql;
};

// The commands of one write: BEGIN, the event chunks, the LLM-call chunks, COMMIT. A chunk's
// parameters are made when the pipeline asks for it, into one TextParams reused for each chunk.
class WriteCommands final : public PgConn::PipelineSource {
 public:
  WriteCommands(std::span<const records::TraceEventRow> events, std::span<const Chunk> event_chunks,
                std::span<const records::LlmCallRow> calls, std::span<const Chunk> call_chunks)
      : events_(events), event_chunks_(event_chunks), calls_(calls), call_chunks_(call_chunks) {}

  [[nodiscard]] std::size_t size() const override { return event_chunks_.size() + call_chunks_.size() + 2; }
  [[nodiscard]] bool is_event_chunk(std::size_t index) const {
    return index >= 1 && index <= event_chunks_.size();
  }

  [[nodiscard]] PgConn::PipelineCommand command(std::size_t index) override {
    if (index == 0) return {nullptr, "BEGIN", {}};
    if (index == size() - 1) return {nullptr, "COMMIT", {}};
    params_.clear();
    if (is_event_chunk(index)) return chunk_command(event_chunks_[index - 1], events_, append_event_params);
    return chunk_command(call_chunks_[index - 1 - event_chunks_.size()], calls_, append_llm_params);
  }

  // The rows the event chunks, or the LLM-call chunks, changed, read from the write's results.
  [[nodiscard]] std::uint64_t events_affected(std::span<const PgResult> results) const {
    return affected(results.subspan(1, event_chunks_.size()));
  }
  [[nodiscard]] std::uint64_t calls_affected(std::span<const PgResult> results) const {
    return affected(results.subspan(1 + event_chunks_.size(), call_chunks_.size()));
  }

 private:
  static std::uint64_t affected(std::span<const PgResult> results) {
    std::uint64_t total = 0;
    for (const PgResult& result : results) total += result.affected_rows();
    return total;
  }

  template <class Row>
  PgConn::PipelineCommand chunk_command(const Chunk& chunk, std::span<const Row> rows,
                                        void (*append_params)(const Row&, TextParams&)) {
    for (const Row& row : rows.subspan(chunk.first, chunk.rows)) append_params(row, params_);
    return {chunk.prepared, chunk.sql != nullptr ? chunk.sql->c_str() : nullptr, params_.values()};
  }

  std::span<const records::TraceEventRow> events_;
  std::span<const Chunk> event_chunks_;
  std::span<const records::LlmCallRow> calls_;
  std::span<const Chunk> call_chunks_;
  TextParams params_;
};

// Runs the write as one pipeline; on failure, Backend "{label}: {message}" with the label of the
// command that failed. The pool rolls back a transaction left open when the connection goes back.
std::expected<std::vector<PgResult>, StoreError> run_write(PgConn& conn, WriteCommands& commands,
                                                           std::string_view commit_label) {
  auto done = conn.run_pipeline(commands);
  if (done) {
    assert(done->size() == commands.size());  // what events_affected and calls_affected read
    return std::move(*done);
  }
  const std::size_t failed = done.error().command;
  std::string_view label = "insert trace_llm_calls";
  if (failed == 0)
    label = "begin tx";
  else if (failed == commands.size() - 1)
    label = commit_label;
  else if (commands.is_event_chunk(failed))
    label = "insert trace_events";
  return std::unexpected(StoreError::backend(fmt::format("{}: {}", label, done.error().error.message)));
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

// The event chunks of `rows` rows: whole statements of the largest shape, then the rest by
// descending powers of two; each shape they use prepared on `conn`.
std::expected<std::vector<Chunk>, StoreError> prepared_event_chunks(PgConn& conn, std::size_t rows) {
  std::vector<Chunk> out;
  std::size_t first = 0;
  for (const EventShape& shape : event_shapes()) {
    if (rows - first < shape.rows) continue;
    if (auto prepared = conn.prepare_once(shape.name, shape.sql); !prepared)
      return std::unexpected(
          StoreError::backend(fmt::format("insert trace_events: {}", prepared.error().message)));
    for (; rows - first >= shape.rows; first += shape.rows)
      out.push_back({first, shape.rows, shape.name.c_str(), nullptr});
  }
  return out;
}

// Whole statements of the protocol's limit, unprepared: the guard against a re-sent call reads
// the rows stored before each statement, so where a list is cut decides which repeats inside it
// are kept, and that stays as it has always been.
struct LlmPlan {
  std::string whole_sql;
  std::string rest_sql;
  std::vector<Chunk> chunks;
};

// Filled in place: the chunks point at the plan's own texts.
void plan_llm_chunks(LlmPlan& plan, std::size_t rows) {
  const std::size_t whole = rows / LLM_CALLS_PER_STATEMENT;
  const std::size_t rest = rows % LLM_CALLS_PER_STATEMENT;
  if (whole > 0) plan.whole_sql = llm_calls_insert_sql(LLM_CALLS_PER_STATEMENT);
  if (rest > 0) plan.rest_sql = llm_calls_insert_sql(rest);
  for (std::size_t i = 0; i < whole; ++i)
    plan.chunks.push_back({i * LLM_CALLS_PER_STATEMENT, LLM_CALLS_PER_STATEMENT, nullptr, &plan.whole_sql});
  if (rest > 0) plan.chunks.push_back({whole * LLM_CALLS_PER_STATEMENT, rest, nullptr, &plan.rest_sql});
}

}  // namespace

std::expected<InsertCounts, StoreError> insert_trace_events(const PostgresBackend& backend,
                                                            std::span<const records::TraceEventRow> rows) {
  if (rows.empty()) return InsertCounts{};
  MORVA_TRY(check_event_ranges(rows));
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  auto chunks = prepared_event_chunks(**conn, rows.size());
  MORVA_TRY(chunks);
  WriteCommands commands(rows, *chunks, {}, {});
  auto done = run_write(**conn, commands, "commit");
  MORVA_TRY(done);
  const std::uint64_t inserted = commands.events_affected(*done);
  const std::uint64_t total = rows.size();
  return InsertCounts{inserted, total > inserted ? total - inserted : 0};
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
  MORVA_TRY(check_llm_ranges(rows));
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  LlmPlan plan;
  plan_llm_chunks(plan, rows.size());
  WriteCommands commands({}, {}, rows, plan.chunks);
  auto done = run_write(**conn, commands, "commit llm_calls");
  MORVA_TRY(done);
  return commands.calls_affected(*done);
}

std::expected<TraceBatchCounts, StoreError> insert_trace_batch(
    const PostgresBackend& backend, std::span<const records::TraceEventRow> events,
    std::span<const records::LlmCallRow> all_calls) {
  const std::vector<records::LlmCallRow> unique = first_of_each_call(all_calls);
  const std::span<const records::LlmCallRow> llm_calls = unique.empty() ? all_calls : std::span(unique);
  if (events.empty() && llm_calls.empty()) return TraceBatchCounts{};
  MORVA_TRY(check_event_ranges(events));
  MORVA_TRY(check_llm_ranges(llm_calls));
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  auto event_chunks = prepared_event_chunks(**conn, events.size());
  MORVA_TRY(event_chunks);
  LlmPlan llm_plan;
  plan_llm_chunks(llm_plan, llm_calls.size());
  WriteCommands commands(events, *event_chunks, llm_calls, llm_plan.chunks);
  auto done = run_write(**conn, commands, "commit");
  MORVA_TRY(done);
  TraceBatchCounts counts;
  counts.events_inserted = commands.events_affected(*done);
  counts.llm_calls_inserted = commands.calls_affected(*done);
  counts.events_conflicted =
      events.size() > counts.events_inserted ? events.size() - counts.events_inserted : 0;
  return counts;
}

}  // namespace morva::persist::store
