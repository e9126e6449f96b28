// The select list and the row reader, which reads column after column and keeps the first refusal.
#include "persist/store/queue/sqlite_outbound_queue_rows.hpp"

#include "persist/records/enums.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

namespace morva::persist::store {
namespace {

constexpr std::string_view TABLE = "edge_outbound_queue";
// These three positions go only into errors; the values themselves are asked for by column name.
// They have to follow the order of the select list, or an error points at the wrong column.
constexpr int BODY_SHA256_POSITION = 6;
constexpr int STATUS_POSITION = 8;
constexpr int ABANDONED_REASON_POSITION = 15;

// Reads column after column into the row; the first refusal is kept and later reads are skipped.
class QueueRowReader {
 public:
  explicit QueueRowReader(const SqliteStatement& row) : row_(row) {}

  // Returns true only when this column was read. On false, out keeps what it held, so a caller may
  // look at it only after true.
  template <class T>
  bool read(std::string_view column, T& out) {
    if (error_) return false;
    auto v = sqlite_read<T>(row_, column);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return true;
  }
  bool read_time(std::string_view column, int position, Timestamp& out) {
    if (error_) return false;
    auto v = sqlite_read_stored_time(row_, {TABLE, column, position});
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return true;
  }
  // The type of out picks the overload: a field declared optional comes here, a plain Timestamp
  // goes to the one above.
  bool read_time(std::string_view column, int position, std::optional<Timestamp>& out) {
    if (error_) return false;
    auto v = sqlite_read_optional_stored_time(row_, {TABLE, column, position});
    if (!v) return fail(std::move(v.error()));
    out = *v;
    return true;
  }
  bool fail(SqliteError error) {
    // Callers also report values that were read but not understood through here, and a refusal
    // already kept is not overwritten.
    if (!error_) error_ = std::move(error);
    return false;
  }
  // A mutable reference, so that the caller can move the error out.
  [[nodiscard]] std::optional<SqliteError>& error() { return error_; }

 private:
  // Borrowed: the statement must outlive the reader and stay on the same row while it reads.
  const SqliteStatement& row_;
  std::optional<SqliteError> error_;
};

}  // namespace

std::expected<records::OutboundQueueRow, SqliteError> sqlite_row_to_outbound_queue_row(
    const SqliteStatement& row) {
  records::OutboundQueueRow r;
  QueueRowReader in(row);
  std::string status;
  // The order of reads decides which error is reported: a row with both an unknown status and a
  // bad enqueued_at reports the status, at position 8, since every later read then returns false
  // at once.
  if (in.read("status", status)) {
    if (auto s = records::outbound_status_from_column(status))
      r.status = *s;
    else
      in.fail(sqlite_conversion_error(STATUS_POSITION, "unknown status: " + status));
  }
  std::optional<std::string> reason;
  // The read succeeds with an empty optional when there is no reason, and the row's field then
  // keeps its default.
  if (in.read("abandoned_reason", reason) && reason) {
    if (auto a = records::abandon_reason_from_column(*reason))
      r.abandoned_reason = *a;
    else
      in.fail(sqlite_conversion_error(ABANDONED_REASON_POSITION, "unknown abandoned_reason: " + *reason));
  }
  ByteView digest;
  if (in.read("body_sha256", digest)) {
    // Checked before the copy, which is bounded only by the source: a longer blob would write past
    // the end of the field, and a shorter one would leave its tail unfilled.
    if (digest.size() != r.body_sha256.size())
      in.fail(SqliteError{
          SQLITE_MISMATCH, SQLITE_MISMATCH,
          fmt::format("Conversion error from type Blob at index: {}, body_sha256 wrong length: {}",
                      BODY_SHA256_POSITION, digest.size())});
    else
      std::ranges::copy(digest, r.body_sha256.begin());
  }
  // Results are ignored from here on because the reader remembers a failure and the check at the
  // end catches it. Each number is the column's position, handed on with the table and column
  // name.
  in.read_time("enqueued_at", 9, r.enqueued_at);
  in.read_time("next_attempt_after", 10, r.next_attempt_after);
  in.read_time("last_attempt_at", 11, r.last_attempt_at);
  in.read_time("transport_delivered_at", 12, r.transport_delivered_at);
  in.read_time("delivered_at", 13, r.delivered_at);
  in.read_time("abandoned_at", 14, r.abandoned_at);
  in.read_time("ack_received_at", 25, r.ack_received_at);
  in.read_time("claimed_until", 26, r.claimed_until);
  std::int64_t requires_ack = 0;
  // Any value other than zero counts as true: 0 gives false, 1 and 2 both give true.
  if (in.read("requires_ack", requires_ack)) r.requires_ack = requires_ack != 0;
  in.read("queue_id", r.queue_id);
  in.read("sender_key_id", r.sender_key_id);
  in.read("destination_key_id", r.destination_key_id);
  in.read("message_type", r.message_type);
  in.read("edge_schema_version", r.edge_schema_version);
  in.read("envelope_bytes", r.envelope_bytes);
  in.read("body_size_bytes", r.body_size_bytes);
  in.read("attempt_count", r.attempt_count);
  in.read("max_attempts", r.max_attempts);
  in.read("ttl_seconds", r.ttl_seconds);
  in.read("last_error_class", r.last_error_class);
  in.read("last_error_detail", r.last_error_detail);
  in.read("last_transport", r.last_transport);
  in.read("ack_timeout_seconds", r.ack_timeout_seconds);
  in.read("ack_envelope_bytes", r.ack_envelope_bytes);
  in.read("claimed_by", r.claimed_by);
  // The single check for all reads above. A partly filled row is dropped here and never reaches
  // the caller, so a new read belongs before this line.
  if (in.error()) return std::unexpected(std::move(*in.error()));
  return r;
}

}  // namespace morva::persist::store
