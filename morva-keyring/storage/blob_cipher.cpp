// Sealing and opening blobs under a per-key-id key derived from a master key.
#include "morva-keyring/storage/blob_cipher.hpp"

#include "base/byte_strings.hpp"
#include "base/try.hpp"

namespace morva::keyring {
namespace {

// The key depends on the master key, the salt and the key id together, so changing any of them
// makes existing blobs unreadable. Nothing random goes in, which lets open_blob derive the same
// key again.
std::expected<crypto::Secret<32>, BlobCipherError> derive_blob_key(const crypto::Secret<32>& master,
                                                                   std::string_view salt,
                                                                   std::string_view key_id) {
  auto derived = crypto::hkdf_sha256(master, bytes_of(salt), bytes_of(key_id), 32);
  if (!derived) return std::unexpected(BlobCipherError{BlobCipherError::Step::Key, derived.error()});
  return derived->first<32>();
}

}  // namespace

std::expected<Bytes, BlobCipherError> seal_blob(const crypto::Secret<32>& master, std::string_view salt,
                                                std::string_view key_id, ByteView secret) {
  auto key = derive_blob_key(master, salt, key_id);
  MORVA_TRY(key);
  // Repeated seals for one key id use the same derived key, and AES-GCM loses both secrecy and
  // integrity when a key and nonce pair repeats. A failed draw therefore ends the call before
  // anything is encrypted.
  std::array<std::uint8_t, BLOB_NONCE_LEN> nonce{};
  if (auto drawn = crypto::os_random_fill(nonce); !drawn) {
    return std::unexpected(BlobCipherError{BlobCipherError::Step::Cipher, drawn.error()});
  }
  auto sealed = crypto::aes256gcm_seal(*key, nonce, secret);
  if (!sealed) return std::unexpected(BlobCipherError{BlobCipherError::Step::Cipher, sealed.error()});
  // The nonce goes first so that opening can split at a fixed offset. A 64-byte secret gives 12 +
  // 64 + 16 = 92 bytes.
  Bytes content;
  content.reserve(nonce.size() + sealed->size());
  content.insert(content.end(), nonce.begin(), nonce.end());
  content.insert(content.end(), sealed->begin(), sealed->end());
  return content;
}

std::expected<crypto::SecretBytes, BlobCipherError> open_blob(const crypto::Secret<32>& master,
                                                              std::string_view salt, std::string_view key_id,
                                                              ByteView content) {
  auto key = derive_blob_key(master, salt, key_id);
  MORVA_TRY(key);
  std::array<std::uint8_t, BLOB_NONCE_LEN> nonce{};
  std::copy(content.begin(), content.begin() + BLOB_NONCE_LEN, nonce.begin());
  // Everything after the nonce, tag included, is authenticated. A blob sealed under another key id
  // or salt fails here, since it was encrypted with a different key.
  auto opened = crypto::aes256gcm_open(*key, nonce, content.subspan(BLOB_NONCE_LEN));
  if (!opened) return std::unexpected(BlobCipherError{BlobCipherError::Step::Cipher, opened.error()});
  // The copy comes before the wipe; in the reverse order the returned secret would hold erased
  // bytes.
  crypto::SecretBytes secret(*opened);
  crypto::secure_wipe(*opened);
  return secret;
}

}  // namespace morva::keyring
