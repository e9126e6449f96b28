// The backends' own federation-key reads behind signed trace ingest: the Ed25519 verifying key of
// a key in force now, the identity an occurrence key speaks for, and the gated row update
// that re-anchors a self-anchored key row.
//
// Invariants: "in force now" is the directory's signing-key rule (federation::signing_key_in_force:
// validity window and revocations) at the current instant, the same on both backends. Nothing here writes
// except `apply_scrub_upgrade`, which rewrites a row only while it is still self-anchored and holds the same
// Ed25519 key. Not here: the rule itself (persist/federation/key_in_force.hpp).
#pragma once

#include "base/bytes.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {
class FederationDirectory;
}

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// A 32-byte Ed25519 public key whose encoding decodes to a curve point.
struct Ed25519VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const Ed25519VerifyingKey&, const Ed25519VerifyingKey&) = default;
};

// Strict standard base64, 32 bytes, a valid compressed Edwards point. Errors (Backend):
// "public_key_base64 decode: {}", "public_key_base64 wrong length: got {}, expected 32",
// "public_key parse: {}".
[[nodiscard]] std::expected<Ed25519VerifyingKey, StoreError> decode_ed25519_public_key_b64(
    std::string_view text);

// The key of `key_id` when it is in force now; none when there is no such key or it is not in
// force. Errors: Backend "lookup_public_key: {}" around the directory's error text, the decode
// errors above.
[[nodiscard]] std::expected<std::optional<Ed25519VerifyingKey>, StoreError> lookup_public_key(
    const SqliteBackend& backend, std::string_view key_id);
[[nodiscard]] std::expected<std::optional<Ed25519VerifyingKey>, StoreError> lookup_public_key(
    const PostgresBackend& backend, std::string_view key_id);

// The whole key row of `key_id` when it is in force at `now` (both public keys, as the directory
// holds them); none when there is no such key or it is not in force. Error: Backend
// "lookup_public_key: {}" around the directory's error text.
[[nodiscard]] std::expected<std::optional<records::KeyRecord>, StoreError> lookup_signing_key(
    const federation::FederationDirectory& directory, std::string_view key_id, Timestamp now);

// The identity key of the first occurrence row naming `occurrence_key_id` (no validity or
// revocation filter); none when no row names it. Error: Backend "resolve_identity_for_occurrence: {}"
// around the directory error's text.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const SqliteBackend& backend, std::string_view occurrence_key_id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const PostgresBackend& backend, std::string_view occurrence_key_id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const federation::FederationDirectory& directory, std::string_view occurrence_key_id);

// How many federation keys have no `valid_until` or one after `now`, and the first five of their
// ids in ascending order: the diagnostics of a signer the directory does not know. SQLite compares
// with `now` bound in the stored time form (text order is time order only within one form).
// Errors: Backend "sample_public_keys: {}" (SQLite), "count_public_keys: {}" /
// "sample_public_keys: {}" (Postgres), or the pool accessor's.
struct ValidKeySample {
  std::uint64_t count = 0;
  std::vector<std::string> first_key_ids;
};
inline constexpr std::int64_t VALID_KEY_SAMPLE_SIZE = 5;
[[nodiscard]] std::expected<ValidKeySample, StoreError> valid_key_sample(const SqliteBackend& backend,
                                                                         Timestamp now);
[[nodiscard]] std::expected<ValidKeySample, StoreError> valid_key_sample(const PostgresBackend& backend);

// The gated update of Engine.adopt_scrub_upgrade, one statement on `db` (the caller holds the
// connection lock). `original_content_hash` is the record's hash as raw bytes (the caller decodes
// its hex). Result: rows changed, 1 when upgraded, 0 when the row is no longer self-anchored or
// holds another Ed25519 key.
[[nodiscard]] std::expected<std::int64_t, SqliteError> apply_scrub_upgrade(SqliteDb& db,
                                                                           const records::KeyRecord& record,
                                                                           ByteView original_content_hash);

}  // namespace morva::persist::store
