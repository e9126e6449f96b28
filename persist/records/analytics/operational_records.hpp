// The store's operational records as the engine hands them to its callers in JSON: maintenance
// and retention results, blackhole entries, the analytics results of the trace reads (task and
// trace listings, trace details, LLM-cost aggregates) and outbound-queue rows. Also the small
// rules that sit with them: stored retention values, SQL identifier check, task cursor.
//
// Invariants: written members in declaration order; an absent optional is null unless the
// member is marked as left out; times in the Z form; floats that are not finite as null; byte
// strings as arrays of numbers, except the blackhole identity hash (padded standard base64).
// Not here: detection events, calibration bundles, fountain records (their own files), the
// queries that fill these records.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/analytics/maintenance_error.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/traces/trace_flatten.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// --- retention and maintenance ------------------------------------------------------------

// A table's retention rule (the table name travels beside it, in RetentionPolicyRow).
struct RetentionPolicy {
  std::uint64_t min_keep_secs = 0;
  std::string time_column;
  std::optional<std::uint64_t> pressure_trigger_bytes;  // left out when absent
  std::optional<std::uint64_t> pressure_target_bytes;   // left out when absent
  std::uint64_t interval_secs = 0;
  bool operator==(const RetentionPolicy&) const = default;
};

// The policy from its stored (signed) columns. A negative value is refused as a corrupt policy
// rather than read as 0, since a retention floor of 0 keeps nothing:
// "retention policy column {column} is negative: {value}". NULL pressure columns are absent.
[[nodiscard]] std::expected<RetentionPolicy, MaintenanceError> retention_policy_from_stored(
    std::int64_t min_keep_secs, std::string time_column, std::optional<std::int64_t> pressure_trigger_bytes,
    std::optional<std::int64_t> pressure_target_bytes, std::int64_t interval_secs);

// Success for `table`, `schema.table` in snake_case (each segment starts with a-z or "_", then
// a-z, 0-9, "_"); else the message the maintenance InvalidArgument error carries:
// "invalid SQL identifier \"{}\" (expected snake_case `table` or `schema.table`)".
[[nodiscard]] std::expected<void, MaintenanceError> validate_sql_identifier(std::string_view text);

struct RetentionPolicyRow {
  std::string table_name;
  RetentionPolicy policy;
  bool operator==(const RetentionPolicyRow&) const = default;
};

struct RetentionReport {
  std::string table_name;
  bool swept = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t db_size_bytes = 0;
  bool exhausted = false;
  bool operator==(const RetentionReport&) const = default;
};

struct VacuumReport {
  std::string dialect;
  std::uint32_t elapsed_ms = 0;
  bool operator==(const VacuumReport&) const = default;
};

struct ArchiveReport {
  std::map<std::string, std::uint64_t> per_module;  // written in byte order of the names
  std::uint64_t total_removed = 0;
  bool operator==(const ArchiveReport&) const = default;
};

struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;
  bool operator==(const PruneReport&) const = default;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  Timestamp started_at;
  std::uint32_t elapsed_ms = 0;
  bool operator==(const MaintenanceReport&) const = default;
};

// --- blackhole entries --------------------------------------------------------------------

struct BlackholeRecord {
  std::array<std::uint8_t, 16> identity_hash{};  // written as padded standard base64
  std::optional<Timestamp> until;                // left out when absent
  std::optional<std::string> reason;             // left out when absent
  Timestamp added_at;
  std::int64_t hits = 0;
  std::string persist_row_hash;
  bool operator==(const BlackholeRecord&) const = default;
};

// The value `persist_row_hash` is computed over: identity_hash, until, reason, added_at.
[[nodiscard]] json::Value blackhole_hashed_body(const BlackholeRecord& record);

// --- LLM cost aggregates ------------------------------------------------------------------

struct LlmCostByModel {
  std::string model;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;
  std::int64_t error_count = 0;
  bool operator==(const LlmCostByModel&) const = default;
};

struct LlmCostByAgent {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;
  bool operator==(const LlmCostByAgent&) const = default;
};

struct LlmCostByDomain {
  std::string deployment_domain;
  std::int64_t call_count = 0;
  double cost_usd = 0;
  bool operator==(const LlmCostByDomain&) const = default;
};

struct LlmCostTotals {
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0;
  std::int64_t error_count = 0;
  bool operator==(const LlmCostTotals&) const = default;
};

struct LlmCostAggregate {
  std::optional<TimeWindow> time_window;
  // Keyed by model ("<unknown>" for none), agent id hash and deployment domain; each record
  // repeats its key.
  std::map<std::string, LlmCostByModel> by_model;
  std::map<std::string, LlmCostByAgent> by_agent;
  std::map<std::string, LlmCostByDomain> by_domain;
  LlmCostTotals totals;
  bool operator==(const LlmCostAggregate&) const = default;
};

