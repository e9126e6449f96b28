// The signers without hardware protection: `Ed25519SoftwareSigner` (a key handed in by its owner,
// memory only), `SoftwareSigner` (ECDSA P-256, a 32-byte key file "{alias}.p256.key" in the key
// directory) and `MlDsa65SoftwareSigner` (ML-DSA-65 from a 32-byte seed). All report
// `SoftwareOnly` and describe themselves with a `SoftwareAttestation` that warns of the missing
// hardware binding.
//
// Invariants: private keys live in wiping containers. `SoftwareSigner` never overwrites a key
// file it could not read (it fails), moves an unusable one (wrong size, invalid scalar) aside to
// "{file}.unusable" before writing a new key, and writes keys with mode 0600 from creation. No
// operation reports success for work it did not do: unsupported requests are
// `UnsupportedOperation`. After construction every operation is const and thread-safe, except
// `Ed25519SoftwareSigner::import_key`, which the owner calls before sharing the signer.
// Not here: choosing between signers (platform/factory.hpp), hardware signers.
#pragma once

#include "morva-crypto/ecdsa_p256.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/signer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace morva::keyring {

class Ed25519SoftwareSigner final : public HardwareSigner {
 public:
  // A signer without a key; logs "Ed25519SoftwareSigner: created (no key loaded)".
  explicit Ed25519SoftwareSigner(std::string alias);

  // Takes `key` (exactly 32 bytes) as the Ed25519 seed, replacing and wiping any earlier key.
  // Another length is `InvalidKey` "Ed25519 key must be 32 bytes, got {} bytes" and changes nothing.
  [[nodiscard]] KeyringResult<void> import_key(ByteView key);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  KeyringResult<Bytes> public_key() const override;
  KeyringResult<Bytes> sign(ByteView message) const override;
  KeyringResult<PlatformAttestation> attestation() const override;
  // Hardware required: `HardwareError`; otherwise `UnsupportedOperation` (keys come from import_key).
  KeyringResult<void> generate_key(const KeyGenConfig& config) override;
  KeyringResult<bool> key_exists(std::string_view alias) const override;
  // Another alias: `KeyNotFound`; this alias: `UnsupportedOperation` (the key is in memory only).
  KeyringResult<void> delete_key(std::string_view alias) override;
  std::string alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return StorageInMemory{}; }

 private:
  std::string alias_;
  // Held expanded, so a signature is not also a key derivation; the seed itself is not kept.
  std::optional<crypto::Ed25519SigningKey> key_;
};

class SoftwareSigner final : public HardwareSigner {
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  // Loads "{alias}.p256.key" from `key_dir` or creates it. Errors: `InvalidConfiguration` for an
  // alias outside the file-name rule; `StorageFailed` "Failed to create key directory: {}",
  // "Failed to read key file: {}" (the file exists but cannot be read; it is left alone),
  // "Failed to move aside unusable key file: {}", "Failed to write key file: {}";
  // `KeyGenerationFailed` when the random source refuses.
  [[nodiscard]] static KeyringResult<std::unique_ptr<SoftwareSigner>> create(
      std::string alias, const std::filesystem::path& key_dir);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  // The 65-byte uncompressed point.
  KeyringResult<Bytes> public_key() const override;
  // r || s (64 bytes) over SHA-256(message), RFC 6979 nonce.
  KeyringResult<Bytes> sign(ByteView message) const override;
  KeyringResult<PlatformAttestation> attestation() const override;
  // Hardware required: `HardwareError`. This alias: success (the key was made by `create`).
  // Another alias: `UnsupportedOperation`.
  KeyringResult<void> generate_key(const KeyGenConfig& config) override;
  // True exactly for this signer's alias (its key is always held).
  KeyringResult<bool> key_exists(std::string_view alias) const override;
  // Another alias: `KeyNotFound`. Removes the key file (absent: success); the key in memory
  // stays usable until the signer is dropped.
  KeyringResult<void> delete_key(std::string_view alias) override;
  std::string alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return StorageSoftwareFile{key_path_}; }

  [[nodiscard]] const std::filesystem::path& key_path() const { return key_path_; }

  // Built only by `create`; the private tag keeps other callers out. The key is copied once,
  // straight into the signer (a `Secret` has no move: each copy is one more to wipe).
  SoftwareSigner(ConstructionTag, const crypto::Secret<crypto::P256_SCALAR_LEN>& key,
                 crypto::P256PublicKey public_key, std::string alias, std::filesystem::path key_path)
      : key_(key), public_key_(public_key), alias_(std::move(alias)), key_path_(std::move(key_path)) {}

 private:
  crypto::Secret<crypto::P256_SCALAR_LEN> key_;
  crypto::P256PublicKey public_key_;
  std::string alias_;
  std::filesystem::path key_path_;
};

class MlDsa65SoftwareSigner final : public PqcSigner {
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  // Builds the key pair from `seed` (32 bytes); `seed_path` names the file it was read from, if
  // any. A seed the key-pair builder refuses is `InvalidKey` with the builder's message.
  [[nodiscard]] static KeyringResult<std::unique_ptr<MlDsa65SoftwareSigner>> from_seed(
      std::string alias, ByteView seed, std::optional<std::filesystem::path> seed_path = std::nullopt);

  PqcAlgorithm algorithm() const override { return PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  KeyringResult<Bytes> public_key() const override;
  KeyringResult<Bytes> sign(ByteView message) const override;
  KeyringResult<PlatformAttestation> attestation() const override;
  std::string alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  // Built only by `from_seed`; the private tag keeps other callers out.
  MlDsa65SoftwareSigner(ConstructionTag, std::string alias, crypto::MlDsa65KeyPair pair,
                        std::optional<std::filesystem::path> key_path)
      : alias_(std::move(alias)), key_pair_(std::move(pair)), key_path_(std::move(key_path)) {}

 private:
  std::string alias_;
  std::optional<crypto::MlDsa65KeyPair> key_pair_;
  std::optional<std::filesystem::path> key_path_;
};

// The security warnings the software signers carry in their attestation.
inline constexpr std::string_view ED25519_SOFTWARE_WARNING =
    "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with system "
    "access.";
inline constexpr std::string_view P256_SOFTWARE_WARNING =
    "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without encryption.";
inline constexpr std::string_view MLDSA65_SOFTWARE_WARNING =
    "SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding. Suitable for cold-path PQC fill-in "
    "(federation_keys, federation_attestations, federation_revocations) where classical Ed25519 hot-path "
    "covers the synchronous critical path.";

}  // namespace morva::keyring
