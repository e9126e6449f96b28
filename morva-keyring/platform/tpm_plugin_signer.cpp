// TpmPluginSigner: construction, signing under the plugin lock, and the attestation sequence
// (probe or create the attestation key, quote, endorsement certificate).
#include "morva-keyring/platform/tpm_plugin_signer.hpp"

#include "base/time.hpp"
#include "base/try.hpp"
#include "morva-keyring/storage/file_names.hpp"
#include "morva-keyring/storage/secret_file.hpp"

#include <cerrno>
#include <unistd.h>

namespace morva::keyring {
namespace {

// Signs and attests with a key kept as a plugin-made blob in a file named after its alias.
// Creation reads that blob, or has the plugin make one and saves it, and then keeps it in memory,
// so signing does not go back to the disk. Signing and attesting both take plugin_lock_ around
// their plugin calls, because the plugin wrapper has no lock of its own. Attesting uses a second
// blob file, made when needed, and settles for a record without evidence when the plugin cannot
// produce a quote.
constexpr std::size_t ATTESTATION_NONCE_LEN = 32;
constexpr std::size_t AK_PROBE_NONCE_LEN = 16;

// Both the answer when no quote can be had and the base that attest fills in after a successful
// one.
TpmAttestation minimal_record() {
  return TpmAttestation{"2.0", "unknown", false, std::nullopt, std::nullopt, std::nullopt};
}

// A clock set before 1970 gives a negative count, which is clamped to 0; a plain cast would turn
// -1 into 18446744073709551615.
std::uint64_t now_unix_seconds() {
  std::int64_t seconds = Timestamp::now().unix_seconds();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

KeyringResult<std::unique_ptr<TpmPluginSigner>> TpmPluginSigner::create(
    std::string alias, const std::filesystem::path& key_dir) {
  // Checked before loading, so a bad alias never gets as far as running plugin code.
  // create_with_plugin checks again because it can be called directly.
  MORVA_TRY(validate_alias(alias));
  auto plugin = TpmPlugin::load();
  MORVA_TRY(plugin);
  return create_with_plugin(std::move(*plugin), std::move(alias), key_dir);
}

KeyringResult<std::unique_ptr<TpmPluginSigner>> TpmPluginSigner::create_with_plugin(
    TpmPlugin plugin, std::string alias, const std::filesystem::path& key_dir) {
  MORVA_TRY(validate_alias(alias));
  // Both plugin tests come before the directory is created, so an unusable plugin leaves nothing
  // on disk.
  if (!plugin.is_available())
    return std::unexpected(KeyringError::unsupported("morva-tpm-plugin reports no usable TPM device"));
  if (!plugin.has_signer_group())
    return std::unexpected(KeyringError::unsupported("morva-tpm-plugin has no signer path (ABI v1)"));
  if (auto made = ensure_private_directory(key_dir); !made) {
    return std::unexpected(KeyringError::storage_failed("create storage dir: " + made.error().message()));
  }
  std::filesystem::path signer_path = key_dir / (alias + ".tpmplugin_signer");
  std::filesystem::path ak_path = key_dir / (alias + ".tpmplugin_ak");

  const auto read_signer_blob = [&]() -> KeyringResult<Bytes> {
    auto content = read_file(signer_path);
    if (!content)
      return std::unexpected(
          KeyringError::storage_failed("read signer blob: " + system_error_text(content.error())));
    return Bytes(content->view().begin(), content->view().end());
  };
  Bytes signer_blob;
  if (path_metadata_readable(signer_path)) {
    auto existing = read_signer_blob();
    MORVA_TRY(existing);
    signer_blob = std::move(*existing);
  } else {
    auto created = plugin.signer_create();
    MORVA_TRY(created);
    // The earlier look at the path may be out of date by now. KeepExisting makes the write itself
    // decide, so a key that another process has just saved is not overwritten. A new blob is used
    // only once it is on disk.
    auto written = write_secret_file(signer_path, *created, ReplaceMode::KeepExisting);
    if (written) {
      signer_blob = std::move(*created);
    } else if (written.error().already_exists()) {
      // Another process created this alias's key first; its key is the one on disk, so use it.
      auto existing = read_signer_blob();
      MORVA_TRY(existing);
      signer_blob = std::move(*existing);
    } else {
      return std::unexpected(tpm_file_write_error(written.error()));
    }
  }
  // Asked of the blob finally chosen, so a stored blob the plugin rejects fails here and not at
  // the first signature.
  auto public_key = plugin.signer_public(signer_blob);
  MORVA_TRY(public_key);
  return std::make_unique<TpmPluginSigner>(ConstructionTag{}, std::move(plugin), std::move(alias),
                                           std::move(signer_path), std::move(ak_path), std::move(signer_blob),
                                           std::move(*public_key));
}

KeyringResult<Bytes> TpmPluginSigner::sign(ByteView message) const {
  PoisonableMutex::Guard guard(plugin_lock_);
  if (guard.was_poisoned())
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareError, "TPM plugin lock poisoned"));
  return plugin_.signer_sign(signer_blob_, message);
}

KeyringResult<PlatformAttestation> TpmPluginSigner::attestation() const {
  std::array<std::uint8_t, ATTESTATION_NONCE_LEN> nonce{};
  if (plugin_.has_attestation_group()) {
    // Random bytes are drawn only when a quote is possible. Otherwise the nonce goes unused, and a
    // failing random source should not cost the caller the minimal record.
    if (auto drawn = crypto::os_random_fill(nonce); !drawn) {
      return std::unexpected(KeyringError(KeyringError::Kind::OperationFailed, drawn.error().message()));
    }
  }
  return attest(nonce);
}

KeyringResult<PlatformAttestation> TpmPluginSigner::attestation_with_nonce(ByteView nonce) const {
  return attest(nonce);
}

// Call with plugin_lock_ held, as it makes plugin calls. It returns the stored attestation key if
// it still works, else a new one, or nothing if creating or saving that fails.
std::optional<Bytes> TpmPluginSigner::usable_ak_blob() const {
  if (path_metadata_readable(ak_blob_path_)) {
    if (auto content = read_file(ak_blob_path_)) {
      Bytes blob(content->view().begin(), content->view().end());
      const std::array<std::uint8_t, AK_PROBE_NONCE_LEN> probe_nonce{};
      // A trial quote shows whether the plugin still accepts the blob. Its result is thrown away,
      // so a fixed nonce of zeros will do.
      if (plugin_.quote(blob, probe_nonce)) return blob;
    }
  }
  auto created = plugin_.ak_create();
  if (!created) return std::nullopt;
  // Replace, unlike for the signer blob, because a file that failed the trial has to give way.
  if (!write_secret_file(ak_blob_path_, *created, ReplaceMode::Replace)) return std::nullopt;
  return std::move(*created);
}

TpmAttestation TpmPluginSigner::attest(ByteView nonce) const {
  if (!plugin_.has_attestation_group()) return minimal_record();
  // Evidence is still wanted after an abandoned holder: a poisoned lock is used regardless.
  PoisonableMutex::Guard guard(plugin_lock_);
  auto ak_blob = usable_ak_blob();
  if (!ak_blob) return minimal_record();
  auto quote = plugin_.quote(*ak_blob, nonce);
  if (!quote) return minimal_record();
  std::optional<Bytes> ek_cert;
  // The certificate is optional: without it the record still carries the quote.
  if (auto certificate = plugin_.ek_certificate()) ek_cert = std::move(*certificate);

  TpmQuoteData data;
  data.quoted = std::move(quote->quoted);
  data.signature = std::move(quote->signature);
  data.pcr_selection = std::move(quote->pcr_selection);
  // The nonce goes into the record so that a reader can compare it with the one inside the quoted
  // structure.
  data.qualifying_data = Bytes(nonce.begin(), nonce.end());
  data.timestamp = now_unix_seconds();
  TpmAttestation record = minimal_record();
  record.quote = std::move(data);
  record.ek_cert = std::move(ek_cert);
  record.ak_public_key = std::move(quote->ak_public_key);
  return record;
}

// The key was already made or read during creation, so for our own alias there is nothing left to
// do.
KeyringResult<void> TpmPluginSigner::generate_key(const KeyGenConfig& config) {
  if (config.alias != alias_) {
    return std::unexpected(KeyringError::unsupported("TpmPluginSigner holds the key of alias " + alias_ +
                                                     " only; it cannot generate one for " + config.alias));
  }
  return {};
}

// Looks at the file, not at the blob in memory, so it turns false after delete_key even though
// this object can still sign.
KeyringResult<bool> TpmPluginSigner::key_exists(std::string_view alias) const {
  return alias == alias_ && path_metadata_readable(signer_blob_path_);
}

KeyringResult<void> TpmPluginSigner::delete_key(std::string_view alias) {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  // A file that is already gone counts as deleted, so a repeated call succeeds. The attestation
  // key's file is left in place.
  if (::unlink(signer_blob_path_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(KeyringError::storage_failed("delete signer blob: " +
                                                        system_error_text({errno, std::system_category()})));
  }
  return {};
}

}  // namespace morva::keyring
