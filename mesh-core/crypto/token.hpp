// The link token: IV (16) ‖ AES-256-CBC ciphertext of the PKCS#7-padded plaintext ‖
// HMAC-SHA256 (32) over IV and ciphertext. Key layout (64 bytes): HMAC key ‖ AES key. Also the
// derivation of a link's session key from its X25519 agreement.
//
// Invariants: the tag is checked (in constant time) before anything is decrypted; no partial
// plaintext is ever returned. There is no version byte, timestamp or length field.
// Not here: which key a token uses (links, identities, resources decide), IV generation policy
// beyond drawing from the caller's random source.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace morva::mesh {

inline constexpr std::size_t TOKEN_KEY_SIZE = 64;
inline constexpr std::size_t TOKEN_IV_SIZE = 16;
inline constexpr std::size_t TOKEN_TAG_SIZE = 32;
inline constexpr std::size_t TOKEN_MIN_SIZE = 64;  // an empty plaintext

using SessionKey = crypto::Secret<TOKEN_KEY_SIZE>;

// Token length for a plaintext: rounded down to a multiple of 16, plus 64.
[[nodiscard]] constexpr std::size_t token_length(std::size_t plaintext_length) {
  return plaintext_length / 16 * 16 + TOKEN_MIN_SIZE;
}

// Failure kinds of the token cipher. Links map them to their own errors.
enum class TokenError : std::uint8_t {
  KeyLength,       // key not 64 bytes
  IvLength,        // IV not 16 bytes
  BufferTooSmall,  // output buffer cannot hold the result
  TooShort,        // token shorter than 64 bytes
  TagMismatch,     // HMAC does not verify
  BadPadding,      // bad length or PKCS#7 padding after a valid tag
};

// Writes the token of `plaintext` into `out`; returns its length. `plaintext` may be the bytes of
// `out` from offset 16 on (encryption in place).
[[nodiscard]] std::expected<std::size_t, TokenError> token_encrypt(ByteView key, ByteView iv,
                                                                   ByteView plaintext,
                                                                   std::span<std::uint8_t> out);
// `token_encrypt` into a vector of the exact length.
[[nodiscard]] std::expected<Bytes, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext);

// Checks the tag, then decrypts into `out`; returns the plaintext length. Errors in check order:
// KeyLength, TooShort, TagMismatch, BadPadding, BufferTooSmall. An `out` of at least the
// ciphertext length (token - 48) is written directly, and may be the token's own ciphertext bytes
// (from offset 16) to decrypt in place; a shorter one costs a temporary.
[[nodiscard]] std::expected<std::size_t, TokenError> token_decrypt(ByteView key, ByteView token,
                                                                   std::span<std::uint8_t> out);
[[nodiscard]] std::expected<Bytes, TokenError> token_decrypt(ByteView key, ByteView token);

// HKDF-SHA256(ikm = X25519 shared secret, salt = link id, no info), 64 bytes.
[[nodiscard]] std::expected<SessionKey, crypto::CryptoError> derive_session_key(ByteView shared_secret,
                                                                                ByteView link_id);

}  // namespace morva::mesh
