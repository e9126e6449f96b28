// Typed reads of one column of a PostgreSQL result row, and the store's Postgres row helpers.
// A read names its column by name or by 0-based position and asks for one value type; it succeeds
// only when the column's SQL type is one that type accepts (no widening: an int4 column does not
// read as a 64-bit integer) and, for a non-optional type, the value is not NULL. A refusal is the
// client-side PgError "decode column {column}: {reason}", whose text each error family wraps as its own
// backend variant: `pg_dir_get_*` federation::Error, `pg_store_get_*` StoreError, `pg_blob_get_*` BlobError,
// `pg_queue_get_*` OutboundQueueError, `pg_analytics_get_*` QueryError, `pg_detect_get_*` DerivedError.
//
// Invariants: values are copied out of the result; the row may be dropped after the read.
// Not here: running statements, the decoders of whole records that other operations own.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::store {

// One row of a result; the result must outlive it.
struct PgRow {
  const PgResult* result = nullptr;
  int row = 0;
};

// A column by name (the first of that name) or by position; or by name once found at a position
// (`PgColumn::placed`): read at that position, named in errors by its name, as a name would be.
struct PgColumn {
  struct Placed {
    std::string_view name;
    int position = -1;  // below 0: the result has no column of that name
  };
  std::variant<std::string_view, int, Placed> ref;
  PgColumn(std::string_view name) : ref(name) {}               // NOLINT: names read naturally at call sites
  PgColumn(const char* name) : ref(std::string_view(name)) {}  // NOLINT
  PgColumn(int position) : ref(position) {}                    // NOLINT
  PgColumn(Placed placed) : ref(placed) {}                     // NOLINT
  // The column `name` of `result`, found once for reading many rows.
  [[nodiscard]] static Placed placed(const PgResult& result, std::string_view name);
  // The name as given, or the position in decimal.
  [[nodiscard]] std::string text() const;
};

// The value types a column reads as; std::optional<T> of each reads NULL as none.
//   std::string (text, varchar, bpchar, name)   std::int16_t (int2)   std::int32_t (int4)
//   std::int64_t (int8)   double (float8)   bool (boolean)   Bytes (bytea)   Timestamp (timestamptz)
//   json::Value (json, jsonb)   Uuid (uuid)
// Error: a client-side PgError "decode column {}: {}".
template <class T>
[[nodiscard]] std::expected<T, PgError> pg_read(PgRow row, PgColumn column);

// A text[] (or varchar[]) column in the server's text output form: none for NULL. Errors
// "decode column {}: {}" for a missing column, another SQL type, a NULL element, a nested array
// or text that is not an array literal.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, PgError> pg_read_text_array(
    PgRow row, std::string_view column);

// ---- error families: each wraps a refused read as its enumeration's backend variant ------------
struct PgDirFamily {
  using Error = ::morva::persist::records::federation::Error;
  static Error backend(std::string text) {
    return ::morva::persist::records::federation::backend(std::move(text));
  }
};
struct PgStoreFamily {
  using Error = StoreError;
  static Error backend(std::string text) { return StoreError::backend(std::move(text)); }
};
struct PgBlobFamily {
  using Error = ::morva::persist::records::BlobError;
  static Error backend(std::string text) {
    return ::morva::persist::records::BlobError::backend(std::move(text));
  }
};
struct PgQueueFamily {
  using Error = ::morva::persist::records::OutboundQueueError;
  static Error backend(std::string text) {
    return {::morva::persist::records::OutboundQueueError::Kind::Backend, std::move(text)};
  }
};
struct PgAnalyticsFamily {
  using Error = QueryError;
  static Error backend(std::string text) { return QueryError::backend(std::move(text)); }
};
struct PgDetectFamily {
  using Error = DerivedError;
  static Error backend(std::string text) { return DerivedError(DerivedError::Backend{std::move(text)}); }
};

template <class Family, class T>
using PgGot = std::expected<T, typename Family::Error>;

template <class Family, class T>
[[nodiscard]] PgGot<Family, T> pg_family_get(PgRow row, PgColumn column) {
  auto v = pg_read<T>(row, column);
  if (!v) return std::unexpected(Family::backend(std::move(v.error().message)));
  return std::move(*v);
}

