// BlobTransportKeystore over a SecureBlobStorage.
#include "morva-keyring/storage/blob_transport_keystore.hpp"

#include "base/try.hpp"
#include "morva-keyring/storage/plugin_tpm_secure_blob_storage.hpp"
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include <string>

namespace morva::keyring {

namespace {
// One alias for both kinds of storage and for every key id, so identities are told apart only by
// the key id passed to each operation.
constexpr const char* TRANSPORT_STORAGE_ALIAS = "mesh-transport";
}  // namespace

KeyringResult<std::shared_ptr<const BlobTransportKeystore>> BlobTransportKeystore::platform(
    std::string_view /*key_id*/, const std::filesystem::path& dir) {
  // Any error from the TPM plugin leads to the software storage, and the error itself is not
  // reported. The choice is made anew on each call and nothing is moved between the two, so
  // callers that care should ask is_hardware_backed.
  if (auto tpm = PluginTpmSecureBlobStorage::create(TRANSPORT_STORAGE_ALIAS, dir))
    return std::make_shared<const BlobTransportKeystore>(SharedSecureBlobStorage(std::move(*tpm)));
  auto software = SoftwareSecureBlobStorage::create(dir, TRANSPORT_STORAGE_ALIAS);
  MORVA_TRY(software);
  return std::make_shared<const BlobTransportKeystore>(SharedSecureBlobStorage(std::move(*software)));
}

KeyringResult<void> BlobTransportKeystore::store(std::string_view key_id,
                                                 crypto::FixedView<TRANSPORT_IDENTITY_LEN> identity) const {
  return storage_->store(key_id, identity);
}

KeyringResult<std::optional<crypto::Secret<TRANSPORT_IDENTITY_LEN>>> BlobTransportKeystore::load(
    std::string_view key_id) const {
  auto secret = storage_->load(key_id);
  if (!secret) {
    // Absence is an ordinary answer and becomes an empty optional, so a caller can tell "generate
    // one" from a storage failure that must not lead to a new identity.
    if (secret.error().kind() == KeyringError::Kind::KeyNotFound) return std::nullopt;
    return std::unexpected(secret.error());
  }
  // The storage accepts secrets of other sizes, so the length is checked before narrowing to the
  // fixed-size type.
  if (secret->size() != TRANSPORT_IDENTITY_LEN) {
    return std::unexpected(KeyringError::invalid_key("transport identity " + std::string(key_id) + " is " +
                                                     std::to_string(secret->size()) + " bytes, expected " +
                                                     std::to_string(TRANSPORT_IDENTITY_LEN)));
  }
  return secret->first<TRANSPORT_IDENTITY_LEN>();
}

KeyringResult<void> BlobTransportKeystore::generate_and_store(std::string_view key_id) const {
  crypto::Secret<TRANSPORT_IDENTITY_LEN> identity;
  // The random bytes are written straight into the wiping container. If the draw fails, the
  // function returns before store, so no partly filled identity is saved.
  if (auto drawn = crypto::os_random_fill(identity.span()); !drawn) {
    return std::unexpected(KeyringError(KeyringError::Kind::OperationFailed, drawn.error().message()));
  }
  return storage_->store(key_id, identity);
}

}  // namespace morva::keyring
