// Token encryption and decryption over the crypto primitives, and the session-key derivation.
#include "mesh-core/crypto/token.hpp"

#include "base/try.hpp"

#include <algorithm>

namespace morva::mesh {

namespace {

// The first 32 key bytes authenticate and the next 32 encrypt. Neither helper checks the length,
// so callers must do so first.
crypto::FixedView<32> hmac_key(ByteView key) { return crypto::FixedView<32>(key.data(), 32); }
crypto::FixedView<32> aes_key(ByteView key) { return crypto::FixedView<32>(key.data() + 32, 32); }

}  // namespace

// Writes IV, ciphertext and tag in that order and returns the bytes used; `out` may be larger.
// With CBC, the caller should supply a fresh unpredictable IV for each message under a key.
std::expected<std::size_t, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                     std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(TokenError::KeyLength);
  if (iv.size() != TOKEN_IV_SIZE) return std::unexpected(TokenError::IvLength);
  const std::size_t length = token_length(plaintext.size());
  if (out.size() < length) return std::unexpected(TokenError::BufferTooSmall);
  // The ciphertext goes straight behind the IV: no temporary, nothing zero-filled.
  const std::size_t signed_length = length - TOKEN_TAG_SIZE;
  auto written = crypto::aes256cbc_encrypt_into(aes_key(key), crypto::FixedView<16>(iv.data(), 16), plaintext,
                                                out.subspan(TOKEN_IV_SIZE, signed_length - TOKEN_IV_SIZE));
  // Also catches a ciphertext length that disagrees with token_length, which would leave the tag
  // in the wrong place.
  if (!written || *written + TOKEN_IV_SIZE != signed_length) return std::unexpected(TokenError::BadPadding);
  // The IV must be in place before the HMAC runs, since the tag covers it together with the
  // ciphertext.
  std::copy(iv.begin(), iv.end(), out.begin());
  const auto tag = crypto::hmac_sha256(hmac_key(key), ByteView(out.data(), signed_length));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(signed_length));
  return length;
}

std::expected<Bytes, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  Bytes out(token_length(plaintext.size()));
  auto length = token_encrypt(key, iv, plaintext, out);
  MORVA_TRY(length);
  return out;
}

std::expected<std::size_t, TokenError> token_decrypt(ByteView key, ByteView token,
                                                     std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(TokenError::KeyLength);
  if (token.size() < TOKEN_MIN_SIZE) return std::unexpected(TokenError::TooShort);
  const ByteView signed_part = token.first(token.size() - TOKEN_TAG_SIZE);
  const auto tag = crypto::hmac_sha256(hmac_key(key), signed_part);
  // The tag is checked before any decryption, so altered tokens never reach the padding check, and
  // the comparison time does not reveal how many bytes matched.
  if (!crypto::constant_time_equal(tag, token.last(TOKEN_TAG_SIZE)))
    return std::unexpected(TokenError::TagMismatch);
  const ByteView ciphertext = signed_part.subspan(TOKEN_IV_SIZE);
  const crypto::FixedView<16> iv(token.data(), 16);
  // An 80-byte token has 16 of IV, 32 of tag and 32 of ciphertext. If it holds 20 bytes of
  // plaintext, a 32-byte `out` is decrypted into directly, while a 20-byte one takes the temporary
  // below.
  if (out.size() >= ciphertext.size()) {
    // Room for the padded plaintext: decrypt straight into `out` (which may be the ciphertext).
    auto written = crypto::aes256cbc_decrypt_into(aes_key(key), iv, ciphertext, out);
    if (!written) return std::unexpected(TokenError::BadPadding);
    return *written;
  }
  // A buffer sized to the plaintext alone: the padding must be seen before the length is known.
  auto plaintext = crypto::aes256cbc_decrypt(aes_key(key), iv, ciphertext);
  if (!plaintext) return std::unexpected(TokenError::BadPadding);
  const std::size_t length = plaintext->size();
  const bool fits = out.size() >= length;
  if (fits) std::copy(plaintext->begin(), plaintext->end(), out.begin());
  // The temporary holds plaintext, so it is wiped before either return, including when the result
  // does not fit.
  crypto::secure_wipe(*plaintext);
  if (!fits) return std::unexpected(TokenError::BufferTooSmall);
  return length;
}

std::expected<Bytes, TokenError> token_decrypt(ByteView key, ByteView token) {
  // Sized to the ciphertext, so the direct path is taken and the result is then shrunk to the
  // plaintext. The guard keeps the unsigned subtraction from wrapping on short tokens, which the
  // call below refuses.
  Bytes out(token.size() >= TOKEN_MIN_SIZE ? token.size() - TOKEN_IV_SIZE - TOKEN_TAG_SIZE : 0);
  auto length = token_decrypt(key, token, out);
  MORVA_TRY(length);
  out.resize(*length);
  return out;
}

// Both ends must pass the same secret and link id to get the same key, which hmac_key and aes_key
// then split.
std::expected<SessionKey, crypto::CryptoError> derive_session_key(ByteView shared_secret, ByteView link_id) {
  auto derived = crypto::hkdf_sha256(shared_secret, link_id, {}, TOKEN_KEY_SIZE);
  MORVA_TRY(derived);
  return derived->first<TOKEN_KEY_SIZE>();
}

}  // namespace morva::mesh
