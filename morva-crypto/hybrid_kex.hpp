// One-message key exchange from an initiator to a responder known by its published keys: hybrid
// (ephemeral X25519 plus ML-KEM-768 encapsulation) or classical (X25519 alone). Both sides derive
// a 32-byte session key with HKDF-SHA256 over a transcript of everything exchanged.
//
// Contract: both sides get the same key exactly when the responder holds the private keys that
// match the public keys the initiator used and the message arrived unchanged; otherwise the keys
// differ silently (the first sealed payload fails to open). Only the identifier check and the
// primitives fail. Every initiation draws a fresh ephemeral key; nothing is cached. Reentrant.
#pragma once

#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::crypto {

inline constexpr std::size_t SESSION_KEY_LEN = 32;
using SessionKey = Secret<SESSION_KEY_LEN>;

struct HybridHandshakeMsg {
  std::string algorithm;  // "hybrid-x25519-mlkem768-hkdf-sha256-v1"
  std::array<std::uint8_t, X25519_KEY_LEN> x25519_ephemeral_pub{};
  Bytes mlkem768_ciphertext;  // 1088 bytes when well formed
  bool operator==(const HybridHandshakeMsg&) const = default;
};

struct ClassicalHandshakeMsg {
  std::string algorithm;  // "classical-x25519-hkdf-sha256-v1"
  std::array<std::uint8_t, X25519_KEY_LEN> x25519_ephemeral_pub{};
  bool operator==(const ClassicalHandshakeMsg&) const = default;
};

// The error of the key exchanges, one kind per row of hybrid_kex_error_kinds.def (kind, factory,
// payload, Display text).
class HybridKexError {
 public:
#define MORVA_HYBRID_KEX_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "morva-crypto/hybrid_kex_error_kinds.def"
  };
#undef MORVA_HYBRID_KEX_ERROR

  // One factory per kind; the parameters are its payload's (hybrid_kex.cpp writes the bodies).
#define MORVA_HYBRID_KEX_ERROR_FIELDS_none
#define MORVA_HYBRID_KEX_ERROR_FIELDS_crypto CryptoError error
#define MORVA_HYBRID_KEX_ERROR_FIELDS_mismatch std::string observed, std::string expected
#define MORVA_HYBRID_KEX_ERROR(kind, factory, payload, display) \
  static HybridKexError factory(MORVA_HYBRID_KEX_ERROR_FIELDS_##payload);
#include "morva-crypto/hybrid_kex_error_kinds.def"
#undef MORVA_HYBRID_KEX_ERROR

  [[nodiscard]] Kind kind() const { return kind_; }
  // The primitive's error; meaningful for `Crypto` only.
  [[nodiscard]] const CryptoError& crypto_error() const { return *crypto_; }
  [[nodiscard]] const std::string& observed() const { return observed_; }
  [[nodiscard]] const std::string& expected() const { return expected_; }
  [[nodiscard]] bool is_fault() const { return crypto_ && crypto_->is_fault(); }
  // The Display text with the payload filled in.
  [[nodiscard]] std::string message() const;
  bool operator==(const HybridKexError&) const = default;

 private:
  explicit HybridKexError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::string observed_;
  std::string expected_;
};

template <typename T>
using KexResult = std::expected<T, HybridKexError>;

struct HybridKexInitiation {
  SessionKey session_key;
  HybridHandshakeMsg message;
};

struct ClassicalKexInitiation {
  SessionKey session_key;
  ClassicalHandshakeMsg message;
};

// HKDF-SHA256(ikm = x25519_secret || mlkem_secret, salt = ephemeral_pub || responder_x25519_pub ||
// ciphertext || responder_mlkem_pub, info = HYBRID_KEX_INFO), 32 bytes.
[[nodiscard]] SessionKey derive_hybrid_session_key(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                                   FixedView<MLKEM768_SHARED_SECRET_LEN> mlkem_secret,
                                                   FixedView<X25519_KEY_LEN> ephemeral_pub,
                                                   FixedView<X25519_KEY_LEN> responder_x25519_pub,
                                                   ByteView mlkem_ciphertext, ByteView responder_mlkem_pub);

// HKDF-SHA256(ikm = x25519_secret, salt = ephemeral_pub || responder_x25519_pub,
// info = CLASSICAL_KEX_INFO), 32 bytes.
[[nodiscard]] SessionKey derive_classical_session_key(FixedView<X25519_SHARED_SECRET_LEN> x25519_secret,
                                                      FixedView<X25519_KEY_LEN> ephemeral_pub,
                                                      FixedView<X25519_KEY_LEN> responder_x25519_pub);

// Ephemeral X25519 agreement with the responder, then ML-KEM-768 encapsulation to its key.
// Errors of either primitive (health gate, key length or validity, low-order X25519 key) return
// as `Crypto`.
[[nodiscard]] KexResult<HybridKexInitiation> hybrid_kex_initiate(
    FixedView<X25519_KEY_LEN> responder_x25519_pub, ByteView responder_mlkem_pub);

// Checks the identifier byte for byte (`AlgorithmMismatch`), recomputes the own X25519 public key,
// agrees with the message's ephemeral key, decapsulates with the 64-byte seed (its length errors
// return as `Crypto`), and derives with `own_mlkem_pub` as the responder's ML-KEM key.
[[nodiscard]] KexResult<SessionKey> hybrid_kex_respond(FixedView<X25519_KEY_LEN> own_x25519_private,
                                                       ByteView own_mlkem_private, ByteView own_mlkem_pub,
                                                       const HybridHandshakeMsg& message);

[[nodiscard]] KexResult<ClassicalKexInitiation> classical_kex_initiate(
    FixedView<X25519_KEY_LEN> responder_x25519_pub);

[[nodiscard]] KexResult<SessionKey> classical_kex_respond(FixedView<X25519_KEY_LEN> own_x25519_private,
                                                          const ClassicalHandshakeMsg& message);

}  // namespace morva::crypto

// JSON forms of the handshake messages (members in field order; the array form is accepted).
extern template struct morva::json::Codecs<morva::crypto::HybridHandshakeMsg>;
extern template struct morva::json::Codecs<morva::crypto::ClassicalHandshakeMsg>;
