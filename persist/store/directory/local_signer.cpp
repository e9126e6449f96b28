// Loading and using the engine's local signing identity. A failing Ed25519 primitive is an
// error value here (ClassicalSign "signature operation failed"), never a process stop: the
// library runs inside a host interpreter.
#include "persist/store/directory/local_signer.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/try.hpp"
#include "morva-crypto/constants.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-keyring/storage/secret_file.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::store {
namespace {

constexpr std::string_view SIGNER_LOG_TARGET = "morva_persist::signing";
// The leading space matters: adapter_unsupported joins this straight onto the operation name, so
// "key_exists" reads "key_exists (not supported by the local-signer adapter)".
constexpr std::string_view ADAPTER_REFUSES = " (not supported by the local-signer adapter)";

keyring::KeyringError adapter_unsupported(std::string_view operation) {
  return keyring::KeyringError::unsupported(std::string(operation) + std::string(ADAPTER_REFUSES));
}

// Reads the seed, checks its length, then builds the signer. Each step that fails returns its own
// KeyringError, whose message from_seed_files wraps in a PqcSeedLoad error together with the path.
std::expected<keyring::SharedPqcSigner, keyring::KeyringError> load_pqc_signer(
    const std::string& alias, const std::filesystem::path& path) {
  auto seed = keyring::read_file(path);
  if (!seed) {
    return std::unexpected(keyring::KeyringError(
        keyring::KeyringError::Kind::OperationFailed,
        fmt::format("reading ML-DSA-65 seed from {}: {}", path.string(), os_error_text(seed.error()))));
  }
  // Checked before from_seed so that the error can give the size found. A seed of 33 bytes is
  // refused, not cut to 32.
  if (seed->size() != 32) {
    return std::unexpected(keyring::KeyringError::invalid_key(
        fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed->size())));
  }
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed(alias, seed->view(), path);
  if (!signer) {
    return std::unexpected(keyring::KeyringError::invalid_key("ML-DSA-65 seed rejected by morva-crypto: " +
                                                              signer.error().detail()));
  }
  return keyring::SharedPqcSigner(std::move(*signer));
}

}  // namespace

// Each kind reads only the fields its constructor call filled: SeedWrongLength uses count_ and
// path_, the signing kinds use detail_ alone. A 31-byte seed at /k gives "seed wrong length: got
// 31 bytes from /k, expected 32".
std::string LocalSignerError::message() const {
  switch (kind_) {
    case Kind::SeedRead:
      return fmt::format("seed read ({}): {}", path_, detail_);
    case Kind::SeedWrongLength:
      return fmt::format("seed wrong length: got {} bytes from {}, expected 32", count_, path_);
    case Kind::PqcPairing:
      return "pqc_key_id and pqc_key_path must both be provided or both omitted";
    case Kind::PqcSeedLoad:
      return fmt::format("ML-DSA-65 local seed load ({}): {}", path_, detail_);
    case Kind::PqcNotConfigured:
      return "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)";
    case Kind::PqcSign:
      return "PQC sign: " + detail_;
    case Kind::ClassicalSign:
      return "classical (Ed25519) sign: " + detail_;
    case Kind::NoLocalSigner:
      return "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / "
             "with_signer_arcs, not "
             "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().";
  }
  // The cases above all return, so this is reached only if kind_ holds a value that has no case.
  return {};
}

// The token depends on the kind alone, never on path or detail, so callers can compare it. It
// views a string literal and therefore stays valid after the error object is gone.
std::string_view LocalSignerError::kind_token() const {
  switch (kind_) {
    case Kind::SeedRead:
      return "local_signer_seed_read";
    case Kind::SeedWrongLength:
      return "local_signer_seed_wrong_length";
    case Kind::PqcPairing:
      return "local_signer_pqc_pairing";
    case Kind::PqcSeedLoad:
      return "local_signer_pqc_seed_load";
    case Kind::PqcNotConfigured:
      return "local_signer_pqc_not_configured";
    case Kind::PqcSign:
      return "local_signer_pqc_sign";
    case Kind::ClassicalSign:
      return "local_signer_classical_sign";
    case Kind::NoLocalSigner:
      return "local_signer_none";
  }
  return "local_signer_none";
}

