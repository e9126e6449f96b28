// PluginTpmSecureBlobStorage: secret blobs encrypted with AES-256-GCM under keys derived from a
// 32-byte master seed that exists on disk only sealed by the TPM ("{alias}.tpmplugin_seal").
// Blobs are "{alias}.{encoded key id}.tpmp_blob" (injective encoding, file_names.hpp).
//
// Invariants: the master seed is minted once per alias and directory (after archiving a prior
// installation's files) and never replaced while its sealed file exists: a seed another process
// sealed first is adopted. The plugin is called only during construction; afterwards the storage
// takes no lock and its file operations are independent (each write has its own temporary file,
// mode 0600). A missing blob is `KeyNotFound`, so callers can tell "not stored" from a failure.
// Not here: the plugin's sealing format.
#pragma once

#include "morva-crypto/primitives.hpp"
#include "morva-keyring/platform/tpm_plugin.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace morva::keyring {

class PluginTpmSecureBlobStorage final : public SecureBlobStorage {
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  // Loads the plugin (TpmPlugin::load), then opens or mints the master seed in `storage_dir`.
  // Errors: plugin load and call errors; `InvalidConfiguration` for the alias;
  // `UnsupportedOperation` "morva-tpm-plugin reports no usable TPM device"; `StorageFailed`
  // "create storage dir: {}", "read seal file: {}", "write temp: {}", "rename into place: {}";
  // `HardwareError` "unsealed master has {} bytes, expected 32".
  [[nodiscard]] static KeyringResult<std::unique_ptr<PluginTpmSecureBlobStorage>> create(
      std::string alias, std::filesystem::path storage_dir);
  // The same over an already loaded plugin.
  [[nodiscard]] static KeyringResult<std::unique_ptr<PluginTpmSecureBlobStorage>> create_with_plugin(
      TpmPlugin plugin, std::string alias, std::filesystem::path storage_dir);

  [[nodiscard]] KeyringResult<void> store(std::string_view key_id, ByteView secret) const override;
  [[nodiscard]] KeyringResult<crypto::SecretBytes> load(std::string_view key_id) const override;
  [[nodiscard]] bool exists(std::string_view key_id) const override;
  [[nodiscard]] KeyringResult<void> remove(std::string_view key_id) const override;
  [[nodiscard]] KeyringResult<std::vector<std::string>> list_keys() const override;
  [[nodiscard]] bool is_hardware_backed() const override { return true; }
  [[nodiscard]] std::string describe() const override;

  [[nodiscard]] std::filesystem::path sealed_seed_path() const;
  [[nodiscard]] std::filesystem::path blob_path(std::string_view key_id) const;

  // Built only by `create`; the private tag keeps other callers out.
  PluginTpmSecureBlobStorage(ConstructionTag, std::string alias, std::filesystem::path storage_dir,
                             TpmPlugin plugin, const crypto::Secret<32>& master_seed)
      : alias_(std::move(alias)),
        storage_dir_(std::move(storage_dir)),
        plugin_(std::move(plugin)),
        master_seed_(master_seed) {}

 private:
  std::string alias_;
  std::filesystem::path storage_dir_;
  TpmPlugin plugin_;  // kept loaded for the life of the storage
  crypto::Secret<32> master_seed_;
};

// The 17-character HKDF salt of this storage's per-blob keys; fixed for as long as blobs exist.
inline constexpr std::string_view TPM_BLOB_SALT = "morva-tpm-seal-v1";

}  // namespace morva::keyring
