// KeyringError: the one error type of the keyring. Eighteen kinds in a fixed order; all but three
// carry a text. `message()` is the display text users see.
#pragma once

#include <string>
#include <string_view>

namespace morva::keyring {

class KeyringError {
 public:
  enum class Kind {
    NoHardwareSupport,
    HardwareNotAvailable,
    KeyNotFound,
    KeyAlreadyExists,
    KeyGenerationFailed,
    SigningFailed,
    AttestationFailed,
    AuthenticationRequired,
    AuthenticationFailed,
    HardwareError,
    PlatformError,
    SerializationError,
    InvalidConfiguration,
    UnsupportedOperation,
    InitializationFailed,
    InvalidKey,
    StorageFailed,
    OperationFailed,
  };

  // The three kinds without a text (NoHardwareSupport, AuthenticationRequired,
  // AuthenticationFailed) ignore `detail`.
  KeyringError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static KeyringError key_not_found(std::string d) { return {Kind::KeyNotFound, std::move(d)}; }
  static KeyringError storage_failed(std::string d) { return {Kind::StorageFailed, std::move(d)}; }
  static KeyringError invalid_key(std::string d) { return {Kind::InvalidKey, std::move(d)}; }
  static KeyringError unsupported(std::string d) { return {Kind::UnsupportedOperation, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  friend bool operator==(const KeyringError&, const KeyringError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The variant name, e.g. "KeyNotFound".
std::string_view kind_name(KeyringError::Kind kind);

}  // namespace morva::keyring
