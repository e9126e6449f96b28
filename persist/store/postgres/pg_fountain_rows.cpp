// Fountain manifest, aggregation and scope-blob rows on Postgres.
#include "persist/store/postgres/pg_fountain_rows.hpp"

#include "base/try.hpp"
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace morva::persist::store {
namespace {

// Reads the named int8 columns into `out`, in order.
template <std::size_t N>
std::expected<void, StoreError> read_i64s(PgRow row,
                                          const std::pair<std::string_view, std::int64_t*> (&columns)[N]) {
  for (const auto& [name, out] : columns) {
    auto v = pg_store_get_i64(row, name);
    MORVA_TRY(v);
    *out = *v;
  }
  return {};
}

}  // namespace

std::expected<records::FountainManifestV1, StoreError> pg_row_to_content_manifest(PgRow row) {
  StoredManifestNumbers numbers;
  auto version = pg_store_get_i32(row, "manifest_version");
  MORVA_TRY(version);
  numbers.manifest_version = *version;
  const std::pair<std::string_view, std::int64_t*> wide[] = {
      {"n_source", &numbers.n_source},
      {"k_repair", &numbers.k_repair},
      {"symbol_size", &numbers.symbol_size},
      {"original_content_length", &numbers.original_content_length},
      {"min_viable_symbols", &numbers.min_viable_symbols}};
  MORVA_TRY(read_i64s(row, wide));

  records::FountainManifestV1 m;
  auto hashes = pg_store_get_json(row, "symbol_hashes");
  MORVA_TRY(hashes);
  auto list = err_symbol_hashes_not_array(std::move(*hashes));
  MORVA_TRY(list);
  for (const auto& h : list->as_array()) {
    if (!h.is_string()) return std::unexpected(StoreError::backend("symbol_hashes element not a string"));
    m.symbol_hashes.emplace_back(h.as_string());
  }
  auto id = pg_store_get_string(row, "content_id");
  MORVA_TRY(id);
  auto kind = pg_store_get_string(row, "corpus_kind");
  MORVA_TRY(kind);
  MORVA_TRY(apply_stored_manifest_numbers(numbers, m));
  auto envelope = pg_store_get_json(row, "envelope");
  MORVA_TRY(envelope);
  const std::pair<std::string_view, std::string*> texts[] = {{"signature", &m.signature},
                                                             {"signature_ml_dsa_65", &m.signature_ml_dsa_65},
                                                             {"pqc_key_id", &m.pqc_key_id}};
  for (const auto& [name, out] : texts) {
    auto t = pg_store_get_string(row, name);
    MORVA_TRY(t);
    *out = std::move(*t);
  }
  m.content_id = std::move(*id);
  m.corpus_kind = std::move(*kind);
  m.envelope = std::move(*envelope);
  return m;
}

std::expected<std::optional<records::FountainManifestV1>, StoreError> pg_read_content_manifest(
    const PostgresBackend& backend, std::string_view content_id, std::string_view corpus_kind) {
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  const PgParam params[] = {PgParam::text(content_id), PgParam::text(corpus_kind)};
  auto result = (*conn)->execute(PG_CONTENT_MANIFEST_SQL, params);
  if (!result)
    return std::unexpected(StoreError::backend("read content_manifest: " + result.error().message));
  if (result->rows() == 0) return std::optional<records::FountainManifestV1>();
  auto manifest = pg_row_to_content_manifest(PgRow{&*result, 0});
  MORVA_TRY(manifest);
  return std::optional<records::FountainManifestV1>(std::move(*manifest));
}

std::expected<records::AggregationRecordV1, StoreError> pg_row_to_aggregation_record(PgRow row) {
  std::int64_t level = 0;
  std::int64_t fan_in = 0;
  const std::pair<std::string_view, std::int64_t*> counts[] = {{"aggregation_level", &level},
                                                               {"fan_in", &fan_in}};
  MORVA_TRY(read_i64s(row, counts));
  auto id = pg_store_get_string(row, "aggregate_content_id");
  MORVA_TRY(id);
  auto kind = pg_store_get_string(row, "source_corpus_kind");
  MORVA_TRY(kind);
  auto checked_level = stored_unsigned<std::uint64_t>(level, "aggregation_level");
  MORVA_TRY(checked_level);
  auto checked_fan_in = err_fan_in_out_of_range(fan_in);
  MORVA_TRY(checked_fan_in);
  auto commitment = pg_store_get_string(row, "member_commitment");
  MORVA_TRY(commitment);
  auto meta = pg_store_get_bytes(row, "aggregation_meta");
  MORVA_TRY(meta);
  auto at = pg_store_get_i64(row, "aggregated_at_unix_ms");
  MORVA_TRY(at);
  return records::AggregationRecordV1{std::move(*id),
                                      std::move(*kind),
                                      *checked_level,
                                      *checked_fan_in,
                                      std::move(*commitment),
                                      std::move(*meta),
                                      *at};
}

std::expected<records::ScopeBlobSymbol, records::BlobError> pg_row_to_scope_blob(PgRow row) {
  using records::BlobError;
  records::ScopeBlobSymbol out;
  auto index = pg_family_get<PgBlobFamily, std::int32_t>(row, "symbol_index");
  MORVA_TRY(index);
  if (*index < 0 || *index > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(
        BlobError::backend(fmt::format("federation_scope_blobs.symbol_index out of u16 range: {}", *index)));
  out.symbol_index = static_cast<std::uint16_t>(*index);
  auto nonce = pg_blob_get_bytes(row, "nonce");
  MORVA_TRY(nonce);
  if (nonce->size() != out.nonce.size())
    return std::unexpected(BlobError::backend(
        fmt::format("federation_scope_blobs.nonce is {} bytes, expected 24", nonce->size())));
  std::copy(nonce->begin(), nonce->end(), out.nonce.begin());
  auto ciphertext = pg_blob_get_bytes(row, "ciphertext");
  MORVA_TRY(ciphertext);
  out.ciphertext = std::move(*ciphertext);
  auto tag = pg_blob_get_bytes(row, "tag");
  MORVA_TRY(tag);
  if (tag->size() != out.tag.size())
    return std::unexpected(
        BlobError::backend(fmt::format("federation_scope_blobs.tag is {} bytes, expected 16", tag->size())));
  std::copy(tag->begin(), tag->end(), out.tag.begin());
  auto epoch = pg_blob_get_i64(row, "group_dek_epoch");
  MORVA_TRY(epoch);
  out.group_dek_epoch = *epoch > 0 ? static_cast<std::uint64_t>(*epoch) : 0;
  return out;
}

}  // namespace morva::persist::store
