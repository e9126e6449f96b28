// Fountain manifests, symbol eviction and aggregation rows on both backends.
//
// Invariants: the manifest read and a delete take the SQLite lock (or a pooled connection)
// separately, as two steps; every stored integer is range-checked into its record width.
// Not here: writing content (the put operations of the engine).
#include "persist/store/fountain/fountain_store.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <limits>

namespace morva::persist::store {
namespace {

// Joins a label and the driver's text as "label: message", for example "read content_aggregation:
// " followed by the driver's words. The labels form part of the error text callers see, so
// changing one changes the documented errors.
StoreError backend_error(std::string_view label, std::string_view message) {
  return StoreError::backend(fmt::format("{}: {}", label, message));
}

// This overload pair gives evict one name to call. The backend's type picks the reader at compile
// time, and both readers answer in the same shape: an error, an empty optional for no manifest, or
// the manifest.
std::expected<std::optional<records::FountainManifestV1>, StoreError> read_manifest(
    const SqliteBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  return sqlite_read_content_manifest(backend, content_id, corpus_kind);
}
std::expected<std::optional<records::FountainManifestV1>, StoreError> read_manifest(
    const PostgresBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  return pg_read_content_manifest(backend, content_id, corpus_kind);
}

// Declared without a body, so just the two specializations below can be linked. An empty `keep`
// deletes the unit's symbols outright; a number keeps that many of the best ranked. The result is
// the number of rows deleted.
template <class Backend>
std::expected<std::uint64_t, StoreError> delete_symbols(const Backend& backend, std::string_view content_id,
                                                        std::string_view corpus_kind,
                                                        std::optional<std::int64_t> keep);

// Ranking and deleting happen in one statement, so the rows counted as kept are the ones present
// when it runs. With 15 symbols and keep = 4, rows numbered 5 to 15 match rn > ?3 and 11 go.
// Symbol_id breaks ties between equal priorities, which makes the choice repeatable. If fewer
// symbols are stored than `keep`, no row matches and the result is 0.
template <>
std::expected<std::uint64_t, StoreError> delete_symbols(const SqliteBackend& backend,
                                                        std::string_view content_id,
                                                        std::string_view corpus_kind,
                                                        std::optional<std::int64_t> keep) {
  // Symbols are keyed by (content_id, corpus_kind): a unit of another kind keeps its symbols.
  std::string_view sql =
      keep ? "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 AND symbol_id IN ( "
             "SELECT "
             "symbol_id FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, "
             "symbol_id ASC) "
             "AS rn FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 ) WHERE rn > ?3 )"
           : "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2";
  // The label follows the same condition as the SQL, so a failure tells whether a tier eviction or
  // a hard delete was running.
  std::string_view label = keep ? "evict_fountain_content_to_tier" : "evict_fountain_content_hard_delete";
  // The lock is held to the end of the function, because changes() reports on the connection's
  // latest statement and must be read before another user of the connection runs one.
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(backend_error(label, stmt.error().message));
  // ?1 and ?2 appear twice in the ranked statement but are bound once, as SQLite reuses numbered
  // parameters. ?3 exists in that form alone, so the third value is added under the same
  // condition; binding it to the plain delete would be a range error.
  std::vector<SqliteValue> params = {std::string(content_id), std::string(corpus_kind)};
  if (keep) params.emplace_back(*keep);
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(backend_error(label, bound.error().message));
  // A DELETE without RETURNING yields no rows, so a single step runs it to completion.
  if (auto done = stmt->step(); !done) return std::unexpected(backend_error(label, done.error().message));
  return static_cast<std::uint64_t>(conn->changes());
}

// Same contract and same ranking as the SQLite specialization, so both backends keep the same
// symbol ids for the same rows. A change to the ORDER BY here must be made there too.
template <>
std::expected<std::uint64_t, StoreError> delete_symbols(const PostgresBackend& backend,
                                                        std::string_view content_id,
                                                        std::string_view corpus_kind,
                                                        std::optional<std::int64_t> keep) {
  // Tables carry the morvalens schema, and the inner SELECT is named `ranked` so that the outer
  // WHERE can refer to its row number.
  std::string_view sql =
      keep ? "DELETE FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2 AND "
             "symbol_id IN ( SELECT symbol_id FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY "
             "retention_priority ASC, symbol_id ASC) AS rn FROM morvalens.content_symbols WHERE "
             "content_id = $1 AND corpus_kind = $2 ) ranked WHERE ranked.rn > $3 )"
           : "DELETE FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2";
  std::string_view label = keep ? "evict content_symbols" : "hard_delete content_symbols";
  // Failure to get a connection is returned as it comes, without the label, before any SQL is
  // sent.
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  std::vector<PgParam> params = {PgParam::text(content_id), PgParam::text(corpus_kind)};
  // The count travels as decimal text, so keep = 4 is sent as "4". It is added just for the ranked
  // statement, the one that has a $3.
  if (keep) params.push_back(PgParam::text(std::to_string(*keep)));
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(backend_error(label, done.error().message));
  return done->affected_rows();
}

// Shared path of tier eviction and hard delete: read the manifest, turn the tier into a number of
// symbols to keep, then delete. An empty `tier` means hard delete. That path uses no number from
// the manifest but still needs one to exist, and a manifest that fails its range checks stops the
// delete with that error.
template <class Backend>
std::expected<std::uint64_t, StoreError> evict(const Backend& backend, std::string_view content_id,
                                               std::string_view corpus_kind,
                                               std::optional<records::FountainTier> tier) {
  auto manifest = read_manifest(backend, content_id, corpus_kind);
  MORVA_TRY(manifest);
  // The outer expected has been checked by now; this tests the optional inside it. Symbols stored
  // without a manifest are left alone and reported as 0 deleted, not as an error.
  if (!*manifest) return 0;
  std::optional<std::int64_t> keep;
  if (tier) {
    std::uint64_t kept = records::symbols_kept(*tier, **manifest);
    // The cap matters because the SQL compares `keep` with a signed row number. A count above the
    // int64 maximum would turn negative in the cast, and rn > negative holds for every row, so a
    // request to keep everything would delete everything.
    keep = static_cast<std::int64_t>(std::min<std::uint64_t>(kept, std::numeric_limits<std::int64_t>::max()));
  }
  // An empty `keep` and keep = 0 both remove the unit's symbols, but by different statements and
  // with different error labels: the plain delete for the first, rn > 0 for the second.
  return delete_symbols(backend, content_id, corpus_kind, keep);
}

}  // namespace

// Works in two phases, first checking the six numbers and then assigning them. On an error
// `manifest` is left as the caller passed it, never half filled.
std::expected<void, StoreError> apply_stored_manifest_numbers(const StoredManifestNumbers& stored,
                                                              records::FountainManifestV1& manifest) {
  // The field name passed here ends up in the error text. A stored 65536 or -1 gives
  // "manifest_version out of u16 range" instead of being cut to 0 or 65535.
  auto version = stored_unsigned<std::uint16_t>(stored.manifest_version, "manifest_version");
  MORVA_TRY(version);
  auto n_source = err_n_source_out_of_range(stored.n_source);
  MORVA_TRY(n_source);
  auto k_repair = err_k_repair_out_of_range(stored.k_repair);
  MORVA_TRY(k_repair);
  auto symbol_size = err_symbol_size_out_of_range(stored.symbol_size);
  MORVA_TRY(symbol_size);
  auto length = err_original_content_length_out_of_range(stored.original_content_length);
  MORVA_TRY(length);
  auto min_viable = err_min_viable_symbols_out_of_range(stored.min_viable_symbols);
  MORVA_TRY(min_viable);
  // Assignments start here, after the last check that can return. A new checked field belongs
  // above this point for its check and below it for its assignment.
  manifest.manifest_version = *version;
  manifest.n_source = *n_source;
  manifest.k_repair = *k_repair;
  manifest.symbol_size = *symbol_size;
  manifest.original_content_length = *length;
  manifest.min_viable_symbols = *min_viable;
  return {};
}

// The plain tier converts to a filled optional, which selects the ranked delete in evict, even for
// a tier that keeps 0 symbols.
std::expected<std::uint64_t, StoreError> evict_content_to_tier(const SqliteBackend& backend,
                                                               std::string_view content_id,
                                                               std::string_view corpus_kind,
                                                               records::FountainTier tier) {
  return evict(backend, content_id, corpus_kind, tier);
}
std::expected<std::uint64_t, StoreError> evict_content_to_tier(const PostgresBackend& backend,
                                                               std::string_view content_id,
                                                               std::string_view corpus_kind,
                                                               records::FountainTier tier) {
  return evict(backend, content_id, corpus_kind, tier);
}
// std::nullopt selects the unranked delete. The manifest row is read but not removed, so the unit
// can still be looked up afterwards.
std::expected<std::uint64_t, StoreError> hard_delete_content_symbols(const SqliteBackend& backend,
                                                                     std::string_view content_id,
                                                                     std::string_view corpus_kind) {
  return evict(backend, content_id, corpus_kind, std::nullopt);
}
std::expected<std::uint64_t, StoreError> hard_delete_content_symbols(const PostgresBackend& backend,
                                                                     std::string_view content_id,
                                                                     std::string_view corpus_kind) {
  return evict(backend, content_id, corpus_kind, std::nullopt);
}

std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const SqliteBackend& backend, std::string_view aggregate_content_id) {
  // Declared outside the block so that the row outlives the lock: the query runs under the lock,
  // and decoding the row into a record happens after it is released.
  std::expected<std::optional<AggregationRaw>, SqliteError> raw;
  {
    auto conn = backend.lock();
    raw = sqlite_query_aggregation_row(*conn, aggregate_content_id);
  }
  if (!raw) return std::unexpected(backend_error("read content_aggregation", raw.error().message));
  // A missing row is a success holding an empty optional, so callers must test both the expected
  // and the optional.
  if (!*raw) return std::optional<records::AggregationRecordV1>();
  // The double dereference unwraps the expected and then the optional, both tested above. The raw
  // row is moved from and must not be used after this.
  auto record = sqlite_aggregation_row_to_record(std::move(**raw));
  MORVA_TRY(record);
  return std::optional<records::AggregationRecordV1>(std::move(*record));
}

