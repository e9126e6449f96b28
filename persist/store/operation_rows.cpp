// Positional row mappers of the queue sweeps, detection listing and one-text reads.
//
// Invariants: columns are read in their listed order; the first failing column is the row's error.
// Not here: parsing the time texts (the sweeps' own rule).
#include "persist/store/operation_rows.hpp"

#include "persist/store/sqlite/sqlite_row.hpp"

namespace morva::persist::store {
namespace {

template <class T>
bool read_at(const SqliteStatement& stmt, int column, T& out, std::optional<SqliteError>& error) {
  if (error) return false;
  auto v = sqlite_read<T>(stmt, column);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

std::expected<TtlSweepRow, SqliteError> sqlite_ttl_sweep_row(const SqliteStatement& stmt) {
  TtlSweepRow r;
  std::optional<SqliteError> e;
  read_at(stmt, 0, r.queue_id, e);
  read_at(stmt, 1, r.enqueued_at, e);
  read_at(stmt, 2, r.ttl_seconds, e);
  if (e) return std::unexpected(std::move(*e));
  return r;
}

std::expected<AckTimeoutRow, SqliteError> sqlite_ack_timeout_row(const SqliteStatement& stmt) {
  AckTimeoutRow r;
  std::optional<SqliteError> e;
  read_at(stmt, 0, r.queue_id, e);
  read_at(stmt, 1, r.transport_delivered_at, e);
  read_at(stmt, 2, r.ack_timeout_seconds, e);
  read_at(stmt, 3, r.attempt_count, e);
  read_at(stmt, 4, r.max_attempts, e);
  read_at(stmt, 5, r.enqueued_at, e);
  read_at(stmt, 6, r.ttl_seconds, e);
  if (e) return std::unexpected(std::move(*e));
  return r;
}

std::expected<EdgeDetectionRow, SqliteError> sqlite_edge_detection_row(const SqliteStatement& stmt) {
  EdgeDetectionRow r;
  std::optional<SqliteError> e;
  std::string* texts[] = {&r.detection_id, &r.tenant_id, &r.detector_kind, &r.subject_key_id, &r.observed_at,
                          &r.evidence,     &r.severity,  &r.signature,     &r.signing_key_id};
  for (int i = 0; i < 9; ++i) read_at(stmt, i, *texts[i], e);
  read_at(stmt, 9, r.signature_verified, e);
  read_at(stmt, 10, r.persist_row_hash, e);
  if (e) return std::unexpected(std::move(*e));
  return r;
}

std::expected<std::string, SqliteError> sqlite_first_text_row(const SqliteStatement& stmt) {
  return sqlite_read<std::string>(stmt, 0);
}

}  // namespace morva::persist::store
