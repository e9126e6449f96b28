// The types' names by code (a value outside the enumeration reads "Unknown") and the default
// policy.
#include "persist/federation/hardware_policy.hpp"

namespace morva::persist::federation {

std::string_view hardware_type_name(HardwareType type) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a type is added.
  switch (type) {
    case HardwareType::AndroidKeystore:
      return "AndroidKeystore";
    case HardwareType::AndroidStrongbox:
      return "AndroidStrongbox";
    case HardwareType::IosSecureEnclave:
      return "IosSecureEnclave";
    case HardwareType::TpmDiscrete:
      return "TpmDiscrete";
    case HardwareType::TpmFirmware:
      return "TpmFirmware";
    case HardwareType::IntelSgx:
      return "IntelSgx";
    case HardwareType::SoftwareOnly:
      return "SoftwareOnly";
    case HardwareType::AwsCloudHsm:
      return "AwsCloudHsm";
    case HardwareType::AzureHsm:
      return "AzureHsm";
    case HardwareType::GcpCloudHsm:
      return "GcpCloudHsm";
    case HardwareType::YubiHsm:
      return "YubiHsm";
    case HardwareType::MacOsSecureEnclave:
      return "MacOsSecureEnclave";
    case HardwareType::ExternalSecureElement:
      return "ExternalSecureElement";
  }
  return "Unknown";
}

std::vector<std::string> accepted_hardware_type_names(const std::set<HardwareType>& types) {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (HardwareType type : types) names.emplace_back(hardware_type_name(type));
  return names;
}

HardwareAttestationPolicy HardwareAttestationPolicy::default_policy() {
  HardwareAttestationPolicy policy;
  // The policy starts from the full list and takes one type out, leaving 12 of 13. A type added to
  // ALL_HARDWARE_TYPES is thus accepted by default, while one added only to the enumeration is
  // not.
  for (HardwareType type : ALL_HARDWARE_TYPES) {
    if (type != HardwareType::SoftwareOnly) policy.accepted.insert(type);
  }
  // 24 * 60 * 60 seconds, one day. A policy built without this function has an empty accepted set
  // and a value-initialised age instead.
  policy.max_age = Duration::from_secs(86400);
  return policy;
}

}  // namespace morva::persist::federation
