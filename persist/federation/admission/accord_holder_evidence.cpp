// The accord-holder evidence check (see the header). Field names in the missing list are the
// evidence's own JSON member names.
#include "persist/federation/admission/accord_holder_evidence.hpp"

#include "persist/records/keys/attestation_evidence.hpp"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;

fed::Error requires_evidence(std::string_view key_id, std::string detail) {
  return fed::Error(fed::AccordHolderRequiresAttestationEvidence{std::string(key_id), std::move(detail)});
}

// Collects every gap instead of stopping at the first, so one refusal tells the whole list. The
// order of the checks is the order of the names in the error, which the tests compare as text. An
// empty result means the platform carries what its type needs.
std::vector<std::string> missing_fields(const keyring::PlatformAttestation& platform) {
  std::vector<std::string> missing;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, keyring::AndroidAttestation>) {
          // Lists and strings count as missing when empty, optional members when unset.
          if (a.key_attestation_chain.empty()) missing.emplace_back("key_attestation_chain");
          if (!a.play_integrity_token) missing.emplace_back("play_integrity_token");
        } else if constexpr (std::is_same_v<A, keyring::IosAttestation>) {
          if (!a.secure_enclave) missing.emplace_back("secure_enclave");
          if (!a.app_attest) missing.emplace_back("app_attest");
          if (!a.device_check_token) missing.emplace_back("device_check_token");
        } else if constexpr (std::is_same_v<A, keyring::TpmAttestation>) {
          if (!a.quote) missing.emplace_back("quote");
          if (!a.ek_cert) missing.emplace_back("ek_cert");
          if (!a.ak_public_key) missing.emplace_back("ak_public_key");
          if (a.manufacturer.empty()) missing.emplace_back("manufacturer");
          // Testing the quote first guards the dereference and keeps the list to the root cause:
          // with no quote the list has "quote" but not "pcr_values", while a quote whose PCR list
          // is unset or empty adds "pcr_values".
          if (a.quote && (!a.quote->pcr_values || a.quote->pcr_values->empty()))
            missing.emplace_back("pcr_values");
        } else if constexpr (std::is_same_v<A, keyring::SoftwareAttestation>) {
          // Reached only under a policy that accepts SoftwareOnly: software keys never qualify.
          missing.emplace_back("software_only_not_accepted");
        } else {
          // A platform type added to the variant stops the build here instead of being judged by
          // the fields of a secure element.
          static_assert(std::is_same_v<A, keyring::ExternalSecureElementAttestation>);
          if (a.hardware_class.empty()) missing.emplace_back("hardware_class");
          if (a.attestation_cert_der.empty()) missing.emplace_back("attestation_cert_der");
          if (a.attestation_chain_der.empty()) missing.emplace_back("attestation_chain_der");
        }
      },
      platform);
  return missing;
}

}  // namespace

// The closing branch takes whatever the earlier ones leave, so a new platform type needs its own
// branch here too, or it would be reported as ExternalSecureElement.
HardwareType hardware_type_of(const keyring::PlatformAttestation& platform) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, keyring::AndroidAttestation>)
          return a.strongbox_backed ? HardwareType::AndroidStrongbox : HardwareType::AndroidKeystore;
        else if constexpr (std::is_same_v<A, keyring::IosAttestation>)
          return HardwareType::IosSecureEnclave;
        else if constexpr (std::is_same_v<A, keyring::TpmAttestation>)
          return a.discrete ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
        else if constexpr (std::is_same_v<A, keyring::SoftwareAttestation>)
          return HardwareType::SoftwareOnly;
        else
          return HardwareType::ExternalSecureElement;
      },
      platform);
}

std::expected<void, fed::Error> check_accord_holder_evidence(const HardwareAttestationPolicy& policy,
                                                             std::string_view key_id,
                                                             const std::optional<json::Value>& evidence,
                                                             Timestamp now) {
  // Absent evidence and a JSON null are both refused, but with different details, so the
  // registrant can see which one was sent.
  if (!evidence) return std::unexpected(requires_evidence(key_id, "missing"));
  if (evidence->is_null()) return std::unexpected(requires_evidence(key_id, "null"));
  auto read = records::read_attestation_evidence(*evidence);
  if (!read) return std::unexpected(requires_evidence(key_id, "malformed: " + read.error().text()));

  const HardwareType type = hardware_type_of(read->platform_attestation);
  const std::string type_name(hardware_type_name(type));
  // The type is judged before the fields: software evidence under a policy without SoftwareOnly
  // gets HardwareTypeNotAccepted and never reaches the field list. An empty accepted set refuses
  // every type.
  if (!policy.accepted.contains(type)) {
    return std::unexpected(
        fed::Error(fed::HardwareTypeNotAccepted{type_name, accepted_hardware_type_names(policy.accepted)}));
  }

  if (auto missing = missing_fields(read->platform_attestation); !missing.empty())
    return std::unexpected(fed::Error(fed::AttestationEvidenceIncomplete{type_name, std::move(missing)}));

  const Timestamp captured = read->nonce_captured_at;
  // A capture time ahead of now skips the age test: evidence stamped 60 seconds in the future
  // passes.
  if (captured <= now) {
    auto age = now.duration_since(captured);
    // Strictly greater, so the limit itself still passes: with a maximum of 86400 seconds, an age
    // of 86400 is accepted and 86401 refused. The comparison uses the full duration, while the
    // error carries whole seconds only, so a limit of 10.5 seconds is reported as 10.
    if (age && *age > policy.max_age)
      return std::unexpected(fed::Error(fed::AttestationEvidenceStale{captured, policy.max_age.secs}));
  }
  return {};
}

}  // namespace morva::persist::federation
