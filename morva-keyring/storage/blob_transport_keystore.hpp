// BlobTransportKeystore: the edge's 64-byte transport identity kept in any SecureBlobStorage.
// The operations keep the order of the edge's dispatch table: store, load, generate_and_store,
// remove (the table's delete), is_hardware_backed.
//
// Invariants: identities are held in wiping containers; nothing is cached here. Thread-safe as
// the storage is.
#pragma once

#include "morva-crypto/primitives.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace morva::keyring {

inline constexpr std::size_t TRANSPORT_IDENTITY_LEN = 64;

class BlobTransportKeystore {
 public:
  explicit BlobTransportKeystore(SharedSecureBlobStorage storage) : storage_(std::move(storage)) {}
  // The keystore of the edge's transport identity in `dir`: TPM-plugin storage when the plugin
  // opens there, else software storage. The key id names the blob, not the storage.
  [[nodiscard]] static KeyringResult<std::shared_ptr<const BlobTransportKeystore>> platform(
      std::string_view key_id, const std::filesystem::path& dir);

  [[nodiscard]] KeyringResult<void> store(std::string_view key_id,
                                          crypto::FixedView<TRANSPORT_IDENTITY_LEN> identity) const;
  // The identity; none when the storage reports `KeyNotFound`; a secret of another length is
  // `InvalidKey` "transport identity {} is {} bytes, expected 64"; other errors pass through.
  [[nodiscard]] KeyringResult<std::optional<crypto::Secret<TRANSPORT_IDENTITY_LEN>>> load(
      std::string_view key_id) const;
  // Stores 64 fresh random bytes under `key_id`; the caller loads them. A refusing random source
  // is `OperationFailed`.
  [[nodiscard]] KeyringResult<void> generate_and_store(std::string_view key_id) const;
  [[nodiscard]] KeyringResult<void> remove(std::string_view key_id) const { return storage_->remove(key_id); }
  [[nodiscard]] bool is_hardware_backed() const { return storage_->is_hardware_backed(); }

 private:
  SharedSecureBlobStorage storage_;
};

}  // namespace morva::keyring
