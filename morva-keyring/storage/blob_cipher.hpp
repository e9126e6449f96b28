// The sealed-blob format shared by both blob storages: a 12-byte random nonce, then the
// AES-256-GCM ciphertext with its tag, under HKDF-SHA256(ikm = master key, salt = the storage's
// label, info = the key id as given). Each storage keeps its own label and its own error texts.
//
// Invariants: the per-blob key lives only in wiping containers; a nonce is drawn fresh for every
// seal. Not here: files (the storages), key ids' file-name encodings.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <expected>
#include <string_view>

namespace morva::keyring {

inline constexpr std::size_t BLOB_NONCE_LEN = crypto::AES256GCM_NONCE_LEN;

struct BlobCipherError {
  enum class Step {
    Key,     // deriving the per-blob key
    Cipher,  // drawing the nonce or running AES-256-GCM
  };
  Step step;
  crypto::CryptoError error;
};

// nonce || AES-256-GCM(secret) || tag.
[[nodiscard]] std::expected<Bytes, BlobCipherError> seal_blob(const crypto::Secret<32>& master,
                                                              std::string_view salt, std::string_view key_id,
                                                              ByteView secret);

// The secret inside `content`, which the caller has checked to be at least 12 bytes long.
[[nodiscard]] std::expected<crypto::SecretBytes, BlobCipherError> open_blob(const crypto::Secret<32>& master,
                                                                            std::string_view salt,
                                                                            std::string_view key_id,
                                                                            ByteView content);

}  // namespace morva::keyring
