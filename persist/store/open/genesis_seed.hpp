// Genesis anchor seeding: every backend open inserts the built-in accord-holder key records into
// federation_keys (leaving a row whose key_id exists untouched), then reads them back and proves
// them against the pinned bootstrap anchor.
//
// Invariants: each insert is its own statement (ON CONFLICT (key_id) DO NOTHING), so a failure
// part-way leaves earlier rows, which the next open seeds again harmlessly. Verification compares
// the WHOLE stored row with the built-in record (not only its Ed25519 key), so a squatted row
// that keeps the anchor's Ed25519 key but carries another ML-DSA-65 key or other fields is
// refused. Nothing here logs; the records' signatures are not re-checked (the pinned anchor is
// the proof).
// Not here: the seed document itself (persist/records/attestations/directory_wrappers.hpp), migrations.
#pragma once

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/store_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

using AnchorKey = std::array<std::uint8_t, 32>;

// Inserts `seed` in order. Errors: InvalidArgument from the Ed25519 key check or
// "genesis seed algorithm must be 'hybrid' (got '{}')"; Backend "genesis seed insert {key_id}: {}",
// "envelope: {}" / "attestation: {}" / "roles: {}" (SQLite), InvalidArgument
// "original_content_hash hex decode: {}" (Postgres), Backend "backend: pool get ..." (Postgres).
[[nodiscard]] std::expected<void, records::federation::Error> seed_genesis_anchors(
    SqliteBackend& backend, std::span<const records::SignedKeyRecord> seed);
[[nodiscard]] std::expected<void, records::federation::Error> seed_genesis_anchors(
    PostgresBackend& backend, std::span<const records::SignedKeyRecord> seed);

// The stored federation_keys row of `key_id` as a record, or none. Failure: Backend
// "lookup federation_keys: {}".
using KeyRowLookup =
    std::function<std::expected<std::optional<records::KeyRecord>, records::federation::Error>(
        std::string_view)>;

[[nodiscard]] std::expected<std::optional<records::KeyRecord>, records::federation::Error> lookup_key_row(
    SqliteBackend& backend, std::string_view key_id);
[[nodiscard]] std::expected<std::optional<records::KeyRecord>, records::federation::Error> lookup_key_row(
    PostgresBackend& backend, std::string_view key_id);

// Checks every seed record's stored row, in seed order, then that the seeded Ed25519 keys are
// exactly `anchor` (duplicates collapse). Errors: StoreError::Open at stage "genesis anchor", its
// cause one of
//   "lookup {k}: {error}", "accord holder {k} not seeded",
//   "accord holder {k} present with a divergent pubkey (anchor squatting)",
//   "accord holder {k} present with a divergent record (anchor squatting)",
//   "{k} pubkey b64: {}", "{k} pubkey not 32 bytes", "seeded holder {k} is not a pinned anchor key",
//   "seeded anchor set (n={}) does not equal accord_holder_bootstrap_anchor() (n={})".
// `instant_tolerance_ns` is the largest difference accepted between a stored and a built-in time
// (Postgres keeps microseconds only).
[[nodiscard]] std::expected<void, StoreError> verify_seeded_anchors(
    std::span<const records::SignedKeyRecord> seed, std::span<const AnchorKey> anchor,
    const KeyRowLookup& lookup, std::uint32_t instant_tolerance_ns = 0);

}  // namespace morva::persist::store
