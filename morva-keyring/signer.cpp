// The names of the keyring enumerations, the diagnostic text of a storage descriptor and the
// shared default of `attestation_with_nonce`.
#include "morva-keyring/signer.hpp"

#include "base/text_forms.hpp"

#include <array>

namespace morva::keyring {

// Turns keyring enumerations and storage descriptors into diagnostic text and supplies the
// fallback for nonce-bound attestation. `describe` dispatches on the variant's active alternative
// and calls the `to_string` overloads for the enumeration fields inside it. The functions keep no
// mutable state, so they can be called in any order.
std::string_view to_string(HardwareType type) {
  // Indexed by the enumerator's numeric value, so the entries must follow the declaration order of
  // `HardwareType`: `TpmFirmware` is 4 and picks the fifth name.
  static constexpr std::array<std::string_view, 13> NAMES = {
      "AndroidKeystore", "AndroidStrongbox",   "IosSecureEnclave",      "TpmDiscrete", "TpmFirmware",
      "IntelSgx",        "SoftwareOnly",       "AwsCloudHsm",           "AzureHsm",    "GcpCloudHsm",
      "YubiHsm",         "MacOsSecureEnclave", "ExternalSecureElement",
  };
  return NAMES[static_cast<std::size_t>(type)];
}

std::string_view to_string(KeyringScope scope) {
  switch (scope) {
    case KeyringScope::User:
      return "User";
    case KeyringScope::System:
      return "System";
    case KeyringScope::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string describe(const StorageDescriptor& descriptor) {
  // `std::visit` needs an overload for each alternative, so a new storage kind does not compile
  // until it gets one here.
  struct Describer {
    std::string operator()(const StorageHardware& h) const {
      std::string blob = text::debug_optional(
          h.blob_path, [](const std::filesystem::path& p) { return text::debug_str(p.string()); });
      return "Hardware { hardware_type: " + std::string(to_string(h.hardware_type)) + ", blob_path: " + blob +
             " }";
    }
    std::string operator()(const StorageSoftwareFile& f) const {
      return "SoftwareFile { path: " + text::debug_str(f.path.string()) + " }";
    }
    std::string operator()(const StorageSoftwareOsKeyring& k) const {
      return "SoftwareOsKeyring { backend: " + text::debug_str(k.backend) +
             ", scope: " + std::string(to_string(k.scope)) + " }";
    }
    std::string operator()(const StorageInMemory&) const { return "InMemory"; }
  };
  return std::visit(Describer{}, descriptor);
}

// `attestation()` is called virtually, so a signer that overrides only that method still returns
// its own record here.
KeyringResult<PlatformAttestation> HardwareSigner::attestation_with_nonce(ByteView /*nonce*/) const {
  return attestation();
}

}  // namespace morva::keyring
