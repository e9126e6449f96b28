// KeyringError: the one error type of the keyring. Eighteen kinds in a fixed order, one per row
// of keyring_error_kinds.def; all but three carry a text. `message()` is the display text users
// see.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace morva::keyring {

class KeyringError {
 public:
#define MORVA_KEYRING_ERROR(kind, factory, payload, display) kind,
  enum class Kind {
#include "morva-keyring/keyring_error_kinds.def"
  };
#undef MORVA_KEYRING_ERROR

  // The three kinds without a text (NoHardwareSupport, AuthenticationRequired,
  // AuthenticationFailed) ignore `detail`.
  KeyringError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  // One factory per kind; the parameters are its payload's.
#define MORVA_KEYRING_ERROR_FIELDS_none
#define MORVA_KEYRING_ERROR_FIELDS_text std::string text
#define MORVA_KEYRING_ERROR_ARGS_none
#define MORVA_KEYRING_ERROR_ARGS_text , std::move(text)
#define MORVA_KEYRING_ERROR(kind, factory, payload, display)            \
  static KeyringError factory(MORVA_KEYRING_ERROR_FIELDS_##payload) {   \
    return KeyringError(Kind::kind MORVA_KEYRING_ERROR_ARGS_##payload); \
  }
#include "morva-keyring/keyring_error_kinds.def"
#undef MORVA_KEYRING_ERROR
#undef MORVA_KEYRING_ERROR_ARGS_none
#undef MORVA_KEYRING_ERROR_ARGS_text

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
