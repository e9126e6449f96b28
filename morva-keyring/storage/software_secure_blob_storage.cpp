// SoftwareSecureBlobStorage and the archiving of a prior installation's key files.
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-keyring/keyring_log.hpp"
#include "morva-keyring/storage/blob_cipher.hpp"
#include "morva-keyring/storage/file_names.hpp"
#include "morva-keyring/storage/secret_file.hpp"

#include <cerrno>
#include <unistd.h>

namespace morva::keyring {
namespace {

// Keeps secrets as sealed files in one directory, next to the master key they are sealed under.
// `store` fetches that key, making one if the alias has none, then seals and replaces the blob;
// `load` reads the blob first, then the key, then opens it. Both get the key through
// `get_encryption_key`, which caches it in the object behind two locks. Listing and archiving work
// from file names alone, so they depend on the layout built by `master_key_path` and `blob_path`.
constexpr std::size_t MASTER_KEY_LEN = 32;
constexpr std::string_view SUPERSEDED_SUFFIX = "superseded-pre-v8";

// Joins the two texts with nothing between them, so callers pass `what` with its trailing ": ".
KeyringError storage_failed(std::string_view what, const std::error_code& error) {
  return KeyringError::storage_failed(std::string(what) + system_error_text(error));
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

KeyringResult<std::unique_ptr<SoftwareSecureBlobStorage>> SoftwareSecureBlobStorage::create(
    std::filesystem::path storage_dir, std::string alias) {
  // The alias becomes part of file names, so it is checked before any directory is made;
  // "../outside" ends here.
  MORVA_TRY(validate_alias(alias));
  if (auto made = ensure_private_directory(storage_dir); !made) {
    return std::unexpected(
        KeyringError::storage_failed("Failed to create storage directory: " + made.error().message()));
  }
  // Logged before the return below, which moves both strings away.
  log_event(LOG_STORAGE, LogLevel::Info, "SoftwareSecureBlobStorage initialized",
            {{"alias", alias}, {"storage_dir", storage_dir}});
  return std::make_unique<SoftwareSecureBlobStorage>(ConstructionTag{}, std::move(storage_dir),
                                                     std::move(alias));
}

std::filesystem::path SoftwareSecureBlobStorage::master_key_path() const {
  return storage_dir_ / (alias_ + ".master.key");
}

// The id is encoded before it enters the name: for alias "wallet", "a/b:c" becomes
// "wallet.a%2Fb%3Ac.blob", a single path component.
std::filesystem::path SoftwareSecureBlobStorage::blob_path(std::string_view key_id) const {
  return storage_dir_ / (alias_ + "." + encode_software_key_id(key_id) + ".blob");
}

// Takes `key_lock_` exclusively. The lock is not recursive, so a caller holding it, even shared,
// would deadlock here.
void SoftwareSecureBlobStorage::set_encryption_key(const crypto::Secret<32>& key) const {
  std::unique_lock lock(key_lock_);
  encryption_key_ = key;
}

// Answers false for an absent file and for nothing else. Any other read failure is an error,
// because `get_encryption_key` takes false as leave to generate a key.
KeyringResult<bool> SoftwareSecureBlobStorage::load_master_key() const {
  auto content = read_file(master_key_path());
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(storage_failed("Failed to read master key: ", content.error()));
  }
  // Must come before the 32-byte view is taken below. A 31-byte file is refused and left as it is.
  if (content->size() != MASTER_KEY_LEN) {
    return std::unexpected(
        KeyringError::storage_failed("Invalid master key length: " + std::to_string(content->size())));
  }
  set_encryption_key(content->first<MASTER_KEY_LEN>());
  log_event(LOG_STORAGE, LogLevel::Debug, "Loaded existing master key");
  return true;
}

// Draws, writes, then caches. Caching comes last so that no blob is sealed under a key that failed
// to reach the disk.
KeyringResult<void> SoftwareSecureBlobStorage::generate_master_key() const {
  crypto::Secret<MASTER_KEY_LEN> key;
  if (auto drawn = crypto::os_random_fill(key.span()); !drawn) {
    return std::unexpected(KeyringError(KeyringError::Kind::KeyGenerationFailed, drawn.error().message()));
  }
  // `KeepExisting` turns a lost race into `already_exists`. Overwriting instead would leave blobs
  // sealed under the other key impossible to open.
  auto written = write_secret_file(master_key_path(), key, ReplaceMode::KeepExisting);
  if (!written) {
    if (written.error().already_exists()) {
      // Another process minted the key between our look and our write: theirs is the key.
      auto loaded = load_master_key();
      MORVA_TRY(loaded);
      // False here means the file vanished again after the write was refused; that is reported,
      // not retried.
      if (*loaded) return {};
      return std::unexpected(KeyringError::storage_failed("Master key not initialized after load"));
    }
    return std::unexpected(storage_failed("Failed to write master key: ", written.error().error));
  }
  set_encryption_key(key);
  log_event(LOG_STORAGE, LogLevel::Info, "Generated and stored random master key");
  return {};
}

// Checks the cache, takes `init_lock_`, checks again, and then loads or creates the key. The
// caller gets a copy, so no lock is held while it seals or opens a blob.
KeyringResult<crypto::Secret<32>> SoftwareSecureBlobStorage::get_encryption_key(
    WhenMissing when_missing) const {
  {
    std::shared_lock lock(key_lock_);
    if (encryption_key_) return *encryption_key_;
  }
  // Held across the file read and the creation, so threads sharing this object do that work once.
  // Other objects and processes do not share this mutex; the `KeepExisting` write settles races
  // with them.
  std::lock_guard init(init_lock_);
  {
    std::shared_lock lock(key_lock_);
    if (encryption_key_) return *encryption_key_;  // another thread initialised it meanwhile
  }
  auto loaded = load_master_key();
  MORVA_TRY(loaded);
  if (!*loaded) {
    if (when_missing == WhenMissing::Fail) {
      // Reading never mints a key: a blob without its master key stays an error.
      return std::unexpected(storage_failed("Failed to read master key: ",
                                            std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    MORVA_TRY(generate_master_key());
  }
  // Taken afresh because `set_encryption_key` needed the lock exclusively in between.
  std::shared_lock lock(key_lock_);
  if (!encryption_key_) {
    return std::unexpected(KeyringError::storage_failed(
        *loaded ? "Master key not initialized after load" : "Master key not initialized after generation"));
  }
  return *encryption_key_;
}

KeyringResult<void> SoftwareSecureBlobStorage::store(std::string_view key_id, ByteView secret) const {
  auto master = get_encryption_key(WhenMissing::Create);
  MORVA_TRY(master);
  // The key id goes into the sealing as well as the file name, so a blob file renamed to another
  // id does not open.
  auto content = seal_blob(*master, SOFTWARE_BLOB_SALT, key_id, secret);
  if (!content) {
    const char* what = content.error().step == BlobCipherError::Step::Key ? "Failed to create cipher: "
                                                                          : "Encryption failed: ";
    return std::unexpected(KeyringError::storage_failed(what + content.error().error.message()));
  }
  std::filesystem::path path = blob_path(key_id);
  // Storing under an id already in use replaces its blob.
  if (auto written = write_secret_file(path, *content, ReplaceMode::Replace); !written) {
    const char* what = written.error().stage == SecretWriteError::Stage::Write ? "Failed to write blob: "
                                                                               : "Failed to rename blob: ";
    return std::unexpected(storage_failed(what, written.error().error));
  }
  log_event(LOG_STORAGE, LogLevel::Debug, "Stored encrypted blob", {{"key_id", key_id}, {"path", path}});
  return {};
}

// The blob is read before the master key, so an unknown id gives `key_not_found` even in a
// directory that has no master key yet.
KeyringResult<crypto::SecretBytes> SoftwareSecureBlobStorage::load(std::string_view key_id) const {
  auto content = read_file(blob_path(key_id));
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(KeyringError::key_not_found(std::string(key_id)));
    }
    return std::unexpected(storage_failed("Failed to read blob: ", content.error()));
  }
  auto master = get_encryption_key(WhenMissing::Fail);
  MORVA_TRY(master);
  // Covers just a missing or partial nonce: 11 bytes stop here, while 12 bytes pass and are
  // refused by `open_blob` as a failed decryption.
  if (content->size() < BLOB_NONCE_LEN)
    return std::unexpected(KeyringError::storage_failed("Encrypted data too short"));
  auto secret = open_blob(*master, SOFTWARE_BLOB_SALT, key_id, *content);
  if (!secret) {
    const char* what = secret.error().step == BlobCipherError::Step::Key ? "Failed to create cipher: "
                                                                         : "Decryption failed: ";
    return std::unexpected(KeyringError::storage_failed(what + secret.error().error.message()));
  }
  log_event(LOG_STORAGE, LogLevel::Debug, "Loaded encrypted blob", {{"key_id", key_id}});
  return std::move(*secret);
}

// Looks at metadata alone, so a damaged blob still counts as existing.
bool SoftwareSecureBlobStorage::exists(std::string_view key_id) const {
  return path_metadata_readable(blob_path(key_id));
}

// Removing an absent blob succeeds without a log line, so the call can be repeated. The master key
// file stays even when the last blob goes.
KeyringResult<void> SoftwareSecureBlobStorage::remove(std::string_view key_id) const {
  if (::unlink(blob_path(key_id).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(storage_failed("Failed to delete blob: ", {errno, std::system_category()}));
  }
  log_event(LOG_STORAGE, LogLevel::Info, "Deleted blob", {{"key_id", key_id}});
  return {};
}

KeyringResult<std::vector<std::string>> SoftwareSecureBlobStorage::list_keys() const {
  std::error_code error;
  // An empty path cannot be iterated, so it is read as the current directory.
  std::filesystem::directory_iterator it(storage_dir_.empty() ? "." : storage_dir_, error);
  if (error) return std::unexpected(storage_failed("Failed to read storage directory: ", error));
  const std::string prefix = alias_ + ".";
  constexpr std::string_view SUFFIX = ".blob";
  std::vector<std::string> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with(prefix) || !ends_with(name, SUFFIX)) continue;
    if (name.size() < prefix.size() + SUFFIX.size()) continue;  // "{alias}.blob": prefix and suffix overlap
    // With prefix "wallet." (7) and suffix ".blob" (5), the 16 characters of "wallet.seed.blob"
    // leave 4 from offset 7, "seed". A name that does not decode, such as "wallet.a%zz.blob", is
    // skipped without failing the listing.
    auto id = decode_key_id(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - SUFFIX.size()),
        encode_software_key_id);
    if (id) ids.push_back(std::move(*id));
  }
  return ids;
}

// A failed listing shows as an empty key list, since this text has no way to return an error.
std::string SoftwareSecureBlobStorage::describe() const {
  auto keys = list_keys();
  return "SoftwareSecureBlobStorage:\n- Alias: " + alias_ +
         "\n- Storage dir: " + text::debug_str(storage_dir_.string()) +
         "\n- Hardware backed: false\n- Stored keys: " +
         text::debug_list(keys ? *keys : std::vector<std::string>{});
}

// Collects matching names first, then renames them one by one. The result holds just the files
// that moved; refusals appear in the log.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> archive_superseded_keys(
    const std::filesystem::path& storage_dir, std::string_view alias, std::string_view backend) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> archived;
  std::error_code error;
  std::filesystem::directory_iterator it(storage_dir.empty() ? "." : storage_dir, error);
  if (error) return archived;
  const std::string prefix = std::string(alias) + ".";
  // These spellings repeat the one in `master_key_path`; a change there has to be made here too.
  const std::string exact[] = {prefix + "master.key", prefix + "tpm_seal", prefix + "tpm_softfallback"};
  std::vector<std::filesystem::path> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    // Skipping names that already carry the suffix makes a second run find nothing. The dot in the
    // prefix keeps alias "wallet" from claiming "walletx.seed.blob".
    if (!is_valid_utf8(name) || ends_with(name, SUPERSEDED_SUFFIX) || !name.starts_with(prefix)) continue;
    // Both endings are needed: ".tpm_blob" does not end in ".blob", as an underscore stands before
    // "blob".
    bool candidate = ends_with(name, ".blob") || ends_with(name, ".tpm_blob");
    for (const std::string& e : exact) candidate = candidate || name == e;
    if (candidate) candidates.push_back(it->path());
  }
  // Renamed only after the listing, so that no entry is seen twice.
  for (const auto& legacy : candidates) {
    auto moved = move_aside(legacy, SUPERSEDED_SUFFIX);
    if (!moved) {
      log_event(LOG_STORAGE, LogLevel::Warn,
                "Found a prior-install key but could not archive it (left in place).",
                {{"alias", alias}, {"legacy", legacy}, {"error", system_error_text(moved.error())}});
      // One refused rename does not stop the remaining files from being archived.
      continue;
    }
    log_event(
        LOG_STORAGE, LogLevel::Warn,
        "KEY SUPERSEDED — a higher-tier backend minted a FRESH key for this alias; a prior-install key was "
        "found and ARCHIVED (not deleted, not silently orphaned). The fresh key is the active one. No "
        "federated/signed state references the old key (no FedIDs minted), so nothing needs re-signing; if "
        "that changes, rotation rides Persist supersede.",
        {{"alias", alias}, {"backend", backend}, {"legacy", legacy}, {"archived", *moved}});
    archived.emplace_back(legacy, *moved);
  }
  return archived;
}

}  // namespace morva::keyring
