// The argument records that ask the engine for a new attestation without the full row: the
// federation-tier emission input and the local-tier input.
//
// Invariants: readers only check JSON types. `cohort_scope` defaults differ on purpose:
// "federation" for an emission, "self" for a local row. Both records are read, never stored as
// such; the writer exists for logs and round trips (optional members as null).
// Not here: building, signing and storing the row (the emission and the local write), the
// canonical-key-id and envelope checks those operations make.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

inline constexpr std::string_view EMIT_DEFAULT_COHORT_SCOPE = "federation";
inline constexpr std::string_view LOCAL_DEFAULT_COHORT_SCOPE = "self";

// Members in declaration order (the array form): attestation_type and attestation_envelope are
// required, the rest may be left off the end.
struct EmitAttestationInput {
  std::string attestation_type;
  std::optional<std::string> attested_key_id;  // none: the emitting key itself
  json::Value attestation_envelope;            // JSON null is a value
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope{EMIT_DEFAULT_COHORT_SCOPE};
  std::optional<Timestamp> expires_at;
  std::optional<double> weight;

  // The input of the engine's own emissions ("delegates_to", "withdraws"): no attested key, no
  // subjects, no expiry, no weight, scope "federation".
  [[nodiscard]] static EmitAttestationInput for_key(std::string attestation_type, json::Value envelope);

  friend bool operator==(const EmitAttestationInput&, const EmitAttestationInput&) = default;
};

// Members in declaration order: attesting_key_id, attestation_type and attestation_envelope are
// required (positions 1, 3 and 6 of the array form); subject_key_ids and cohort_scope may be left
// off the end.
struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;  // none: the attesting key itself
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<Timestamp> expires_at;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope{LOCAL_DEFAULT_COHORT_SCOPE};

  friend bool operator==(const LocalAttestationInput&, const LocalAttestationInput&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::EmitAttestationInput>;
extern template struct morva::json::Codecs<morva::persist::records::LocalAttestationInput>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::LocalAttestationInput>>;
