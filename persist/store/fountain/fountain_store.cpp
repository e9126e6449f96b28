// Fountain manifests, symbol eviction and aggregation rows on both backends.
//
// Invariants: the manifest read and a delete take the SQLite lock (or a pooled connection)
// separately, as two steps; every stored integer is range-checked into its record width.
// Not here: writing content (the put operations of the engine).
#include "persist/store/fountain/fountain_store.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json/json.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view MANIFEST_COLUMNS =
    "content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id";
constexpr std::string_view AGGREGATION_COLUMNS =
    "aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, "
    "aggregated_at_unix_ms";

StoreError backend_error(std::string_view label, std::string_view message) {
  return StoreError::backend(fmt::format("{}: {}", label, message));
}

template <class U>
std::expected<U, StoreError> narrow(std::int64_t value, std::string_view column, std::string_view width) {
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<U>::max())
    return std::unexpected(StoreError::backend(fmt::format("{} out of {} range", column, width)));
  return static_cast<U>(value);
}

// The stored integers of a manifest, before their range checks.
struct ManifestNumbers {
  std::int64_t manifest_version, n_source, k_repair, symbol_size, original_content_length, min_viable_symbols;
};

std::expected<void, StoreError> apply_numbers(const ManifestNumbers& n, records::FountainManifestV1& m) {
  auto version = narrow<std::uint16_t>(n.manifest_version, "manifest_version", "u16");
  if (!version) return std::unexpected(version.error());
  auto n_source = narrow<std::uint32_t>(n.n_source, "n_source", "u32");
  if (!n_source) return std::unexpected(n_source.error());
  auto k_repair = narrow<std::uint32_t>(n.k_repair, "k_repair", "u32");
  if (!k_repair) return std::unexpected(k_repair.error());
  auto symbol_size = narrow<std::uint32_t>(n.symbol_size, "symbol_size", "u32");
  if (!symbol_size) return std::unexpected(symbol_size.error());
  auto length = narrow<std::uint64_t>(n.original_content_length, "original_content_length", "u64");
  if (!length) return std::unexpected(length.error());
  auto min_viable = narrow<std::uint32_t>(n.min_viable_symbols, "min_viable_symbols", "u32");
  if (!min_viable) return std::unexpected(min_viable.error());
  m.manifest_version = *version;
  m.n_source = *n_source;
  m.k_repair = *k_repair;
  m.symbol_size = *symbol_size;
  m.original_content_length = *length;
  m.min_viable_symbols = *min_viable;
  return {};
}

