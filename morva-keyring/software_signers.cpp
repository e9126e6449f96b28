// The three software signers. Log events go to "morva_keyring::software" (ML-DSA-65:
// "morva_keyring::pqc").
#include "morva-keyring/software_signers.hpp"

#include "base/try.hpp"
#include "morva-keyring/keyring_log.hpp"
#include "morva-keyring/storage/file_names.hpp"
#include "morva-keyring/storage/secret_file.hpp"

#include <cerrno>
#include <unistd.h>

namespace morva::keyring {
namespace {

// Implements three signers that keep their private keys in process memory and differ in where the
// key comes from. The Ed25519 signer starts empty and refuses to sign until a key is imported. The
// P-256 signer is built by a factory that loads its key file or generates and writes one, so a
// constructed object already holds a key. The ML-DSA-65 signer is built from a seed its caller
// supplies. Failures are returned as keyring errors, and the helpers below serve the P-256 key
// file and the shared refusals.
constexpr std::size_t P256_KEY_FILE_LEN = 32;
constexpr std::string_view UNUSABLE_SUFFIX = "unusable";

// Logs the text before moving it into the error, so the log and the caller see the same message.
KeyringError storage_error(std::string text) {
  log_event(LOG_SOFTWARE, LogLevel::Error, text);
  return KeyringError::storage_failed(std::move(text));
}

KeyringError hardware_required(std::string_view signer) {
  return {KeyringError::Kind::HardwareError,
          "Hardware required but " + std::string(signer) + " has no hardware support"};
}

// Keeps the scalar with the public point derived from it, so the signer receives both and need not
// derive the point again.
struct LoadedKey {
  crypto::Secret<crypto::P256_SCALAR_LEN> key;
  crypto::P256PublicKey public_key{};
};

// An unusable key file is kept for the operator rather than overwritten.
KeyringResult<void> move_unusable_key_file(const std::string& alias, const std::filesystem::path& key_path) {
  auto moved = move_aside(key_path, UNUSABLE_SUFFIX);
  // A failed move ends construction. Going on would leave the unusable file at the path where the
  // new key has to be written.
  if (!moved)
    return std::unexpected(
        storage_error("Failed to move aside unusable key file: " + system_error_text(moved.error())));
  log_event(LOG_SOFTWARE, LogLevel::Warn, "SoftwareSigner: unusable key file moved aside",
            {{"alias", alias}, {"key_path", key_path}, {"moved_to", *moved}});
  return {};
}

// The key in `key_path` when it holds a usable one; nothing when there is no usable key (an
// unusable file has been moved aside); an error when the file cannot be read or moved.
KeyringResult<std::optional<LoadedKey>> read_key_file(const std::string& alias,
                                                      const std::filesystem::path& key_path) {
  auto content = read_file(key_path);
  if (!content) {
    // A missing file is the normal first run and not an error: the empty result tells `create` to
    // generate a key.
    if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    // A read failure may be transient: the key behind it must survive, so construction fails.
    std::string error = system_error_text(content.error());
    log_event(LOG_SOFTWARE, LogLevel::Error, "SoftwareSigner: failed to read key file",
              {{"alias", alias}, {"error", error}});
    // Built directly rather than through `storage_error`, because the event above has already been
    // logged, with the alias; the helper would log the failure a second time.
    return std::unexpected(KeyringError::storage_failed("Failed to read key file: " + error));
  }
  // The size must be settled before the fixed-length `first<32>` below, which requires at least
  // that many bytes. A file of 31 or 33 bytes is moved aside and reported as no key, so `create`
  // goes on to generate one.
  if (content->size() != P256_KEY_FILE_LEN) {
    log_event(LOG_SOFTWARE, LogLevel::Warn, "SoftwareSigner: invalid key file size, generating new key",
              {{"alias", alias}, {"expected", P256_KEY_FILE_LEN}, {"actual", content->size()}});
    MORVA_TRY(move_unusable_key_file(alias, key_path));
    return std::nullopt;
  }
  LoadedKey loaded{content->first<P256_KEY_FILE_LEN>(), {}};
  // Deriving the public key also serves as the validity check: a file can have the right length
  // and still not hold a valid P-256 scalar. Such a file takes the same path as one of the wrong
  // size.
  auto public_key = crypto::p256_public_key(loaded.key);
  if (!public_key) {
    log_event(LOG_SOFTWARE, LogLevel::Warn, "SoftwareSigner: failed to parse key file, generating new key",
              {{"alias", alias}, {"error", public_key.error().text()}});
    MORVA_TRY(move_unusable_key_file(alias, key_path));
    return std::nullopt;
  }
  loaded.public_key = *public_key;
  log_event(LOG_SOFTWARE, LogLevel::Info, "SoftwareSigner: loaded existing key from disk",
            {{"alias", alias}, {"key_path", key_path}});
  return loaded;
}

}  // namespace

// ---- Ed25519SoftwareSigner --------------------------------------------------------------------

Ed25519SoftwareSigner::Ed25519SoftwareSigner(std::string alias) : alias_(std::move(alias)) {
  log_event(LOG_SOFTWARE, LogLevel::Info, "Ed25519SoftwareSigner: created (no key loaded)",
            {{"alias", alias_}});
}

// The new key is built completely before it is assigned, so a bad length or a rejected seed leaves
// the earlier key in use.
KeyringResult<void> Ed25519SoftwareSigner::import_key(ByteView key) {
  // Guards the fixed-size `first` below, which must not be asked for more bytes than the view
  // holds.
  if (key.size() != crypto::ED25519_SEED_LEN) {
    log_event(LOG_SOFTWARE, LogLevel::Error, "import_key: invalid key length",
              {{"alias", alias_}, {"key_len", key.size()}});
    return std::unexpected(KeyringError::invalid_key("Ed25519 key must be 32 bytes, got " +
                                                     std::to_string(key.size()) + " bytes"));
  }
  crypto::Secret<crypto::ED25519_SEED_LEN> seed(key.first<crypto::ED25519_SEED_LEN>());
  auto signing_key = crypto::Ed25519SigningKey::from_seed(seed);
  if (!signing_key) return std::unexpected(KeyringError::invalid_key(signing_key.error().message()));
  key_ = std::move(*signing_key);  // OpenSSL wipes the earlier key as it frees it
  log_event(LOG_SOFTWARE, LogLevel::Info, "Ed25519 key imported successfully", {{"alias", alias_}});
  return {};
}

KeyringResult<Bytes> Ed25519SoftwareSigner::public_key() const {
  // Until `import_key` has succeeded there is nothing to return, and the error carries this
  // signer's own alias.
  if (!key_) return std::unexpected(KeyringError::key_not_found(alias_));
  return Bytes(key_->public_key().begin(), key_->public_key().end());
}

KeyringResult<Bytes> Ed25519SoftwareSigner::sign(ByteView message) const {
  if (!key_) return std::unexpected(KeyringError::key_not_found(alias_));
  auto signature = key_->sign(message);
  if (!signature)
    return std::unexpected(KeyringError(KeyringError::Kind::SigningFailed, signature.error().message()));
  return Bytes(signature->begin(), signature->end());
}

KeyringResult<PlatformAttestation> Ed25519SoftwareSigner::attestation() const {
  return SoftwareAttestation{"vandel-issued", "memory", std::string(ED25519_SOFTWARE_WARNING)};
}

// Fails on both paths. The hardware requirement is tested first, so a caller that insists on
// hardware gets that reason rather than the advice to import a key.
KeyringResult<void> Ed25519SoftwareSigner::generate_key(const KeyGenConfig& config) {
  if (config.require_hardware) return std::unexpected(hardware_required("Ed25519SoftwareSigner"));
  log_event(LOG_SOFTWARE, LogLevel::Warn,
            "Ed25519SoftwareSigner::generate_key called - use import_key instead for Vandel keys",
            {{"alias", config.alias}});
  return std::unexpected(
      KeyringError::unsupported("Ed25519SoftwareSigner does not generate keys; use import_key"));
}

KeyringResult<bool> Ed25519SoftwareSigner::key_exists(std::string_view alias) const {
  // Both conditions matter: before an import even the signer's own alias reports false.
  return key_.has_value() && alias == alias_;
}

KeyringResult<void> Ed25519SoftwareSigner::delete_key(std::string_view alias) {
  // The alias is compared first, so a foreign one gets `KeyNotFound` naming the requested alias,
  // not the one held here.
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  log_event(LOG_SOFTWARE, LogLevel::Info, "Ed25519 key deletion requested", {{"alias", alias_}});
  return std::unexpected(KeyringError::unsupported(
      "Ed25519SoftwareSigner keeps its key in memory only; there is nothing to delete"));
}

// ---- SoftwareSigner ----------------------------------------------------------------------------

KeyringResult<std::unique_ptr<SoftwareSigner>> SoftwareSigner::create(std::string alias,
                                                                      const std::filesystem::path& key_dir) {
  // Must run before the path is built, because the alias becomes part of a file name. With alias
  // "node" the file is "node.p256.key" inside `key_dir`.
  MORVA_TRY(validate_alias(alias));
  std::filesystem::path key_path = key_dir / (alias + ".p256.key");
  log_event(LOG_SOFTWARE, LogLevel::Info, "SoftwareSigner: initializing with persistent storage",
            {{"alias", alias}, {"key_path", key_path}});
  // The directory has to exist before the loop, since a first run writes the key file into it.
  if (auto made = ensure_private_directory(key_path.parent_path()); !made) {
    return std::unexpected(storage_error("Failed to create key directory: " + made.error().message()));
  }

  std::optional<LoadedKey> key;
  // A second round only when another process created the file between our read and our write.
  for (int round = 0; round < 3 && !key; ++round) {
    // An error here, such as an unreadable file or a failed move, leaves `create` at once. Only an
    // empty result, meaning the path held no usable key, leads on to generation.
    auto existing = read_key_file(alias, key_path);
    MORVA_TRY(existing);
    if (*existing) {
      key = std::move(*existing);
      break;
    }
    log_event(LOG_SOFTWARE, LogLevel::Info, "SoftwareSigner: generating new ECDSA P-256 key",
              {{"alias", alias}});
    auto fresh = crypto::p256_generate_private_key();
    if (!fresh)
      return std::unexpected(KeyringError(KeyringError::Kind::KeyGenerationFailed, fresh.error().message()));
    // Derived before the write, so a key whose public half cannot be computed never reaches the
    // disk.
    auto public_key = crypto::p256_public_key(*fresh);
    if (!public_key)
      return std::unexpected(
          KeyringError(KeyringError::Kind::KeyGenerationFailed, public_key.error().message()));
    // `KeepExisting` makes the write fail when a file is already there, so a key stored by another
    // process since the read is not replaced.
    auto written = write_secret_file(key_path, *fresh, ReplaceMode::KeepExisting);
    if (!written) {
      // The freshly generated key is dropped and the next round reads the file that won. If
      // process A writes between B's read and B's write, B loads A's key in its second round and
      // both sign with the same one.
      if (written.error().already_exists()) continue;
      return std::unexpected(
          storage_error("Failed to write key file: " + system_error_text(written.error().error)));
    }
    log_event(LOG_SOFTWARE, LogLevel::Info, "SoftwareSigner: new key generated and saved to disk",
              {{"alias", alias}, {"key_path", key_path}});
    key = LoadedKey{*fresh, *public_key};
  }
  // Reached without a key only when all three rounds found no usable key and then lost the write
  // to an existing file. The caller gets that as a `file_exists` storage error instead of an
  // endless retry.
  if (!key) {
    return std::unexpected(storage_error("Failed to write key file: " +
                                         system_error_text(std::make_error_code(std::errc::file_exists))));
  }
  log_event(LOG_SOFTWARE, LogLevel::Info, "SoftwareSigner: NO HARDWARE BINDING");
  // `alias` and `key_path` are moved from here, so log events that use them must come earlier.
  return std::make_unique<SoftwareSigner>(ConstructionTag{}, key->key, key->public_key, std::move(alias),
                                          std::move(key_path));
}

KeyringResult<Bytes> SoftwareSigner::public_key() const {
  return Bytes(public_key_.begin(), public_key_.end());
}

KeyringResult<Bytes> SoftwareSigner::sign(ByteView message) const {
  auto signature = crypto::p256_sign(key_, message);
  if (!signature)
    return std::unexpected(KeyringError(KeyringError::Kind::SigningFailed, signature.error().message()));
  return Bytes(signature->begin(), signature->end());
}

KeyringResult<PlatformAttestation> SoftwareSigner::attestation() const {
  // The storage text is "file:" followed by the path, so "/keys/a.p256.key" is reported as
  // "file:/keys/a.p256.key".
  return SoftwareAttestation{"random", "file:" + key_path_.string(), std::string(P256_SOFTWARE_WARNING)};
}

// Generates nothing, because `create` has already made or loaded the key; the call only checks
// that the request fits this signer. The hardware test comes first, so it decides the error even
// when the alias is wrong too.
KeyringResult<void> SoftwareSigner::generate_key(const KeyGenConfig& config) {
  if (config.require_hardware) return std::unexpected(hardware_required("SoftwareSigner"));
  if (config.alias != alias_) {
    return std::unexpected(KeyringError::unsupported("SoftwareSigner holds the key of alias " + alias_ +
                                                     " only; it cannot generate one for " + config.alias));
  }
  log_event(LOG_SOFTWARE, LogLevel::Info, "Software key already generated and persisted",
            {{"alias", config.alias}, {"key_path", key_path_}});
  return {};
}

KeyringResult<bool> SoftwareSigner::key_exists(std::string_view alias) const { return alias == alias_; }

KeyringResult<void> SoftwareSigner::delete_key(std::string_view alias) {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  if (::unlink(key_path_.c_str()) != 0) {
    // A file that is already gone counts as deleted, so a repeated call succeeds. `errno` is read
    // straight after `unlink`, before another call can change it.
    if (errno == ENOENT) return {};
    return std::unexpected(KeyringError::storage_failed("Failed to delete key file: " +
                                                        system_error_text({errno, std::system_category()})));
  }
  log_event(LOG_SOFTWARE, LogLevel::Info, "Software key deleted from disk",
            {{"alias", alias_}, {"key_path", key_path_}});
  return {};
}

// ---- MlDsa65SoftwareSigner ---------------------------------------------------------------------

KeyringResult<std::unique_ptr<MlDsa65SoftwareSigner>> MlDsa65SoftwareSigner::from_seed(
    std::string alias, ByteView seed, std::optional<std::filesystem::path> seed_path) {
  // The seed length is not checked here; the key-pair builder decides, and its refusal becomes
  // `InvalidKey`. `seed_path` is only recorded for later reports, and this function does not open
  // it.
  auto pair = crypto::mldsa65_keypair_from_seed(seed);
  if (!pair) return std::unexpected(KeyringError::invalid_key(pair.error().message()));
  // Logged before the construction below, which moves `alias` away.
  log_event(LOG_PQC, LogLevel::Info, "MlDsa65SoftwareSigner: key imported from bytes", {{"alias", alias}});
  log_event(LOG_PQC, LogLevel::Info,
            "MlDsa65SoftwareSigner: NO HARDWARE BINDING — software-only PQC signing, suitable for cold-path "
            "fill-in");
  return std::make_unique<MlDsa65SoftwareSigner>(ConstructionTag{}, std::move(alias), std::move(*pair),
                                                 std::move(seed_path));
}

KeyringResult<Bytes> MlDsa65SoftwareSigner::public_key() const {
  // The key pair is held in an optional, so it is tested before it is dereferenced; `sign` does
  // the same.
  if (!key_pair_) return std::unexpected(KeyringError::key_not_found(alias_));
  return crypto::mldsa65_public_key(*key_pair_);
}

KeyringResult<Bytes> MlDsa65SoftwareSigner::sign(ByteView message) const {
  if (!key_pair_) return std::unexpected(KeyringError::key_not_found(alias_));
  return crypto::mldsa65_sign(*key_pair_, message);
}

KeyringResult<PlatformAttestation> MlDsa65SoftwareSigner::attestation() const {
  // A recorded path "/k/a.seed" gives "software-file:/k/a.seed", and no path gives "memory". The
  // prefix differs from the "file:" that `SoftwareSigner` uses, so code that reads these texts
  // must accept both.
  std::string storage = key_path_ ? "software-file:" + key_path_->string() : "memory";
  return SoftwareAttestation{"seed-bytes-or-file", std::move(storage), std::string(MLDSA65_SOFTWARE_WARNING)};
}

// Depends on the same optional path as `attestation`, so the two agree on whether the key is
// file-backed or in memory.
StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  if (key_path_) return StorageSoftwareFile{*key_path_};
  return StorageInMemory{};
}

}  // namespace morva::keyring
