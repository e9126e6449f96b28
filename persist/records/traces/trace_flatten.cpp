// The decompose pass of trace ingest and the reader of LlmCallSummary.
//
// Invariants: every event row copies the component's `data` unchanged as its payload (number
// texts and member order as held); the summary is read from that same tree, so what is stored
// and what was summarised never differ.
// Not here: the batch checks (trace_batch_parse.cpp) and anything that touches storage.
#include "persist/records/traces/trace_flatten.hpp"

#include "base/json/record.hpp"
#include "base/try.hpp"

#include <cmath>
#include <limits>

namespace records = morva::persist::records;
using records::LlmCallSummary;

namespace {

namespace json = morva::json;
using json::Reader;

// An integer member of the summary: a JSON number whose text is a whole number inside I's range;
// a fraction, an exponent or a value out of range is "invalid number".
template <class I>
struct WholeNumber {
  // The first character picks the message: anything but a digit or a minus is an invalid type
  // naming i32 or u32, while text that starts like a number but does not fit is "invalid number".
  // So 2.5 for a token count passes the character check and fails later on `fits`. `out` is
  // written on the success paths alone.
  [[nodiscard]] static bool read(Reader& in, I& out) {
    constexpr std::string_view kName = std::is_signed_v<I> ? "i32" : "u32";
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) return in.invalid_type(kName);
    json::NumberToken n;
    if (!in.number(n)) return false;
    if (!n.fits) return in.fail_here("invalid number");
    // A minus sign with magnitude 0 skips this branch and is stored as 0 below, so the sign by
    // itself does not refuse an unsigned member.
    if (n.negative && n.magnitude != 0) {
      if constexpr (std::is_unsigned_v<I>) return in.fail_here("invalid number");
      // The negative side reaches one further than the positive one: for i32 this is 2147483648,
      // so -2147483648 is accepted and -2147483649 refused. The negation is done in 64 bits
      // because 2147483648 has no positive i32 form.
      const auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1;
      if (n.magnitude > min_magnitude) return in.fail_here("invalid number");
      out = static_cast<I>(-static_cast<std::int64_t>(n.magnitude));
      return true;
    }
    // The comparison is made in 64 bits before the cast. 2147483648 for an i32 member is refused
    // here, where a bare cast would turn it negative.
    if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return in.fail_here("invalid number");
    }
    out = static_cast<I>(n.magnitude);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, I v) {
    if constexpr (std::is_signed_v<I>)
      s.i64(v);
    else
      s.u64(v);
  }
};
using I32 = WholeNumber<std::int32_t>;
using U32 = WholeNumber<std::uint32_t>;

}  // namespace

// The specialisation has to be declared before anything makes use of the codec for this type, so
// it stands ahead of the explicit instantiation below.
template <>
struct morva::json::Record<LlmCallSummary> {
  using T = LlmCallSummary;
  // This text appears in the reader's messages ("expected struct LlmCallSummary"). `invalid_root`
  // below spells the same words by hand, so a rename has to change both.
  static constexpr std::string_view name = "LlmCallSummary";
  // The tuple order fixes the array form: counting from 0, position 4 fills `status`, 16
  // `attempt_index` and 18 `parent_attempt_index`. Swapping two entries silently changes which
  // element fills which member. `attempt_index` is required here, so an LLM_CALL without it is
  // refused even in a lenient trace.
  static constexpr auto fields = std::tuple{
      required("handler_name", &T::handler_name),
      required("service_name", &T::service_name),
      optional("timestamp", &T::timestamp),
      required("duration_ms", &T::duration_ms),
      required("status", &T::status),
      optional("model", &T::model),
      optional("base_url", &T::base_url),
      optional("response_model", &T::response_model),
      optional<I32>("prompt_tokens", &T::prompt_tokens),
      optional<I32>("completion_tokens", &T::completion_tokens),
      optional<I32>("prompt_bytes", &T::prompt_bytes),
      optional<I32>("completion_bytes", &T::completion_bytes),
      optional("cost_usd", &T::cost_usd),
      optional("error_class", &T::error_class),
      optional<I32>("attempt_count", &T::attempt_count),
      optional<I32>("retry_count", &T::retry_count),
      required<U32>("attempt_index", &T::attempt_index),
      optional("parent_event_type", &T::parent_event_type),
      optional<U32>("parent_attempt_index", &T::parent_attempt_index),
      optional("prompt_hash", &T::prompt_hash),
      optional("prompt", &T::prompt),
      optional("response_text", &T::response_text),
  };
};

