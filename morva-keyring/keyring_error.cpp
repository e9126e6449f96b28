// Display texts of KeyringError, written out from the kinds table (keyring_error_kinds.def).
#include "morva-keyring/keyring_error.hpp"

#include <fmt/format.h>

namespace morva::keyring {

std::string_view kind_name(KeyringError::Kind kind) {
  switch (kind) {
#define MORVA_KEYRING_ERROR(kind, factory, payload, display) \
  case KeyringError::Kind::kind:                             \
    return #kind;
#include "morva-keyring/keyring_error_kinds.def"
#undef MORVA_KEYRING_ERROR
  }
  return "?";
}

// What each payload shows (with a leading comma, so that the payload-less kinds show nothing).
#define MORVA_KEYRING_ERROR_SHOW_none
#define MORVA_KEYRING_ERROR_SHOW_text , detail_

std::string KeyringError::message() const {
  switch (kind_) {
#define MORVA_KEYRING_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                           \
    return fmt::format(display MORVA_KEYRING_ERROR_SHOW_##payload);
#include "morva-keyring/keyring_error_kinds.def"
#undef MORVA_KEYRING_ERROR
  }
  return "?";
}

#undef MORVA_KEYRING_ERROR_SHOW_none
#undef MORVA_KEYRING_ERROR_SHOW_text

}  // namespace morva::keyring
