// PluginTpmSecureBlobStorage: minting or unsealing the master seed, and the blob operations.
#include "morva-keyring/storage/plugin_tpm_secure_blob_storage.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-keyring/storage/blob_cipher.hpp"
#include "morva-keyring/storage/file_names.hpp"
#include "morva-keyring/storage/secret_file.hpp"
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include <cerrno>
#include <unistd.h>

namespace morva::keyring {
namespace {

// Keeps secrets as separately encrypted files under one 32-byte seed that the plugin seals. create
// loads the plugin and hands it to create_with_plugin, which unseals the seed file if there is one
// and otherwise draws, seals and writes a new seed. The object then holds the plain seed, and
// store and load encrypt and decrypt with it without calling the plugin again. blob_path and
// list_keys depend on the same file name form: one encodes the key id, the other decodes it, so
// they must change together.
constexpr std::size_t MASTER_SEED_LEN = 32;
constexpr std::string_view BLOB_SUFFIX = ".tpmp_blob";

// The master seed inside a sealed-seed file.
KeyringResult<crypto::Secret<MASTER_SEED_LEN>> unseal_seed_file(const TpmPlugin& plugin,
                                                                const std::filesystem::path& path) {
  auto sealed = read_file(path);
  if (!sealed)
    return std::unexpected(
        KeyringError::storage_failed("read seal file: " + system_error_text(sealed.error())));
  auto unsealed = plugin.unseal(*sealed);
  MORVA_TRY(unsealed);
  crypto::SecretBytes seed(*unsealed);
  // The plugin's output is wiped as soon as it is copied into the wiping buffer, ahead of the
  // length check, so the error return below also comes after the wipe.
  crypto::secure_wipe(*unsealed);
  // The length must be settled before first() takes 32 bytes; an output of 31 bytes ends here as a
  // HardwareError.
  if (seed.size() != MASTER_SEED_LEN) {
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareError,
                                        "unsealed master has " + std::to_string(seed.size()) +
                                            " bytes, expected " + std::to_string(MASTER_SEED_LEN)));
  }
  return seed.first<MASTER_SEED_LEN>();
}

}  // namespace

KeyringResult<std::unique_ptr<PluginTpmSecureBlobStorage>> PluginTpmSecureBlobStorage::create(
    std::string alias, std::filesystem::path storage_dir) {
  // Checked before loading, so a bad alias is reported even where the plugin cannot be loaded.
  // create_with_plugin checks again because it can be called directly.
  MORVA_TRY(validate_alias(alias));
  auto plugin = TpmPlugin::load();
  MORVA_TRY(plugin);
  return create_with_plugin(std::move(*plugin), std::move(alias), std::move(storage_dir));
}

KeyringResult<std::unique_ptr<PluginTpmSecureBlobStorage>> PluginTpmSecureBlobStorage::create_with_plugin(
    TpmPlugin plugin, std::string alias, std::filesystem::path storage_dir) {
  MORVA_TRY(validate_alias(alias));
  if (!plugin.is_available())
    return std::unexpected(KeyringError::unsupported("morva-tpm-plugin reports no usable TPM device"));
  if (auto made = ensure_private_directory(storage_dir); !made) {
    return std::unexpected(KeyringError::storage_failed("create storage dir: " + made.error().message()));
  }
  // No object exists yet to ask for sealed_seed_path(), so the name is built here as well; the two
  // must stay equal.
  std::filesystem::path seal_path = storage_dir / (alias + ".tpmplugin_seal");

  crypto::Secret<MASTER_SEED_LEN> seed;
  // An existing seed file is unsealed or the call fails. A failed unseal never leads to a new
  // seed, because blobs already written under the old one could not be opened with it.
  if (path_metadata_readable(seal_path)) {
    auto unsealed = unseal_seed_file(plugin, seal_path);
    MORVA_TRY(unsealed);
    seed = *unsealed;
  } else {
    (void)archive_superseded_keys(storage_dir, alias, "morva-tpm-plugin");
    if (auto drawn = crypto::os_random_fill(seed.span()); !drawn) {
      return std::unexpected(KeyringError(KeyringError::Kind::OperationFailed, drawn.error().message()));
    }
    // Sealing comes before any write, so a plugin failure leaves no seed file and a later call can
    // mint again.
    auto sealed = plugin.seal(seed);
    MORVA_TRY(sealed);
    // KeepExisting settles a race between processes: the check above may be out of date by now,
    // and the file that got there first stays.
    auto written = write_secret_file(seal_path, *sealed, ReplaceMode::KeepExisting);
    if (!written) {
      if (!written.error().already_exists()) return std::unexpected(tpm_file_write_error(written.error()));
      // Another process sealed a seed first; blobs will be written under that one.
      auto unsealed = unseal_seed_file(plugin, seal_path);
      MORVA_TRY(unsealed);
      seed = *unsealed;
    }
  }
  return std::make_unique<PluginTpmSecureBlobStorage>(ConstructionTag{}, std::move(alias),
                                                      std::move(storage_dir), std::move(plugin), seed);
}

