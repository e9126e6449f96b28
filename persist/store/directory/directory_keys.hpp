// The federation_keys insert shared by key registration, the operator's peer declaration and the
// genesis seed: one statement per backend and one binding of a key record's 18 columns.
//
// Invariants: the values follow KEY_RECORD_COLUMNS; absent optional fields and an empty role
// list bind as NULL; the insert skips a taken key_id, so the caller decides what a taken one means.
// Not here: the checks before the insert and the reads after it (directory_keys.cpp,
// directory_peers.cpp, genesis_seed.cpp).
#pragma once

#include "base/bytes.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <array>
#include <string>

namespace morva::persist::store {

inline constexpr std::size_t KEY_RECORD_COLUMN_COUNT = 18;

extern const std::string SQLITE_KEY_INSERT_SQL;
extern const std::string PG_KEY_INSERT_SQL;

// `content_hash` is the decoded original_content_hash, stored as bytes.
[[nodiscard]] std::array<SqliteValue, KEY_RECORD_COLUMN_COUNT> sqlite_key_values(
    const records::KeyRecord& record, Bytes content_hash);
[[nodiscard]] std::array<PgParam, KEY_RECORD_COLUMN_COUNT> pg_key_params(const records::KeyRecord& record,
                                                                         ByteView content_hash);

}  // namespace morva::persist::store
