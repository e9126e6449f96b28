// Input checks and row building shared by both backends' local attestation writes.
//
// Invariants: the checks run in the fixed order dimension, eligibility, cohort-scope kind; the
// row's asserted_at and scrub_timestamp are one reading of the clock.
// Not here: SQL of any kind.
#include "persist/store/directory/attestations/local_attestation_row.hpp"

#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/attestations/scores_dimension.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <optional>

namespace morva::persist::store {

namespace fed = records::federation;

federation::Result<std::string> check_local_attestation_input(const records::LocalAttestationInput& input) {
  std::optional<std::string> dimension = records::envelope_dimension(input.attestation_envelope);
  if (!dimension)
    return std::unexpected(fed::Error(fed::InvalidArgument{std::string(LOCAL_DIMENSION_MISSING)}));
  if (auto eligible =
          records::check_local_tier_eligible(input.attestation_type, dimension, input.attesting_key_id,
                                             input.subject_key_ids, input.cohort_scope);
      !eligible) {
    return std::unexpected(std::move(eligible.error()));
  }
  MORVA_TRY(records::validate_cohort_scope_kind(input.cohort_scope));
  return std::move(*dimension);
}

federation::Result<void> check_local_scores_dimension(const records::LocalAttestationInput& input,
                                                      const std::string& dimension,
                                                      std::string_view identity_type) {
  static const records::DimensionAdmissionPolicy policy = records::DimensionAdmissionPolicy::standard();
  return records::validate_scores_dimension(policy, input.attestation_type, dimension, identity_type);
}

federation::Result<records::Attestation> build_local_attestation_row(records::LocalAttestationInput input) {
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(fed::backend("local attestation_id: " + id.error().message()));
  // Microseconds: what a Postgres TIMESTAMPTZ keeps, so the stored row hash matches the row read back.
  const Timestamp now = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  auto row = records::Attestation::from_local_input(std::move(input), id->to_string(), now);
  auto hash = records::compute_row_hash(row);
  MORVA_TRY(hash);
  row.persist_row_hash = std::move(*hash);
  return row;
}

}  // namespace morva::persist::store
