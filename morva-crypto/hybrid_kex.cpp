// The hybrid and classical one-message key exchanges.
//
// Invariants: the transcript (HKDF salt) is laid out exactly as the derive functions document,
// in that order; shared secrets and the HKDF input are wiped on every path. An all-zero X25519
// secret (low-order ephemeral or responder key) is refused by the primitive on both sides.
// Not here: choosing between hybrid and classical (the callers' policy), message encodings.
#include "morva-crypto/hybrid_kex.hpp"

#include "base/byte_strings.hpp"
#include "morva-crypto/constants.hpp"

#include <fmt/format.h>

namespace morva::crypto {

// What each payload of the kinds table stores, and what it shows (with a leading comma, so that
// the payload-less kind shows nothing).
#define MORVA_HYBRID_KEX_ERROR_FILL_none
// The FILL macros expand inside the factory bodies generated below, so they rely on the parameter
// names that the matching FIELDS macros in the header declare: `error`, `observed` and `expected`.
#define MORVA_HYBRID_KEX_ERROR_FILL_crypto e.crypto_ = std::move(error);
#define MORVA_HYBRID_KEX_ERROR_FILL_mismatch \
  e.observed_ = std::move(observed);         \
  e.expected_ = std::move(expected);

#define MORVA_HYBRID_KEX_ERROR_SHOW_none
// Dereferences `crypto_`, which the `crypto` FILL macro sets. A row whose text shows the error
// must therefore use the `crypto` payload.
#define MORVA_HYBRID_KEX_ERROR_SHOW_crypto , crypto_->message()
#define MORVA_HYBRID_KEX_ERROR_SHOW_mismatch , observed_, expected_

// Turns each row of the kinds table into the body of its factory: build the error with its kind,
// store the payload, return it. The payload name is pasted onto FIELDS and FILL, so a new payload
// needs a FIELDS, a FILL and a SHOW macro, while a new row with a known payload needs no change
// here.
#define MORVA_HYBRID_KEX_ERROR(kind, factory, payload, display)                     \
  HybridKexError HybridKexError::factory(MORVA_HYBRID_KEX_ERROR_FIELDS_##payload) { \
    HybridKexError e(Kind::kind);                                                   \
    MORVA_HYBRID_KEX_ERROR_FILL_##payload return e;                                 \
  }
#include "morva-crypto/hybrid_kex_error_kinds.def"
#undef MORVA_HYBRID_KEX_ERROR

// Includes the table a second time to make one case per row. SHOW appends the payload as format
// arguments, so a row's text must not ask for more values than its payload supplies: none for
// `none`, one for `crypto`, two for `mismatch`.
std::string HybridKexError::message() const {
  switch (kind_) {
#define MORVA_HYBRID_KEX_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                              \
    return fmt::format(display MORVA_HYBRID_KEX_ERROR_SHOW_##payload);
#include "morva-crypto/hybrid_kex_error_kinds.def"
#undef MORVA_HYBRID_KEX_ERROR
  }
  // Every row returns from its own case; this is reached only for a `kind_` value that is not in
  // the table.
  return "?";
}

#undef MORVA_HYBRID_KEX_ERROR_FILL_none
#undef MORVA_HYBRID_KEX_ERROR_FILL_crypto
#undef MORVA_HYBRID_KEX_ERROR_FILL_mismatch
#undef MORVA_HYBRID_KEX_ERROR_SHOW_none
#undef MORVA_HYBRID_KEX_ERROR_SHOW_crypto
#undef MORVA_HYBRID_KEX_ERROR_SHOW_mismatch

namespace {

// Last step of both exchanges; `info` is the label that keeps hybrid and classical keys apart even
// for equal inputs. The result is dereferenced without a check, which holds while SESSION_KEY_LEN
// stays within HKDF-SHA256's maximum of 255 * 32 = 8160 bytes.
SessionKey derive(ByteView ikm, ByteView salt, std::string_view info) {
  // 32 bytes never exceed HKDF's limit, so the derivation cannot fail.
  return hkdf_sha256(ikm, salt, bytes_of(info), SESSION_KEY_LEN)->first<SESSION_KEY_LEN>();
}

// Keeps the primitive's error whole inside the `Crypto` kind, so callers can still reach its own
// kind through `crypto_error()` and `is_fault()` still answers for it.
std::unexpected<HybridKexError> kex_failure(CryptoError error) {
  return std::unexpected(HybridKexError::crypto(std::move(error)));
}

}  // namespace

SessionKey derive_hybrid_session_key(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                     FixedView<MLKEM768_SHARED_SECRET_LEN> mlkem_secret,
                                     FixedView<X25519_KEY_LEN> ephemeral_pub,
                                     FixedView<X25519_KEY_LEN> responder_x25519_pub,
                                     ByteView mlkem_ciphertext, ByteView responder_mlkem_pub) {
  // The buffer gets its full size up front and is filled in place, so no growth leaves a stray
  // copy of the secrets behind. X25519 comes first; swapping the halves would change every derived
  // key.
  SecretBytes ikm(x25519_secret.size() + mlkem_secret.size());
  std::copy(x25519_secret.begin(), x25519_secret.end(), ikm.data());
  std::copy(mlkem_secret.begin(), mlkem_secret.end(), ikm.data() + x25519_secret.size());
  // The salt holds public values only, hence plain `Bytes`. With a 1088-byte ciphertext and a
  // 1184-byte ML-KEM key it is 32 + 32 + 1088 + 1184 = 2336 bytes. Both sides must append in this
  // order or their keys differ without an error.
  Bytes salt;
  salt.reserve(2 * X25519_KEY_LEN + mlkem_ciphertext.size() + responder_mlkem_pub.size());
  append(salt, ephemeral_pub);
  append(salt, responder_x25519_pub);
  append(salt, mlkem_ciphertext);
  append(salt, responder_mlkem_pub);
  return derive(ikm, salt, HYBRID_KEX_INFO);
}

SessionKey derive_classical_session_key(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                        FixedView<X25519_KEY_LEN> ephemeral_pub,
                                        FixedView<X25519_KEY_LEN> responder_x25519_pub) {
  // The order goes by role, not by side: the ephemeral key is first for the initiator and the
  // responder alike, so neither may put its own key first by habit.
  Bytes salt;
  salt.reserve(2 * X25519_KEY_LEN);
  append(salt, ephemeral_pub);
  append(salt, responder_x25519_pub);
  return derive(x25519_secret, salt, CLASSICAL_KEX_INFO);
}

KexResult<HybridKexInitiation> hybrid_kex_initiate(FixedView<X25519_KEY_LEN> responder_x25519_pub,
                                                   ByteView responder_mlkem_pub) {
  // X25519 runs first, so when both responder keys are bad the caller sees the X25519 error.
  auto agreement = x25519_ephemeral_agree(responder_x25519_pub);
  if (!agreement) return kex_failure(std::move(agreement.error()));
  auto encapsulation = mlkem768_encapsulate(responder_mlkem_pub);
  if (!encapsulation) return kex_failure(std::move(encapsulation.error()));
  // Must come before the return below, which moves the ciphertext out of `encapsulation`; the
  // derivation still reads it for the salt.
  SessionKey key = derive_hybrid_session_key(agreement->shared_secret, encapsulation->shared_secret,
                                             agreement->ephemeral_public_key, responder_x25519_pub,
                                             encapsulation->ciphertext, responder_mlkem_pub);
  return HybridKexInitiation{
      std::move(key),
      HybridHandshakeMsg{std::string(HYBRID_KEX_ALGORITHM), agreement->ephemeral_public_key,
                         std::move(encapsulation->ciphertext)},
  };
}

KexResult<SessionKey> hybrid_kex_respond(FixedView<X25519_KEY_LEN> own_x25519_private,
                                         ByteView own_mlkem_private, ByteView own_mlkem_pub,
                                         const HybridHandshakeMsg& message) {
  // Runs before any private key is used. The identifier is not part of the salt, so a changed one
  // would not show up as a different key; it has to be compared here.
  if (message.algorithm != HYBRID_KEX_ALGORITHM) {
    return std::unexpected(
        HybridKexError::algorithm_mismatch(message.algorithm, std::string(HYBRID_KEX_ALGORITHM)));
  }
  // The salt needs the responder's X25519 public key. Computing it from the private key keeps the
  // two in step; the ML-KEM public key is instead taken from the caller and must be the one the
  // initiator used.
  auto own_pub = x25519_public_from_private(own_x25519_private);
  if (!own_pub) return kex_failure(std::move(own_pub.error()));
  auto x25519_secret = x25519_agree(own_x25519_private, message.x25519_ephemeral_pub);
  if (!x25519_secret) return kex_failure(std::move(x25519_secret.error()));
  // A ciphertext of the wrong length is an error, but an altered one of the right length is not:
  // ML-KEM then yields an unrelated secret and the session keys differ.
  auto mlkem_secret = mlkem768_decapsulate(own_mlkem_private, message.mlkem768_ciphertext);
  if (!mlkem_secret) return kex_failure(std::move(mlkem_secret.error()));
  return derive_hybrid_session_key(*x25519_secret, *mlkem_secret, message.x25519_ephemeral_pub, *own_pub,
                                   message.mlkem768_ciphertext, own_mlkem_pub);
}

KexResult<ClassicalKexInitiation> classical_kex_initiate(FixedView<X25519_KEY_LEN> responder_x25519_pub) {
  auto agreement = x25519_ephemeral_agree(responder_x25519_pub);
  if (!agreement) return kex_failure(std::move(agreement.error()));
  SessionKey key = derive_classical_session_key(agreement->shared_secret, agreement->ephemeral_public_key,
                                                responder_x25519_pub);
  return ClassicalKexInitiation{
      std::move(key),
      ClassicalHandshakeMsg{std::string(CLASSICAL_KEX_ALGORITHM), agreement->ephemeral_public_key},
  };
}

KexResult<SessionKey> classical_kex_respond(FixedView<X25519_KEY_LEN> own_x25519_private,
                                            const ClassicalHandshakeMsg& message) {
  // A hybrid identifier is refused here too, so a message labelled hybrid is not answered with the
  // X25519 half alone.
  if (message.algorithm != CLASSICAL_KEX_ALGORITHM) {
    return std::unexpected(
        HybridKexError::algorithm_mismatch(message.algorithm, std::string(CLASSICAL_KEX_ALGORITHM)));
  }
  // As in the hybrid case, the public key for the salt comes from the private key; a published key
  // that does not match it leads to different session keys, not to an error.
  auto own_pub = x25519_public_from_private(own_x25519_private);
  if (!own_pub) return kex_failure(std::move(own_pub.error()));
  auto x25519_secret = x25519_agree(own_x25519_private, message.x25519_ephemeral_pub);
  if (!x25519_secret) return kex_failure(std::move(x25519_secret.error()));
  return derive_classical_session_key(*x25519_secret, message.x25519_ephemeral_pub, *own_pub);
}

}  // namespace morva::crypto
