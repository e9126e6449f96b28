// Declaration of the evidence record, and the width check the keyring's record leaves open.
#include "persist/records/keys/attestation_evidence.hpp"

#include "base/json/record.hpp"
#include "morva-keyring/attestation_json.hpp"

#include <limits>
#include <optional>
#include <variant>

using morva::persist::records::AttestationEvidence;

template <>
struct morva::json::Record<AttestationEvidence> {
  static constexpr std::string_view name = "AttestationEvidence";
  static constexpr auto fields = std::tuple{
      required("platform_attestation", &AttestationEvidence::platform_attestation),
      // An offset of Z or a sign with hours, colon and minutes only.
      required("nonce_captured_at", &AttestationEvidence::nonce_captured_at),
  };
};
template struct morva::json::Codecs<AttestationEvidence>;

namespace morva::persist::records {

namespace {

// Worded as a tree read words an integer that does not fit its member, without a position.
json::ReadError out_of_range() { return {"invalid number", 0, 0}; }

// The keyring holds `serial` in 64 bits and a register index in 32; the evidence form allows 32
// and 8.
std::optional<json::ReadError> check_widths(const keyring::PlatformAttestation& platform) {
  if (const auto* element = std::get_if<keyring::ExternalSecureElementAttestation>(&platform))
    if (element->serial && *element->serial > std::numeric_limits<std::uint32_t>::max())
      return out_of_range();
  if (const auto* tpm = std::get_if<keyring::TpmAttestation>(&platform);
      tpm && tpm->quote && tpm->quote->pcr_values)
    for (const keyring::PcrValue& pcr : *tpm->quote->pcr_values)
      if (pcr.index > std::numeric_limits<std::uint8_t>::max()) return out_of_range();
  return std::nullopt;
}

}  // namespace

std::expected<AttestationEvidence, json::ReadError> read_attestation_evidence(const json::Value& value) {
  auto evidence = json::read_value<AttestationEvidence>(value);
  if (!evidence) return evidence;
  if (auto refused = check_widths(evidence->platform_attestation))
    return std::unexpected(std::move(*refused));
  return evidence;
}

}  // namespace morva::persist::records
