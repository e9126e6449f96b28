// The keyring's shared vocabulary: the two signer interfaces through which the engine and the
// edge hold every signer (classical `HardwareSigner`, post-quantum `PqcSigner`), the small
// enumerations they report, where a key lives (`StorageDescriptor`) and the platform attestation
// records that describe how a key is protected.
//
// Signers are held as std::shared_ptr to the interface and are thread-safe. Operations that may
// touch a device or a file block the calling thread; callers run them on worker threads, never
// while holding the interpreter lock.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/keyring_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::keyring {

using crypto::ClassicalAlgorithm;
using crypto::PqcAlgorithm;

enum class HardwareType {
  AndroidKeystore,
  AndroidStrongbox,
  IosSecureEnclave,
  TpmDiscrete,
  TpmFirmware,
  IntelSgx,
  SoftwareOnly,
  AwsCloudHsm,
  AzureHsm,
  GcpCloudHsm,
  YubiHsm,
  MacOsSecureEnclave,
  ExternalSecureElement,
};
std::string_view to_string(HardwareType type);

enum class KeyringScope { User, System, Unknown };
std::string_view to_string(KeyringScope scope);

struct StorageHardware {
  HardwareType hardware_type;
  std::optional<std::filesystem::path> blob_path;
  friend bool operator==(const StorageHardware&, const StorageHardware&) = default;
};
struct StorageSoftwareFile {
  std::filesystem::path path;
  friend bool operator==(const StorageSoftwareFile&, const StorageSoftwareFile&) = default;
};
struct StorageSoftwareOsKeyring {
  std::string backend;
  KeyringScope scope;
  friend bool operator==(const StorageSoftwareOsKeyring&, const StorageSoftwareOsKeyring&) = default;
};
struct StorageInMemory {
  friend bool operator==(const StorageInMemory&, const StorageInMemory&) = default;
};

using StorageDescriptor =
    std::variant<StorageHardware, StorageSoftwareFile, StorageSoftwareOsKeyring, StorageInMemory>;

// Diagnostic text: the variant name and its named fields in braces, e.g.
// `SoftwareFile { path: "/keys/a.p256.key" }`; a field-less variant is its bare name.
std::string describe(const StorageDescriptor& descriptor);

// Platform attestation records. Optional members are written as null; bytes as integer arrays.
struct PcrValue {
  std::uint32_t index = 0;
  Bytes digest;
  friend bool operator==(const PcrValue&, const PcrValue&) = default;
};

struct TpmQuoteData {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
  friend bool operator==(const TpmQuoteData&, const TpmQuoteData&) = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
  friend bool operator==(const TpmAttestation&, const TpmAttestation&) = default;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;
  friend bool operator==(const IosAttestation&, const IosAttestation&) = default;
};

struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  friend bool operator==(const AndroidAttestation&, const AndroidAttestation&) = default;
};

struct ExternalSecureElementAttestation {
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  std::optional<std::string> firmware;
  std::optional<std::uint64_t> serial;
  bool fips_certified = false;
  bool touch_always = false;
  friend bool operator==(const ExternalSecureElementAttestation&,
                         const ExternalSecureElementAttestation&) = default;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  friend bool operator==(const SoftwareAttestation&, const SoftwareAttestation&) = default;
};

// Externally tagged: {"Software": {...}} and so on.
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation,
                                         ExternalSecureElementAttestation, SoftwareAttestation>;

struct KeyGenConfig {
  std::string alias;
  bool require_hardware = false;
};

template <typename T>
using KeyringResult = std::expected<T, KeyringError>;

// A classical signer. The declaration order of the operations is the order of its dispatch table.
class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;
  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual KeyringResult<Bytes> public_key() const = 0;
  virtual KeyringResult<Bytes> sign(ByteView message) const = 0;
  virtual KeyringResult<PlatformAttestation> attestation() const = 0;
  // Evidence bound to `nonce`. Signers that cannot bind a nonce return `attestation()`.
  virtual KeyringResult<PlatformAttestation> attestation_with_nonce(ByteView nonce) const;
  virtual KeyringResult<void> generate_key(const KeyGenConfig& config) = 0;
  virtual KeyringResult<bool> key_exists(std::string_view alias) const = 0;
  virtual KeyringResult<void> delete_key(std::string_view alias) = 0;
  virtual std::string alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

// A post-quantum signer.
class PqcSigner {
 public:
  virtual ~PqcSigner() = default;
  virtual PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual KeyringResult<Bytes> public_key() const = 0;
  virtual KeyringResult<Bytes> sign(ByteView message) const = 0;
  virtual KeyringResult<PlatformAttestation> attestation() const = 0;
  virtual std::string alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

using SharedHardwareSigner = std::shared_ptr<HardwareSigner>;
using SharedPqcSigner = std::shared_ptr<PqcSigner>;

}  // namespace morva::keyring
