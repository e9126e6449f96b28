// The one ciphersuite of the AV groups, 0x004D: an X-Wing style hybrid KEM (ML-KEM-768 and
// X25519, shared secret combined by SHA3-256), HKDF-SHA256, AES-256-GCM and Ed25519, with the
// labelled derivations and signatures of RFC 9420 section 5 and single-shot HPKE (RFC 9180, base
// mode) over that KEM.
//
// Key forms: an X-Wing public key is the ML-KEM-768 encapsulation key followed by the X25519
// public key (1216 bytes); the private key is kept as its two halves, the ML-KEM seed d || z and
// the X25519 scalar, so a member's federation key-exchange keys serve as they are.
// Nothing here keeps state; every function is reentrant.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <cstdint>
#include <string_view>

namespace morva::edge::av::mls {

inline constexpr std::uint16_t CIPHERSUITE = 0x004D;
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;  // mls10
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t AEAD_KEY_LEN = 32;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;
inline constexpr std::size_t XWING_PUBLIC_LEN = crypto::MLKEM768_PUBLIC_KEY_LEN + crypto::X25519_KEY_LEN;
inline constexpr std::size_t XWING_ENC_LEN = crypto::MLKEM768_CIPHERTEXT_LEN + crypto::X25519_KEY_LEN;

struct XWingPrivate {
  crypto::Secret<crypto::MLKEM768_PRIVATE_KEY_LEN> mlkem;
  crypto::Secret<crypto::X25519_KEY_LEN> x25519;
};

struct XWingKeyPair {
  XWingPrivate secret;
  Bytes public_key;  // XWING_PUBLIC_LEN
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  friend bool operator==(const HpkeCiphertext&, const HpkeCiphertext&) = default;
};

[[nodiscard]] crypto::CryptoResult<XWingKeyPair> xwing_generate();
// The pair of existing key-exchange keys; the public half is derived, never taken on trust.
[[nodiscard]] crypto::CryptoResult<XWingKeyPair> xwing_from_parts(ByteView mlkem768_private,
                                                                  crypto::FixedView<32> x25519_private);
[[nodiscard]] Bytes xwing_public(ByteView mlkem768_pub, ByteView x25519_pub);

// KDF.Extract and KDF.Expand of HKDF-SHA256.
[[nodiscard]] crypto::SecretBytes kdf_extract(ByteView salt, ByteView ikm);
[[nodiscard]] crypto::CryptoResult<crypto::SecretBytes> kdf_expand(ByteView prk, ByteView info,
                                                                   std::size_t n);
// ExpandWithLabel(secret, label, context, n): the label is prefixed "MLS 1.0 ".
[[nodiscard]] crypto::CryptoResult<crypto::SecretBytes> expand_with_label(ByteView secret,
                                                                          std::string_view label,
                                                                          ByteView context, std::size_t n);
[[nodiscard]] crypto::CryptoResult<crypto::SecretBytes> derive_secret(ByteView secret,
                                                                      std::string_view label);
[[nodiscard]] Bytes ref_hash(std::string_view label, ByteView value);
[[nodiscard]] std::array<std::uint8_t, 32> mac(ByteView key, ByteView data);

[[nodiscard]] crypto::CryptoResult<Bytes> sign_with_label(crypto::FixedView<32> seed, std::string_view label,
                                                          ByteView content);
// False for a key or signature of the wrong shape as well as for one that does not verify.
[[nodiscard]] bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                     ByteView signature);

// EncryptWithLabel / DecryptWithLabel: HPKE base mode with info = EncryptContext(label, context)
// and empty associated data.
[[nodiscard]] crypto::CryptoResult<HpkeCiphertext> encrypt_with_label(ByteView public_key,
                                                                      std::string_view label,
                                                                      ByteView context, ByteView plaintext);
[[nodiscard]] crypto::CryptoResult<crypto::SecretBytes> decrypt_with_label(const XWingPrivate& key,
                                                                           ByteView public_key,
                                                                           std::string_view label,
                                                                           ByteView context,
                                                                           const HpkeCiphertext& sealed);

}  // namespace morva::edge::av::mls
