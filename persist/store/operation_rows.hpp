// Row mappers of the SQLite queue sweeps, the edge detection listing and the one-text-column
// reads (erasure targets, claimed queue ids). Each reads the current row of its statement by
// position and returns the column values or the library's first column error; times stay text
// for the operation to parse.
//
// Invariants: no row is skipped or repaired; only the columns marked optional accept NULL.
// Not here: the statements and what the sweeps do with the rows.
#pragma once

#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace morva::persist::store {

// SELECT queue_id, enqueued_at, ttl_seconds ... (TTL sweep)
struct TtlSweepRow {
  std::string queue_id;
  std::string enqueued_at;
  std::int64_t ttl_seconds = 0;
};
[[nodiscard]] std::expected<TtlSweepRow, SqliteError> sqlite_ttl_sweep_row(const SqliteStatement& stmt);

// SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts,
// enqueued_at, ttl_seconds ... (acknowledgement time-out sweep)
struct AckTimeoutRow {
  std::string queue_id;
  std::string transport_delivered_at;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::string enqueued_at;
  std::int64_t ttl_seconds = 0;
};
[[nodiscard]] std::expected<AckTimeoutRow, SqliteError> sqlite_ack_timeout_row(const SqliteStatement& stmt);

// SELECT detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity,
// signature, signing_key_id, signature_verified, persist_row_hash FROM edge_detection_events ...
struct EdgeDetectionRow {
  std::string detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity,
      signature, signing_key_id;
  std::int64_t signature_verified = 0;
  std::string persist_row_hash;
};
[[nodiscard]] std::expected<EdgeDetectionRow, SqliteError> sqlite_edge_detection_row(
    const SqliteStatement& stmt);

// Column 0 as text.
[[nodiscard]] std::expected<std::string, SqliteError> sqlite_first_text_row(const SqliteStatement& stmt);

}  // namespace morva::persist::store
