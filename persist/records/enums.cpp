// JSON declarations of the closed enumerations and their text-form lookups. The variant tables
// here are the only place the names are spelled.
//
// Invariants: a name maps to exactly one variant; the catch-all variants are declared last.
// Not here: the records that carry the enumerations.
#include "persist/records/enums.hpp"

#include "base/json/record.hpp"

#include <array>
#include <tuple>

namespace rec = morva::persist::records;
using morva::json::catch_all;
using morva::json::required;
using morva::json::struct_variant;
using morva::json::unit;

namespace morva::json {

// Specialising Enum for a type supplies the table that JSON reading, JSON writing, text_form and
// from_text_form share. Each entry ties one spelling to one enumerator. An enumerator added in the
// header needs an entry here too, at the same position, because the unknown-variant message lists
// names in tuple order.
template <>
struct Enum<rec::TrustClass> {
  using E = rec::TrustClass;
  static constexpr std::string_view name = "TrustClass";
  // Names match byte for byte, so "Trusted" is refused even though "trusted" is an entry, and the
  // message then offers these four names.
  static constexpr auto variants = std::tuple{unit("untrusted", E::untrusted), unit("trusted", E::trusted),
                                              unit("restricted", E::restricted), unit("blocked", E::blocked)};
};

template <>
struct Enum<rec::PeerIdentityType> {
  using E = rec::PeerIdentityType;
  static constexpr std::string_view name = "PeerIdentityType";
  static constexpr auto variants = std::tuple{
      unit("temporary", E::temporary), unit("partnered", E::partnered), unit("anonymous", E::anonymous)};
};

template <>
struct Enum<rec::TrustRelationship> {
  using E = rec::TrustRelationship;
  static constexpr std::string_view name = "TrustRelationship";
  // With just two entries the refusal reads "expected `direct` or `registry`"; longer tables get
  // "expected one of" and a comma-separated list.
  static constexpr auto variants = std::tuple{unit("direct", E::direct), unit("registry", E::registry)};
};

template <>
struct Enum<rec::TraceLevel> {
  using E = rec::TraceLevel;
  static constexpr std::string_view name = "TraceLevel";
  static constexpr auto variants = std::tuple{unit("generic", E::generic), unit("detailed", E::detailed),
                                              unit("full_traces", E::full_traces)};
};

template <>
struct Enum<rec::ComponentType> {
  using E = rec::ComponentType;
  static constexpr std::string_view name = "ComponentType";
  // Eight exact names come first, then the catch-all at index 8. A name that matches none of the
  // eight, such as "Observation" or "LLM_CALL", becomes E::unknown and is written back as
  // "unknown", so the original spelling is not kept.
  static constexpr auto variants = std::tuple{
      unit("observation", E::observation), unit("context", E::context),
      unit("rationale", E::rationale),     unit("conscience", E::conscience),
      unit("action", E::action),           unit("verb_second_pass", E::verb_second_pass),
      unit("llm_call", E::llm_call),       unit("deferral_routed", E::deferral_routed),
      catch_all("unknown", E::unknown),
  };
};

template <>
struct Enum<rec::ReasoningEventType> {
  using E = rec::ReasoningEventType;
  static constexpr std::string_view name = "ReasoningEventType";
  // The catch-all is spelled in capitals here, unlike the one in ComponentType. "llm_call" is an
  // exact name there but reads as UNKNOWN here, because LLM_CALL is the only accepted spelling.
  // parse_reasoning_event_type uses this same table without the fallback.
  static constexpr auto variants = std::tuple{
      unit("THOUGHT_START", E::THOUGHT_START),
      unit("SNAPSHOT_AND_CONTEXT", E::SNAPSHOT_AND_CONTEXT),
      unit("DMA_RESULTS", E::DMA_RESULTS),
      unit("IDMA_RESULT", E::IDMA_RESULT),
      unit("ASPDMA_RESULT", E::ASPDMA_RESULT),
      unit("TSASPDMA_RESULT", E::TSASPDMA_RESULT),
      unit("VERB_SECOND_PASS_RESULT", E::VERB_SECOND_PASS_RESULT),
      unit("CONSCIENCE_RESULT", E::CONSCIENCE_RESULT),
      unit("ACTION_RESULT", E::ACTION_RESULT),
      unit("LLM_CALL", E::LLM_CALL),
      unit("ROUND_COMPLETE", E::ROUND_COMPLETE),
      catch_all("UNKNOWN", E::UNKNOWN),
  };
};

template <>
struct Enum<rec::LlmCallStatus> {
  using E = rec::LlmCallStatus;
  static constexpr std::string_view name = "LlmCallStatus";
  // other_error is an ordinary unit entry and not a catch-all: an unlisted status such as "OK" or
  // "" is an error and does not turn into other_error.
  static constexpr auto variants = std::tuple{
      unit("ok", E::ok),
      unit("timeout", E::timeout),
      unit("rate_limited", E::rate_limited),
      unit("model_not_available", E::model_not_available),
      unit("instructor_retry", E::instructor_retry),
      unit("other_error", E::other_error),
  };
};

template <>
struct Enum<rec::TaskClass> {
  using E = rec::TaskClass;
  static constexpr std::string_view name = "TaskClass";
  // "other" is likewise an exact name only. "qa-eval", with a hyphen, is refused and is not filed
  // under other.
  static constexpr auto variants = std::tuple{
      unit("qa_eval", E::qa_eval),
      unit("discord", E::discord),
      unit("real_user_discord", E::real_user_discord),
      unit("real_user_cli", E::real_user_cli),
      unit("real_user_api", E::real_user_api),
      unit("wakeup_ritual", E::wakeup_ritual),
      unit("other", E::other),
  };
};

template <>
struct Enum<rec::ScoringFactor> {
  using E = rec::ScoringFactor;
  static constexpr std::string_view name = "ScoringFactor";
  static constexpr auto variants = std::tuple{
      unit("csdma_plausibility", E::csdma_plausibility),
      unit("dsdma_domain_alignment", E::dsdma_domain_alignment),
      unit("idma_k_eff", E::idma_k_eff),
      unit("idma_correlation_risk", E::idma_correlation_risk),
      unit("conscience_override_rate", E::conscience_override_rate),
  };
};

template <>
struct Enum<rec::Severity> {
  using E = rec::Severity;
  static constexpr std::string_view name = "Severity";
  static constexpr auto variants =
      std::tuple{unit("info", E::info), unit("warning", E::warning), unit("critical", E::critical)};
};

template <>
struct Enum<rec::MeasurementStatus> {
  using E = rec::MeasurementStatus;
  static constexpr std::string_view name = "MeasurementStatus";
  static constexpr auto variants =
      std::tuple{unit("numeric", E::numeric), unit("indeterminate", E::indeterminate),
                 unit("unavailable", E::unavailable)};
};

template <>
struct Enum<rec::M1Dimension> {
  using E = rec::M1Dimension;
  static constexpr std::string_view name = "M1Dimension";
  static constexpr auto variants = std::tuple{
      unit("sustainability", E::sustainability),
      unit("adaptivity", E::adaptivity),
      unit("coherence", E::coherence),
      unit("plurality", E::plurality),
      unit("flourishing", E::flourishing),
      unit("justice", E::justice),
      unit("wonder", E::wonder),
  };
};

template <>
struct Enum<rec::OutboundStatus> {
  using E = rec::OutboundStatus;
  static constexpr std::string_view name = "OutboundStatus";
  // These capitalised names are the JSON form. The queue table stores different texts, held in
  // kStatusColumns below, and neither form is accepted in place of the other: "pending" is refused
  // here.
  static constexpr auto variants = std::tuple{
      unit("Pending", E::Pending), unit("Sending", E::Sending), unit("AwaitingAck", E::AwaitingAck),
      unit("Delivered", E::Delivered), unit("Abandoned", E::Abandoned)};
};

template <>
struct Enum<rec::AbandonReason> {
  using E = rec::AbandonReason;
  static constexpr std::string_view name = "AbandonReason";
  // The JSON form again; the stored form is in kReasonColumns, so "max_attempts" fails here while
  // "MaxAttempts" fails as a column text.
  static constexpr auto variants =
      std::tuple{unit("MaxAttempts", E::MaxAttempts), unit("TtlExpired", E::TtlExpired),
                 unit("OperatorCancel", E::OperatorCancel)};
};

template <>
struct Enum<rec::FountainTier> {
  using E = rec::FountainTier;
  static constexpr std::string_view name = "FountainTier";
  static constexpr auto variants = std::tuple{unit("Full", E::Full), unit("T2", E::T2), unit("T3", E::T3),
                                              unit("T4", E::T4), unit("T5", E::T5)};
};

template <>
struct Enum<rec::ReachabilityVerdict> {
  using E = rec::ReachabilityVerdict;
  static constexpr std::string_view name = "ReachabilityVerdict";
  static constexpr auto variants = std::tuple{
      unit("Reachable", E::Reachable),
      unit("RetractedAtRoot", E::RetractedAtRoot),
      unit("MissingScope", E::MissingScope),
      unit("SignerUnreached", E::SignerUnreached),
      unit("SubstrateUnavailable", E::SubstrateUnavailable),
      unit("NoTrustRoots", E::NoTrustRoots),
  };
};

// The members of the cohort variant beside its tag. cohort_id is required, so {"kind":"cohort"}
// fails with "missing field `cohort_id`".
template <>
struct Record<rec::goal_scope::Cohort> {
  static constexpr auto fields = std::tuple{required("cohort_id", &rec::goal_scope::Cohort::cohort_id)};
};

// GoalScope carries data in one of its variants, so it is described by variant types and a tag key
// and not by enumerators. It has no Enum table, which is why text_form and from_text_form are not
// instantiated for it.
template <>
struct TaggedEnum<rec::GoalScope> {
  static constexpr std::string_view name = "GoalScope";
  // The key that selects the variant. It may appear anywhere in the input object but is written
  // first: {"cohort_id":"c1","kind":"cohort"} comes back as {"kind":"cohort","cohort_id":"c1"}.
  static constexpr std::string_view tag = "kind";
  // The unit variants ignore extra members, so {"kind":"federation","cohort_id":"c1"} reads as
  // Federation and the id is dropped. There is no catch-all, so an unlisted kind such as "global"
  // is an error.
  static constexpr auto variants = std::tuple{
      unit<rec::goal_scope::SingleDeclarer>("single_declarer"),
      struct_variant<rec::goal_scope::Cohort>("cohort"),
      unit<rec::goal_scope::Federation>("federation"),
  };
};

}  // namespace morva::json