std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const PostgresBackend& backend, std::string_view aggregate_content_id) {
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  const PgParam params[] = {PgParam::text(aggregate_content_id)};
  auto result = (*conn)->execute(PG_AGGREGATION_BY_ID_SQL, params);
  if (!result) return std::unexpected(backend_error("read content_aggregation", result.error().message));
  if (result->rows() == 0) return std::optional<records::AggregationRecordV1>();
  // PgRow points into `result`, so `result` has to stay alive until the record is built. Row 0 is
  // enough, as the lookup is by aggregate id.
  auto record = pg_row_to_aggregation_record(PgRow{&*result, 0});
  MORVA_TRY(record);
  return std::optional<records::AggregationRecordV1>(std::move(*record));
}

// Both listing readers end here, so the clamping is the same on either backend. Unlike
// apply_stored_manifest_numbers, an out-of-range number does not fail the row; it is shown as 0.
records::FountainHeldMeta fountain_held_meta_of(const HeldContentRow& row) {
  // Gives 0 instead of wrapping: -1 would otherwise become 4294967295, and 4294967297 would become
  // 1.
  auto u32_or_zero = [](std::int64_t v) -> std::uint32_t {
    return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
  };
  records::FountainHeldMeta meta;
  meta.content_id = row.content_id;
  meta.corpus_kind = row.corpus_kind;
  meta.pqc_key_id = row.pqc_key_id;
  meta.original_content_length =
      row.original_content_length < 0 ? 0 : static_cast<std::uint64_t>(row.original_content_length);
  meta.n_source = u32_or_zero(row.n_source);
  meta.k_repair = u32_or_zero(row.k_repair);
  meta.min_viable_symbols = u32_or_zero(row.min_viable_symbols);
  meta.symbol_size = u32_or_zero(row.symbol_size);
  meta.held_symbols = u32_or_zero(row.held);
  // Widened to 64 bits before multiplying, so 5,000,000 symbols of 1,024 bytes give 5,120,000,000
  // and not a product cut to 32 bits. It reads meta.symbol_size, which must therefore be set
  // first; a size clamped to 0 makes the total 0.
  meta.content_bytes = static_cast<std::uint64_t>(row.held < 0 ? 0 : row.held) * meta.symbol_size;
  // find is called just for a JSON object. Any other envelope, a missing key or a non-string value
  // leaves cohort_scope unset, and the row is still listed.
  if (const json::Value* scope = row.envelope.is_object() ? row.envelope.find("cohort_scope") : nullptr;
      scope != nullptr && scope->is_string()) {
    meta.cohort_scope = scope->as_string();
  }
  // Compares the raw values, because clamping could turn the answer round: a stored minimum of
  // 4294967296 would clamp to 0 and make a unit with no symbols look recoverable. A raw minimum of
  // 0 does count as recoverable with nothing held.
  meta.recoverable = row.held >= row.min_viable_symbols;
  meta.admitted_at = row.admitted_at;
  return meta;
}

