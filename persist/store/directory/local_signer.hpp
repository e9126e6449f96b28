// The engine's own signing identity (`LocalSigner`): an Ed25519 half, a software key loaded from a
// 32-byte seed file or a hardware signer, and an optional ML-DSA-65 half; its hybrid and single
// signatures; the adapter that presents it where a keyring signer is expected; the local key-id
// test; and the canonical bytes of emitted attestations.
//
// Invariants: a LocalSigner never changes after it is built and is shared read-only across
// threads. Seed bytes (both halves) live only in wiping buffers. The hybrid signature's ML-DSA-65
// half signs the message followed by the 64-byte Ed25519 signature, which is made first. Every
// operation is synchronous (the keyring's signers block); nothing is retried, nothing logged on
// failure.
// Not here: the engine constructor that chooses between the adapter and the keyring signer.
#pragma once

#include "base/bytes.hpp"
#include "base/json/value.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/records/federation_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

class LocalSignerError {
 public:
  enum class Kind {
    SeedRead,          // "seed read ({path}): {os error}"
    SeedWrongLength,   // "seed wrong length: got {n} bytes from {path}, expected 32"
    PqcPairing,        // "pqc_key_id and pqc_key_path must both be provided or both omitted"
    PqcSeedLoad,       // "ML-DSA-65 local seed load ({path}): {keyring error}"
    PqcNotConfigured,  // "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)"
    PqcSign,           // "PQC sign: {}"
    ClassicalSign,     // "classical (Ed25519) sign: {}"
    NoLocalSigner,     // an engine built without a LocalSigner asked to sign
  };

  LocalSignerError(Kind kind, std::string path = {}, std::string detail = {}, std::uint64_t count = 0)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)), count_(count) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  // "local_signer_seed_wrong_length", "local_signer_pqc_not_configured", ...: the kind's token.
  [[nodiscard]] std::string_view kind_token() const;

  friend bool operator==(const LocalSignerError&, const LocalSignerError&) = default;

 private:
  Kind kind_;
  std::string path_;
  std::string detail_;
  std::uint64_t count_;
};

struct LocalSignerConfig {
  std::string key_id;
  std::filesystem::path key_path;
  std::optional<std::string> pqc_key_id;
  std::optional<std::filesystem::path> pqc_key_path;
};

using Ed25519Signature = std::array<std::uint8_t, 64>;

class LocalSigner {
 public:
  // Loads the identity: the pairing check first (before any file is read), then the Ed25519 seed,
  // then the optional ML-DSA-65 seed. Logs "morva-persist: local identity loaded" (and the PQC
  // line when configured) under morva_persist::signing.
  [[nodiscard]] static std::expected<std::shared_ptr<const LocalSigner>, LocalSignerError> from_seed_files(
      const LocalSignerConfig& config);

  // An identity whose Ed25519 key a hardware signer holds; `public_key` is the key it reported.
  [[nodiscard]] static std::shared_ptr<const LocalSigner> with_hardware(
      std::string key_id, keyring::SharedHardwareSigner signer, std::array<std::uint8_t, 32> public_key,
      std::optional<std::string> pqc_key_id, keyring::SharedPqcSigner pqc_signer);

  [[nodiscard]] const std::string& key_id() const { return key_id_; }
  [[nodiscard]] const std::optional<std::string>& pqc_key_id() const { return pqc_key_id_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  [[nodiscard]] bool is_hardware_held() const { return hardware_ != nullptr; }
  [[nodiscard]] bool has_pqc() const { return pqc_ != nullptr; }
  // The ML-DSA-65 half itself (null without it), for work that outlives one call (the cold-path fill).
  [[nodiscard]] const keyring::SharedPqcSigner& pqc_signer() const { return pqc_; }

  // The hybrid signature over `message`: PqcNotConfigured before anything is signed when the
  // ML-DSA-65 half is absent; ClassicalSign for a failing or wrong-length hardware signature
  // (then the ML-DSA-65 signer is not called); PqcSign for a failing ML-DSA-65 sign or key read.
  [[nodiscard]] std::expected<crypto::HybridSignature, LocalSignerError> sign(ByteView message) const;

  // The raw ML-DSA-65 signature over `message` alone.
  [[nodiscard]] std::expected<Bytes, LocalSignerError> sign_pqc_local(ByteView message) const;

  // The ML-DSA-65 public key as standard base64, none without the ML-DSA-65 half.
  [[nodiscard]] std::expected<std::optional<std::string>, LocalSignerError> local_pqc_public_key() const;

  // The synchronous Ed25519 signature; a hardware-held key always fails with ClassicalSign.
  [[nodiscard]] std::expected<Ed25519Signature, LocalSignerError> sign_ed25519(ByteView message) const;

  // The Ed25519 signature in either key form: the adapter's and the hybrid path's first step.
  [[nodiscard]] std::expected<Ed25519Signature, LocalSignerError> sign_classical(ByteView message) const;

  // Use the factories.
  LocalSigner(std::string key_id, std::optional<std::string> pqc_key_id,
              std::array<std::uint8_t, 32> public_key, std::optional<crypto::Secret<32>> seed,
              keyring::SharedHardwareSigner hardware, keyring::SharedPqcSigner pqc);

 private:
  std::string key_id_;
  std::optional<std::string> pqc_key_id_;
  std::array<std::uint8_t, 32> public_key_;
  // The software form, expanded once; null with a hardware key, or when the seed was refused.
  std::shared_ptr<const crypto::Ed25519SigningKey> software_key_;
  bool is_software_ = false;
  keyring::SharedHardwareSigner hardware_;  // the hardware form
  keyring::SharedPqcSigner pqc_;
};

// The local identity in the keyring-signer role: Ed25519, SoftwareOnly, in memory; it signs and
// reports its key, and refuses key management and attestation.
class LocalSignerAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerAdapter(std::shared_ptr<const LocalSigner> signer) : signer_(std::move(signer)) {}

  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override;
  // A LocalSignerError becomes SigningFailed "local-signer adapter: {error text}".
  keyring::KeyringResult<Bytes> sign(ByteView message) const override;
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override;
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig& config) override;
  keyring::KeyringResult<bool> key_exists(std::string_view alias) const override;
  keyring::KeyringResult<void> delete_key(std::string_view alias) override;
  std::string alias() const override { return signer_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

 private:
  std::shared_ptr<const LocalSigner> signer_;
};

// The key id that names this node: with a LocalSigner its derive_key_id(key_id, Ed25519 key),
// else `keyring_key_id`.
[[nodiscard]] std::string local_key_id(const LocalSigner* signer, std::string_view keyring_key_id);

// Whether `candidate` names this node: with a LocalSigner its derive_key_id(key_id, Ed25519 key),
// else `keyring_key_id`; on no match, the extra matcher's answer (false without one).
[[nodiscard]] bool is_local_key_id(const LocalSigner* signer, std::string_view keyring_key_id,
                                   const std::function<bool(std::string_view)>& extra_matcher,
                                   std::string_view candidate);

// RFC 8785 bytes of an attestation the engine emits. Failure: Backend
// "emit_attestation canonicalize: jcs (rfc 8785): {}".
[[nodiscard]] std::expected<Bytes, records::federation::Error> emit_canonicalize(const json::Value& value);

}  // namespace morva::persist::store
