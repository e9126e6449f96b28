// JSON declarations of the attestation input records.
//
// The optional members are "defaulted" rather than "optional" because the array form may stop
// after the last required member: a short array takes the defaults instead of failing.
#include "persist/records/attestations/attestation_inputs.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::null_when_none;
using morva::json::required;

template <>
struct morva::json::Record<rec::EmitAttestationInput> {
  using T = rec::EmitAttestationInput;
  static constexpr std::string_view name = "EmitAttestationInput";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("attestation_type", &T::attestation_type),
      defaulted("attested_key_id", &T::attested_key_id, null_when_none),
      required("attestation_envelope", &T::attestation_envelope),
      defaulted("subject_key_ids", &T::subject_key_ids),
      defaulted("cohort_scope", &T::cohort_scope, rec::EMIT_DEFAULT_COHORT_SCOPE),
      defaulted("expires_at", &T::expires_at, null_when_none),
      defaulted("weight", &T::weight, null_when_none),
  };
};

template <>
struct morva::json::Record<rec::LocalAttestationInput> {
  using T = rec::LocalAttestationInput;
  static constexpr std::string_view name = "LocalAttestationInput";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("attesting_key_id", &T::attesting_key_id),
      defaulted("attested_key_id", &T::attested_key_id, null_when_none),
      required("attestation_type", &T::attestation_type),
      defaulted("weight", &T::weight, null_when_none),
      defaulted("expires_at", &T::expires_at, null_when_none),
      required("attestation_envelope", &T::attestation_envelope),
      defaulted("subject_key_ids", &T::subject_key_ids),
      defaulted("cohort_scope", &T::cohort_scope, rec::LOCAL_DEFAULT_COHORT_SCOPE),
  };
};

template struct morva::json::Codecs<rec::EmitAttestationInput>;
template struct morva::json::Codecs<rec::LocalAttestationInput>;
template struct morva::json::Codecs<std::vector<rec::LocalAttestationInput>>;

namespace morva::persist::records {

EmitAttestationInput EmitAttestationInput::for_key(std::string attestation_type, json::Value envelope) {
  EmitAttestationInput input;
  input.attestation_type = std::move(attestation_type);
  input.attestation_envelope = std::move(envelope);
  return input;
}

}  // namespace morva::persist::records