// Columns are read by position, so the index tables below must be kept in step with the SELECT
// list of SQLITE_HELD_CONTENT_SQL. The first column that fails to read ends the row with its
// error.
std::expected<records::FountainHeldMeta, SqliteError> sqlite_row_to_fountain_held_meta(
    const SqliteStatement& stmt) {
  HeldContentRow row;
  std::string* texts[] = {&row.content_id, &row.corpus_kind, &row.pqc_key_id, &row.admitted_at};
  // Paired by index with `texts`: the fourth entry, admitted_at, sits in column 8, after the
  // numbers.
  const int text_columns[] = {0, 1, 2, 8};
  for (int i = 0; i < 4; ++i) {
    auto t = sqlite_read<std::string>(stmt, text_columns[i]);
    MORVA_TRY(t);
    *texts[i] = std::move(*t);
  }
  std::int64_t* ints[] = {&row.original_content_length, &row.n_source,    &row.k_repair,
                          &row.min_viable_symbols,      &row.symbol_size, &row.held};
  // Jumps from 7 to 9 because column 8 is the admission time; 9 is the counted `held`, and the
  // envelope follows in 10.
  const int int_columns[] = {3, 4, 5, 6, 7, 9};
  for (int i = 0; i < 6; ++i) {
    auto v = sqlite_read<std::int64_t>(stmt, int_columns[i]);
    MORVA_TRY(v);
    *ints[i] = *v;
  }
  // A damaged stored value fails the listing rather than passing as a real-looking one.
  if (auto at = sqlite_parse_stored_time(row.admitted_at, "content_manifest", "admitted_at"); !at)
    return std::unexpected(sqlite_conversion_error(8, at.error().message));
  // A view avoids a copy of the JSON text. It is parsed at once, before the statement can step on
  // and invalidate the column's memory.
  auto envelope = sqlite_read<std::string_view>(stmt, 10);
  MORVA_TRY(envelope);
  auto doc = json::parse_text(*envelope);
  if (!doc)
    return std::unexpected(sqlite_conversion_error(10, "content_manifest.envelope: " + doc.error().text()));
  row.envelope = std::move(*doc);
  return fountain_held_meta_of(row);
}

