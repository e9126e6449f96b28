// The backends' own federation-key reads behind signed trace ingest: the Ed25519 verifying key of
// a key in force now, the identity an occurrence key speaks for, and the gated row update
// that re-anchors a self-anchored key row.
//
// Invariants: "in force now" is the directory's signing-key rule (federation::signing_key_in_force:
// validity window and revocations) at the current instant, the same on both backends. Nothing here writes
// except `apply_scrub_upgrade`, which rewrites a row only while it is still self-anchored and holds the same
// Ed25519 key. Not here: the rule itself (persist/federation/key_in_force.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_error.hpp"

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

// The identity key of the first occurrence row naming `occurrence_key_id` (no validity or
// revocation filter); none when no row names it. Error: Backend "resolve_identity_for_occurrence: {}"
// around the directory error's text.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const SqliteBackend& backend, std::string_view occurrence_key_id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const PostgresBackend& backend, std::string_view occurrence_key_id);

// The gated update of Engine.adopt_scrub_upgrade, one statement on `db` (the caller holds the
// connection lock). `original_content_hash` is the record's hash as raw bytes (the caller decodes
// its hex). Result: rows changed, 1 when upgraded, 0 when the row is no longer self-anchored or
// holds another Ed25519 key.
[[nodiscard]] std::expected<std::int64_t, SqliteError> apply_scrub_upgrade(SqliteDb& db,
                                                                           const records::KeyRecord& record,
                                                                           ByteView original_content_hash);

}  // namespace morva::persist::store
