// SoftwareSecureBlobStorage: secret blobs in files of one directory, each sealed with
// AES-256-GCM under a key derived (HKDF-SHA256, info = the key id) from a per-alias master key
// kept in "{alias}.master.key" beside them. The fallback when no TPM-backed storage opens.
//
// Invariants: the master key is read or created once per object and then served from memory; it
// is created only by `store`, never by `load`, and never replaced while its file exists (a
// concurrent creator in another process wins and its key is used). Blob files are
// "{alias}.{encoded key id}.blob" (injective encoding, file_names.hpp), 12-byte nonce then
// ciphertext and tag, mode 0600. Thread-safe: `encryption_key_` is guarded by `key_lock_`, first
// initialisation by `init_lock_`; file operations are not serialised (each write has its own
// temporary file).
// Not here: hardware sealing (plugin_tpm_secure_blob_storage.hpp).
#pragma once

#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace morva::keyring {

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  // Validates the alias, creates `storage_dir` (missing parts with mode 0700) and returns a
  // storage without a loaded master key. Errors: `InvalidConfiguration` for the alias,
  // `StorageFailed` "Failed to create storage directory: {}".
  [[nodiscard]] static KeyringResult<std::unique_ptr<SoftwareSecureBlobStorage>> create(
      std::filesystem::path storage_dir, std::string alias);

  [[nodiscard]] KeyringResult<void> store(std::string_view key_id, ByteView secret) const override;
  [[nodiscard]] KeyringResult<crypto::SecretBytes> load(std::string_view key_id) const override;
  [[nodiscard]] bool exists(std::string_view key_id) const override;
  [[nodiscard]] KeyringResult<void> remove(std::string_view key_id) const override;
  [[nodiscard]] KeyringResult<std::vector<std::string>> list_keys() const override;
  [[nodiscard]] bool is_hardware_backed() const override { return false; }
  [[nodiscard]] std::string describe() const override;

  [[nodiscard]] const std::filesystem::path& storage_dir() const { return storage_dir_; }
  [[nodiscard]] const std::string& alias() const { return alias_; }
  [[nodiscard]] std::filesystem::path master_key_path() const;
  [[nodiscard]] std::filesystem::path blob_path(std::string_view key_id) const;

  // Built only by `create`; the private tag keeps other callers out.
  SoftwareSecureBlobStorage(ConstructionTag, std::filesystem::path storage_dir, std::string alias)
      : storage_dir_(std::move(storage_dir)), alias_(std::move(alias)) {}

 private:
  enum class WhenMissing { Create, Fail };
  [[nodiscard]] KeyringResult<crypto::Secret<32>> get_encryption_key(WhenMissing when_missing) const;
  // true when the file existed and its key is now cached.
  [[nodiscard]] KeyringResult<bool> load_master_key() const;
  [[nodiscard]] KeyringResult<void> generate_master_key() const;
  void set_encryption_key(const crypto::Secret<32>& key) const;

  std::filesystem::path storage_dir_;
  std::string alias_;
  mutable std::shared_mutex key_lock_;  // guards encryption_key_
  mutable std::optional<crypto::Secret<32>> encryption_key_;
  mutable std::mutex init_lock_;  // one first initialisation at a time
};

// Renames the key files a prior installation left for `alias` in `storage_dir` ("{alias}.master.key",
// "{alias}.tpm_seal", "{alias}.tpm_softfallback" and "{alias}.*.blob" / ".tpm_blob") to
// "{name}.superseded-pre-v8" (or "{name}.{n}.superseded-pre-v8" when that is taken, so that no
// earlier archive is lost). Never fails; logs each rename and each refusal at WARN under
// "morva_keyring::storage". `backend` only names the minting backend in the log. Returns the
// (legacy, archived) pairs in the order the renames succeeded.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> archive_superseded_keys(
    const std::filesystem::path& storage_dir, std::string_view alias, std::string_view backend);

// The 21-character HKDF salt of this storage's per-blob keys; fixed for as long as blobs exist.
inline constexpr std::string_view SOFTWARE_BLOB_SALT = "morva-blob-storage-v1";

}  // namespace morva::keyring