// Columns are found by name, so their order in PG_HELD_CONTENT_SQL is free, but the names are not:
// `held` exists through its AS alias.
std::expected<records::FountainHeldMeta, StoreError> pg_row_to_fountain_held_meta(PgRow pg) {
  HeldContentRow row;
  std::pair<const char*, std::string*> texts[] = {
      {"content_id", &row.content_id}, {"corpus_kind", &row.corpus_kind}, {"pqc_key_id", &row.pqc_key_id}};
  for (auto& [name, out] : texts) {
    auto t = pg_store_get<std::string>(pg, name);
    MORVA_TRY(t);
    *out = std::move(*t);
  }
  std::pair<const char*, std::int64_t*> ints[] = {{"original_content_length", &row.original_content_length},
                                                  {"n_source", &row.n_source},
                                                  {"k_repair", &row.k_repair},
                                                  {"min_viable_symbols", &row.min_viable_symbols},
                                                  {"symbol_size", &row.symbol_size},
                                                  {"held", &row.held}};
  for (auto& [name, out] : ints) {
    auto v = pg_store_get<std::int64_t>(pg, name);
    MORVA_TRY(v);
    *out = *v;
  }
  // Decoded as a timestamp and then formatted, whereas the SQLite reader checks the stored text
  // and passes it on unchanged.
  auto admitted = pg_store_get<Timestamp>(pg, "admitted_at");
  MORVA_TRY(admitted);
  row.admitted_at = to_rfc3339(*admitted, Rfc3339Form::utc_offset);
  auto envelope = pg_store_get<json::Value>(pg, "envelope");
  MORVA_TRY(envelope);
  row.envelope = std::move(*envelope);
  return fountain_held_meta_of(row);
}

// Expects content_id, symbol_id, retention_priority and symbol_bytes as columns 0 to 3. The
// integers stay signed 64-bit as stored; no range check or clamping happens here.
std::expected<ContentSymbolRaw, SqliteError> sqlite_row_to_content_symbol_raw(const SqliteStatement& stmt) {
  auto id = sqlite_read<std::string>(stmt, 0);
  MORVA_TRY(id);
  auto symbol_id = sqlite_read<std::int64_t>(stmt, 1);
  MORVA_TRY(symbol_id);
  auto priority = sqlite_read<std::int64_t>(stmt, 2);
  MORVA_TRY(priority);
  auto bytes = sqlite_read<Bytes>(stmt, 3);
  MORVA_TRY(bytes);
  return ContentSymbolRaw{std::move(*id), *symbol_id, *priority, std::move(*bytes)};
}

}  // namespace morva::persist::store