// Pairs with the `extern template` declaration in the header: including files do not instantiate
// the codec themselves and link against this one.
template struct morva::json::Codecs<LlmCallSummary>;

template <>
struct morva::json::Record<records::LlmCallRow> {
  using T = records::LlmCallRow;
  static constexpr std::string_view name = "LlmCallRow";
  // `parent_event_id` is listed although `llm_call_row` does not set it, so a row fresh from this
  // pass writes it as null.
  static constexpr auto fields = std::tuple{
      required("trace_id", &T::trace_id),
      required("thought_id", &T::thought_id),
      optional("task_id", &T::task_id, null_when_none),
      optional("parent_event_id", &T::parent_event_id, null_when_none),
      required("parent_event_type", &T::parent_event_type),
      required("parent_attempt_index", &T::parent_attempt_index),
      required("attempt_index", &T::attempt_index),
      required("ts", &T::ts),
      required("duration_ms", &T::duration_ms),
      required("handler_name", &T::handler_name),
      required("service_name", &T::service_name),
      optional("model", &T::model, null_when_none),
      optional("base_url", &T::base_url, null_when_none),
      optional("response_model", &T::response_model, null_when_none),
      optional("prompt_tokens", &T::prompt_tokens, null_when_none),
      optional("completion_tokens", &T::completion_tokens, null_when_none),
      optional("prompt_bytes", &T::prompt_bytes, null_when_none),
      optional("completion_bytes", &T::completion_bytes, null_when_none),
      optional("cost_usd", &T::cost_usd, null_when_none),
      required("status", &T::status),
      optional("error_class", &T::error_class, null_when_none),
      optional("attempt_count", &T::attempt_count, null_when_none),
      optional("retry_count", &T::retry_count, null_when_none),
      optional("prompt_hash", &T::prompt_hash, null_when_none),
      optional("prompt", &T::prompt, null_when_none),
      optional("response_text", &T::response_text, null_when_none),
  };
};

template struct morva::json::Codecs<records::LlmCallRow>;