std::expected<std::vector<std::string>, std::string> parse_string_array(std::string_view text) {
  auto list = json::parse_text(text);
  if (!list) return std::unexpected(list.error().text());
  if (!list->is_array()) return std::unexpected(std::string("invalid type: expected a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(list->as_array().size());
  for (const auto& v : list->as_array()) {
    if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a string element"));
    out.push_back(v.as_string());
  }
  return out;
}

// SQLite: the texts and integers of the manifest row, read under the lock.
struct SqliteManifestRow {
  std::string texts[7];  // content_id, corpus_kind, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id
  ManifestNumbers numbers{};
};

std::expected<std::optional<SqliteManifestRow>, SqliteError> read_sqlite_manifest(const SqliteBackend& backend,
                                                                                  std::string_view content_id,
                                                                                  std::string_view corpus_kind) {
  auto conn = backend.lock();
  auto stmt = conn->prepare(fmt::format("SELECT {} FROM content_manifest WHERE content_id = ?1 AND corpus_kind = ?2",
                                        MANIFEST_COLUMNS));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const SqliteValue params[] = {std::string(content_id), std::string(corpus_kind)};
  if (auto bound = bind_values(*stmt, params); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<SqliteManifestRow>();
  SqliteManifestRow out;
  const int text_columns[] = {0, 1, 8, 9, 10, 11, 12};
  for (int i = 0; i < 7; ++i) {
    auto t = sqlite_read<std::string>(*stmt, text_columns[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    out.texts[i] = std::move(*t);
  }
  std::int64_t* numbers[] = {&out.numbers.manifest_version, &out.numbers.n_source,
                             &out.numbers.k_repair,         &out.numbers.symbol_size,
                             &out.numbers.original_content_length, &out.numbers.min_viable_symbols};
  for (int i = 0; i < 6; ++i) {
    auto v = sqlite_read<std::int64_t>(*stmt, 2 + i);
    if (!v) return std::unexpected(std::move(v.error()));
    *numbers[i] = *v;
  }
  return std::optional<SqliteManifestRow>(std::move(out));
}

template <class Backend>
std::expected<std::uint64_t, StoreError> delete_symbols(const Backend& backend, std::string_view content_id,
                                                        std::string_view corpus_kind, std::optional<std::int64_t> keep);

template <>
std::expected<std::uint64_t, StoreError> delete_symbols(const SqliteBackend& backend, std::string_view content_id,
                                                        std::string_view corpus_kind, std::optional<std::int64_t> keep) {
  // Symbols are keyed by (content_id, corpus_kind): a unit of another kind keeps its symbols.
  std::string_view sql =
      keep ? "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 AND symbol_id IN ( SELECT "
             "symbol_id FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) "
             "AS rn FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 ) WHERE rn > ?3 )"
           : "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2";
  std::string_view label = keep ? "evict_fountain_content_to_tier" : "evict_fountain_content_hard_delete";
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(backend_error(label, stmt.error().message));
  std::vector<SqliteValue> params = {std::string(content_id), std::string(corpus_kind)};
  if (keep) params.emplace_back(*keep);
  if (auto bound = bind_values(*stmt, params); !bound) return std::unexpected(backend_error(label, bound.error().message));
  if (auto done = stmt->step(); !done) return std::unexpected(backend_error(label, done.error().message));
  return static_cast<std::uint64_t>(conn->changes());
}

template <>
std::expected<std::uint64_t, StoreError> delete_symbols(const PostgresBackend& backend, std::string_view content_id,
                                                        std::string_view corpus_kind, std::optional<std::int64_t> keep) {
  std::string_view sql = keep ? "DELETE FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2 AND "
                                "symbol_id IN ( SELECT symbol_id FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY "
                                "retention_priority ASC, symbol_id ASC) AS rn FROM morvalens.content_symbols WHERE "
                                "content_id = $1 AND corpus_kind = $2 ) ranked WHERE ranked.rn > $3 )"
                              : "DELETE FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2";
  std::string_view label = keep ? "evict content_symbols" : "hard_delete content_symbols";
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::vector<PgParam> params = {PgParam::text(content_id), PgParam::text(corpus_kind)};
  if (keep) params.push_back(PgParam::text(std::to_string(*keep)));
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(backend_error(label, done.error().message));
  return done->affected_rows();
}

template <class Backend>
std::expected<std::uint64_t, StoreError> evict(const Backend& backend, std::string_view content_id,
                                               std::string_view corpus_kind, std::optional<records::FountainTier> tier) {
  auto manifest = get_content_manifest(backend, content_id, corpus_kind);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return 0;
  std::optional<std::int64_t> keep;
  if (tier) {
    std::uint64_t kept = records::symbols_kept(*tier, **manifest);
    keep = static_cast<std::int64_t>(std::min<std::uint64_t>(kept, std::numeric_limits<std::int64_t>::max()));
  }
  return delete_symbols(backend, content_id, corpus_kind, keep);
}

}  // namespace

std::expected<std::optional<records::FountainManifestV1>, StoreError> get_content_manifest(
    const SqliteBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  auto row = read_sqlite_manifest(backend, content_id, corpus_kind);
  if (!row) return std::unexpected(backend_error("read content_manifest", row.error().message));
  if (!*row) return std::optional<records::FountainManifestV1>();
  auto& r = **row;
  records::FountainManifestV1 m;
  auto hashes = parse_string_array(r.texts[2]);
  if (!hashes) return std::unexpected(backend_error("parse symbol_hashes", hashes.error()));
  auto envelope = json::parse_text(r.texts[3]);
  if (!envelope) return std::unexpected(backend_error("parse envelope", envelope.error().text()));
  if (auto applied = apply_numbers(r.numbers, m); !applied) return std::unexpected(std::move(applied.error()));
  m.content_id = std::move(r.texts[0]);
  m.corpus_kind = std::move(r.texts[1]);
  m.symbol_hashes = std::move(*hashes);
  m.envelope = std::move(*envelope);
  m.signature = std::move(r.texts[4]);
  m.signature_ml_dsa_65 = std::move(r.texts[5]);
  m.pqc_key_id = std::move(r.texts[6]);
  return std::optional<records::FountainManifestV1>(std::move(m));
}

std::expected<std::optional<records::FountainManifestV1>, StoreError> get_content_manifest(
    const PostgresBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const PgParam params[] = {PgParam::text(content_id), PgParam::text(corpus_kind)};
  auto result = (*conn)->execute(
      fmt::format("SELECT {} FROM morvalens.content_manifest WHERE content_id = $1 AND corpus_kind = $2",
                  MANIFEST_COLUMNS),
      params);
  if (!result) return std::unexpected(backend_error("read content_manifest", result.error().message));
  if (result->rows() == 0) return std::optional<records::FountainManifestV1>();
  PgRow row{&*result, 0};
  ManifestNumbers numbers{};
  auto version = pg_store_get<std::int32_t>(row, "manifest_version");
  if (!version) return std::unexpected(std::move(version.error()));
  numbers.manifest_version = *version;
  std::pair<const char*, std::int64_t*> wide[] = {{"n_source", &numbers.n_source},
                                                  {"k_repair", &numbers.k_repair},
                                                  {"symbol_size", &numbers.symbol_size},
                                                  {"original_content_length", &numbers.original_content_length},
                                                  {"min_viable_symbols", &numbers.min_viable_symbols}};
  for (auto& [name, out] : wide) {
    auto v = pg_store_get<std::int64_t>(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    *out = *v;
  }
  records::FountainManifestV1 m;
  auto hashes = pg_store_get<json::Value>(row, "symbol_hashes");
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  if (!hashes->is_array()) return std::unexpected(StoreError::backend("symbol_hashes not a JSON array"));
  for (const auto& h : hashes->as_array()) {
    if (!h.is_string()) return std::unexpected(StoreError::backend("symbol_hashes element not a string"));
    m.symbol_hashes.push_back(h.as_string());
  }
  auto id = pg_store_get<std::string>(row, "content_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto kind = pg_store_get<std::string>(row, "corpus_kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (auto applied = apply_numbers(numbers, m); !applied) return std::unexpected(std::move(applied.error()));
  auto envelope = pg_store_get<json::Value>(row, "envelope");
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  std::string* texts[] = {&m.signature, &m.signature_ml_dsa_65, &m.pqc_key_id};
  const char* names[] = {"signature", "signature_ml_dsa_65", "pqc_key_id"};
  for (int i = 0; i < 3; ++i) {
    auto t = pg_store_get<std::string>(row, names[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  m.content_id = std::move(*id);
  m.corpus_kind = std::move(*kind);
  m.envelope = std::move(*envelope);
  return std::optional<records::FountainManifestV1>(std::move(m));
}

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

std::expected<AggregationRaw, SqliteError> sqlite_row_to_aggregation_raw(const SqliteStatement& stmt) {
  AggregationRaw raw;
  std::string* texts[] = {&raw.aggregate_content_id, &raw.source_corpus_kind, &raw.member_commitment};
  const int text_columns[] = {0, 1, 4};
  std::int64_t* ints[] = {&raw.aggregation_level, &raw.fan_in, &raw.aggregated_at_unix_ms};
  const int int_columns[] = {2, 3, 6};
  for (int i = 0; i < 3; ++i) {
    auto t = sqlite_read<std::string>(stmt, text_columns[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
    auto v = sqlite_read<std::int64_t>(stmt, int_columns[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *ints[i] = *v;
  }
  auto meta = sqlite_read<Bytes>(stmt, 5);
  if (!meta) return std::unexpected(std::move(meta.error()));
  raw.aggregation_meta = std::move(*meta);
  return raw;
}

std::expected<records::AggregationRecordV1, StoreError> sqlite_aggregation_row_to_record(AggregationRaw raw) {
  if (raw.aggregation_level < 0) return std::unexpected(StoreError::backend("aggregation_level out of u64 range"));
  if (raw.fan_in < 0) return std::unexpected(StoreError::backend("fan_in out of u64 range"));
  return records::AggregationRecordV1{std::move(raw.aggregate_content_id), std::move(raw.source_corpus_kind),
                                      static_cast<std::uint64_t>(raw.aggregation_level),
                                      static_cast<std::uint64_t>(raw.fan_in), std::move(raw.member_commitment),
                                      std::move(raw.aggregation_meta), raw.aggregated_at_unix_ms};
}

std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const SqliteBackend& backend, std::string_view aggregate_content_id) {
  std::optional<AggregationRaw> raw;
  {
    auto conn = backend.lock();
    auto stmt = conn->prepare(
        fmt::format("SELECT {} FROM content_aggregation WHERE aggregate_content_id = ?1", AGGREGATION_COLUMNS));
    if (!stmt) return std::unexpected(backend_error("read content_aggregation", stmt.error().message));
    if (auto bound = stmt->bind_text(1, aggregate_content_id); !bound)
      return std::unexpected(backend_error("read content_aggregation", bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(backend_error("read content_aggregation", row.error().message));
    if (!*row) return std::optional<records::AggregationRecordV1>();
    auto read = sqlite_row_to_aggregation_raw(*stmt);
    if (!read) return std::unexpected(backend_error("read content_aggregation", read.error().message));
    raw = std::move(*read);
  }
  auto record = sqlite_aggregation_row_to_record(std::move(*raw));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<records::AggregationRecordV1>(std::move(*record));
}

std::expected<std::optional<records::AggregationRecordV1>, StoreError> get_aggregation(
    const PostgresBackend& backend, std::string_view aggregate_content_id) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const PgParam params[] = {PgParam::text(aggregate_content_id)};
  auto result = (*conn)->execute(
      fmt::format("SELECT {} FROM morvalens.content_aggregation WHERE aggregate_content_id = $1", AGGREGATION_COLUMNS),
      params);
  if (!result) return std::unexpected(backend_error("read content_aggregation", result.error().message));
  if (result->rows() == 0) return std::optional<records::AggregationRecordV1>();
  PgRow row{&*result, 0};
  AggregationRaw raw;
  std::pair<const char*, std::string*> texts[] = {{"aggregate_content_id", &raw.aggregate_content_id},
                                                  {"source_corpus_kind", &raw.source_corpus_kind},
                                                  {"member_commitment", &raw.member_commitment}};
  for (auto& [name, out] : texts) {
    auto t = pg_store_get<std::string>(row, name);
    if (!t) return std::unexpected(std::move(t.error()));
    *out = std::move(*t);
  }
  std::pair<const char*, std::int64_t*> ints[] = {{"aggregation_level", &raw.aggregation_level},
                                                  {"fan_in", &raw.fan_in},
                                                  {"aggregated_at_unix_ms", &raw.aggregated_at_unix_ms}};
  for (auto& [name, out] : ints) {
    auto v = pg_store_get<std::int64_t>(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    *out = *v;
  }
  auto meta = pg_store_get<Bytes>(row, "aggregation_meta");
  if (!meta) return std::unexpected(std::move(meta.error()));
  raw.aggregation_meta = std::move(*meta);
  auto record = sqlite_aggregation_row_to_record(std::move(raw));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<records::AggregationRecordV1>(std::move(*record));
}

records::FountainHeldMeta fountain_held_meta_of(const HeldContentRow& row) {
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
  meta.content_bytes = static_cast<std::uint64_t>(row.held < 0 ? 0 : row.held) * meta.symbol_size;
  if (const json::Value* scope = row.envelope.is_object() ? row.envelope.find("cohort_scope") : nullptr;
      scope != nullptr && scope->is_string()) {
    meta.cohort_scope = scope->as_string();
  }
  meta.recoverable = row.held >= row.min_viable_symbols;
  meta.admitted_at = row.admitted_at;
  return meta;
}

std::expected<records::FountainHeldMeta, SqliteError> sqlite_row_to_fountain_held_meta(
    const SqliteStatement& stmt) {
  HeldContentRow row;
  std::string* texts[] = {&row.content_id, &row.corpus_kind, &row.pqc_key_id, &row.admitted_at};
  const int text_columns[] = {0, 1, 2, 8};
  for (int i = 0; i < 4; ++i) {
    auto t = sqlite_read<std::string>(stmt, text_columns[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  std::int64_t* ints[] = {&row.original_content_length, &row.n_source,    &row.k_repair,
                          &row.min_viable_symbols,      &row.symbol_size, &row.held};
  const int int_columns[] = {3, 4, 5, 6, 7, 9};
  for (int i = 0; i < 6; ++i) {
    auto v = sqlite_read<std::int64_t>(stmt, int_columns[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *ints[i] = *v;
  }
  // A damaged stored value fails the listing rather than passing as a real-looking one.
  if (auto at = sqlite_parse_stored_time(row.admitted_at, "content_manifest", "admitted_at"); !at)
    return std::unexpected(sqlite_conversion_error(8, at.error()));
  auto envelope = sqlite_read<std::string_view>(stmt, 10);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto doc = json::parse_text(*envelope);
  if (!doc)
    return std::unexpected(sqlite_conversion_error(10, "content_manifest.envelope: " + doc.error().text()));
  row.envelope = std::move(*doc);
  return fountain_held_meta_of(row);
}

std::expected<records::FountainHeldMeta, StoreError> pg_row_to_fountain_held_meta(PgRow pg) {
  HeldContentRow row;
  std::pair<const char*, std::string*> texts[] = {
      {"content_id", &row.content_id}, {"corpus_kind", &row.corpus_kind}, {"pqc_key_id", &row.pqc_key_id}};
  for (auto& [name, out] : texts) {
    auto t = pg_store_get<std::string>(pg, name);
    if (!t) return std::unexpected(std::move(t.error()));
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
    if (!v) return std::unexpected(std::move(v.error()));
    *out = *v;
  }
  auto admitted = pg_store_get<Timestamp>(pg, "admitted_at");
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  row.admitted_at = to_rfc3339(*admitted, Rfc3339Form::utc_offset);
  auto envelope = pg_store_get<json::Value>(pg, "envelope");
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  row.envelope = std::move(*envelope);
  return fountain_held_meta_of(row);
}

std::expected<ContentSymbolRaw, SqliteError> sqlite_row_to_content_symbol_raw(const SqliteStatement& stmt) {
  auto id = sqlite_read<std::string>(stmt, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto symbol_id = sqlite_read<std::int64_t>(stmt, 1);
  if (!symbol_id) return std::unexpected(std::move(symbol_id.error()));
  auto priority = sqlite_read<std::int64_t>(stmt, 2);
  if (!priority) return std::unexpected(std::move(priority.error()));
  auto bytes = sqlite_read<Bytes>(stmt, 3);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ContentSymbolRaw{std::move(*id), *symbol_id, *priority, std::move(*bytes)};
}

}  // namespace morva::persist::store