// is_software_ records whether a seed was given, not whether a key came out of it. A constructor
// has no error value to return, so when the key cannot be built software_key_ stays null and
// sign_classical reports the failure at the first signature.
LocalSigner::LocalSigner(std::string key_id, std::optional<std::string> pqc_key_id,
                         std::array<std::uint8_t, 32> public_key, std::optional<crypto::Secret<32>> seed,
                         keyring::SharedHardwareSigner hardware, keyring::SharedPqcSigner pqc)
    : key_id_(std::move(key_id)),
      pqc_key_id_(std::move(pqc_key_id)),
      public_key_(public_key),
      is_software_(seed.has_value()),
      hardware_(std::move(hardware)),
      pqc_(std::move(pqc)) {
  if (!seed) return;
  if (auto key = crypto::Ed25519SigningKey::from_seed(*seed)) {
    software_key_ = std::make_shared<const crypto::Ed25519SigningKey>(std::move(*key));
  }
}

// Builds a software identity, going from the cheapest check to the loads: pairing first, then the
// classical seed, then the optional ML-DSA-65 seed. Any failure returns before a signer exists, so
// a caller never gets a half-loaded one.
std::expected<std::shared_ptr<const LocalSigner>, LocalSignerError> LocalSigner::from_seed_files(
    const LocalSignerConfig& config) {
  using Kind = LocalSignerError::Kind;
  // True when exactly one of the two is set. Past this check a present path implies a present id,
  // which is what makes the dereference of pqc_key_id below valid.
  if (config.pqc_key_id.has_value() != config.pqc_key_path.has_value())
    return std::unexpected(LocalSignerError(Kind::PqcPairing));

  const std::string key_path = config.key_path.string();
  auto seed_bytes = keyring::read_file(config.key_path);
  if (!seed_bytes)
    return std::unexpected(LocalSignerError(Kind::SeedRead, key_path, os_error_text(seed_bytes.error())));
  if (seed_bytes->size() != 32)
    return std::unexpected(LocalSignerError(Kind::SeedWrongLength, key_path, {}, seed_bytes->size()));
  // Relies on the size check just above, since it takes exactly the first 32 bytes.
  crypto::Secret<32> seed = seed_bytes->first<32>();
  auto public_key = crypto::ed25519_public_from_seed(seed);
  // A failed derivation is reported as SeedRead too, with the crypto library's message as the
  // detail.
  if (!public_key)
    return std::unexpected(LocalSignerError(Kind::SeedRead, key_path, public_key.error().message()));

  // Stays null when no path is configured; sign and sign_pqc_local then answer PqcNotConfigured,
  // while classical signing still works.
  keyring::SharedPqcSigner pqc;
  if (config.pqc_key_path) {
    auto loaded = load_pqc_signer(*config.pqc_key_id, *config.pqc_key_path);
    if (!loaded) {
      return std::unexpected(
          LocalSignerError(Kind::PqcSeedLoad, config.pqc_key_path->string(), loaded.error().message()));
    }
    pqc = std::move(*loaded);
    log::log_event(SIGNER_LOG_TARGET, log::LogLevel::Info,
                   "morva-persist: PQC local identity loaded (ML-DSA-65, software)",
                   {{"local_pqc_key_id", *config.pqc_key_id}, {"seed_path", config.pqc_key_path->string()}});
  }
  // Logs the public half of the key, never the seed.
  log::log_event(SIGNER_LOG_TARGET, log::LogLevel::Info, "morva-persist: local identity loaded",
                 {{"local_key_id", config.key_id}, {"local_pubkey_b64", base64_encode(*public_key)}});
  return std::make_shared<const LocalSigner>(config.key_id,
                                             config.pqc_key_path ? config.pqc_key_id : std::nullopt,
                                             *public_key, std::move(seed), nullptr, std::move(pqc));
}

