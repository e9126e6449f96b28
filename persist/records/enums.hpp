// The closed enumerations inside the engine's records, argument records and capsule replies, each
// with its one text form (the variant name exactly as declared, compared byte for byte).
//
// Invariants: declaration order is the order the unknown-variant message lists the names in.
// ComponentType and ReasoningEventType never refuse a name: anything that is not another
// variant's name reads as `unknown` / `UNKNOWN`. GoalScope is internally tagged ("kind").
// Not here: HybridPolicy and VerifyOutcome (hybrid_policy.hpp), Role (verify-core threshold),
// the signature enumerations (morva-crypto), BlobBody (with the blob wire records).
#pragma once

#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::records {

enum class TrustClass : std::uint8_t { untrusted, trusted, restricted, blocked };
enum class PeerIdentityType : std::uint8_t { temporary, partnered, anonymous };
enum class TrustRelationship : std::uint8_t { direct, registry };
enum class TraceLevel : std::uint8_t { generic, detailed, full_traces };
enum class ComponentType : std::uint8_t {
  observation,
  context,
  rationale,
  conscience,
  action,
  verb_second_pass,
  llm_call,
  deferral_routed,
  unknown,  // every other name
};
enum class ReasoningEventType : std::uint8_t {
  THOUGHT_START,
  SNAPSHOT_AND_CONTEXT,
  DMA_RESULTS,
  IDMA_RESULT,
  ASPDMA_RESULT,
  TSASPDMA_RESULT,
  VERB_SECOND_PASS_RESULT,
  CONSCIENCE_RESULT,
  ACTION_RESULT,
  LLM_CALL,
  ROUND_COMPLETE,
  UNKNOWN,  // every other name
};
enum class LlmCallStatus : std::uint8_t {
  ok,
  timeout,
  rate_limited,
  model_not_available,
  instructor_retry,
  other_error
};
enum class TaskClass : std::uint8_t {
  qa_eval,
  discord,
  real_user_discord,
  real_user_cli,
  real_user_api,
  wakeup_ritual,
  other
};
enum class ScoringFactor : std::uint8_t {
  csdma_plausibility,
  dsdma_domain_alignment,
  idma_k_eff,
  idma_correlation_risk,
  conscience_override_rate
};
enum class Severity : std::uint8_t { info, warning, critical };
enum class MeasurementStatus : std::uint8_t { numeric, indeterminate, unavailable };
enum class M1Dimension : std::uint8_t {
  sustainability,
  adaptivity,
  coherence,
  plurality,
  flourishing,
  justice,
  wonder
};
// The states of an outbound queue row.
enum class OutboundStatus : std::uint8_t { Pending, Sending, AwaitingAck, Delivered, Abandoned };
// Why an outbound queue row was abandoned.
enum class AbandonReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };
enum class FountainTier : std::uint8_t { Full, T2, T3, T4, T5 };
enum class ReachabilityVerdict : std::uint8_t {
  Reachable,
  RetractedAtRoot,
  MissingScope,
  SignerUnreached,
  SubstrateUnavailable,
  NoTrustRoots
};

// The scope of a node goal: {"kind":"single_declarer"}, {"kind":"cohort","cohort_id":"..."} or
// {"kind":"federation"}.
namespace goal_scope {
struct SingleDeclarer {
  friend bool operator==(const SingleDeclarer&, const SingleDeclarer&) = default;
};
struct Cohort {
  std::string cohort_id;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
struct Federation {
  friend bool operator==(const Federation&, const Federation&) = default;
};
}  // namespace goal_scope

struct GoalScope : std::variant<goal_scope::SingleDeclarer, goal_scope::Cohort, goal_scope::Federation> {
  using variant::variant;
};

// The text form of a unit enumeration value ("trusted", "T2", "UNKNOWN"). Instantiated for every
// enumeration of this header except GoalScope.
template <class E>
[[nodiscard]] std::string_view text_form(E value);

// The value named by `name`, compared exactly; none for an unknown name, except that the
// catch-all enumerations take every name.
template <class E>
[[nodiscard]] std::optional<E> from_text_form(std::string_view name);

// An event type read back from a stored row: exactly one of the twelve texts (UNKNOWN included),
// else none; unlike from_text_form, an unrecognised text is not taken as UNKNOWN.
[[nodiscard]] std::optional<ReasoningEventType> parse_reasoning_event_type(std::string_view text);

// The texts the outbound queue table stores: "pending", "sending", "awaiting_ack", "delivered",
// "abandoned"; "max_attempts", "ttl_expired", "operator_cancel".
[[nodiscard]] std::string_view column_text(OutboundStatus status);
[[nodiscard]] std::string_view column_text(AbandonReason reason);
[[nodiscard]] std::optional<OutboundStatus> outbound_status_from_column(std::string_view text);
[[nodiscard]] std::optional<AbandonReason> abandon_reason_from_column(std::string_view text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TrustClass>;
extern template struct morva::json::Codecs<morva::persist::records::PeerIdentityType>;
extern template struct morva::json::Codecs<morva::persist::records::TrustRelationship>;
extern template struct morva::json::Codecs<morva::persist::records::TraceLevel>;
extern template struct morva::json::Codecs<morva::persist::records::ComponentType>;
extern template struct morva::json::Codecs<morva::persist::records::ReasoningEventType>;
extern template struct morva::json::Codecs<morva::persist::records::LlmCallStatus>;
extern template struct morva::json::Codecs<morva::persist::records::TaskClass>;
extern template struct morva::json::Codecs<morva::persist::records::ScoringFactor>;
extern template struct morva::json::Codecs<morva::persist::records::Severity>;
extern template struct morva::json::Codecs<morva::persist::records::MeasurementStatus>;
extern template struct morva::json::Codecs<morva::persist::records::M1Dimension>;
extern template struct morva::json::Codecs<morva::persist::records::OutboundStatus>;
extern template struct morva::json::Codecs<morva::persist::records::AbandonReason>;
extern template struct morva::json::Codecs<morva::persist::records::FountainTier>;
extern template struct morva::json::Codecs<morva::persist::records::ReachabilityVerdict>;
extern template struct morva::json::Codecs<morva::persist::records::GoalScope>;
