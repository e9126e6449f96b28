// CryptoError's factories and Display texts, written out from the kinds table
// (crypto_error_kinds.def). The texts are interface: other layers and peers compare them, so each
// is spelled exactly once, in that table.
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

namespace morva::crypto {

namespace {

std::string kind_code_text(const CryptoKind& kind) {
  return fmt::format("[{}, {}, {}, {}]", kind[0], kind[1], kind[2], kind[3]);
}

}  // namespace

// What each payload of the kinds table stores, and what it shows (with a leading comma, so that
// the payload-less kind shows nothing).
#define MORVA_CRYPTO_ERROR_FILL_none
#define MORVA_CRYPTO_ERROR_FILL_text e.text_ = std::move(text);
#define MORVA_CRYPTO_ERROR_FILL_operation \
  e.operation_ = std::string(operation);  \
  e.text_ = std::move(detail);
#define MORVA_CRYPTO_ERROR_FILL_classical e.classical_ = algorithm;
#define MORVA_CRYPTO_ERROR_FILL_pqc e.pqc_ = algorithm;
#define MORVA_CRYPTO_ERROR_FILL_kind_pair \
  e.expected_kind_ = expected;            \
  e.got_kind_ = got;

#define MORVA_CRYPTO_ERROR_SHOW_none
#define MORVA_CRYPTO_ERROR_SHOW_text , text_
#define MORVA_CRYPTO_ERROR_SHOW_operation , operation_, text_
#define MORVA_CRYPTO_ERROR_SHOW_classical , variant_name(classical_)
#define MORVA_CRYPTO_ERROR_SHOW_pqc , variant_name(pqc_)
#define MORVA_CRYPTO_ERROR_SHOW_kind_pair , kind_code_text(expected_kind_), kind_code_text(got_kind_)

#define MORVA_CRYPTO_ERROR(kind, factory, payload, display)               \
  CryptoError CryptoError::factory(MORVA_CRYPTO_ERROR_FIELDS_##payload) { \
    CryptoError e(Kind::kind);                                            \
    MORVA_CRYPTO_ERROR_FILL_##payload return e;                           \
  }
#include "morva-crypto/crypto_error_kinds.def"
#undef MORVA_CRYPTO_ERROR

std::string CryptoError::message() const {
  switch (kind_) {
#define MORVA_CRYPTO_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                          \
    return fmt::format(display MORVA_CRYPTO_ERROR_SHOW_##payload);
#include "morva-crypto/crypto_error_kinds.def"
#undef MORVA_CRYPTO_ERROR
  }
  return "?";
}

}  // namespace morva::crypto

#undef MORVA_CRYPTO_ERROR_FILL_none
#undef MORVA_CRYPTO_ERROR_FILL_text
#undef MORVA_CRYPTO_ERROR_FILL_operation
#undef MORVA_CRYPTO_ERROR_FILL_classical
#undef MORVA_CRYPTO_ERROR_FILL_pqc
#undef MORVA_CRYPTO_ERROR_FILL_kind_pair
#undef MORVA_CRYPTO_ERROR_SHOW_none
#undef MORVA_CRYPTO_ERROR_SHOW_text
#undef MORVA_CRYPTO_ERROR_SHOW_operation
#undef MORVA_CRYPTO_ERROR_SHOW_classical
#undef MORVA_CRYPTO_ERROR_SHOW_pqc
#undef MORVA_CRYPTO_ERROR_SHOW_kind_pair
