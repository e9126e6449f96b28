// JSON declarations of the store's operational records and their small rules.
//
// Invariants: the member lists below are the written forms callers compare byte for byte.
// Not here: the row reading of each backend (the store turns its columns into these records).
#include "persist/records/analytics/operational_records.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"

namespace records = morva::persist::records;
namespace json = morva::json;
using records::ArchiveReport;
using records::BlackholeRecord;
using records::LlmCostAggregate;
using records::LlmCostByAgent;
using records::LlmCostByDomain;
using records::LlmCostByModel;
using records::LlmCostTotals;
using records::MaintenanceReport;
using records::OutboundQueueRow;
using records::PruneReport;
using records::RetentionPolicy;
using records::RetentionPolicyRow;
using records::RetentionReport;
using records::TaskListPage;
using records::TaskSummary;
using records::TraceDetail;
using records::TraceDetailComponent;
using records::TraceEnvelopeInfo;
using records::TraceListPage;
using records::TraceSummary;
using records::VacuumReport;

namespace {

// A map from name to value, written as an object in byte order of the names.
template <class V>
struct ByName {
  // Reads an object member by member, handing each value to the codec of V. A false return means
  // the error is already recorded in the reader, so callers just pass it on.
  [[nodiscard]] static bool read(json::Reader& in, std::map<std::string, V>& out) {
    const int c = in.peek();
    // End of input is told apart from a wrong type, so truncated text is reported as such and not
    // as a value that is no map.
    if (c == json::Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '{') return in.invalid_type("a map");
    if (!in.enter()) return false;
    // Old entries go only once an object has been entered. A failure before this point leaves out
    // as it was; a later one leaves the entries read so far.
    out.clear();
    json::Reader::Map map;
    std::string_view key;
    for (;;) {
      const json::Reader::Step step = in.next_key(map, key);
      if (step == json::Reader::Step::failed) return false;
      if (step == json::Reader::Step::done) break;
      // The key is only a view, so it is copied before reading the value moves the reader on.
      std::string name(key);
      V value{};
      if (!in.colon() || !json::Codec<V>::read(in, value)) return false;
      // A repeated name keeps its last value: {"a":1,"a":2} gives a = 2.
      out.insert_or_assign(std::move(name), std::move(value));
    }
    // Pairs with enter above; the failure returns skip it, since they end the read.
    in.leave();
    return true;
  }
  // No sort is needed: std::map already iterates in std::string order, which compares bytes as
  // unsigned. "B" therefore comes before "a", and non-ASCII names come after all ASCII ones.
  template <class Sink>
  static void write(Sink& s, const std::map<std::string, V>& values) {
    s.begin_object();
    for (const auto& [name, value] : values) {
      s.key(name);
      json::Codec<V>::write(s, value);
    }
    s.end_object();
  }
};

// A 16-byte hash as padded standard base64 text.
struct Base64Hash16 {
  // Decodes into a temporary first, so out changes only when the text is valid base64 of the right
  // length.
  [[nodiscard]] static bool read(json::Reader& in, std::array<std::uint8_t, 16>& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    const auto bytes = morva::base64_decode(text);
    if (!bytes) return in.fail_here(bytes.error().message());
    // Must come before the copy, because the target is a fixed array: a longer input would write
    // past its end and a shorter one would leave old bytes in the tail. Sixteen bytes correspond
    // to 24 base64 characters, the last two being "==".
    if (bytes->size() != out.size()) {
      return in.invalid_length(bytes->size(), "16 bytes");
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::array<std::uint8_t, 16>& hash) {
    s.string(morva::base64_encode(hash));
  }
};

}  // namespace

namespace morva::json {

// The pressure members lack null_when_none, so an absent one disappears from the object. A policy
// with a 86400 s floor on "ts", no pressure limits and a 3600 s interval is written
// {"min_keep_secs":86400,"time_column":"ts","interval_secs":3600}.
template <>
struct Record<RetentionPolicy> {
  using T = RetentionPolicy;
  static constexpr std::string_view name = "RetentionPolicy";
  static constexpr auto fields = std::tuple{
      required("min_keep_secs", &T::min_keep_secs),
      required("time_column", &T::time_column),
      optional("pressure_trigger_bytes", &T::pressure_trigger_bytes),
      optional("pressure_target_bytes", &T::pressure_target_bytes),
      required("interval_secs", &T::interval_secs),
  };
};

// The policy is nested as its own object under "policy", through the record above, and is not
// flattened beside the table name.
template <>
struct Record<RetentionPolicyRow> {
  using T = RetentionPolicyRow;
  static constexpr std::string_view name = "RetentionPolicyRow";
  static constexpr auto fields =
      std::tuple{required("table_name", &T::table_name), required("policy", &T::policy)};
};

// Every member is required, so a report with swept false still carries its counts and its
// exhausted flag.
template <>
struct Record<RetentionReport> {
  using T = RetentionReport;
  static constexpr std::string_view name = "RetentionReport";
  static constexpr auto fields = std::tuple{
      required("table_name", &T::table_name),     required("swept", &T::swept),
      required("rows_deleted", &T::rows_deleted), required("db_size_bytes", &T::db_size_bytes),
      required("exhausted", &T::exhausted),
  };
};

template <>
struct Record<VacuumReport> {
  using T = VacuumReport;
  static constexpr std::string_view name = "VacuumReport";
  static constexpr auto fields =
      std::tuple{required("dialect", &T::dialect), required("elapsed_ms", &T::elapsed_ms)};
};

// per_module names ByName explicitly, which fixes both the key order of the output and the
// handling of repeated names on input.
template <>
struct Record<ArchiveReport> {
  using T = ArchiveReport;
  static constexpr std::string_view name = "ArchiveReport";
  static constexpr auto fields = std::tuple{required<ByName<std::uint64_t>>("per_module", &T::per_module),
                                            required("total_removed", &T::total_removed)};
};

// new_anchor_id is written as null when there is none, unlike the pressure members of
// RetentionPolicy, which vanish.
template <>
struct Record<PruneReport> {
  using T = PruneReport;
  static constexpr std::string_view name = "PruneReport";
  static constexpr auto fields = std::tuple{required("entries_removed", &T::entries_removed),
                                            optional("new_anchor_id", &T::new_anchor_id, null_when_none)};
};

// Two elapsed_ms values appear in the output: the one inside "vacuum" comes from VacuumReport, the
// outer one from this record.
template <>
struct Record<MaintenanceReport> {
  using T = MaintenanceReport;
  static constexpr std::string_view name = "MaintenanceReport";
  static constexpr auto fields = std::tuple{
      required("vacuum", &T::vacuum),
      required("archive", &T::archive),
      required("started_at", &T::started_at),
      required("elapsed_ms", &T::elapsed_ms),
  };
};

// identity_hash goes through Base64Hash16; without that explicit codec it would take the
// array-of-numbers form of other byte strings. until and reason are left out when absent, the same
// choice blackhole_hashed_body makes.
template <>
struct Record<BlackholeRecord> {
  using T = BlackholeRecord;
  static constexpr std::string_view name = "BlackholeRecord";
  static constexpr auto fields = std::tuple{
      required<Base64Hash16>("identity_hash", &T::identity_hash),
      optional("until", &T::until),
      optional("reason", &T::reason),
      required("added_at", &T::added_at),
      required("hits", &T::hits),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct Record<LlmCostByModel> {
  using T = LlmCostByModel;
  static constexpr std::string_view name = "LlmCostByModel";
  static constexpr auto fields = std::tuple{
      required("model", &T::model),
      required("call_count", &T::call_count),
      required("prompt_tokens", &T::prompt_tokens),
      required("completion_tokens", &T::completion_tokens),
      required("cost_usd", &T::cost_usd),
      required("error_count", &T::error_count),
  };
};

// Unlike the per-model record this one has no error_count, and agent_name stays in the output as
// null when unknown.
template <>
struct Record<LlmCostByAgent> {
  using T = LlmCostByAgent;
  static constexpr std::string_view name = "LlmCostByAgent";
  static constexpr auto fields = std::tuple{
      required("agent_id_hash", &T::agent_id_hash),
      optional("agent_name", &T::agent_name, null_when_none),
      required("call_count", &T::call_count),
      required("prompt_tokens", &T::prompt_tokens),
      required("completion_tokens", &T::completion_tokens),
      required("cost_usd", &T::cost_usd),
  };
};

// Carries only calls and cost; token and error counts are not broken down by domain.
template <>
struct Record<LlmCostByDomain> {
  using T = LlmCostByDomain;
  static constexpr std::string_view name = "LlmCostByDomain";
  static constexpr auto fields = std::tuple{
      required("deployment_domain", &T::deployment_domain),
      required("call_count", &T::call_count),
      required("cost_usd", &T::cost_usd),
  };
};

template <>
struct Record<LlmCostTotals> {
  using T = LlmCostTotals;
  static constexpr std::string_view name = "LlmCostTotals";
  static constexpr auto fields = std::tuple{
      required("call_count", &T::call_count),
      required("prompt_tokens", &T::prompt_tokens),
      required("completion_tokens", &T::completion_tokens),
      required("cost_usd", &T::cost_usd),
      required("error_count", &T::error_count),
  };
};

// Each breakdown is an object keyed by name rather than an array, so its entries come out in byte
// order of the keys and not by cost or call count.
template <>
struct Record<LlmCostAggregate> {
  using T = LlmCostAggregate;
  static constexpr std::string_view name = "LlmCostAggregate";
  static constexpr auto fields = std::tuple{
      optional("time_window", &T::time_window, null_when_none),
      required<ByName<LlmCostByModel>>("by_model", &T::by_model),
      required<ByName<LlmCostByAgent>>("by_agent", &T::by_agent),
      required<ByName<LlmCostByDomain>>("by_domain", &T::by_domain),
      required("totals", &T::totals),
  };
};

// Six members are required: the two ids, the two times, trace_level and signature_verified. Every
// other one is written as null when absent, so each written summary has the same set of members.
// For the optional flags null is a third state, distinct from false.
template <>
struct Record<TraceSummary> {
  using T = TraceSummary;
  static constexpr std::string_view name = "TraceSummary";
  static constexpr auto fields = std::tuple{
      required("trace_id", &T::trace_id),
      required("thought_id", &T::thought_id),
      optional("task_id", &T::task_id, null_when_none),
      optional("agent_id_hash", &T::agent_id_hash, null_when_none),
      optional("agent_name", &T::agent_name, null_when_none),
      optional("agent_role", &T::agent_role, null_when_none),
      optional("deployment_domain", &T::deployment_domain, null_when_none),
      optional("deployment_type", &T::deployment_type, null_when_none),
      required("started_at", &T::started_at),
      required("completed_at", &T::completed_at),
      required("trace_level", &T::trace_level),
      optional("schema_version", &T::schema_version, null_when_none),
      required("signature_verified", &T::signature_verified),
      optional("cognitive_state", &T::cognitive_state, null_when_none),
      optional("thought_type", &T::thought_type, null_when_none),
      optional("thought_depth", &T::thought_depth, null_when_none),
      optional("csdma_plausibility_score", &T::csdma_plausibility_score, null_when_none),
      optional("dsdma_domain_alignment", &T::dsdma_domain_alignment, null_when_none),
      optional("dsdma_domain", &T::dsdma_domain, null_when_none),
      optional("idma_k_eff", &T::idma_k_eff, null_when_none),
      optional("idma_correlation_risk", &T::idma_correlation_risk, null_when_none),
      optional("idma_fragility_flag", &T::idma_fragility_flag, null_when_none),
      optional("idma_phase", &T::idma_phase, null_when_none),
      optional("conscience_passed", &T::conscience_passed, null_when_none),
      optional("action_was_overridden", &T::action_was_overridden, null_when_none),
      optional("entropy_passed", &T::entropy_passed, null_when_none),
      optional("coherence_passed", &T::coherence_passed, null_when_none),
      optional("optimization_veto_passed", &T::optimization_veto_passed, null_when_none),
      optional("epistemic_humility_passed", &T::epistemic_humility_passed, null_when_none),
      optional("selected_action", &T::selected_action, null_when_none),
      optional("action_success", &T::action_success, null_when_none),
      optional("llm_calls", &T::llm_calls, null_when_none),
      optional("tokens_total", &T::tokens_total, null_when_none),
      optional("cost_usd", &T::cost_usd, null_when_none),
  };
};

// Each entry of traces is a full TraceSummary, with its own task_id beside the one given here.
template <>
struct Record<TaskSummary> {
  using T = TaskSummary;
  static constexpr std::string_view name = "TaskSummary";
  static constexpr auto fields = std::tuple{
      required("task_id", &T::task_id),
      optional("initial_observation", &T::initial_observation, null_when_none),
      required("task_class", &T::task_class),
      required("earliest_at", &T::earliest_at),
      required("latest_at", &T::latest_at),
      required("traces", &T::traces),
  };
};

// next_cursor is written as null when the page has no cursor, so the member is present on every
// page.
template <>
struct Record<TaskListPage> {
  using T = TaskListPage;
  static constexpr std::string_view name = "TaskListPage";
  static constexpr auto fields =
      std::tuple{required("items", &T::items), optional("next_cursor", &T::next_cursor, null_when_none)};
};

template <>
struct Record<TraceListPage> {
  using T = TraceListPage;
  static constexpr std::string_view name = "TraceListPage";
  static constexpr auto fields =
      std::tuple{required("items", &T::items), optional("next_cursor", &T::next_cursor, null_when_none)};
};

// step_point is the only member that may be null; payload is embedded as JSON and not as a string
// holding JSON text.
template <>
struct Record<TraceDetailComponent> {
  using T = TraceDetailComponent;
  static constexpr std::string_view name = "TraceDetailComponent";
  static constexpr auto fields = std::tuple{
      optional("step_point", &T::step_point, null_when_none),
      required("event_type", &T::event_type),
      required("attempt_index", &T::attempt_index),
      required("ts", &T::ts),
      required("payload", &T::payload),
  };
};

// The four optional members are independent of each other and of pii_scrubbed here: nothing in
// this list ties the flag to the presence of a scrub signature.
template <>
struct Record<TraceEnvelopeInfo> {
  using T = TraceEnvelopeInfo;
  static constexpr std::string_view name = "TraceEnvelopeInfo";
  static constexpr auto fields = std::tuple{
      required("signature", &T::signature),
      required("signature_key_id", &T::signature_key_id),
      optional("original_content_hash", &T::original_content_hash, null_when_none),
      optional("scrub_signature", &T::scrub_signature, null_when_none),
      optional("scrub_key_id", &T::scrub_key_id, null_when_none),
      optional("scrub_timestamp", &T::scrub_timestamp, null_when_none),
      required("pii_scrubbed", &T::pii_scrubbed),
  };
};

// llm_calls here is the list of call rows, while the member of the same name inside "summary" is a
// nullable count.
template <>
struct Record<TraceDetail> {
  using T = TraceDetail;
  static constexpr std::string_view name = "TraceDetail";
  static constexpr auto fields = std::tuple{
      required("summary", &T::summary),
      required("components", &T::components),
      required("llm_calls", &T::llm_calls),
      required("envelope", &T::envelope),
  };
};

// envelope_bytes, body_sha256 and ack_envelope_bytes have no explicit codec and so take the
// array-of-numbers form. Optional columns are written as null, which keeps all the columns in
// every row.
template <>
struct Record<OutboundQueueRow> {
  using T = OutboundQueueRow;
  static constexpr std::string_view name = "OutboundQueueRow";
  static constexpr auto fields = std::tuple{
      required("queue_id", &T::queue_id),
      required("sender_key_id", &T::sender_key_id),
      required("destination_key_id", &T::destination_key_id),
      required("message_type", &T::message_type),
      required("edge_schema_version", &T::edge_schema_version),
      required("envelope_bytes", &T::envelope_bytes),
      required("body_sha256", &T::body_sha256),
      required("body_size_bytes", &T::body_size_bytes),
      required("status", &T::status),
      required("enqueued_at", &T::enqueued_at),
      required("next_attempt_after", &T::next_attempt_after),
      optional("last_attempt_at", &T::last_attempt_at, null_when_none),
      optional("transport_delivered_at", &T::transport_delivered_at, null_when_none),
      optional("delivered_at", &T::delivered_at, null_when_none),
      optional("abandoned_at", &T::abandoned_at, null_when_none),
      optional("abandoned_reason", &T::abandoned_reason, null_when_none),
      required("attempt_count", &T::attempt_count),
      required("max_attempts", &T::max_attempts),
      required("ttl_seconds", &T::ttl_seconds),
      optional("last_error_class", &T::last_error_class, null_when_none),
      optional("last_error_detail", &T::last_error_detail, null_when_none),
      optional("last_transport", &T::last_transport, null_when_none),
      required("requires_ack", &T::requires_ack),
      optional("ack_timeout_seconds", &T::ack_timeout_seconds, null_when_none),
      optional("ack_envelope_bytes", &T::ack_envelope_bytes, null_when_none),
      optional("ack_received_at", &T::ack_received_at, null_when_none),
      optional("claimed_until", &T::claimed_until, null_when_none),
      optional("claimed_by", &T::claimed_by, null_when_none),
  };
};
// Counts the entries of the list above, so dropping one by accident stops the build. A new column
// needs the struct, the list and this number changed together.
static_assert(std::tuple_size_v<decltype(Record<OutboundQueueRow>::fields)> == 28);

}  // namespace morva::json

// These definitions match the extern template declarations in the header: other files rely on them
// at link time, so a type added there needs its line here too. They have to follow the Record
// specializations, which must be declared before anything instantiates them.
template struct morva::json::Codecs<RetentionPolicy>;
template struct morva::json::Codecs<RetentionPolicyRow>;
// A list is a separate instantiation; the one for the element type does not provide it.
template struct morva::json::Codecs<std::vector<RetentionPolicyRow>>;
template struct morva::json::Codecs<RetentionReport>;
template struct morva::json::Codecs<std::vector<RetentionReport>>;
template struct morva::json::Codecs<VacuumReport>;
template struct morva::json::Codecs<ArchiveReport>;
template struct morva::json::Codecs<PruneReport>;
template struct morva::json::Codecs<MaintenanceReport>;
template struct morva::json::Codecs<BlackholeRecord>;
template struct morva::json::Codecs<std::vector<BlackholeRecord>>;
template struct morva::json::Codecs<LlmCostByModel>;
template struct morva::json::Codecs<LlmCostByAgent>;
template struct morva::json::Codecs<LlmCostByDomain>;
template struct morva::json::Codecs<LlmCostTotals>;
template struct morva::json::Codecs<LlmCostAggregate>;
template struct morva::json::Codecs<TraceSummary>;
template struct morva::json::Codecs<TaskSummary>;
template struct morva::json::Codecs<TaskListPage>;
template struct morva::json::Codecs<TraceListPage>;
template struct morva::json::Codecs<TraceDetailComponent>;
template struct morva::json::Codecs<TraceEnvelopeInfo>;
template struct morva::json::Codecs<TraceDetail>;
template struct morva::json::Codecs<OutboundQueueRow>;
template struct morva::json::Codecs<std::vector<OutboundQueueRow>>;

namespace morva::persist::records {

namespace {
// Turns a signed column into its unsigned field, with the column name in the error so that the bad
// value can be found. Zero passes.
std::expected<std::uint64_t, MaintenanceError> non_negative(std::string_view column, std::int64_t value) {
  // Tested before the cast, which would wrap: -1 would become 18446744073709551615, a huge but
  // valid-looking number.
  if (value < 0)
    return std::unexpected(MaintenanceError::backend("retention policy column " + std::string(column) +
                                                     " is negative: " + std::to_string(value)));
  return static_cast<std::uint64_t>(value);
}

// Checks one part of a name, without any dot; validate_sql_identifier does the splitting.
bool is_identifier_segment(std::string_view segment) {
  // Guards the segment[0] read below, and is also what refuses names with an empty side such as
  // ".events" or "main.".
  if (segment.empty()) return false;
  // Plain ASCII ranges keep the result independent of the locale; upper case and non-ASCII bytes
  // fail.
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // Digits are allowed later but not first: "t1" passes, "1t" does not.
  if (!lower(segment[0]) && segment[0] != '_') return false;
  for (char c : segment) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}
}  // namespace

// Columns are checked in the order min_keep_secs, trigger, target, interval_secs, and the first
// negative one ends the read, so a row with several bad values reports just one. time_column is
// taken over as it stands; its form is not checked here.
std::expected<RetentionPolicy, MaintenanceError> retention_policy_from_stored(
    std::int64_t min_keep_secs, std::string time_column, std::optional<std::int64_t> pressure_trigger_bytes,
    std::optional<std::int64_t> pressure_target_bytes, std::int64_t interval_secs) {
  RetentionPolicy policy;
  auto keep = non_negative("min_keep_secs", min_keep_secs);
  MORVA_TRY(keep);
  policy.min_keep_secs = *keep;
  policy.time_column = std::move(time_column);
  // An absent limit stays absent and is not turned into 0, which is a value of its own.
  if (pressure_trigger_bytes) {
    auto v = non_negative("pressure_trigger_bytes", *pressure_trigger_bytes);
    MORVA_TRY(v);
    policy.pressure_trigger_bytes = *v;
  }
  if (pressure_target_bytes) {
    auto v = non_negative("pressure_target_bytes", *pressure_target_bytes);
    MORVA_TRY(v);
    policy.pressure_target_bytes = *v;
  }
  // The interval follows the same rule as the floor: required, zero accepted, negative refused.
  auto interval = non_negative("interval_secs", interval_secs);
  MORVA_TRY(interval);
  policy.interval_secs = *interval;
  return policy;
}

// Accepts by pattern alone: it does not look up whether the table exists, and SQL keywords such as
// "select" pass.
std::expected<void, MaintenanceError> validate_sql_identifier(std::string_view text) {
  // Splits at the first dot only. "a.b.c" becomes "a" and "b.c", and the second part fails because
  // a segment may not hold a dot, so two parts are the limit.
  const std::size_t dot = text.find('.');
  const bool valid = dot == std::string_view::npos ? is_identifier_segment(text)
                                                   : is_identifier_segment(text.substr(0, dot)) &&
                                                         is_identifier_segment(text.substr(dot + 1));
  if (valid) return {};
  // The kind is given explicitly, as the default is Backend. debug_str supplies the quotes around
  // the name in the message.
  return std::unexpected(MaintenanceError{MaintenanceError::Kind::InvalidArgument,
                                          "invalid SQL identifier " + text::debug_str(text) +
                                              " (expected snake_case `table` or `schema.table`)"});
}

// Holds only what the hash covers. hits is left out, so counting a hit does not change the hash,
// and persist_row_hash cannot be part of its own input. A change to a name or a text form here
// changes the hash of the same entry, so hashes already stored would no longer match.
json::Value blackhole_hashed_body(const BlackholeRecord& record) {
  json::Object body;
  // The same padded base64 form that Base64Hash16 writes.
  body.insert_or_assign("identity_hash", json::Value(base64_encode(record.identity_hash)));
  // An absent until or reason adds no member at all; a null in its place would give a different
  // body and so a different hash.
  if (record.until)
    body.insert_or_assign("until", json::Value(to_rfc3339(*record.until, Rfc3339Form::utc_z)));
  if (record.reason) body.insert_or_assign("reason", json::Value(*record.reason));
  // Both times use the utc_z form, so one instant has one text whatever the local zone.
  body.insert_or_assign("added_at", json::Value(to_rfc3339(record.added_at, Rfc3339Form::utc_z)));
  return json::Value(std::move(body));
}

// Takes the sort position from the last row of a page, as the time and the id together; the id
// tells apart tasks that share the same earliest_at.
TaskCursor cursor_v1_from_last_row(Timestamp earliest_at, std::string task_id) {
  return TaskCursor{"v1", earliest_at, std::move(task_id)};
}

// The order of the tests decides ids that fit several rules, so moving a line can change the class
// of existing tasks. An empty id or one in another case, such as "QA_1", falls through to other.
TaskClass task_class_from_task_id(std::string_view id) {
  // The second prefix has no closing separator, so "qa-evaluation" matches too, while "qa-1" does
  // not.
  if (id.starts_with("qa_") || id.starts_with("qa-eval")) return TaskClass::qa_eval;
  if (id.starts_with("real_user_discord_")) return TaskClass::real_user_discord;
  if (id.starts_with("real_user_cli_")) return TaskClass::real_user_cli;
  if (id.starts_with("real_user_api_")) return TaskClass::real_user_api;
  // Searches the whole id, so its place matters: "real_user_cli_wakeup" has already been classed
  // as real_user_cli, whereas "discord_wakeup_7" is caught here before the discord_ test.
  if (id.find("wakeup") != std::string_view::npos) return TaskClass::wakeup_ritual;
  // Cannot take in "real_user_discord_5", because only the start of the id is compared.
  if (id.starts_with("discord_")) return TaskClass::discord;
  return TaskClass::other;
}

// A missing member and one of another type give the same empty result, so callers cannot tell {}
// from {"cohort_scope":5}. An empty string counts as present.
std::optional<std::string> json_member_cohort_scope(const json::Value& value) {
  const json::Value* scope = value.find("cohort_scope");
  if (scope == nullptr || !scope->is_string()) return std::nullopt;
  // Copies the text, so the result does not depend on the lifetime of value.
  return std::string(scope->as_string());
}

}  // namespace morva::persist::records