// --- task and trace listings --------------------------------------------------------------

// The cursor that resumes a task listing after its last row: version "v1".
[[nodiscard]] TaskCursor cursor_v1_from_last_row(Timestamp earliest_at, std::string task_id);

// The class of a task from its id, first rule that matches (byte-exact): "qa_" or "qa-eval"
// prefix, "real_user_discord_", "real_user_cli_", "real_user_api_" prefixes, "wakeup" anywhere,
// "discord_" prefix, else other.
[[nodiscard]] TaskClass task_class_from_task_id(std::string_view task_id);

struct TraceSummary {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id_hash;  // nullable columns: none when no event stored one
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  Timestamp started_at;
  Timestamp completed_at;
  TraceLevel trace_level = TraceLevel::generic;
  std::optional<std::string> schema_version;
  bool signature_verified = false;
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;
  bool operator==(const TraceSummary&) const = default;
};

struct TaskSummary {
  std::string task_id;
  std::optional<std::string> initial_observation;
  TaskClass task_class = TaskClass::other;
  Timestamp earliest_at;
  Timestamp latest_at;
  std::vector<TraceSummary> traces;
  bool operator==(const TaskSummary&) const = default;
};

struct TaskListPage {
  std::vector<TaskSummary> items;
  std::optional<TaskCursor> next_cursor;
  bool operator==(const TaskListPage&) const = default;
};

struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<TraceCursor> next_cursor;
  bool operator==(const TraceListPage&) const = default;
};

struct TraceDetailComponent {
  std::optional<std::string> step_point;
  ReasoningEventType event_type = ReasoningEventType::UNKNOWN;
  std::uint32_t attempt_index = 0;
  Timestamp ts;
  json::Value payload;  // an object
  bool operator==(const TraceDetailComponent&) const = default;
};

struct TraceEnvelopeInfo {
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<Timestamp> scrub_timestamp;
  bool pii_scrubbed = false;
  bool operator==(const TraceEnvelopeInfo&) const = default;
};

struct TraceDetail {
  TraceSummary summary;
  std::vector<TraceDetailComponent> components;
  std::vector<LlmCallRow> llm_calls;
  TraceEnvelopeInfo envelope;
  bool operator==(const TraceDetail&) const = default;
};

// --- outbound queue -------------------------------------------------------------------------

// One row of the outbound queue, its 28 columns in table order.
struct OutboundQueueRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  Bytes envelope_bytes;
  std::array<std::uint8_t, 32> body_sha256{};
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  Timestamp enqueued_at;
  Timestamp next_attempt_after;
  std::optional<Timestamp> last_attempt_at;
  std::optional<Timestamp> transport_delivered_at;
  std::optional<Timestamp> delivered_at;
  std::optional<Timestamp> abandoned_at;
  std::optional<AbandonReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<Bytes> ack_envelope_bytes;
  std::optional<Timestamp> ack_received_at;
  std::optional<Timestamp> claimed_until;
  std::optional<std::string> claimed_by;
  bool operator==(const OutboundQueueRow&) const = default;
};

// The `cohort_scope` member of a JSON object when it is a string.
[[nodiscard]] std::optional<std::string> json_member_cohort_scope(const json::Value& value);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::RetentionPolicy>;
extern template struct morva::json::Codecs<morva::persist::records::RetentionPolicyRow>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::RetentionPolicyRow>>;
extern template struct morva::json::Codecs<morva::persist::records::RetentionReport>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::RetentionReport>>;
extern template struct morva::json::Codecs<morva::persist::records::VacuumReport>;
extern template struct morva::json::Codecs<morva::persist::records::ArchiveReport>;
extern template struct morva::json::Codecs<morva::persist::records::PruneReport>;
extern template struct morva::json::Codecs<morva::persist::records::MaintenanceReport>;
extern template struct morva::json::Codecs<morva::persist::records::BlackholeRecord>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::BlackholeRecord>>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCostByModel>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCostByAgent>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCostByDomain>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCostTotals>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCostAggregate>;
extern template struct morva::json::Codecs<morva::persist::records::TraceSummary>;
extern template struct morva::json::Codecs<morva::persist::records::TaskSummary>;
extern template struct morva::json::Codecs<morva::persist::records::TaskListPage>;
extern template struct morva::json::Codecs<morva::persist::records::TraceListPage>;
extern template struct morva::json::Codecs<morva::persist::records::TraceDetailComponent>;
extern template struct morva::json::Codecs<morva::persist::records::TraceEnvelopeInfo>;
extern template struct morva::json::Codecs<morva::persist::records::TraceDetail>;
extern template struct morva::json::Codecs<morva::persist::records::OutboundQueueRow>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::OutboundQueueRow>>;
