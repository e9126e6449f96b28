// The federation_keys insert shared by key registration, the operator's peer declaration and the
// genesis seed: one statement per backend and one binding of a key record's 18 columns.
//
// Invariants: the values follow KEY_RECORD_COLUMNS; absent optional fields and an empty role
// list bind as NULL; the insert skips a taken key_id, so the caller decides what a taken one means.
// Not here: the checks before the insert and the reads after it (directory_keys.cpp,
// directory_peers.cpp, genesis_seed.cpp).
#pragma once

#include "base/bytes.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

inline constexpr std::size_t KEY_RECORD_COLUMN_COUNT = 18;

extern const std::string SQLITE_KEY_INSERT_SQL;
extern const std::string PG_KEY_INSERT_SQL;
// The Postgres lookup_public_key's statement and the label of its errors.
extern const std::string PG_BY_KEY_SQL;
inline constexpr std::string_view KEY_LOOKUP_LABEL = "lookup federation_keys";

class PostgresBackend;

// A signer's key row and the revocations of its id (FederationDirectory::signing_rows) in one
// round trip: both statements in one pipeline, prepared once a connection. The key's read errors
// are the call's, each the same as lookup_public_key's; the revocations' read error is kept beside
// the key, as revocations_for's would be. Defined beside revocations_for (directory_revocations.cpp).
[[nodiscard]] federation::Result<federation::FederationDirectory::SigningRows> pg_signing_rows(
    const PostgresBackend& backend, std::string_view key_id);

// `content_hash` is the decoded original_content_hash, stored as bytes.
[[nodiscard]] std::array<SqliteValue, KEY_RECORD_COLUMN_COUNT> sqlite_key_values(
    const records::KeyRecord& record, Bytes content_hash);
[[nodiscard]] std::array<PgParam, KEY_RECORD_COLUMN_COUNT> pg_key_params(const records::KeyRecord& record,
                                                                         ByteView content_hash);

}  // namespace morva::persist::store
