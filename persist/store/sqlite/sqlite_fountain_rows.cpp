// Fountain manifest, aggregation and scope-blob rows on SQLite.
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace morva::persist::store {
namespace {

// Reads columns 0, 1, ... of the current row into `fields`, in order, stopping at the first that
// does not read.
template <class... T>
std::expected<void, SqliteError> read_columns(const SqliteStatement& stmt, T&... fields) {
  // SQLite numbers result columns from 0, while bound parameters start at 1.
  int column = 0;
  std::optional<SqliteError> failed;
  // Called once per field by the fold below. A comma fold cannot be left early, so after a failure
  // the remaining calls return at once, and the first error is the one kept. Fields read before it
  // stay filled, which is why callers drop the record on failure.
  auto one = [&](auto& field) {
    if (failed) return;
    // The field's own type selects the reader. Nothing compares column names, so the order of the
    // arguments is the whole mapping.
    auto v = sqlite_read<std::remove_reference_t<decltype(field)>>(stmt, column++);
    if (!v)
      failed = std::move(v.error());
    else
      field = std::move(*v);
  };
  (one(fields), ...);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Runs a prepared one-row statement: none when it returns no row, else the decoded row.
template <class Raw, class Decode>
std::expected<std::optional<Raw>, SqliteError> query_one(SqliteStatement& stmt, Decode decode) {
  // Takes a single step, so any further rows are never looked at. `Raw` cannot be deduced from the
  // arguments, and callers have to name it.
  auto row = stmt.step();
  MORVA_TRY(row);
  if (!*row) return std::optional<Raw>();
  // Has to happen before the statement goes away: callers own it as a local, and the raw record
  // must carry everything it needs out of it.
  auto raw = decode(stmt);
  MORVA_TRY(raw);
  return std::optional<Raw>(std::move(*raw));
}

// The symbol hashes as stored: a JSON array of strings, kept without a hex check.
std::expected<std::vector<std::string>, std::string> parse_symbol_hashes(std::string_view text) {
  // Errors are bare text here, and the caller adds which column was being parsed. An empty array
  // is valid and gives an empty list.
  auto list = json::parse_text(text);
  if (!list) return std::unexpected(list.error().text());
  if (!list->is_array()) return std::unexpected(std::string("invalid type: expected a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(list->as_array().size());
  for (const auto& v : list->as_array()) {
    // One wrong element refuses the whole list: ["ab", 7] fails at the 7 and the "ab" already
    // collected is dropped.
    if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a string element"));
    out.emplace_back(v.as_string());
  }
  return out;
}

records::BlobError blob_backend(std::string text) { return records::BlobError::backend(std::move(text)); }

}  // namespace

std::expected<ContentManifestRaw, SqliteError> sqlite_row_to_content_manifest_raw(
    const SqliteStatement& stmt) {
  ContentManifestRaw r;
  // The order must match the select list of the manifest statement. Swapping two fields of the
  // same type, such as `n_source` and `k_repair`, would still compile and read without an error.
  auto read = read_columns(stmt, r.content_id, r.corpus_kind, r.manifest_version, r.n_source, r.k_repair,
                           r.symbol_size, r.original_content_length, r.min_viable_symbols, r.symbol_hashes,
                           r.envelope, r.signature, r.signature_ml_dsa_65, r.pqc_key_id);
  MORVA_TRY(read);
  return r;
}

std::expected<records::FountainManifestV1, StoreError> content_manifest_from_sqlite_raw(
    ContentManifestRaw raw) {
  // Hashes are parsed first, then the envelope, then the numbers are checked. With several damaged
  // columns the first of these decides the error.
  auto hashes = parse_symbol_hashes(raw.symbol_hashes);
  if (!hashes) return std::unexpected(StoreError::backend("parse symbol_hashes: " + hashes.error()));
  auto envelope = json::parse_text(raw.envelope);
  if (!envelope) return std::unexpected(StoreError::backend("parse envelope: " + envelope.error().text()));
  records::FountainManifestV1 m;
  // Filled by position from the signed values as stored, so the order must follow the struct's
  // declaration.
  const StoredManifestNumbers numbers{
      raw.manifest_version,        raw.n_source,          raw.k_repair, raw.symbol_size,
      raw.original_content_length, raw.min_viable_symbols};
  // Writes the numbers into `m` or returns the error. The text and signature fields are moved in
  // only afterwards, so a refused row never yields a partly filled manifest.
  MORVA_TRY(apply_stored_manifest_numbers(numbers, m));
  m.content_id = std::move(raw.content_id);
  m.corpus_kind = std::move(raw.corpus_kind);
  m.symbol_hashes = std::move(*hashes);
  m.envelope = std::move(*envelope);
  m.signature = std::move(raw.signature);
  m.signature_ml_dsa_65 = std::move(raw.signature_ml_dsa_65);
  m.pqc_key_id = std::move(raw.pqc_key_id);
  return m;
}

std::expected<std::optional<ContentManifestRaw>, SqliteError> sqlite_query_content_manifest_row(
    SqliteDb& db, std::string_view content_id, std::string_view corpus_kind) {
  auto stmt = db.prepare(SQLITE_CONTENT_MANIFEST_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, content_id));
  MORVA_TRY(stmt->bind_text(2, corpus_kind));
  // The raw record is built before `stmt` is destroyed at the end of this function.
  return query_one<ContentManifestRaw>(*stmt, sqlite_row_to_content_manifest_raw);
}

std::expected<std::optional<records::FountainManifestV1>, StoreError> sqlite_read_content_manifest(
    const SqliteBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  // Declared outside the block so that the raw row outlives the lock. The connection is held for
  // the query alone, and the JSON parsing below runs without it.
  std::expected<std::optional<ContentManifestRaw>, SqliteError> raw;
  {
    auto conn = backend.lock();
    raw = sqlite_query_content_manifest_row(*conn, content_id, corpus_kind);
  }
  if (!raw) return std::unexpected(StoreError::backend("read content_manifest: " + raw.error().message));
  // No such manifest is a success with an empty optional, kept apart from the read failure above.
  if (!*raw) return std::optional<records::FountainManifestV1>();
  auto manifest = content_manifest_from_sqlite_raw(std::move(**raw));
  MORVA_TRY(manifest);
  return std::optional<records::FountainManifestV1>(std::move(*manifest));
}

std::expected<AggregationRaw, SqliteError> sqlite_row_to_aggregation_raw(const SqliteStatement& stmt) {
  AggregationRaw r;
  // Matched by position to the aggregation statement's columns, as in the manifest reader.
  auto read = read_columns(stmt, r.aggregate_content_id, r.source_corpus_kind, r.aggregation_level, r.fan_in,
                           r.member_commitment, r.aggregation_meta, r.aggregated_at_unix_ms);
  MORVA_TRY(read);
  return r;
}

std::expected<records::AggregationRecordV1, StoreError> sqlite_aggregation_row_to_record(AggregationRaw raw) {
  // The stored integer is signed and the record's field is not, so the value passes a check before
  // it is converted.
  auto level = stored_unsigned<std::uint64_t>(raw.aggregation_level, "aggregation_level");
  MORVA_TRY(level);
  // Despite its name this returns the checked fan-in on success, and an error only when the value
  // does not fit.
  auto fan_in = err_fan_in_out_of_range(raw.fan_in);
  MORVA_TRY(fan_in);
  // Built by position, after both checks have passed. `aggregated_at_unix_ms` is taken over as
  // stored, with no range check.
  return records::AggregationRecordV1{std::move(raw.aggregate_content_id),
                                      std::move(raw.source_corpus_kind),
                                      *level,
                                      *fan_in,
                                      std::move(raw.member_commitment),
                                      std::move(raw.aggregation_meta),
                                      raw.aggregated_at_unix_ms};
}

std::expected<std::optional<AggregationRaw>, SqliteError> sqlite_query_aggregation_row(
    SqliteDb& db, std::string_view aggregate_content_id) {
  auto stmt = db.prepare(SQLITE_AGGREGATION_BY_ID_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, aggregate_content_id));
  return query_one<AggregationRaw>(*stmt, sqlite_row_to_aggregation_raw);
}

std::expected<ScopeBlobRaw, SqliteError> sqlite_row_to_scope_blob_raw(const SqliteStatement& stmt) {
  ScopeBlobRaw r;
  // The nonce and tag are read at whatever length the row has. Their sizes are checked in the
  // conversion.
  auto read = read_columns(stmt, r.symbol_index, r.nonce, r.ciphertext, r.tag, r.group_dek_epoch);
  MORVA_TRY(read);
  return r;
}

std::expected<records::ScopeBlobSymbol, records::BlobError> scope_blob_from_sqlite_raw(ScopeBlobRaw raw) {
  records::ScopeBlobSymbol out;
  // Accepts 0 to 65535. Without the check, the cast below would turn 65536 into 0 and the blob
  // would pass for another symbol.
  if (raw.symbol_index < 0 || raw.symbol_index > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(blob_backend(
        fmt::format("federation_scope_blobs.symbol_index out of u16 range: {}", raw.symbol_index)));
  // The record's nonce has a fixed size. A longer blob would make the copy below write past its
  // end, and a shorter one would leave bytes that did not come from the row. The tag is checked
  // for the same reason.
  if (raw.nonce.size() != out.nonce.size())
    return std::unexpected(
        blob_backend(fmt::format("federation_scope_blobs.nonce is {} bytes, expected 24", raw.nonce.size())));
  if (raw.tag.size() != out.tag.size())
    return std::unexpected(
        blob_backend(fmt::format("federation_scope_blobs.tag is {} bytes, expected 16", raw.tag.size())));
  out.symbol_index = static_cast<std::uint16_t>(raw.symbol_index);
  std::copy(raw.nonce.begin(), raw.nonce.end(), out.nonce.begin());
  out.ciphertext = std::move(raw.ciphertext);
  std::copy(raw.tag.begin(), raw.tag.end(), out.tag.begin());
  // Unlike the symbol index, a negative epoch is not an error here: -3 becomes 0, the same as a
  // stored 0, while 5 stays 5.
  out.group_dek_epoch = raw.group_dek_epoch > 0 ? static_cast<std::uint64_t>(raw.group_dek_epoch) : 0;
  return out;
}

std::expected<std::optional<ScopeBlobRaw>, SqliteError> sqlite_query_scope_blob(SqliteDb& db,
                                                                                ByteView record_id,
                                                                                std::int64_t symbol_index) {
  auto stmt = db.prepare(SQLITE_SCOPE_BLOB_SQL);
  MORVA_TRY(stmt);
  // Bound as a blob because SQLite never treats a BLOB and a TEXT value as equal, even when their
  // bytes match.
  MORVA_TRY(stmt->bind_blob(1, record_id));
  MORVA_TRY(stmt->bind_int64(2, symbol_index));
  return query_one<ScopeBlobRaw>(*stmt, sqlite_row_to_scope_blob_raw);
}

}  // namespace morva::persist::store