// By value type, for decoders that pick the type generically.
template <class T>
[[nodiscard]] PgGot<PgStoreFamily, T> pg_store_get(PgRow row, PgColumn column) {
  return pg_family_get<PgStoreFamily, T>(row, column);
}
template <class T>
[[nodiscard]] PgGot<PgAnalyticsFamily, T> pg_analytics_get(PgRow row, PgColumn column) {
  return pg_family_get<PgAnalyticsFamily, T>(row, column);
}
template <class T>
[[nodiscard]] PgGot<PgDirFamily, T> pg_dir_get(PgRow row, PgColumn column) {
  return pg_family_get<PgDirFamily, T>(row, column);
}

// ---- named getters: pg_{family}_get_{type}, "_at" by position, fixed columns by their name -----
// clang-format off
[[nodiscard]] inline PgGot<PgDirFamily, std::string> pg_dir_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::string> pg_store_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, std::string> pg_blob_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::string> pg_queue_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::string> pg_analytics_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgDetectFamily, std::string> pg_detect_get_string(PgRow row, std::string_view name) {
  return pg_family_get<PgDetectFamily, std::string>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::string> pg_dir_get_string_at(PgRow row, int position) {
  return pg_family_get<PgDirFamily, std::string>(row, position);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::string> pg_store_get_string_at(PgRow row, int position) {
  return pg_family_get<PgStoreFamily, std::string>(row, position);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::string> pg_queue_get_string_at(PgRow row, int position) {
  return pg_family_get<PgQueueFamily, std::string>(row, position);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<std::string>> pg_dir_get_opt_string(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::optional<std::string>>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::optional<std::string>> pg_store_get_opt_string(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::optional<std::string>>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, std::optional<std::string>> pg_blob_get_opt_string(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, std::optional<std::string>>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::optional<std::string>> pg_queue_get_opt_string(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, std::optional<std::string>>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<std::string>> pg_analytics_get_opt_string(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::optional<std::string>>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::int16_t> pg_store_get_i16(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::int16_t>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::int32_t> pg_dir_get_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::int32_t>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::int32_t> pg_store_get_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::int32_t>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::int32_t> pg_queue_get_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, std::int32_t>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::int32_t> pg_analytics_get_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::int32_t>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::int32_t> pg_queue_get_i32_at(PgRow row, int position) {
  return pg_family_get<PgQueueFamily, std::int32_t>(row, position);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::optional<std::int32_t>> pg_store_get_opt_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::optional<std::int32_t>>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<std::int32_t>> pg_analytics_get_opt_i32(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::optional<std::int32_t>>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::int64_t> pg_dir_get_i64(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::int64_t>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::int64_t> pg_store_get_i64(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, std::int64_t>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, std::int64_t> pg_blob_get_i64(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, std::int64_t>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::int64_t> pg_analytics_get_i64(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::int64_t>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::int64_t> pg_store_get_i64_at(PgRow row, int position) {
  return pg_family_get<PgStoreFamily, std::int64_t>(row, position);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::int64_t> pg_queue_get_i64_at(PgRow row, int position) {
  return pg_family_get<PgQueueFamily, std::int64_t>(row, position);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, double> pg_analytics_get_f64(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, double>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<double>> pg_analytics_get_opt_f64(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::optional<double>>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, bool> pg_dir_get_bool(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, bool>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, bool> pg_store_get_bool(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, bool>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, bool> pg_analytics_get_bool(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, bool>(row, name);
}
[[nodiscard]] inline PgGot<PgDetectFamily, bool> pg_detect_get_bool(PgRow row, std::string_view name) {
  return pg_family_get<PgDetectFamily, bool>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<bool>> pg_analytics_get_opt_bool(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::optional<bool>>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, Bytes> pg_dir_get_bytes(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, Bytes>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, Bytes> pg_store_get_bytes(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, Bytes>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, Bytes> pg_blob_get_bytes(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, Bytes>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, Bytes> pg_queue_get_bytes(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, Bytes>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, Timestamp> pg_dir_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, Timestamp> pg_store_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, Timestamp> pg_blob_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, Timestamp> pg_queue_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, Timestamp> pg_analytics_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgDetectFamily, Timestamp> pg_detect_get_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgDetectFamily, Timestamp>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, Timestamp> pg_dir_get_ts_at(PgRow row, int position) {
  return pg_family_get<PgDirFamily, Timestamp>(row, position);
}
[[nodiscard]] inline PgGot<PgQueueFamily, Timestamp> pg_queue_get_ts_at(PgRow row, int position) {
  return pg_family_get<PgQueueFamily, Timestamp>(row, position);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<Timestamp>> pg_dir_get_opt_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::optional<Timestamp>>(row, name);
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::optional<Timestamp>> pg_queue_get_opt_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgQueueFamily, std::optional<Timestamp>>(row, name);
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<Timestamp>> pg_analytics_get_opt_ts(PgRow row, std::string_view name) {
  return pg_family_get<PgAnalyticsFamily, std::optional<Timestamp>>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<Timestamp>> pg_dir_get_opt_ts_at(PgRow row, int position) {
  return pg_family_get<PgDirFamily, std::optional<Timestamp>>(row, position);
}
[[nodiscard]] inline PgGot<PgDetectFamily, Uuid> pg_detect_get_uuid(PgRow row, std::string_view name) {
  return pg_family_get<PgDetectFamily, Uuid>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, json::Value> pg_dir_get_json(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, json::Value>(row, name);
}
[[nodiscard]] inline PgGot<PgStoreFamily, json::Value> pg_store_get_json(PgRow row, std::string_view name) {
  return pg_family_get<PgStoreFamily, json::Value>(row, name);
}
[[nodiscard]] inline PgGot<PgBlobFamily, json::Value> pg_blob_get_json(PgRow row, std::string_view name) {
  return pg_family_get<PgBlobFamily, json::Value>(row, name);
}
[[nodiscard]] inline PgGot<PgDetectFamily, json::Value> pg_detect_get_json(PgRow row, std::string_view name) {
  return pg_family_get<PgDetectFamily, json::Value>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<json::Value>> pg_dir_get_opt_json(PgRow row, std::string_view name) {
  return pg_family_get<PgDirFamily, std::optional<json::Value>>(row, name);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<std::string>> pg_dir_get_opt_string_first(PgRow row) {
  return pg_family_get<PgDirFamily, std::optional<std::string>>(row, 0);
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<double>> pg_dir_get_weight(PgRow row) {
  return pg_family_get<PgDirFamily, std::optional<double>>(row, "weight");
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::optional<double>> pg_store_get_cost_usd(PgRow row) {
  return pg_family_get<PgStoreFamily, std::optional<double>>(row, "cost_usd");
}
[[nodiscard]] inline PgGot<PgStoreFamily, std::optional<Timestamp>> pg_store_get_scrub_timestamp(PgRow row) {
  return pg_family_get<PgStoreFamily, std::optional<Timestamp>>(row, "scrub_timestamp");
}
[[nodiscard]] inline PgGot<PgQueueFamily, bool> pg_queue_get_requires_ack(PgRow row) {
  return pg_family_get<PgQueueFamily, bool>(row, "requires_ack");
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::int64_t> pg_queue_get_ttl_seconds(PgRow row) {
  return pg_family_get<PgQueueFamily, std::int64_t>(row, "ttl_seconds");
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::optional<std::int64_t>> pg_queue_get_ack_timeout_seconds(PgRow row) {
  return pg_family_get<PgQueueFamily, std::optional<std::int64_t>>(row, "ack_timeout_seconds");
}
[[nodiscard]] inline PgGot<PgQueueFamily, std::optional<Bytes>> pg_queue_get_ack_envelope_bytes(PgRow row) {
  return pg_family_get<PgQueueFamily, std::optional<Bytes>>(row, "ack_envelope_bytes");
}
[[nodiscard]] inline PgGot<PgAnalyticsFamily, std::optional<std::int64_t>> pg_analytics_get_parent_event_id(PgRow row) {
  return pg_family_get<PgAnalyticsFamily, std::optional<std::int64_t>>(row, "parent_event_id");
}
[[nodiscard]] inline PgGot<PgDirFamily, std::optional<std::vector<std::string>>> pg_dir_get_trust_domains(PgRow row) {
  auto v = pg_read_text_array(row, "trust_domains");
  if (!v) return std::unexpected(PgDirFamily::backend(std::move(v.error().message)));
  return std::move(*v);
}
// clang-format on

// ---- row helpers --------------------------------------------------------------------------------

// Column 0 of every row as text, in row order; the first failure ends the collection.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> pg_row_first_text(const PgResult& result);

// A text[] parameter: every element double-quoted, '"' and '\\' escaped.
[[nodiscard]] PgParam pg_text_array_param(std::span<const std::string> values);

// A timestamptz parameter: the instant as RFC 3339 text with nine fraction digits and +00:00.
[[nodiscard]] std::string pg_timestamp_text(Timestamp t);
// The same text, appended to `out`.
void append_pg_timestamp_text(std::string& out, Timestamp t);

}  // namespace morva::persist::store