namespace morva::persist::records {

namespace {

// Counts the entries of the tuple, not the members of the struct. Adding an entry stops the build
// here, a reminder that the array form's length and the header's "exactly 22 elements" change with
// it.
constexpr std::size_t kSummaryMembers = std::tuple_size_v<decltype(json::Record<LlmCallSummary>::fields)>;
static_assert(kSummaryMembers == 22);

// Supplies the "got" word of a FieldTypeMismatch message, so these strings are visible to whoever
// reads the refusal.
std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  // Not reached for the kinds listed above; it gives the function a return value on the path after
  // the switch.
  return "null";
}

// A missing member and one of another kind look the same to the caller: `step_point` 5 gives an
// absent value, not a refusal. The text is copied, so the result does not depend on the tree's
// lifetime.
std::optional<std::string> string_member(const json::Value& data, std::string_view name) {
  const json::Value* v = data.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A whole-number count for a 32-bit column. A value outside that range is left absent: keeping
// its low bits would store a wrong count (4294967297 as 1, 2^31 as negative).
std::optional<std::int32_t> count_member(const json::Value& data, std::string_view name) {
  const json::Value* v = data.find(name);
  if (v == nullptr) return std::nullopt;
  // `as_i64` yields nothing for a text, a bool or a number written as 12.0, so these are absent
  // too. A bad count never refuses the trace, unlike a bad attempt index.
  const auto whole = v->as_i64();
  if (!whole) return std::nullopt;
  if (*whole < std::numeric_limits<std::int32_t>::min() ||
      *whole > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*whole);
}

std::optional<double> finite_member(const json::Value& data, std::string_view name) {
  const json::Value* v = data.find(name);
  if (v == nullptr) return std::nullopt;
  const auto d = v->as_f64();
  // Covers both a value that cannot be read as a double and one that reads as infinite. Either way
  // 1e400 counts as absent, which lets `action_cost_fields` go on to the cents.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

TraceRowError invalid_root(std::string_view found) {
  return TraceRowError::MalformedJson{"invalid type: " + std::string(found) +
                                      ", expected struct LlmCallSummary"};
}

// Trace-wide values copied onto every event row.
struct TraceWide {
  // The two texts are searched for separately, so they may come from different components.
  std::optional<std::string> agent_name;
  std::optional<std::string> cognitive_state;
  // Not copied onto a row. It decides whether a missing attempt index or parent member ends the
  // pass.
  bool strict = false;
};

// Cannot refuse: the index and costs arrive already checked. Fields not assigned here, such as
// `event_id` and the scrub fields, keep their defaults.
TraceEventRow event_row(const CompleteTrace& trace, const TraceWide& wide, const TraceComponent& component,
                        std::uint32_t attempt_index, ActionCostFields costs) {
  TraceEventRow row;
  row.trace_id = trace.trace_id;
  row.thought_id = trace.thought_id;
  row.task_id = trace.task_id;
  // Taken from this component alone, unlike the agent name and cognitive state, which are shared
  // by the whole trace.
  row.step_point = string_member(component.data, "step_point");
  row.event_type = component.event_type;
  row.attempt_index = attempt_index;
  row.ts = component.timestamp.instant;
  row.agent_name = wide.agent_name;
  row.agent_id_hash = trace.agent_id_hash;
  row.cognitive_state = wide.cognitive_state;
  row.trace_level = trace.trace_level;
  row.payload = component.data;
  row.cost_llm_calls = costs.cost_llm_calls;
  row.cost_tokens = costs.cost_tokens;
  row.cost_usd = costs.cost_usd;
  row.signature = trace.signature;
  row.signing_key_id = trace.signature_key_id;
  row.signature_verified = true;
  // The trace's own version text, which can differ from the label of the batch around it.
  row.schema_version = std::string(trace.trace_schema_version.text());
  row.pii_scrubbed = false;
  // Without a profile the six fields below stay at their defaults; that is not a refusal in any
  // version.
  if (const auto& profile = trace.deployment_profile) {
    row.agent_role = profile->agent_role;
    row.agent_template = profile->agent_template;
    row.deployment_domain = profile->deployment_domain;
    row.deployment_type = profile->deployment_type;
    row.deployment_region = profile->deployment_region;
    row.deployment_trust_mode = profile->deployment_trust_mode;
  }
  row.verification_source = VerificationSource::persist;
  row.cohort_scope = trace.cohort_scope;
  row.cohort_target_id = trace.cohort_target_id;
  row.signature_ml_dsa_65 = trace.signature_ml_dsa_65;
  row.pubkey_ml_dsa_65 = trace.pubkey_ml_dsa_65;
  row.pqc_key_id = trace.pqc_key_id;
  return row;
}

std::expected<LlmCallRow, TraceRowError> llm_call_row(const CompleteTrace& trace, bool strict,
                                                      const TraceComponent& component,
                                                      std::uint32_t component_attempt_index) {
  auto read = llm_call_summary_from_value_object(component.data);
  MORVA_TRY(read);
  // `s` refers to the local result, so the moves further down leave `component.data` and the event
  // row's payload untouched.
  LlmCallSummary& s = *read;

  // Runs after the summary has been read, so an unreadable summary is reported as MalformedJson
  // even in a strict trace. An explicit null counts as missing, and when both members are missing
  // the refusal names the type.
  if (strict) {
    if (!s.parent_event_type)
      return std::unexpected<TraceRowError>(TraceRowError::MissingField{"data.parent_event_type"});
    if (!s.parent_attempt_index) {
      return std::unexpected<TraceRowError>(TraceRowError::MissingField{"data.parent_attempt_index"});
    }
  }

  LlmCallRow row;
  row.trace_id = trace.trace_id;
  row.thought_id = trace.thought_id;
  row.task_id = trace.task_id;
  // In a lenient trace the fallback is the component's own kind, which for this pass means
  // LLM_CALL stands as its own parent.
  row.parent_event_type = s.parent_event_type.value_or(component.event_type);
  // The 0 that the caller puts in place of a missing index does not end up here, since the summary
  // read above already refuses data without `attempt_index`.
  row.parent_attempt_index = s.parent_attempt_index.value_or(component_attempt_index);
  row.attempt_index = s.attempt_index;
  row.ts = s.timestamp.value_or(component.timestamp.instant);
  row.duration_ms = s.duration_ms;
  row.handler_name = std::move(s.handler_name);
  row.service_name = std::move(s.service_name);
  row.model = std::move(s.model);
  row.base_url = std::move(s.base_url);
  row.response_model = std::move(s.response_model);
  row.prompt_tokens = s.prompt_tokens;
  row.completion_tokens = s.completion_tokens;
  row.prompt_bytes = s.prompt_bytes;
  row.completion_bytes = s.completion_bytes;
  row.cost_usd = s.cost_usd;
  row.status = s.status;
  row.error_class = std::move(s.error_class);
  row.attempt_count = s.attempt_count;
  row.retry_count = s.retry_count;
  row.prompt_hash = std::move(s.prompt_hash);
  row.prompt = std::move(s.prompt);
  row.response_text = std::move(s.response_text);
  return row;
}

}  // namespace

std::optional<std::string> first_component_text(std::span<const TraceComponent> components,
                                                std::string_view name) {
  for (const TraceComponent& component : components) {
    // Tests whether a text was found, not whether it has content: an empty string also ends the
    // search.
    if (auto text = string_member(component.data, name)) return text;
  }
  return std::nullopt;
}

ActionCostFields action_cost_fields(const TraceComponent& component) {
  if (component.event_type != ReasoningEventType::ACTION_RESULT) return {};
  const json::Value& data = component.data;
  ActionCostFields costs;
  costs.cost_llm_calls = count_member(data, "llm_calls");
  costs.cost_tokens = count_member(data, "tokens_total");
  costs.cost_usd = finite_member(data, "cost_usd");
  // Asks whether dollars are present, not whether they are non-zero, so a `cost_usd` of 0 stands
  // and the cents are not looked at. With dollars absent or unusable, 50 cents becomes 0.5.
  if (!costs.cost_usd) {
    if (const auto cents = finite_member(data, "cost_cents")) costs.cost_usd = *cents / 100.0;
  }
  return costs;
}

std::expected<std::uint32_t, TraceRowError> read_attempt_index(const json::Value& data) {
  const json::Value* v = data.find("attempt_index");
  if (v == nullptr) return std::unexpected<TraceRowError>(TraceRowError::MissingField{"attempt_index"});
  const auto whole = v->as_i64();
  // Catches "3", null, 2.0, 1e2 and integers beyond 64 bits. A null is present with the wrong
  // type, not missing, so the lenient default in `flatten_trace_components` does not apply to it.
  if (!whole) {
    return std::unexpected<TraceRowError>(
        TraceRowError::FieldTypeMismatch{"attempt_index", "integer", kind_name(*v)});
  }
  if (*whole < 0) return std::unexpected<TraceRowError>(TraceRowError::NegativeAttemptIndex{*whole});
  if (*whole > MAX_ATTEMPT_INDEX) {
    return std::unexpected<TraceRowError>(TraceRowError::AttemptIndexOutOfRange{*whole, MAX_ATTEMPT_INDEX});
  }
  // Both bounds were checked above, so the cast loses nothing.
  return static_cast<std::uint32_t>(*whole);
}

std::expected<LlmCallSummary, TraceRowError> llm_call_summary_from_value_object(const json::Value& tree) {
  // The shared reader also takes the array form, so an array has to be turned away before it.
  // Roots such as numbers go through and get the reader's own message.
  if (tree.is_array()) return std::unexpected(invalid_root("sequence"));
  return read_value_tree<LlmCallSummary>(tree);
}

std::expected<LlmCallSummary, TraceRowError> llm_call_summary_from_value_array(const json::Value& tree) {
  if (tree.is_object()) return std::unexpected(invalid_root("map"));
  return read_value_tree<LlmCallSummary>(tree);
}

std::expected<FlattenedTrace, TraceRowError> flatten_trace_components(const CompleteTrace& trace) {
  TraceWide wide;
  // Gathered before the loop, because a name first seen in a later component also belongs on the
  // rows of earlier ones.
  wide.agent_name = first_component_text(trace.components, "agent_name");
  wide.cognitive_state = first_component_text(trace.components, "cognitive_state");
  wide.strict = trace.trace_schema_version.text() == TraceSchemaVersion::V2_7_9;

  FlattenedTrace out;
  out.events.reserve(trace.components.size());
  for (const TraceComponent& component : trace.components) {
    auto attempt_index = read_attempt_index(component.data);
    if (!attempt_index) {
      const auto* missing = attempt_index.error().get_if<TraceRowError::MissingField>();
      // Leniency forgives one case, a missing index. A wrong type, a negative or a too large index
      // ends the pass in every version.
      if (wide.strict || missing == nullptr) return std::unexpected(std::move(attempt_index.error()));
      // Assigning a value replaces the held error, so `*attempt_index` below is valid.
      attempt_index = 0;
    }
    // The event row is added before the call summary is read. If that read fails, the function
    // returns the error and `out` is dropped with the rows it holds.
    out.events.push_back(event_row(trace, wide, component, *attempt_index, action_cost_fields(component)));
    if (component.event_type != ReasoningEventType::LLM_CALL) continue;
    auto call = llm_call_row(trace, wide.strict, component, *attempt_index);
    MORVA_TRY(call);
    out.llm_calls.push_back(std::move(*call));
  }
  return out;
}

}  // namespace morva::persist::records
