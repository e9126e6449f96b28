// Display texts of KeyringError.
#include "morva-keyring/keyring_error.hpp"

#include <array>

namespace morva::keyring {
namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;  // display text, or the text before the detail
  bool has_detail;
};

constexpr std::array<KindText, 18> kKinds{{
    {"NoHardwareSupport", "No hardware security module available on this platform", false},
    {"HardwareNotAvailable", "Hardware not available: ", true},
    {"KeyNotFound", "Key not found: ", true},
    {"KeyAlreadyExists", "Key already exists: ", true},
    {"KeyGenerationFailed", "Key generation failed: ", true},
    {"SigningFailed", "Signing failed: ", true},
    {"AttestationFailed", "Attestation failed: ", true},
    {"AuthenticationRequired", "User authentication required", false},
    {"AuthenticationFailed", "User authentication failed", false},
    {"HardwareError", "Hardware security error: ", true},
    {"PlatformError", "Platform error: ", true},
    {"SerializationError", "Serialization error: ", true},
    {"InvalidConfiguration", "Invalid configuration: ", true},
    {"UnsupportedOperation", "Operation not supported: ", true},
    {"InitializationFailed", "Initialization failed: ", true},
    {"InvalidKey", "Invalid key: ", true},
    {"StorageFailed", "Storage failed: ", true},
    {"OperationFailed", "Operation failed: ", true},
}};

}  // namespace

std::string_view kind_name(KeyringError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string KeyringError::message() const {
  const KindText& k = kKinds[static_cast<std::size_t>(kind_)];
  std::string out(k.prefix);
  if (k.has_detail) out += detail_;
  return out;
}

}  // namespace morva::keyring
