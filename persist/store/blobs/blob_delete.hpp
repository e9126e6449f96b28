// Deleting one content-addressed blob row, on either backend: the eviction sweep and the
// eviction of an actor's blobs call it. A digest that is not stored is no error.
#pragma once

#include "persist/records/blobs/stream_merkle.hpp"

#include <array>
#include <cstdint>
#include <expected>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// True when a row was deleted, false when none matched. Failures: Backend "delete_blob: {}"
// (both), Backend "pool get: {StoreError text}" (Postgres).
[[nodiscard]] std::expected<bool, records::BlobError> delete_blob(SqliteBackend& backend,
                                                                  const std::array<std::uint8_t, 32>& sha256);
[[nodiscard]] std::expected<bool, records::BlobError> delete_blob(PostgresBackend& backend,
                                                                  const std::array<std::uint8_t, 32>& sha256);

}  // namespace morva::persist::store
