// Key grants: a 32-byte content key (DEK) wrapped for one recipient, known by its published
// encryption keys, under a key-encryption key (KEK) only that recipient can recompute. v1 uses an
// ephemeral X25519 agreement; v2 adds an ML-KEM-768 encapsulation. The KEK is HKDF-SHA256 over a
// transcript of the exchanged values and seals the DEK with AES-256-GCM under a fresh nonce.
//
// Contract: unwrapping reports every authentication failure (wrong private key, any altered
// field, another ML-KEM public key than the granter used) as the single `AeadTagMismatch`, never
// saying which input was wrong. Wrapping fails only through the primitives. Reentrant.
// Not here: the persistence engine's base64 envelope around a wrap.
#pragma once

#include "morva-crypto/primitives.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::crypto {

inline constexpr std::size_t DEK_LEN = 32;
inline constexpr std::size_t KEY_GRANT_CIPHERTEXT_LEN = DEK_LEN + AES256GCM_TAG_LEN;

// v1 wrap: "x25519-aes256-gcm-hkdf-sha256".
struct KeyGrantWrap {
  std::array<std::uint8_t, X25519_KEY_LEN> ephemeral_public_key{};
  std::array<std::uint8_t, AES256GCM_NONCE_LEN> nonce{};
  Bytes ciphertext;  // the sealed DEK with its tag: 48 bytes
  bool operator==(const KeyGrantWrap&) const = default;
};

// v2 wrap: "x25519-mlkem768-aes256-gcm-hkdf-sha256".
struct KeyGrantWrapV2 {
  std::array<std::uint8_t, X25519_KEY_LEN> ephemeral_x25519_public_key{};
  Bytes ml_kem_ciphertext;  // 1088 bytes
  std::array<std::uint8_t, AES256GCM_NONCE_LEN> nonce{};
  Bytes ciphertext;  // 48 bytes
  bool operator==(const KeyGrantWrapV2&) const = default;
};

// The error of the key grants, one kind per row of key_grant_error_kinds.def (kind, factory,
// payload, Display text).
class KeyGrantError {
 public:
#define MORVA_KEY_GRANT_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "morva-crypto/key_grant_error_kinds.def"
  };
#undef MORVA_KEY_GRANT_ERROR

  // One factory per kind; the parameters are its payload's (key_grant.cpp writes the bodies).
#define MORVA_KEY_GRANT_ERROR_FIELDS_none
#define MORVA_KEY_GRANT_ERROR_FIELDS_crypto CryptoError error
#define MORVA_KEY_GRANT_ERROR_FIELDS_dek_length std::size_t length
#define MORVA_KEY_GRANT_ERROR(kind, factory, payload, display) \
  static KeyGrantError factory(MORVA_KEY_GRANT_ERROR_FIELDS_##payload);
#include "morva-crypto/key_grant_error_kinds.def"
#undef MORVA_KEY_GRANT_ERROR

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const CryptoError& crypto_error() const { return *crypto_; }  // `Crypto` only
  [[nodiscard]] std::size_t dek_length() const { return dek_length_; }        // `WrongDekLength` only
  [[nodiscard]] bool is_fault() const { return crypto_ && crypto_->is_fault(); }
  // The Display text with the payload filled in.
  [[nodiscard]] std::string message() const;
  bool operator==(const KeyGrantError&) const = default;

 private:
  explicit KeyGrantError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::size_t dek_length_ = 0;
};

template <typename T>
using KeyGrantResult = std::expected<T, KeyGrantError>;

// KEK of v1: HKDF-SHA256(ikm = x25519_secret, salt = ephemeral_pub || recipient_x25519_pub,
// info = KEY_GRANT_V1_INFO), 32 bytes.
[[nodiscard]] Secret<AES256GCM_KEY_LEN> derive_key_grant_kek(
    FixedView<X25519_SHARED_SECRET_LEN> x25519_secret, FixedView<X25519_KEY_LEN> ephemeral_pub,
    FixedView<X25519_KEY_LEN> recipient_x25519_pub);
// KEK of v2: HKDF-SHA256(ikm = x25519_secret || mlkem_secret, salt = ephemeral_pub ||
// recipient_x25519_pub || mlkem_ciphertext || recipient_mlkem_pub, info = KEY_GRANT_V2_INFO).
[[nodiscard]] Secret<AES256GCM_KEY_LEN> derive_key_grant_kek_v2(
    FixedView<X25519_SHARED_SECRET_LEN> x25519_secret, FixedView<MLKEM768_SHARED_SECRET_LEN> mlkem_secret,
    FixedView<X25519_KEY_LEN> ephemeral_pub, FixedView<X25519_KEY_LEN> recipient_x25519_pub,
    ByteView mlkem_ciphertext, ByteView recipient_mlkem_pub);

// Wraps `dek` for the recipient. Errors (health gate, low-order recipient key) return as `Crypto`.
[[nodiscard]] KeyGrantResult<KeyGrantWrap> key_grant_wrap(FixedView<X25519_KEY_LEN> recipient_x25519_pub,
                                                          FixedView<DEK_LEN> dek);
// The DEK, or `AeadTagMismatch` for any authentication failure, or `WrongDekLength` when the
// opened plaintext is not 32 bytes.
[[nodiscard]] KeyGrantResult<Secret<DEK_LEN>> key_grant_unwrap(
    FixedView<X25519_KEY_LEN> recipient_x25519_private, const KeyGrantWrap& wrap);

// As v1 plus an ML-KEM-768 encapsulation to `recipient_mlkem_pub` (its errors return as `Crypto`).
[[nodiscard]] KeyGrantResult<KeyGrantWrapV2> key_grant_wrap_v2(FixedView<X25519_KEY_LEN> recipient_x25519_pub,
                                                               ByteView recipient_mlkem_pub,
                                                               FixedView<DEK_LEN> dek);
// As v1 plus decapsulation with the 64-byte seed (length errors return as `Crypto`); the KEK uses
// `recipient_mlkem_pub` as given.
[[nodiscard]] KeyGrantResult<Secret<DEK_LEN>> key_grant_unwrap_v2(
    FixedView<X25519_KEY_LEN> recipient_x25519_private, ByteView recipient_mlkem_private,
    ByteView recipient_mlkem_pub, const KeyGrantWrapV2& wrap);

}  // namespace morva::crypto