// These definitions pair with the `extern template` declarations at the end of the header, which
// tell other translation units not to instantiate the codecs themselves. A type declared there but
// left out here would fail at link time. They follow the specialisations above because a
// specialisation has to be declared before its first use.
template struct morva::json::Codecs<rec::TrustClass>;
template struct morva::json::Codecs<rec::PeerIdentityType>;
template struct morva::json::Codecs<rec::TrustRelationship>;
template struct morva::json::Codecs<rec::TraceLevel>;
template struct morva::json::Codecs<rec::ComponentType>;
template struct morva::json::Codecs<rec::ReasoningEventType>;
template struct morva::json::Codecs<rec::LlmCallStatus>;
template struct morva::json::Codecs<rec::TaskClass>;
template struct morva::json::Codecs<rec::ScoringFactor>;
template struct morva::json::Codecs<rec::Severity>;
template struct morva::json::Codecs<rec::MeasurementStatus>;
template struct morva::json::Codecs<rec::M1Dimension>;
template struct morva::json::Codecs<rec::OutboundStatus>;
template struct morva::json::Codecs<rec::AbandonReason>;
template struct morva::json::Codecs<rec::FountainTier>;
template struct morva::json::Codecs<rec::ReachabilityVerdict>;
template struct morva::json::Codecs<rec::GoalScope>;

