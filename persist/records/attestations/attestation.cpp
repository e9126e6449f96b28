// Declarations of the attestation record, its wrapper and the delegation graph.
#include "persist/records/attestations/attestation.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::omit_when_default;
using morva::json::required;
using morva::json::Usize;

// Maps the attestation and delegation types to JSON through compile-time tables that pair each key
// with a member pointer. The generic code in Codecs takes its field list from these Record
// specializations, and the explicit instantiations at the end generate that code here. Each
// specialization has to come before the first use that would instantiate Record for its type, so
// the instantiations stay last.
template <>
struct morva::json::Record<rec::Attestation> {
  using T = rec::Attestation;
  static constexpr std::string_view name = "Attestation";
  // cohort_scope and tier name their default constants, while the other defaulted entries name
  // none. Only subject_key_ids, cohort_scope and tier carry omit_when_default.
  static constexpr auto fields = std::tuple{
      required("attestation_id", &T::attestation_id),
      required("attesting_key_id", &T::attesting_key_id),
      required("attested_key_id", &T::attested_key_id),
      required("attestation_type", &T::attestation_type),
      defaulted("weight", &T::weight),
      required("asserted_at", &T::asserted_at),
      defaulted("expires_at", &T::expires_at),
      required("attestation_envelope", &T::attestation_envelope),
      required("original_content_hash", &T::original_content_hash),
      required("scrub_signature_classical", &T::scrub_signature_classical),
      defaulted("scrub_signature_pqc", &T::scrub_signature_pqc),
      required("scrub_key_id", &T::scrub_key_id),
      required("scrub_timestamp", &T::scrub_timestamp),
      defaulted("pqc_completed_at", &T::pqc_completed_at),
      required("persist_row_hash", &T::persist_row_hash),
      defaulted("subject_key_ids", &T::subject_key_ids, omit_when_default),
      defaulted("withdraws_admission_rule", &T::withdraws_admission_rule),
      defaulted("cohort_scope", &T::cohort_scope, rec::DEFAULT_COHORT_SCOPE, omit_when_default),
      defaulted("tier", &T::tier, rec::DEFAULT_TIER, omit_when_default),
      defaulted("promoted_at", &T::promoted_at),
  };
};

// The wrapper has a single key, so the attestation sits one level down, under "attestation", and
// is not merged into the outer object.
template <>
struct morva::json::Record<rec::SignedAttestation> {
  static constexpr std::string_view name = "SignedAttestation";
  static constexpr auto fields = std::tuple{required("attestation", &rec::SignedAttestation::attestation)};
};

template <>
struct morva::json::Record<rec::WithdrawalEntry> {
  using T = rec::WithdrawalEntry;
  static constexpr std::string_view name = "WithdrawalEntry";
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("withdrawn_at", &T::withdrawn_at),
      required("kind", &T::kind),
  };
};

template <>
struct morva::json::Record<rec::DelegationEdge> {
  using T = rec::DelegationEdge;
  static constexpr std::string_view name = "DelegationEdge";
  // withdrawn_by is the one member not marked required; evidence_refs is required like the rest.
  static constexpr auto fields = std::tuple{
      required("from_key", &T::from_key),
      required("to_key", &T::to_key),
      required("scope", &T::scope),
      required("granted_at", &T::granted_at),
      required("evidence_refs", &T::evidence_refs),
      defaulted("withdrawn_by", &T::withdrawn_by),
      required("depth", &T::depth),
  };
};

template <>
struct morva::json::Record<rec::DelegationGraph> {
  using T = rec::DelegationGraph;
  static constexpr std::string_view name = "DelegationGraph";
  // max_depth is the only entry in these tables that names its codec type, Usize, instead of
  // leaving it to the member's type.
  static constexpr auto fields = std::tuple{
      required("root_key", &T::root_key),
      required<Usize>("max_depth", &T::max_depth),
      required("edges", &T::edges),
  };
};

template struct morva::json::Codecs<rec::Attestation>;
// A list of attestations is instantiated as a type of its own; the other records here are
// instantiated only singly.
template struct morva::json::Codecs<std::vector<rec::Attestation>>;
template struct morva::json::Codecs<rec::SignedAttestation>;
template struct morva::json::Codecs<rec::WithdrawalEntry>;
template struct morva::json::Codecs<rec::DelegationEdge>;
template struct morva::json::Codecs<rec::DelegationGraph>;
