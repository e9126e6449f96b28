// ECDSA over P-256 with SHA-256 and deterministic nonces (RFC 6979): key validation and
// generation, the uncompressed public point, signing to the raw r||s form, the DER form of a
// signature, and verification.
//
// Invariants: a private key is the 32-byte big-endian scalar d with 0 < d < n; the nonce k is
// derived from d and the message digest by the HMAC-SHA256 DRBG of RFC 6979 section 3.2, so one
// key signs one message to one signature. Secret intermediates are wiped before returning.
// Signatures are produced with s as computed (no low-s normalisation), as RFC 6979 prescribes.
//
// Not here: key files, signers, logging (see morva-keyring). Nothing in this file logs.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <array>
#include <cstdint>

namespace morva::crypto {

inline constexpr std::size_t P256_SCALAR_LEN = 32;
inline constexpr std::size_t P256_PUBLIC_KEY_LEN = 65;  // SEC1 uncompressed: 0x04 || X || Y
inline constexpr std::size_t P256_SIGNATURE_LEN = 64;   // r || s, each 32 bytes big-endian

using P256PublicKey = std::array<std::uint8_t, P256_PUBLIC_KEY_LEN>;
using P256Signature = std::array<std::uint8_t, P256_SIGNATURE_LEN>;

// True when `scalar` is a valid private key: not zero and below the group order n.
[[nodiscard]] bool p256_scalar_is_valid(FixedView<P256_SCALAR_LEN> scalar);

// A private key drawn uniformly: 32 bytes from the operating system, redrawn while invalid.
// Errors are those of `os_random_fill`.
[[nodiscard]] CryptoResult<Secret<P256_SCALAR_LEN>> p256_generate_private_key();

// The public point d*G, uncompressed. An invalid scalar gives `InvalidPrivateKey`
// "ECDSA P-256 private key must be non-zero and below the group order".
[[nodiscard]] CryptoResult<P256PublicKey> p256_public_key(FixedView<P256_SCALAR_LEN> private_key);

// The RFC 6979 nonce k for `digest` (a SHA-256 output) under `private_key`. Exposed so that the
// derivation can be checked against published vectors; signing derives it internally.
[[nodiscard]] CryptoResult<Secret<P256_SCALAR_LEN>> p256_rfc6979_nonce(FixedView<P256_SCALAR_LEN> private_key,
                                                                       FixedView<32> digest);

// Deterministic signature r || s over SHA-256(message). Errors: the invalid-scalar
// `InvalidPrivateKey` above; a library failure is a `Fault`.
[[nodiscard]] CryptoResult<P256Signature> p256_sign(FixedView<P256_SCALAR_LEN> private_key, ByteView message);
// The same over a precomputed SHA-256 digest.
[[nodiscard]] CryptoResult<P256Signature> p256_sign_digest(FixedView<P256_SCALAR_LEN> private_key,
                                                           FixedView<32> digest);

// DER (SEQUENCE of two INTEGERs) of a raw r || s signature. r or s zero gives
// `InvalidSignature` "ECDSA P-256 signature has a zero component".
[[nodiscard]] CryptoResult<Bytes> p256_signature_to_der(FixedView<P256_SIGNATURE_LEN> raw);
// The raw r || s of a strict DER signature; anything else (trailing bytes, components wider than
// 32 bytes) gives `InvalidSignature` "ECDSA P-256 DER signature malformed".
[[nodiscard]] CryptoResult<P256Signature> p256_signature_from_der(ByteView der);

// Checks a raw r || s signature over SHA-256(message) under an uncompressed public key.
// A key that is not 65 bytes or not a curve point gives `InvalidPublicKey`
// "ECDSA P-256 public key must be an uncompressed curve point"; a signature that is not 64 bytes
// gives `InvalidSignature` "ECDSA P-256 signature must be 64 bytes, got {}". Otherwise true or
// false.
[[nodiscard]] CryptoResult<bool> p256_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace morva::crypto