// Passing no seed makes is_software_ false, which sends sign_classical to the hardware signer.
// That signer must not be null, as it is dereferenced there, and public_key must be its own key,
// because sign copies it into the hybrid signature.
std::shared_ptr<const LocalSigner> LocalSigner::with_hardware(std::string key_id,
                                                              keyring::SharedHardwareSigner signer,
                                                              std::array<std::uint8_t, 32> public_key,
                                                              std::optional<std::string> pqc_key_id,
                                                              keyring::SharedPqcSigner pqc_signer) {
  return std::make_shared<const LocalSigner>(std::move(key_id), std::move(pqc_key_id), public_key,
                                             std::nullopt, std::move(signer), std::move(pqc_signer));
}

std::expected<Ed25519Signature, LocalSignerError> LocalSigner::sign_classical(ByteView message) const {
  using Kind = LocalSignerError::Kind;
  // Branches on is_software_, not on software_key_: a software identity whose key could not be
  // built has no hardware signer to fall back on and must end in the error below.
  if (is_software_) {
    if (!software_key_)
      return std::unexpected(LocalSignerError(Kind::ClassicalSign, {}, "signature operation failed"));
    auto signature = software_key_->sign(message);
    if (!signature)
      return std::unexpected(LocalSignerError(Kind::ClassicalSign, {}, "signature operation failed"));
    return *signature;
  }
  auto signature = hardware_->sign(message);
  if (!signature)
    return std::unexpected(LocalSignerError(Kind::ClassicalSign, {}, signature.error().message()));
  // The output array has a fixed size, so the length must be settled before the copy; a longer
  // signature would write past its end.
  if (signature->size() != 64) {
    return std::unexpected(LocalSignerError(
        Kind::ClassicalSign, {},
        fmt::format("hardware signer returned {} bytes, expected 64 (Ed25519)", signature->size())));
  }
  Ed25519Signature out{};
  std::copy(signature->begin(), signature->end(), out.begin());
  return out;
}

std::expected<crypto::HybridSignature, LocalSignerError> LocalSigner::sign(ByteView message) const {
  using Kind = LocalSignerError::Kind;
  // Tested before the classical signature is made, so that a signer without a PQC half does not
  // use its classical key for a result that would be dropped.
  if (!pqc_) return std::unexpected(LocalSignerError(Kind::PqcNotConfigured));
  auto classical = sign_classical(message);
  MORVA_TRY(classical);

  // The PQC signature covers the message followed by the classical signature, so replacing the
  // classical half breaks the PQC half as well. A 100-byte message gives 164 bytes to sign. A
  // verifier has to join the two in this same order.
  Bytes bound(message.begin(), message.end());
  bound.insert(bound.end(), classical->begin(), classical->end());
  auto pqc_signature = pqc_->sign(bound);
  if (!pqc_signature)
    return std::unexpected(LocalSignerError(Kind::PqcSign, {}, pqc_signature.error().message()));
  auto pqc_public = pqc_->public_key();
  if (!pqc_public) return std::unexpected(LocalSignerError(Kind::PqcSign, {}, pqc_public.error().message()));

  crypto::HybridSignature out;
  out.crypto_kind = crypto::MORVA_CRYPTO_KIND;
  out.classical = {crypto::ClassicalAlgorithm::Ed25519, Bytes(classical->begin(), classical->end()),
                   Bytes(public_key_.begin(), public_key_.end())};
  out.pqc = {crypto::PqcAlgorithm::MlDsa65, std::move(*pqc_signature), std::move(*pqc_public)};
  out.mode = crypto::SignatureMode::HybridRequired;
  return out;
}

// Signs the message alone, without the classical signature appended, so the result cannot stand in
// for the PQC half that sign produces.
std::expected<Bytes, LocalSignerError> LocalSigner::sign_pqc_local(ByteView message) const {
  using Kind = LocalSignerError::Kind;
  if (!pqc_) return std::unexpected(LocalSignerError(Kind::PqcNotConfigured));
  auto signature = pqc_->sign(message);
  if (!signature) return std::unexpected(LocalSignerError(Kind::PqcSign, {}, signature.error().message()));
  return std::move(*signature);
}

