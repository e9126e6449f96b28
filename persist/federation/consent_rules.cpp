// The consent-state and deletion-SLA picks.
#include "persist/federation/consent_rules.hpp"

#include "persist/federation/signed_terms.hpp"
#include "persist/records/attestations/attestation_body.hpp"

namespace morva::persist::federation {
namespace {

// The trailing colon is part of the match, so a bare "consent:state" does not pass the filter.
constexpr std::string_view CONSENT_STATE_PREFIX = "consent:state:";

}  // namespace

std::optional<std::string_view> consent_dimension(const records::Attestation& attestation) {
  const json::Value* dimension = attestation.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  return dimension->as_string();
}

bool passes_consent_state_filter(const records::Attestation& attestation, std::string_view holder_key,
                                 Timestamp at) {
  if (attestation.attesting_key_id != holder_key) return false;
  const auto dimension = consent_dimension(attestation);
  if (!dimension || !dimension->starts_with(CONSENT_STATE_PREFIX)) return false;
  // An attestation without an expires_at never expires.
  return !attestation.expires_at || *attestation.expires_at > at;
}

std::optional<records::Attestation> filter_by_dimension(AttestationCursor& cursor,
                                                        std::string_view holder_key, Timestamp at) {
  while (cursor.position < cursor.items.size()) {
    // The position moves on before the test, so a rejected element is not looked at again when
    // another helper resumes from this cursor.
    records::Attestation& next = cursor.items[cursor.position++];
    // The match is moved out of the list. Its slot stays behind the position with its contents
    // gone, so do not reread items that were already walked.
    if (passes_consent_state_filter(next, holder_key, at)) return std::move(next);
  }
  return std::nullopt;
}

namespace {

// How much a consent state grants: of candidates no signed time orders, the one granting least
// governs, whatever order the rows came in.
int grants(const records::Attestation& attestation) {
  const auto dimension = consent_dimension(attestation);
  // A missing dimension or an unlisted state ranks above granted, so it loses a tie against each
  // of the three known states.
  if (!dimension) return 3;
  if (dimension->starts_with("consent:state:revoked")) return 0;
  if (dimension->starts_with("consent:state:expired")) return 1;
  if (dimension->starts_with("consent:state:granted")) return 2;
  return 3;
}

}  // namespace

ConsentPick filter_consent_state(AttestationCursor& cursor, ConsentPick pick, std::string_view holder_key,
                                 Timestamp at) {
  while (cursor.position < cursor.items.size()) {
    records::Attestation& next = cursor.items[cursor.position++];
    if (!passes_consent_state_filter(next, holder_key, at)) continue;
    const Timestamp at_signed = signed_order_time(next);
    if (pick.asserted_at > at_signed) continue;
    // With both signed at 100, a granted pick (2) gives way to a revoked candidate (0), while a
    // revoked pick stays against a granted one. Equal ranks fall through, and the later element
    // wins.
    if (pick.asserted_at == at_signed && grants(pick.attestation) < grants(next)) continue;
    pick = ConsentPick{at_signed, std::move(next)};
  }
  return pick;
}

DeletionSlaPick fold_deletion_sla(std::span<const records::Attestation> attestations, DeletionSlaPick pick) {
  for (const auto& attestation : attestations) {
    const auto dimension = consent_dimension(attestation);
    if (!dimension) continue;
    std::optional<std::uint32_t> days = records::consent_deletion_sla_parse(*dimension);
    if (!days) continue;
    const Timestamp at_signed = signed_order_time(attestation);
    // Only a strictly later pick survives: with 30 days signed at 100 and then 7 days also signed
    // at 100, the result is 7.
    if (pick.asserted_at > at_signed) continue;
    pick = DeletionSlaPick{at_signed, *days};
  }
  return pick;
}

}  // namespace morva::persist::federation
