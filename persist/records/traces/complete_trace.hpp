// The signed agent trace as it reaches the engine (in a batch event, or alone for
// verify_trace): `CompleteTrace` with its `TraceComponent` steps and optional
// `DeploymentProfile`, the version text `TraceSchemaVersion` and the verbatim timestamps.
//
// Invariants: every timestamp keeps its text exactly as received beside its UTC instant and is
// written back as that text, because producers sign over it. A schema version is never refused:
// the four known texts are held as shared constants, any other text as its own copy; an absent
// one is "2.7.legacy". `data` of a component is always a JSON object. Writers: compact text in
// declaration order (write_compact) or a value tree (to_value) with the same members: an absent
// optional member is left out, `cohort_scope` is left out when exactly "federation", an absent
// `deployment_region` is written as null.
// Not here: signed bytes, signature checks, batch checks and flattening into event rows.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// The wire-format version of a trace or a batch, held as text. Copies keep pointing at the
// shared constant when the text is a known one.
class TraceSchemaVersion {
  // Arrays, so that each known text has one address in the whole program.
  static constexpr char k2_7_0[] = "2.7.0";
  static constexpr char k2_7_9[] = "2.7.9";
  static constexpr char k2_7_legacy[] = "2.7.legacy";
  static constexpr char k3_0_0[] = "3.0.0";

 public:
  static constexpr std::string_view V2_7_0{k2_7_0};
  static constexpr std::string_view V2_7_9{k2_7_9};
  static constexpr std::string_view V2_7_LEGACY{k2_7_legacy};
  static constexpr std::string_view V3_0_0{k3_0_0};

  // "2.7.legacy": what a trace or batch without the member carries.
  TraceSchemaVersion() : known_(V2_7_LEGACY) {}
  // Any text; cannot fail.
  [[nodiscard]] static TraceSchemaVersion parse(std::string_view text);

  [[nodiscard]] std::string_view text() const {
    return known_.data() != nullptr ? known_ : std::string_view(other_);
  }
  [[nodiscard]] bool is_known() const { return known_.data() != nullptr; }

  friend bool operator==(const TraceSchemaVersion& a, const TraceSchemaVersion& b) {
    return a.text() == b.text();
  }

 private:
  std::string_view known_;  // one of the constants, or empty (data() null) for another text
  std::string other_;
};

// The JSON codec of a version member, for the records that carry one (json::required<C> and
// friends): a JSON string, any text; written as its text.
struct TraceSchemaVersionCodec {
  [[nodiscard]] static bool read(json::Reader& in, TraceSchemaVersion& out);
  static void write(json::TextWriter& out, const TraceSchemaVersion& version);
  static void write(json::ValueBuilder& out, const TraceSchemaVersion& version);
};

// A timestamp member of the trace records: the text as received and the instant it denotes.
struct VerbatimTimestamp {
  std::string text;
  Timestamp instant;
  bool operator==(const VerbatimTimestamp&) const = default;
};

struct TraceComponent {
  ComponentType component_type = ComponentType::unknown;
  ReasoningEventType event_type = ReasoningEventType::UNKNOWN;
  VerbatimTimestamp timestamp;
  json::Value data;                          // always an object
  std::optional<std::string> agent_id_hash;  // may be left off the end of the array form
  bool operator==(const TraceComponent&) const = default;
};

// The cohort labels of the agent's deployment; free text.
struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;  // written as null when absent
  std::string deployment_trust_mode;
  bool operator==(const DeploymentProfile&) const = default;
};

inline constexpr std::string_view TRACE_DEFAULT_COHORT_SCOPE = "federation";

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  VerbatimTimestamp started_at;
  VerbatimTimestamp completed_at;
  TraceLevel trace_level = TraceLevel::generic;
  TraceSchemaVersion trace_schema_version;
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  std::string cohort_scope{TRACE_DEFAULT_COHORT_SCOPE};  // any text reads; the store admits seven
  std::optional<std::string> cohort_target_id;
  std::string signature;  // base64 of the producer's Ed25519 signature, unchecked here
  std::string signature_key_id;
  // The last three may be left off the end of the array form.
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;  // the key the producer asserts
  std::optional<std::string> pqc_key_id;
  bool operator==(const CompleteTrace&) const = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TraceComponent>;
extern template struct morva::json::Codecs<morva::persist::records::DeploymentProfile>;
extern template struct morva::json::Codecs<morva::persist::records::CompleteTrace>;
