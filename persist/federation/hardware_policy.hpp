// The accord-holder evidence policy a backend holds: which hardware types may back an
// accord-holder key and how old its evidence may be.
//
// Invariants: hardware types are ordered and listed by their codes (1..13); the default policy
// accepts every type but SoftwareOnly and evidence up to 86400 s old.
// Not here: the evidence check itself (key admission, beside put_public_key).
#pragma once

#include "base/time.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
  ExternalSecureElement = 13,
};

inline constexpr std::array<HardwareType, 13> ALL_HARDWARE_TYPES = {
    HardwareType::AndroidKeystore,      HardwareType::AndroidStrongbox, HardwareType::IosSecureEnclave,
    HardwareType::TpmDiscrete,          HardwareType::TpmFirmware,      HardwareType::IntelSgx,
    HardwareType::SoftwareOnly,         HardwareType::AwsCloudHsm,      HardwareType::AzureHsm,
    HardwareType::GcpCloudHsm,          HardwareType::YubiHsm,          HardwareType::MacOsSecureEnclave,
    HardwareType::ExternalSecureElement};

// "AndroidKeystore", ... as the type is named.
[[nodiscard]] std::string_view hardware_type_name(HardwareType type);

// The names of `types`, in code order (the set's order).
[[nodiscard]] std::vector<std::string> accepted_hardware_type_names(const std::set<HardwareType>& types);

struct HardwareAttestationPolicy {
  std::set<HardwareType> accepted;  // ordered by code
  Duration max_age{};

  [[nodiscard]] static HardwareAttestationPolicy default_policy();
  friend bool operator==(const HardwareAttestationPolicy&, const HardwareAttestationPolicy&) = default;
};

}  // namespace morva::persist::federation
