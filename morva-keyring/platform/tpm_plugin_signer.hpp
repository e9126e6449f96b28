// TpmPluginSigner: an ECDSA P-256 `HardwareSigner` whose key exists only inside the TPM. The
// keyring keeps the plugin's opaque signer blob in "{alias}.tpmplugin_signer" and hands it back
// for every signature; attestation quotes a nonce under an attestation key whose blob is kept in
// "{alias}.tpmplugin_ak", and adds the endorsement-key certificate.
//
// Invariants: the signer blob and public key are fixed at construction. Every plugin call of
// `sign` and of the attestation sequence runs under `plugin_lock_`; a lock left by an exception
// is poisoned, after which `sign` refuses while attestation still runs. Blob files are written
// with mode 0600 through unique temporary files; a signer blob another process wrote first is
// adopted, never overwritten. Operations naming another alias do not touch this signer's files.
// Not here: choosing this signer (factory.hpp), the plugin's own formats.
#pragma once

#include "morva-keyring/platform/tpm_plugin.hpp"
#include "morva-keyring/signer.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morva::keyring {

// A mutex that remembers being abandoned by an exception, like a poisoned lock.
class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    [[nodiscard]] bool was_poisoned() const { return owner_.poisoned_; }

   private:
    PoisonableMutex& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  // Marks the lock poisoned (what an abandoned holder does).
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

class TpmPluginSigner final : public HardwareSigner {
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  // Loads the plugin (TpmPlugin::load) and opens or creates the signer blob in `key_dir`.
  // Errors: the plugin's load errors; `InvalidConfiguration` for an alias outside the file-name
  // rule; `UnsupportedOperation` "morva-tpm-plugin reports no usable TPM device" and
  // "morva-tpm-plugin has no signer path (ABI v1)"; `StorageFailed` "create storage dir: {}",
  // "read signer blob: {}", "write temp: {}", "rename into place: {}"; plugin call errors.
  [[nodiscard]] static KeyringResult<std::unique_ptr<TpmPluginSigner>> create(
      std::string alias, const std::filesystem::path& key_dir);
  // The same over an already loaded plugin.
  [[nodiscard]] static KeyringResult<std::unique_ptr<TpmPluginSigner>> create_with_plugin(
      TpmPlugin plugin, std::string alias, const std::filesystem::path& key_dir);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::TpmFirmware; }
  KeyringResult<Bytes> public_key() const override { return public_key_; }
  // The plugin's signature over `message`, unchanged. `HardwareError` "TPM plugin lock poisoned".
  KeyringResult<Bytes> sign(ByteView message) const override;
  // A `Tpm` record quoting a fresh 32-byte nonce; never an error except a failing random source.
  KeyringResult<PlatformAttestation> attestation() const override;
  // A `Tpm` record quoting `nonce` (which may be empty); never an error.
  KeyringResult<PlatformAttestation> attestation_with_nonce(ByteView nonce) const override;
  // This alias: success (the key was made or loaded by `create`). Another: `UnsupportedOperation`.
  KeyringResult<void> generate_key(const KeyGenConfig& config) override;
  // True when `alias` is this signer's and its signer blob file is present.
  KeyringResult<bool> key_exists(std::string_view alias) const override;
  // Another alias: `KeyNotFound`. Removes the signer blob file (absent: success); the key in
  // memory stays usable. `StorageFailed` "delete signer blob: {}".
  KeyringResult<void> delete_key(std::string_view alias) override;
  std::string alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override {
    return StorageHardware{HardwareType::TpmFirmware, signer_blob_path_};
  }

  [[nodiscard]] const std::filesystem::path& signer_blob_path() const { return signer_blob_path_; }
  [[nodiscard]] const std::filesystem::path& ak_blob_path() const { return ak_blob_path_; }

  // Built only by `create`; the private tag keeps other callers out.
  TpmPluginSigner(ConstructionTag, TpmPlugin plugin, std::string alias,
                  std::filesystem::path signer_blob_path, std::filesystem::path ak_blob_path,
                  Bytes signer_blob, Bytes public_key)
      : alias_(std::move(alias)),
        signer_blob_path_(std::move(signer_blob_path)),
        ak_blob_path_(std::move(ak_blob_path)),
        signer_blob_(std::move(signer_blob)),
        public_key_(std::move(public_key)),
        plugin_(std::move(plugin)) {}

 private:
  friend struct TpmPluginSignerTestPeer;

  [[nodiscard]] TpmAttestation attest(ByteView nonce) const;
  // The AK blob on disk when it still quotes, else a fresh one written to disk; none on failure.
  [[nodiscard]] std::optional<Bytes> usable_ak_blob() const;

  std::string alias_;
  std::filesystem::path signer_blob_path_;
  std::filesystem::path ak_blob_path_;
  Bytes signer_blob_;
  Bytes public_key_;
  TpmPlugin plugin_;
  mutable PoisonableMutex plugin_lock_;  // serialises every plugin call of sign and attestation
};

}  // namespace morva::keyring
