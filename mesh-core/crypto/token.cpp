// Token encryption and decryption over the crypto primitives, and the session-key derivation.
#include "mesh-core/crypto/token.hpp"

#include <algorithm>

namespace morva::mesh {

namespace {

crypto::FixedView<32> hmac_key(ByteView key) { return crypto::FixedView<32>(key.data(), 32); }
crypto::FixedView<32> aes_key(ByteView key) { return crypto::FixedView<32>(key.data() + 32, 32); }

}  // namespace

std::expected<std::size_t, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                     std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(TokenError::KeyLength);
  if (iv.size() != TOKEN_IV_SIZE) return std::unexpected(TokenError::IvLength);
  const std::size_t length = token_length(plaintext.size());
  if (out.size() < length) return std::unexpected(TokenError::BufferTooSmall);
  auto ciphertext = crypto::aes256cbc_encrypt(aes_key(key), crypto::FixedView<16>(iv.data(), 16), plaintext);
  if (!ciphertext || ciphertext->size() + TOKEN_IV_SIZE + TOKEN_TAG_SIZE != length) {
    return std::unexpected(TokenError::BadPadding);
  }
  std::copy(iv.begin(), iv.end(), out.begin());
  std::copy(ciphertext->begin(), ciphertext->end(), out.begin() + TOKEN_IV_SIZE);
  const std::size_t signed_length = TOKEN_IV_SIZE + ciphertext->size();
  const auto tag = crypto::hmac_sha256(hmac_key(key), ByteView(out.data(), signed_length));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(signed_length));
  return length;
}

std::expected<Bytes, TokenError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  Bytes out(token_length(plaintext.size()));
  auto length = token_encrypt(key, iv, plaintext, out);
  if (!length) return std::unexpected(length.error());
  return out;
}

std::expected<std::size_t, TokenError> token_decrypt(ByteView key, ByteView token,
                                                     std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(TokenError::KeyLength);
  if (token.size() < TOKEN_MIN_SIZE) return std::unexpected(TokenError::TooShort);
  const ByteView signed_part = token.first(token.size() - TOKEN_TAG_SIZE);
  const auto tag = crypto::hmac_sha256(hmac_key(key), signed_part);
  if (!crypto::constant_time_equal(tag, token.last(TOKEN_TAG_SIZE)))
    return std::unexpected(TokenError::TagMismatch);
  const ByteView ciphertext = signed_part.subspan(TOKEN_IV_SIZE);
  auto plaintext =
      crypto::aes256cbc_decrypt(aes_key(key), crypto::FixedView<16>(token.data(), 16), ciphertext);
  if (!plaintext) return std::unexpected(TokenError::BadPadding);
  if (out.size() < plaintext->size()) return std::unexpected(TokenError::BufferTooSmall);
  std::copy(plaintext->begin(), plaintext->end(), out.begin());
  const std::size_t length = plaintext->size();
  crypto::secure_wipe(*plaintext);
  return length;
}

std::expected<Bytes, TokenError> token_decrypt(ByteView key, ByteView token) {
  Bytes out(token.size() >= TOKEN_MIN_SIZE ? token.size() - TOKEN_MIN_SIZE + 16 : 0);
  auto length = token_decrypt(key, token, out);
  if (!length) return std::unexpected(length.error());
  out.resize(*length);
  return out;
}

std::expected<SessionKey, crypto::CryptoError> derive_session_key(ByteView shared_secret, ByteView link_id) {
  auto derived = crypto::hkdf_sha256(shared_secret, link_id, {}, TOKEN_KEY_SIZE);
  if (!derived) return std::unexpected(derived.error());
  return derived->first<TOKEN_KEY_SIZE>();
}

}  // namespace morva::mesh
