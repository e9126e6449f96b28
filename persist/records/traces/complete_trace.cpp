// JSON declarations of the trace records, with the two odd member kinds: the version text
// (shared constants for the known texts) and the verbatim timestamp (text kept, instant parsed).
#include "persist/records/traces/complete_trace.hpp"

#include "base/json/record.hpp"

namespace records = morva::persist::records;
using records::CompleteTrace;
using records::DeploymentProfile;
using records::TraceComponent;
using records::TraceSchemaVersion;
using records::VerbatimTimestamp;

namespace morva::persist::records {

// Reads agent traces from JSON and writes them back, keeping text that must survive unchanged. The
// Record specializations list each record's members in written order, and members with special
// rules name a codec of their own: version text, verbatim timestamp and object-only data. A
// codec's read returns false after recording the failure in the reader. Parsing a version, as
// here, cannot fail: a known text becomes a view of its constant, any other is copied.
TraceSchemaVersion TraceSchemaVersion::parse(std::string_view text) {
  TraceSchemaVersion v;
  for (std::string_view known : {V2_7_0, V2_7_9, V2_7_LEGACY, V3_0_0}) {
    if (text == known) {
      // Takes the view of the constant, not of the argument, whose characters may be gone once the
      // caller returns.
      v.known_ = known;
      return v;
    }
  }
  // The default constructor has set known_ to "2.7.legacy". Unless it is cleared, text() would
  // return that for "9.9" and ignore other_.
  v.known_ = {};
  v.other_.assign(text);
  return v;
}

bool TraceSchemaVersionCodec::read(json::Reader& in, TraceSchemaVersion& out) {
  const int c = in.peek();
  // End of input is tested before the kind, so a cut-off text is reported as such and not as a
  // wrong type.
  if (c == json::Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
  if (c != '"') return in.invalid_type("a string");
  std::string_view text;
  if (!in.string(text)) return false;
  out = TraceSchemaVersion::parse(text);
  return true;
}

void TraceSchemaVersionCodec::write(json::TextWriter& out, const TraceSchemaVersion& version) {
  out.string(version.text());
}

void TraceSchemaVersionCodec::write(json::ValueBuilder& out, const TraceSchemaVersion& version) {
  out.string(version.text());
}

}  // namespace morva::persist::records

namespace {

namespace json = morva::json;

// A timestamp member kept as received: a JSON string holding RFC 3339 text.
struct VerbatimText {
  // The text is stored first and the instant is derived from it, so "2026-01-01T01:00:00+01:00"
  // keeps its offset beside the instant 00:00 UTC. If parsing fails, out.text has already changed
  // and instant has not; the caller must drop the value on false.
  [[nodiscard]] static bool read(json::Reader& in, VerbatimTimestamp& out) {
    if (!in.read_string(out.text)) return false;
    const auto t = morva::parse_rfc3339(out.text);
    if (!t) return in.fail_here(std::string(t.error().message()));
    out.instant = *t;
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const VerbatimTimestamp& v) {
    // Writing the instant instead would turn an offset such as +01:00 into Z and so change the
    // text.
    s.string(v.text);
  }
};

// A component's `data`: any JSON object ("a map").
struct JsonObject {
  [[nodiscard]] static bool read(json::Reader& in, json::Value& out) {
    const int c = in.peek();
    if (c == json::Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    // Null, arrays and scalars are refused here by their first character; what the object contains
    // is left open.
    if (c != '{') return in.invalid_type("a map");
    return in.value(out);
  }
  template <class Sink>
  static void write(Sink& s, const json::Value& v) {
    s.value(v);
  }
};

}  // namespace

namespace morva::json {

template <>
struct Record<TraceComponent> {
  using T = TraceComponent;
  static constexpr std::string_view name = "TraceComponent";
  // agent_id_hash has to stay last: the array form goes by position, and only members at its end
  // can be left off.
  static constexpr auto fields = std::tuple{
      required("component_type", &T::component_type),     required("event_type", &T::event_type),
      required<VerbatimText>("timestamp", &T::timestamp), required<JsonObject>("data", &T::data),
      defaulted("agent_id_hash", &T::agent_id_hash),
  };
};

template <>
struct Record<DeploymentProfile> {
  using T = DeploymentProfile;
  static constexpr std::string_view name = "DeploymentProfile";
  // null_when_none makes an absent region appear as null, where the optional members of
  // CompleteTrace are left out.
  static constexpr auto fields = std::tuple{
      required("agent_role", &T::agent_role),
      required("agent_template", &T::agent_template),
      required("deployment_domain", &T::deployment_domain),
      required("deployment_type", &T::deployment_type),
      optional("deployment_region", &T::deployment_region, null_when_none),
      required("deployment_trust_mode", &T::deployment_trust_mode),
  };
};

template <>
struct Record<CompleteTrace> {
  using T = CompleteTrace;
  static constexpr std::string_view name = "CompleteTrace";
  // Order matters twice, for the written text and for the positions of the array form, so a new
  // member in the middle shifts all that follow. An absent trace_schema_version keeps the
  // default-constructed "2.7.legacy".
  static constexpr auto fields = std::tuple{
      required("trace_id", &T::trace_id),
      required("thought_id", &T::thought_id),
      optional("task_id", &T::task_id),
      required("agent_id_hash", &T::agent_id_hash),
      required<VerbatimText>("started_at", &T::started_at),
      required<VerbatimText>("completed_at", &T::completed_at),
      required("trace_level", &T::trace_level),
      defaulted<records::TraceSchemaVersionCodec>("trace_schema_version", &T::trace_schema_version),
      required("components", &T::components),
      optional("deployment_profile", &T::deployment_profile),
      defaulted("cohort_scope", &T::cohort_scope, records::TRACE_DEFAULT_COHORT_SCOPE, omit_when_default),
      optional("cohort_target_id", &T::cohort_target_id),
      required("signature", &T::signature),
      required("signature_key_id", &T::signature_key_id),
      defaulted("signature_ml_dsa_65", &T::signature_ml_dsa_65),
      defaulted("pubkey_ml_dsa_65", &T::pubkey_ml_dsa_65),
      defaulted("pqc_key_id", &T::pqc_key_id),
  };
};

}  // namespace morva::json

// These match the header's extern template declarations; without them, other sources that use the
// codecs would not link.
template struct morva::json::Codecs<TraceComponent>;
template struct morva::json::Codecs<DeploymentProfile>;
template struct morva::json::Codecs<CompleteTrace>;
