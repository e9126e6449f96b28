// Key grant wrapping and unwrapping, v1 (X25519) and v2 (X25519 + ML-KEM-768).
//
// Invariants: a fresh ephemeral key and a fresh nonce for every wrap; the KEK, shared secrets and
// any opened plaintext that is not returned are wiped; every failure of the open, and a low-order
// ephemeral key in a wrap (which would make the KEK depend on public values only), is reported as
// `AeadTagMismatch` so unwrapping never tells which input was wrong.
// Not here: the grant labels' values (constants.hpp), the engine's envelopes.
#include "morva-crypto/key_grant.hpp"

#include "base/byte_strings.hpp"
#include "base/try.hpp"
#include "morva-crypto/constants.hpp"

#include <fmt/format.h>

namespace morva::crypto {

// What each payload of the kinds table stores, and what it shows (with a leading comma, so that
// the payload-less kind shows nothing).
#define MORVA_KEY_GRANT_ERROR_FILL_none
// `error`, like `length` below, is the factory parameter named by the matching FIELDS macro in the
// header, and `e` is the local of the factory body, so these names must change together. The
// semicolon belongs to the fill, which lets the `none` payload expand to nothing before `return
// e;`.
#define MORVA_KEY_GRANT_ERROR_FILL_crypto e.crypto_ = std::move(error);
#define MORVA_KEY_GRANT_ERROR_FILL_dek_length e.dek_length_ = length;

#define MORVA_KEY_GRANT_ERROR_SHOW_none
#define MORVA_KEY_GRANT_ERROR_SHOW_crypto , crypto_->message()
#define MORVA_KEY_GRANT_ERROR_SHOW_dek_length , dek_length_

// Each row of the kinds table becomes one factory body. For `wrong_dek_length`, whose payload is
// `dek_length`, the function takes `std::size_t length`, builds `e` with its kind, stores the
// length and returns `e`. The payload word selects the macros by token pasting, so a new payload
// needs FIELDS, FILL and SHOW versions.
#define MORVA_KEY_GRANT_ERROR(kind, factory, payload, display)                   \
  KeyGrantError KeyGrantError::factory(MORVA_KEY_GRANT_ERROR_FIELDS_##payload) { \
    KeyGrantError e(Kind::kind);                                                 \
    MORVA_KEY_GRANT_ERROR_FILL_##payload return e;                               \
  }
#include "morva-crypto/key_grant_error_kinds.def"
#undef MORVA_KEY_GRANT_ERROR

// The table is expanded a second time, now into one `case` per kind. The row's display text is the
// format string, so its placeholders must fit what the SHOW macro passes: a stored length of 31
// gives "expected 32-byte DEK, got 31 bytes".
std::string KeyGrantError::message() const {
  switch (kind_) {
#define MORVA_KEY_GRANT_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                             \
    return fmt::format(display MORVA_KEY_GRANT_ERROR_SHOW_##payload);
#include "morva-crypto/key_grant_error_kinds.def"
#undef MORVA_KEY_GRANT_ERROR
  }
  // Reached only if `kind_` holds a value that matches no row.
  return "?";
}

#undef MORVA_KEY_GRANT_ERROR_FILL_none
#undef MORVA_KEY_GRANT_ERROR_FILL_crypto
#undef MORVA_KEY_GRANT_ERROR_FILL_dek_length
#undef MORVA_KEY_GRANT_ERROR_SHOW_none
#undef MORVA_KEY_GRANT_ERROR_SHOW_crypto
#undef MORVA_KEY_GRANT_ERROR_SHOW_dek_length

namespace {

// HKDF-SHA256 can produce at most 255 * 32 = 8160 bytes, far above the 32 asked for, which is why
// the result is dereferenced without a check. `info` separates the versions, so v1 and v2 do not
// share a derivation.
Secret<AES256GCM_KEY_LEN> derive_kek(ByteView ikm, ByteView salt, std::string_view info) {
  // 32 bytes never exceed HKDF's limit, so the derivation cannot fail.
  return hkdf_sha256(ikm, salt, bytes_of(info), AES256GCM_KEY_LEN)->first<AES256GCM_KEY_LEN>();
}

// Keeps the primitive's error as payload, so callers can still ask `is_fault()` and read
// `crypto_error()`.
std::unexpected<KeyGrantError> grant_failure(CryptoError error) {
  return std::unexpected(KeyGrantError::crypto(std::move(error)));
}

KeyGrantResult<std::array<std::uint8_t, AES256GCM_NONCE_LEN>> fresh_nonce() {
  std::array<std::uint8_t, AES256GCM_NONCE_LEN> nonce{};
  // The zero-filled array never leaves this function when the draw fails; the caller gets the
  // error instead of a predictable nonce.
  if (auto drawn = os_random_fill(nonce); !drawn) return grant_failure(std::move(drawn.error()));
  return nonce;
}

// Opens the sealed DEK; every open failure is the one mismatch error.
KeyGrantResult<Secret<DEK_LEN>> open_dek(const Secret<AES256GCM_KEY_LEN>& kek,
                                         FixedView<AES256GCM_NONCE_LEN> nonce, ByteView ciphertext) {
  auto opened = aes256gcm_open(kek, nonce, ciphertext);
  // The primitive's own error is dropped here, so a ciphertext too short to hold a tag looks the
  // same as a failed tag.
  if (!opened) return std::unexpected(KeyGrantError::aead_tag_mismatch());
  SecretBytes plaintext(*opened);
  // Must follow the construction of `plaintext`, which would otherwise take wiped bytes. From here
  // on the key lives only in the secret type.
  secure_wipe(*opened);
  // Runs after the tag has verified, so this distinct error appears only for a wrap sealed under
  // the right KEK.
  if (plaintext.size() != DEK_LEN) return std::unexpected(KeyGrantError::wrong_dek_length(plaintext.size()));
  return plaintext.first<DEK_LEN>();
}

}  // namespace

Secret<AES256GCM_KEY_LEN> derive_key_grant_kek(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                               FixedView<X25519_KEY_LEN> ephemeral_pub,
                                               FixedView<X25519_KEY_LEN> recipient_x25519_pub) {
  // The salt is 32 + 32 = 64 bytes, ephemeral key first. Wrap and unwrap both come through here,
  // so changing the order breaks the opening of wraps already stored. Since the salt holds the
  // ephemeral key itself, altering that field changes the KEK and the open fails, although the key
  // is not passed to the seal.
  Bytes salt;
  salt.reserve(2 * X25519_KEY_LEN);
  append(salt, ephemeral_pub);
  append(salt, recipient_x25519_pub);
  return derive_kek(x25519_secret, salt, KEY_GRANT_V1_INFO);
}

Secret<AES256GCM_KEY_LEN> derive_key_grant_kek_v2(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                                  FixedView<MLKEM768_SHARED_SECRET_LEN> mlkem_secret,
                                                  FixedView<X25519_KEY_LEN> ephemeral_pub,
                                                  FixedView<X25519_KEY_LEN> recipient_x25519_pub,
                                                  ByteView mlkem_ciphertext, ByteView recipient_mlkem_pub) {
  // Both shared secrets go into the input key material, 32 + 32 = 64 bytes with X25519 first, so
  // the KEK depends on both exchanges. A `SecretBytes` holds them because a plain `Bytes` would
  // not be wiped.
  SecretBytes ikm(x25519_secret.size() + mlkem_secret.size());
  std::copy(x25519_secret.begin(), x25519_secret.end(), ikm.data());
  std::copy(mlkem_secret.begin(), mlkem_secret.end(), ikm.data() + x25519_secret.size());
  Bytes salt;
  // Only avoids regrowth while appending. For ML-KEM-768 lengths the salt comes to 64 + 1088 +
  // 1184 = 2336 bytes.
  salt.reserve(2 * X25519_KEY_LEN + mlkem_ciphertext.size() + recipient_mlkem_pub.size());
  append(salt, ephemeral_pub);
  append(salt, recipient_x25519_pub);
  append(salt, mlkem_ciphertext);
  append(salt, recipient_mlkem_pub);
  return derive_kek(ikm, salt, KEY_GRANT_V2_INFO);
}

KeyGrantResult<KeyGrantWrap> key_grant_wrap(FixedView<X25519_KEY_LEN> recipient_x25519_pub,
                                            FixedView<DEK_LEN> dek) {
  // A low-order recipient key is refused at this step, and as a `Crypto` error: the single
  // mismatch error is for unwrapping.
  auto agreement = x25519_ephemeral_agree(recipient_x25519_pub);
  if (!agreement) return grant_failure(std::move(agreement.error()));
  Secret<AES256GCM_KEY_LEN> kek =
      derive_key_grant_kek(agreement->shared_secret, agreement->ephemeral_public_key, recipient_x25519_pub);
  auto nonce = fresh_nonce();
  MORVA_TRY(nonce);
  // The 32-byte DEK grows by the 16-byte tag to the 48 bytes stored in the wrap.
  auto sealed = aes256gcm_seal(kek, *nonce, dek);
  if (!sealed) return grant_failure(std::move(sealed.error()));
  return KeyGrantWrap{agreement->ephemeral_public_key, *nonce, std::move(*sealed)};
}

KeyGrantResult<Secret<DEK_LEN>> key_grant_unwrap(FixedView<X25519_KEY_LEN> recipient_x25519_private,
                                                 const KeyGrantWrap& wrap) {
  // The wrap does not carry the recipient's public key, so it is recomputed to rebuild the salt. A
  // wrong private key therefore changes both the shared secret and the salt.
  auto own_pub = x25519_public_from_private(recipient_x25519_private);
  if (!own_pub) return grant_failure(std::move(own_pub.error()));
  auto shared = x25519_agree(recipient_x25519_private, wrap.ephemeral_public_key);
  if (!shared) {
    // A fault of the primitive is passed on as itself; any other refusal was caused by the wrap's
    // contents and must look like a failed tag.
    if (shared.error().is_fault()) return grant_failure(std::move(shared.error()));
    return std::unexpected(KeyGrantError::aead_tag_mismatch());  // a low-order ephemeral key
  }
  Secret<AES256GCM_KEY_LEN> kek = derive_key_grant_kek(*shared, wrap.ephemeral_public_key, *own_pub);
  return open_dek(kek, wrap.nonce, wrap.ciphertext);
}

KeyGrantResult<KeyGrantWrapV2> key_grant_wrap_v2(FixedView<X25519_KEY_LEN> recipient_x25519_pub,
                                                 ByteView recipient_mlkem_pub, FixedView<DEK_LEN> dek) {
  auto agreement = x25519_ephemeral_agree(recipient_x25519_pub);
  if (!agreement) return grant_failure(std::move(agreement.error()));
  auto encapsulation = mlkem768_encapsulate(recipient_mlkem_pub);
  if (!encapsulation) return grant_failure(std::move(encapsulation.error()));
  Secret<AES256GCM_KEY_LEN> kek = derive_key_grant_kek_v2(
      agreement->shared_secret, encapsulation->shared_secret, agreement->ephemeral_public_key,
      recipient_x25519_pub, encapsulation->ciphertext, recipient_mlkem_pub);
  auto nonce = fresh_nonce();
  MORVA_TRY(nonce);
  auto sealed = aes256gcm_seal(kek, *nonce, dek);
  if (!sealed) return grant_failure(std::move(sealed.error()));
  // The ML-KEM ciphertext is moved out only here, after the KEK derivation has read it; moving it
  // earlier would put an empty ciphertext in the salt.
  return KeyGrantWrapV2{agreement->ephemeral_public_key, std::move(encapsulation->ciphertext), *nonce,
                        std::move(*sealed)};
}

KeyGrantResult<Secret<DEK_LEN>> key_grant_unwrap_v2(FixedView<X25519_KEY_LEN> recipient_x25519_private,
                                                    ByteView recipient_mlkem_private,
                                                    ByteView recipient_mlkem_pub,
                                                    const KeyGrantWrapV2& wrap) {
  auto own_pub = x25519_public_from_private(recipient_x25519_private);
  if (!own_pub) return grant_failure(std::move(own_pub.error()));
  auto shared = x25519_agree(recipient_x25519_private, wrap.ephemeral_x25519_public_key);
  // Only a fault returns now. Another refusal waits until decapsulation has run, so a wrap with
  // both a low-order key and a wrong-length ciphertext reports the length error as `Crypto`.
  if (!shared && shared.error().is_fault()) return grant_failure(std::move(shared.error()));
  // A wrong key or altered ciphertext of the right length is no error in ML-KEM: decapsulation
  // yields a different secret, and the mismatch surfaces in `open_dek`. Only malformed input, such
  // as a bad length, fails here.
  auto mlkem_secret = mlkem768_decapsulate(recipient_mlkem_private, wrap.ml_kem_ciphertext);
  if (!mlkem_secret) return grant_failure(std::move(mlkem_secret.error()));
  if (!shared) return std::unexpected(KeyGrantError::aead_tag_mismatch());  // a low-order ephemeral key
  // `recipient_mlkem_pub` is not compared with the private key; a different one changes the salt
  // and ends as a mismatch.
  Secret<AES256GCM_KEY_LEN> kek =
      derive_key_grant_kek_v2(*shared, *mlkem_secret, wrap.ephemeral_x25519_public_key, *own_pub,
                              wrap.ml_kem_ciphertext, recipient_mlkem_pub);
  return open_dek(kek, wrap.nonce, wrap.ciphertext);
}

}  // namespace morva::crypto
