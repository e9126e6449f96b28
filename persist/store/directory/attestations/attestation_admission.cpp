// The federation admission rules of an attestation row, shared by put and promotion.
#include "persist/store/directory/attestations/attestation_admission.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/admission/relational_rules.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/scores_dimension.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <fmt/format.h>

#include <variant>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Result;
using records::Attestation;

constexpr std::string_view HYBRID_REQUIRED =
    " — a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against the "
    "attester's registered key (XK 5.3.2.4.3.1; classical-only / non-PQC producers are confined to "
    "local-tier)";

fed::Error tier_unverified(const Attestation& a, std::string reason) {
  return fed::Error(fed::FederationTierUnverified{a.attestation_id, a.attesting_key_id, std::move(reason)});
}

// The signature covers only the envelope. Envelopes may be any JSON, so a column is compared only
// with an envelope member of its own name that is present; such a member that disagrees would
// let one signed statement be stored as another (another key, type, id or time). What the row
// grants (subject, weight, validity, scope) is bound by the "attestation" kind's rule. The signer
// is the attesting key, so scrub_key_id must name it.
std::expected<void, federation::EnvelopeRefusal> bind_attestation_to_envelope(const Attestation& a) {
  if (a.scrub_key_id != a.attesting_key_id) {
    return std::unexpected(federation::EnvelopeRefusal{
        fmt::format("scrub_key_id {} is not the attesting key {} that signed the envelope",
                    text::debug_str(a.scrub_key_id), text::debug_str(a.attesting_key_id)),
        std::nullopt});
  }
  return federation::check_signed_kind_binding(federation::signed_kind("attestation"), a.attestation_envelope,
                                               federation::bound_columns(a));
}

Result<void> verify_federation_tier(const federation::FederationDirectory& directory, const Attestation& a) {
  static constexpr federation::SignedRowNames NAMES{"attestation_envelope", "attester", "attesting_key_id",
                                                    "federation-tier"};
  std::optional<std::string_view> pqc_signature;
  if (a.scrub_signature_pqc) pqc_signature = *a.scrub_signature_pqc;
  auto checked =
      federation::check_signed_envelope(directory,
                                        {a.attestation_envelope, a.original_content_hash, a.attesting_key_id,
                                         a.scrub_signature_classical, pqc_signature},
                                        NAMES);
  if (!checked) {
    if (checked.error().lookup) return std::unexpected(std::move(*checked.error().lookup));
    // Only a signature that does not verify is about the hybrid signature; an envelope that signs
    // its row otherwise (no object, a granting member left out or different) says so alone.
    return std::unexpected(tier_unverified(a, std::move(checked.error().reason).append(HYBRID_REQUIRED)));
  }
  if (auto bound = bind_attestation_to_envelope(a); !bound)
    return std::unexpected(tier_unverified(a, std::move(bound.error().reason)));
  return {};
}

}  // namespace

Result<void> take_least_granting(Attestation& a) {
  if (auto lowered = federation::take_least_granting(a); !lowered)
    return std::unexpected(tier_unverified(a, std::move(lowered.error().reason)));
  return {};
}

Result<void> admit_attester(const BackendSettings& settings, const Attestation& a) {
  if (a.attesting_key_id.empty()) return {};
  if (auto gate = settings.admission_gate()) {
    MORVA_TRY(gate->admit(a.attesting_key_id));
  }
  return {};
}

Result<void> check_attester_standing(const federation::FederationDirectory& directory, const Attestation& a,
                                     const std::optional<std::string>& identity_type,
                                     std::string_view write_path) {
  if (!identity_type) {
    return std::unexpected(fed::Error(fed::InvalidArgument{
        fmt::format("attesting_key_id {} does not exist in federation_keys", a.attesting_key_id)}));
  }
  const std::optional<std::string> dimension = records::envelope_dimension(a.attestation_envelope);
  MORVA_TRY(records::validate_scores_dimension(records::DimensionAdmissionPolicy::standard(),
                                               a.attestation_type, dimension, *identity_type));
  MORVA_TRY(records::validate_consent_record(a.attestation_type, a.attestation_envelope, a.tier));
  MORVA_TRY(records::validate_cohort_scope_kind(a.cohort_scope));
  // A group-scoped row names its group in attested_key_id (the column its reads match as the
  // scope's target), so a member may write into its own family or community.
  const bool group_scoped = a.cohort_scope == "family" || a.cohort_scope == "community";
  return directory.check_write_scope(
      a.attesting_key_id, write_path, a.cohort_scope,
      group_scoped ? std::optional<std::string_view>(a.attested_key_id) : std::nullopt);
}

Result<std::optional<std::uint8_t>> check_attestation_content(
    const federation::FederationDirectory& directory, const BackendSettings& settings, const Attestation& a) {
  const std::optional<std::string> dimension = records::envelope_dimension(a.attestation_envelope);
  if (a.attestation_type == "scores" && dimension) {
    if (auto resolver = settings.schema_resolver()) {
      auto schema = resolver->resolve(*dimension);
      if (!schema) {
        return std::unexpected(fed::backend(schema.error().federation_text()));
      }
      if (*schema) {
        if (auto violations = records::compile_attestation_schema(**schema, a.attestation_envelope)) {
          const auto axis = records::attestation_schema_key(*dimension);
          return std::unexpected(fed::Error(fed::EnvelopeSchemaViolation{
              *dimension, axis ? std::string(*axis) : std::string(), std::move(*violations)}));
        }
      }
    }
  }

  auto withdraws_rule = federation::check_relational_rules(directory, a);
  MORVA_TRY(withdraws_rule);

  MORVA_TRY(verify_federation_tier(directory, a));
  return *withdraws_rule;
}

}  // namespace morva::persist::store