std::filesystem::path PluginTpmSecureBlobStorage::sealed_seed_path() const {
  return storage_dir_ / (alias_ + ".tpmplugin_seal");
}

std::filesystem::path PluginTpmSecureBlobStorage::blob_path(std::string_view key_id) const {
  // For alias "wallet" and key id "a/b.c" the name is "wallet.a%2Fb%2Ec.tpmp_blob". With the slash
  // encoded, the id cannot add a directory level, and with the dot encoded it stays one segment
  // between the alias and the suffix.
  return storage_dir_ / (alias_ + "." + encode_tpm_key_id(key_id) + std::string(BLOB_SUFFIX));
}

KeyringResult<void> PluginTpmSecureBlobStorage::store(std::string_view key_id, ByteView secret) const {
  // The key id takes part in sealing, so load must pass the same id and the same salt; a blob file
  // copied to another id's name does not decrypt.
  auto content = seal_blob(master_seed_, TPM_BLOB_SALT, key_id, secret);
  if (!content) {
    const char* what = content.error().step == BlobCipherError::Step::Key ? "aes init: " : "encrypt: ";
    return std::unexpected(KeyringError::storage_failed(what + content.error().error.message()));
  }
  // Unlike the seed file, a blob may be overwritten: storing an id again replaces its earlier
  // secret.
  if (auto written = write_secret_file(blob_path(key_id), *content, ReplaceMode::Replace); !written) {
    return std::unexpected(tpm_file_write_error(written.error()));
  }
  return {};
}

KeyringResult<crypto::SecretBytes> PluginTpmSecureBlobStorage::load(std::string_view key_id) const {
  auto content = read_file(blob_path(key_id));
  if (!content) {
    // Reported as KeyNotFound so that a missing identity reads as absent, not as a failure.
    if (content.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(KeyringError::key_not_found(std::string(key_id)));
    }
    return std::unexpected(KeyringError::storage_failed("read blob " + std::string(key_id) + ": " +
                                                        system_error_text(content.error())));
  }
  // A file shorter than the nonce is refused before decryption. One of exactly nonce length passes
  // this check and fails in open_blob instead.
  if (content->size() < BLOB_NONCE_LEN)
    return std::unexpected(KeyringError::storage_failed("ciphertext too short"));
  auto secret = open_blob(master_seed_, TPM_BLOB_SALT, key_id, *content);
  if (!secret) {
    const char* what =
        secret.error().step == BlobCipherError::Step::Key ? "aes init: " : "decrypt (wrong key / corrupt): ";
    return std::unexpected(KeyringError::storage_failed(what + secret.error().error.message()));
  }
  return std::move(*secret);
}

bool PluginTpmSecureBlobStorage::exists(std::string_view key_id) const {
  // Looks at metadata alone, so a damaged blob, or a directory under that name, also counts as
  // existing while load reports an error for it.
  return path_metadata_readable(blob_path(key_id));
}

KeyringResult<void> PluginTpmSecureBlobStorage::remove(std::string_view key_id) const {
  // ENOENT is let through, which makes a repeated remove succeed.
  if (::unlink(blob_path(key_id).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(KeyringError::storage_failed("delete blob " + std::string(key_id) + ": " +
                                                        system_error_text({errno, std::system_category()})));
  }
  return {};
}

KeyringResult<std::vector<std::string>> PluginTpmSecureBlobStorage::list_keys() const {
  std::error_code error;
  // An empty storage directory means the current one; the iterator would report an error for an
  // empty path.
  std::filesystem::directory_iterator it(storage_dir_.empty() ? "." : storage_dir_, error);
  if (error)
    return std::unexpected(KeyringError::storage_failed("read storage dir: " + system_error_text(error)));
  const std::string prefix = alias_ + ".";
  std::vector<std::string> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // "wallet.tpmp_blob" leaves "tpmp_blob", 9 characters against the suffix's 10, and is skipped.
    // "wallet..tpmp_blob" leaves exactly the suffix and so stands for the empty key id. The sealed
    // seed's own file fails the suffix test.
    if (rest.size() < BLOB_SUFFIX.size() || !rest.ends_with(BLOB_SUFFIX)) continue;
    // The encoder is passed along so that names it would not produce are left out: in
    // "wallet.a.b.tpmp_blob" the id part "a.b" holds a bare dot, which the encoder writes as %2E.
    if (auto id = decode_key_id(rest.substr(0, rest.size() - BLOB_SUFFIX.size()), encode_tpm_key_id)) {
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

std::string PluginTpmSecureBlobStorage::describe() const {
  return "PluginTpmSecureBlobStorage:\n- Alias: " + alias_ +
         "\n- Storage dir: " + text::debug_str(storage_dir_.string()) +
         "\n- Backend: morva-tpm-plugin (dlopen)\n- Hardware backed: true";
}

}  // namespace morva::keyring