// Has three outcomes: an empty optional when no PQC signer is configured, which is not an error; a
// PqcSign error when the signer cannot give its key; otherwise the key in base64.
std::expected<std::optional<std::string>, LocalSignerError> LocalSigner::local_pqc_public_key() const {
  if (!pqc_) return std::optional<std::string>();
  auto key = pqc_->public_key();
  if (!key)
    return std::unexpected(LocalSignerError(LocalSignerError::Kind::PqcSign, {}, key.error().message()));
  return std::optional<std::string>(base64_encode(*key));
}

// Refuses whenever a hardware signer is held, although sign_classical could reach it. Software
// identities go on to sign_classical, including its error for a key that could not be built.
std::expected<Ed25519Signature, LocalSignerError> LocalSigner::sign_ed25519(ByteView message) const {
  if (hardware_) {
    return std::unexpected(LocalSignerError(LocalSignerError::Kind::ClassicalSign, {},
                                            "synchronous sign_ed25519 is unavailable for a "
                                            "hardware-custodied classical key (its HardwareSigner::sign is "
                                            "async); use sign_hybrid"));
  }
  return sign_classical(message);
}

keyring::KeyringResult<Bytes> LocalSignerAdapter::public_key() const {
  const auto& key = signer_->public_key();
  return Bytes(key.begin(), key.end());
}

// Calls sign_classical rather than sign_ed25519, so a hardware-held key signs through the adapter
// too. The error becomes SigningFailed with a prefix in front of the original message.
keyring::KeyringResult<Bytes> LocalSignerAdapter::sign(ByteView message) const {
  auto signature = signer_->sign_classical(message);
  if (!signature) {
    return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed,
                                                 "local-signer adapter: " + signature.error().message()));
  }
  return Bytes(signature->begin(), signature->end());
}

keyring::KeyringResult<keyring::PlatformAttestation> LocalSignerAdapter::attestation() const {
  return std::unexpected(adapter_unsupported("attestation"));
}

keyring::KeyringResult<void> LocalSignerAdapter::generate_key(const keyring::KeyGenConfig&) {
  return std::unexpected(adapter_unsupported("generate_key"));
}

// Returns an error rather than false, so that a caller cannot take the refusal for a missing key.
keyring::KeyringResult<bool> LocalSignerAdapter::key_exists(std::string_view) const {
  return std::unexpected(adapter_unsupported("key_exists"));
}

keyring::KeyringResult<void> LocalSignerAdapter::delete_key(std::string_view) {
  return std::unexpected(adapter_unsupported("delete_key"));
}

// With a signer, the id is derived from its configured key id and public key together, so changing
// either input changes what is derived from. Without one, the keyring's id is returned as given.
std::string local_key_id(const LocalSigner* signer, std::string_view keyring_key_id) {
  return signer != nullptr ? verify::derive_key_id(signer->key_id(), signer->public_key())
                           : std::string(keyring_key_id);
}

// The exact comparison runs first and the matcher is asked only when it fails. An empty
// std::function throws when called, hence the test before the call; without a matcher the answer
// is false.
bool is_local_key_id(const LocalSigner* signer, std::string_view keyring_key_id,
                     const std::function<bool(std::string_view)>& extra_matcher, std::string_view candidate) {
  if (candidate == local_key_id(signer, keyring_key_id)) return true;
  return extra_matcher ? extra_matcher(candidate) : false;
}

// Canonical JSON gives equal values equal bytes, which a signature over them needs: {"b":1,"a":2}
// becomes {"a":2,"b":1}. A value that cannot be canonicalized comes back as a backend error.
std::expected<Bytes, records::federation::Error> emit_canonicalize(const json::Value& value) {
  auto bytes = verify::jcs_canonical_bytes(value);
  if (!bytes) {
    return std::unexpected(records::federation::backend("emit_attestation canonicalize: jcs (rfc 8785): " +
                                                        bytes.error().message()));
  }
  return std::move(*bytes);
}

}  // namespace morva::persist::store