namespace morva::persist::records {

// The body is kept out of the header, so callers can link only against the instantiations listed
// below.
template <class E>
std::string_view text_form(E value) {
  return json::variant_name_of(value);
}

template <class E>
std::optional<E> from_text_form(std::string_view name) {
  // The exact lookup runs first, so a declared name gives its own value and the fallback sees only
  // what is left over.
  if (auto value = json::variant_of_name<E>(name)) return value;
  using Table = json::VariantTable<E, json::Enum>;
  // fallback is the index of the catch-all entry; a value not below the table size means there is
  // none. The test must be `if constexpr`, because std::get with an index outside the tuple does
  // not compile. In ComponentType the catch-all sits at index 8 of 9 entries, so "Observation"
  // returns unknown from this branch.
  if constexpr (Table::tables.fallback < Table::size) {
    return std::get<Table::tables.fallback>(Table::variants).value;
  }
  // Reached by the tables without a catch-all: "t2" for FountainTier or "" for TrustClass gives no
  // value.
  return std::nullopt;
}

// One line per unit enumeration. A new enumeration needs a line here, one in the from_text_form
// list and one in the Codecs list, plus its extern declaration in the header.
template std::string_view text_form<TrustClass>(TrustClass);
template std::string_view text_form<PeerIdentityType>(PeerIdentityType);
template std::string_view text_form<TrustRelationship>(TrustRelationship);
template std::string_view text_form<TraceLevel>(TraceLevel);
template std::string_view text_form<ComponentType>(ComponentType);
template std::string_view text_form<ReasoningEventType>(ReasoningEventType);
template std::string_view text_form<LlmCallStatus>(LlmCallStatus);
template std::string_view text_form<TaskClass>(TaskClass);
template std::string_view text_form<ScoringFactor>(ScoringFactor);
template std::string_view text_form<Severity>(Severity);
template std::string_view text_form<MeasurementStatus>(MeasurementStatus);
template std::string_view text_form<M1Dimension>(M1Dimension);
template std::string_view text_form<OutboundStatus>(OutboundStatus);
template std::string_view text_form<AbandonReason>(AbandonReason);
template std::string_view text_form<FountainTier>(FountainTier);
template std::string_view text_form<ReachabilityVerdict>(ReachabilityVerdict);
// E appears only in the return type, so it cannot be deduced and callers must name it, as in
// from_text_form<Severity>(text).
template std::optional<TrustClass> from_text_form<TrustClass>(std::string_view);
template std::optional<PeerIdentityType> from_text_form<PeerIdentityType>(std::string_view);
template std::optional<TrustRelationship> from_text_form<TrustRelationship>(std::string_view);
template std::optional<TraceLevel> from_text_form<TraceLevel>(std::string_view);
template std::optional<ComponentType> from_text_form<ComponentType>(std::string_view);
template std::optional<ReasoningEventType> from_text_form<ReasoningEventType>(std::string_view);
template std::optional<LlmCallStatus> from_text_form<LlmCallStatus>(std::string_view);
template std::optional<TaskClass> from_text_form<TaskClass>(std::string_view);
template std::optional<ScoringFactor> from_text_form<ScoringFactor>(std::string_view);
template std::optional<Severity> from_text_form<Severity>(std::string_view);
template std::optional<MeasurementStatus> from_text_form<MeasurementStatus>(std::string_view);
template std::optional<M1Dimension> from_text_form<M1Dimension>(std::string_view);
template std::optional<OutboundStatus> from_text_form<OutboundStatus>(std::string_view);
template std::optional<AbandonReason> from_text_form<AbandonReason>(std::string_view);
template std::optional<FountainTier> from_text_form<FountainTier>(std::string_view);
template std::optional<ReachabilityVerdict> from_text_form<ReachabilityVerdict>(std::string_view);

// Calls the exact lookup directly and so skips the fallback branch of from_text_form. "UNKNOWN"
// gives UNKNOWN because it is itself a table entry, while "llm_call" gives none. A caller can
// therefore tell a stored UNKNOWN from a text that is not an event type.
std::optional<ReasoningEventType> parse_reasoning_event_type(std::string_view text) {
  return json::variant_of_name<ReasoningEventType>(text);
}

namespace {
// Indexed by the enumerator's number: AwaitingAck is 2 and entry 2 is "awaiting_ack". The order
// must follow the declaration of OutboundStatus, or both directions of the mapping shift. Changing
// a text changes what existing rows can be read as.
constexpr std::array<std::string_view, 5> kStatusColumns = {"pending", "sending", "awaiting_ack", "delivered",
                                                            "abandoned"};
// The same rule for AbandonReason: TtlExpired is 1 and entry 1 is "ttl_expired".
constexpr std::array<std::string_view, 3> kReasonColumns = {"max_attempts", "ttl_expired", "operator_cancel"};

// The inverse of column_text. The position of the matching text is the enumerator's number, which
// holds because the enumerations used here number their values from 0 without gaps.
template <class E, std::size_t N>
std::optional<E> from_column(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // An exact comparison: "delivered" matches at i = 3 and yields OutboundStatus::Delivered.
    if (texts[i] == text) return static_cast<E>(i);
  }
  // An empty text, a JSON spelling such as "Pending" or any other text ends here, leaving the
  // caller to decide what an unreadable row means.
  return std::nullopt;
}
}  // namespace

// The value is used directly as an array index, so status must be one of the declared enumerators,
// 0 to 4.
std::string_view column_text(OutboundStatus status) {
  return kStatusColumns[static_cast<std::size_t>(status)];
}
// The same precondition with a smaller range: reason must be 0 to 2.
std::string_view column_text(AbandonReason reason) {
  return kReasonColumns[static_cast<std::size_t>(reason)];
}

// E is given explicitly because the array holds only texts and does not say which enumeration they
// belong to.
std::optional<OutboundStatus> outbound_status_from_column(std::string_view text) {
  return from_column<OutboundStatus>(kStatusColumns, text);
}
std::optional<AbandonReason> abandon_reason_from_column(std::string_view text) {
  return from_column<AbandonReason>(kReasonColumns, text);
}

}  // namespace morva::persist::records
