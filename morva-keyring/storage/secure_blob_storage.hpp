// SecureBlobStorage: the interface through which the engine and the edge keep named secret
// blobs (wallet seeds, transport identities), and `keyring_data_dir`, the rule that picks the
// directory of the keyring's own keys.
//
// Implementations are shared (std::shared_ptr) and thread-safe; every operation may block on the
// file system. `remove` is the interface's delete operation (a C++ keyword).
#pragma once

#include "morva-crypto/primitives.hpp"
#include "morva-keyring/signer.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morva::keyring {

class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;
  // Stores `secret` under `key_id`, replacing an earlier blob atomically.
  [[nodiscard]] virtual KeyringResult<void> store(std::string_view key_id, ByteView secret) const = 0;
  // The secret of `key_id`; a key id that was never stored is `KeyNotFound` with the key id.
  [[nodiscard]] virtual KeyringResult<crypto::SecretBytes> load(std::string_view key_id) const = 0;
  [[nodiscard]] virtual bool exists(std::string_view key_id) const = 0;
  // Removes the blob of `key_id`; an absent blob is success.
  [[nodiscard]] virtual KeyringResult<void> remove(std::string_view key_id) const = 0;
  // The stored key ids, in directory order.
  [[nodiscard]] virtual KeyringResult<std::vector<std::string>> list_keys() const = 0;
  [[nodiscard]] virtual bool is_hardware_backed() const = 0;
  // A multi-line diagnostic text.
  [[nodiscard]] virtual std::string describe() const = 0;
};

using SharedSecureBlobStorage = std::shared_ptr<SecureBlobStorage>;

// The key directory: `MORVA_DATA_DIR` when set to valid UTF-8 (unchanged, even relative or
// empty); else "morva-verify" under the XDG user data directory (`XDG_DATA_HOME` when absolute,
// else ".local/share" under `HOME`, or under the password database's home when `HOME` is unset
// or empty); else ".". The directory is not created.
[[nodiscard]] std::filesystem::path keyring_data_dir();

}  // namespace morva::keyring
