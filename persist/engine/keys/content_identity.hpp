// The node's content-KEM identity and its identity aggregate: an X25519 and ML-KEM-768 key pair
// minted on first use and kept in the database, its private halves sealed under the
// content-at-rest master, which is itself stored sealed under a key-encryption key kept in a
// 0600 file outside the database.
//
// Invariants: the first row written wins, on both tables and on both backends (insert that skips
// a taken id, then read back the stored row); every call draws fresh candidates and drops them
// when a row exists. The master, the key-encryption key and the private keys are never returned
// or logged. Every failure is BlobError backend.
// Not here: the aggregate record and its hash (records/keys), the transport check and the key
// generation and sealing (federation/identity_aggregate.hpp), the Python method.
#pragma once

#include "morva-crypto/primitives.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/keys/local_identity_aggregate.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace morva::persist::engine::keys {

// The key-encryption key's file name inside the engine's data directory.
inline constexpr const char* CONTENT_KEK_FILE_NAME = ".content-at-rest.kek";

// The 32-byte key-encryption key of `dir`/.content-at-rest.kek, created (0600, never replacing
// a file another process installed first) when missing. Refusals: "content-at-rest key {path}:
// {}" for a failed directory, write or read, "... has mode {octal}, expected 0600",
// "... is {} bytes, expected 32", "... is not a regular file".
[[nodiscard]] std::expected<crypto::Secret<32>, records::BlobError> load_or_create_content_kek(
    const std::filesystem::path& dir);

struct ContentIdentityPubkeys {
  std::string x25519_pubkey_b64;
  std::string ml_kem_768_pubkey_b64;
  friend bool operator==(const ContentIdentityPubkeys&, const ContentIdentityPubkeys&) = default;
};

// Loads or creates the content master (sealed under `kek`; a stored plain base64 of 32 bytes is
// read as the master) and then the content-KEM identity; returns the public texts as stored.
[[nodiscard]] std::expected<ContentIdentityPubkeys, records::BlobError> load_or_init_content_identity(
    const BackendDispatch& backend, crypto::FixedView<32> kek);

// Why an aggregate could not be built: the local signer's PQC step, or everything after it.
using AggregateError = std::variant<store::LocalSignerError, records::BlobError>;

// The aggregate of the local signer (required: the caller checks), the optional transport pair
// and the content identity, the key-encryption key taken from `kek_dir`. Order: PQC public key,
// key-encryption key, content identity, transport check, time.
[[nodiscard]] std::expected<records::LocalIdentityAggregate, AggregateError> local_identity_aggregate(
    const EngineHandles& handles, const std::filesystem::path& kek_dir,
    const std::optional<std::string>& transport_x25519_b64,
    const std::optional<std::string>& transport_ed25519_b64);

}  // namespace morva::persist::engine::keys
