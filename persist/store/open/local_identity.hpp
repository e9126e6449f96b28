// The database's record of the engine's local identity: for each node (named by its keyring
// key's public key, so several nodes may share one database) and local key id, the public key it
// was first opened with. A later open of that node under the same key id with another key (a seed
// file replaced or pointed elsewhere) would silently make the node someone else to its peers, so
// it is refused unless the host asks for a rotation, which then records the new key.
//
// Invariants: one row per node and key id; a row changes only by a rotation. Both backends alike.
// Not here: loading the seeds (LocalSigner), the keyring's own signing key.
#pragma once

#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

// One key the engine signs with locally: its id and its public key as standard base64.
struct LocalIdentityKey {
  std::string key_id;
  std::string public_key_b64;
};

// Why a binding check did not pass: the key changed (an argument problem) or the database failed.
struct LocalIdentityError {
  enum class Kind { Changed, Backend };
  Kind kind;
  std::string message;
};

// The environment variable that asks for a rotation: set to any value, a changed key is recorded
// in place of the old one (with a WARN) instead of refused.
inline constexpr const char* ROTATE_LOCAL_IDENTITY_ENV = "MORVA_PERSIST_ROTATE_LOCAL_IDENTITY";

// Records each key not yet bound and compares the others. Changed: "local key {id} is bound in
// this database to public key {old}, but its seed now gives {new}; open it with the seed it was
// created with, or set MORVA_PERSIST_ROTATE_LOCAL_IDENTITY=1 to rotate the node's identity".
// Backend: "local identity binding: {driver text}".
[[nodiscard]] std::expected<void, LocalIdentityError> bind_local_identity(
    const SqliteBackend& backend, std::string_view node_public_key_b64,
    std::span<const LocalIdentityKey> keys, bool rotate);
[[nodiscard]] std::expected<void, LocalIdentityError> bind_local_identity(
    const PostgresBackend& backend, std::string_view node_public_key_b64,
    std::span<const LocalIdentityKey> keys, bool rotate);

}  // namespace morva::persist::store
