// Composite admission, aggregation reads, source descent and stratum shedding.
#include "persist/engine/fountain/aggregation_tiers.hpp"

#include "base/encoding.hpp"
#include "base/json/members.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/aggregation_meta.hpp"
#include "persist/engine/fountain/fountain_content.hpp"
#include "persist/federation/admission/fountain_admission.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace morva::persist::engine::fountain {
namespace {

using records::AggregationAdmitError;
using records::AggregationMetaError;
using records::AggregationRecordV1;
using store::StoreError;

// Builds the refusal through AggregationMetaError, so the message and the machine-readable token
// both come from the one kind. The bare std::unexpected converts to a StoreResult of any value
// type, which lets put_aggregated_tier and descend_aggregated_sources return it directly.
std::unexpected<StoreError> meta_refusal(AggregationAdmitError kind, std::string detail = {}) {
  const AggregationMetaError error{kind, std::move(detail)};
  return std::unexpected(StoreError(StoreError::AggregationMetaRejected{
      store::WrappedError{error.text(), std::string(error.token()), std::nullopt}}));
}

// Compares decoded bytes, not base64 text. A key missing on either side, or one that does not
// decode, counts as a mismatch, so two absent keys are not equal and an incomplete registration
// cannot pass.
bool same_key(std::optional<std::string_view> envelope_b64,
              const std::optional<std::string>& registered_b64) {
  if (!envelope_b64 || !registered_b64) return false;
  auto a = base64_decode(*envelope_b64);
  auto b = base64_decode(*registered_b64);
  return a && b && *a == *b;
}

// Shared by both list_on overloads so that they select the same columns in the same order. The
// text ends in "FROM " because each overload appends its own table name, schema-qualified on
// Postgres.
constexpr std::string_view LEVEL_COLUMNS =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, "
    "aggregation_meta, aggregated_at_unix_ms FROM ";

StoreResult<std::vector<AggregationRecordV1>> list_on(const store::SqliteBackend& backend, std::int64_t level,
                                                      std::int64_t bound) {
  // Declared outside the inner block so the raw rows outlive the connection guard: rows are
  // collected while it is held and decoded after it is gone.
  std::vector<store::AggregationRaw> raw;
  {
    auto conn = backend.lock();
    // The lambda lets every SQLite step leave early with a SqliteError, and the one check after it
    // adds the "list content_aggregation: " prefix for all of them.
    auto run = [&]() -> std::expected<void, store::SqliteError> {
      auto stmt =
          conn.db().cached(fmt::format("{}content_aggregation WHERE aggregation_level = ?1 ORDER BY "
                                       "aggregated_at_unix_ms ASC, aggregate_content_id ASC LIMIT ?2",
                                       LEVEL_COLUMNS));
      MORVA_TRY(stmt);
      MORVA_TRY(stmt->bind_int64(1, level));
      MORVA_TRY(stmt->bind_int64(2, bound));
      auto rows = store::sqlite_collect(*stmt, store::sqlite_row_to_aggregation_raw);
      MORVA_TRY(rows);
      raw = std::move(*rows);
      return {};
    };
    if (auto done = run(); !done)
      return std::unexpected(StoreError::backend("list content_aggregation: " + done.error().message));
  }
  std::vector<AggregationRecordV1> out;
  for (auto& row : raw) {
    // One row that fails to decode ends the whole listing with its error; a shortened list is
    // never returned as if it were complete.
    auto record = store::sqlite_aggregation_row_to_record(std::move(row));
    MORVA_TRY(record);
    out.push_back(std::move(*record));
  }
  return out;
}

StoreResult<std::vector<AggregationRecordV1>> list_on(const store::PostgresBackend& backend,
                                                      std::int64_t level, std::int64_t bound) {
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  const std::string level_text = std::to_string(level), bound_text = std::to_string(bound);
  // Both numbers travel as text, and the ::int8 casts in the statement turn them back into 64-bit
  // integers.
  const store::PgParam params[] = {store::PgParam::text(level_text), store::PgParam::text(bound_text)};
  auto result = (*conn)->execute(
      fmt::format("{}morvalens.content_aggregation WHERE aggregation_level = $1::int8 ORDER BY "
                  "aggregated_at_unix_ms ASC, aggregate_content_id ASC LIMIT $2::int8",
                  LEVEL_COLUMNS),
      params);
  if (!result)
    return std::unexpected(StoreError::backend("list content_aggregation: " + result.error().message));
  std::vector<AggregationRecordV1> out;
  for (int i = 0; i < result->rows(); ++i) {
    auto record = store::pg_row_to_aggregation_record(store::PgRow{&*result, i});
    MORVA_TRY(record);
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

// Runs as a chain of gates that each return early, with the write as the last step, so a refused
// composite never reaches write_content_unit. `now` drives the admission and key checks, while
// aggregated_at_unix_ms is only stored in the record, where list_aggregations_at_level later sorts
// by it.
StoreResult<void> put_aggregated_tier(const BackendDispatch& backend,
                                      const records::FountainManifestV1& manifest,
                                      const std::vector<records::FountainSymbolV1>& symbols,
                                      const records::AggregationMetaV1& meta,
                                      std::int64_t aggregated_at_unix_ms, Timestamp now) {
  const federation::FederationDirectory& directory = directory_of(backend);
  MORVA_TRY(admit_fountain_manifest(directory, manifest, symbols, now));
  if (auto checked = records::admit_aggregation_meta(meta, manifest); !checked)
    return meta_refusal(checked.error().kind, checked.error().detail);
  // The statement was checked with the composite's envelope keys: they must be the publisher's
  // registered keys, or the composite could vouch for its own aggregator.
  auto key = federation::signing_key_in_force(directory, manifest.pqc_key_id, now);
  // A failed lookup is a Backend error, kept apart from the refusal below, which means the lookup
  // worked but the keys do not qualify.
  if (!key) return std::unexpected(StoreError::backend("aggregator key lookup: " + key.error().message()));
  // The order matters: key->key is tested before it is dereferenced by the comparisons. Both the
  // Ed25519 and the ML-DSA-65 key must match; one alone is not enough.
  if (key->standing != federation::SigningKey::Standing::in_force || !key->key ||
      !same_key(json::string_member(manifest.envelope, "pubkey_ed25519"), key->key->pubkey_ed25519_base64) ||
      !same_key(json::string_member(manifest.envelope, "pubkey_ml_dsa_65"),
                key->key->pubkey_ml_dsa_65_base64))
    return meta_refusal(AggregationAdmitError::invalid,
                        "aggregator keys are not the registered keys of pqc_key_id");
  if (meta.aggregate_content_id != manifest.content_id ||
      meta.verification.content_id != manifest.content_id ||
      manifest.corpus_kind != records::composite_corpus_kind(meta.source_corpus_kind))
    return meta_refusal(AggregationAdmitError::invalid, "aggregation record does not name the composite");
  // The record goes into the same call as the manifest and symbols instead of being written
  // separately.
  return write_content_unit(backend, manifest, symbols,
                            records::aggregation_record_of(meta, aggregated_at_unix_ms));
}

// An empty optional means no record is stored under the id, which callers must tell apart from a
// failed read.
StoreResult<std::optional<AggregationRecordV1>> get_aggregation(const BackendDispatch& backend,
                                                                std::string_view aggregate_content_id) {
  return visit_backend(backend,
                       [&](const auto& held) { return store::get_aggregation(held, aggregate_content_id); });
}

StoreResult<std::vector<AggregationRecordV1>> list_aggregations_at_level(const BackendDispatch& backend,
                                                                         std::int64_t level,
                                                                         std::uint64_t limit) {
  // Both statements bind a signed 64-bit LIMIT; a larger count lists everything anyway.
  const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  // Overload resolution on the held backend picks the list_on to run. A limit of
  // 18446744073709551615 arrives here as 9223372036854775807; cast without the clamp it would be
  // -1, which Postgres refuses as a LIMIT.
  return visit_backend(backend, [&](const auto& held) { return list_on(held, level, bound); });
}

// Matching is exact and case-sensitive, so "Active" is refused. Other text is an error and does
// not become Consent::unknown, because a descent treats unknown like active and a misspelt
// "withdrawn" would then quietly keep the sources.
std::expected<Consent, records::BlobError> consent_from_python(std::string_view text) {
  if (text == "active") return Consent::active;
  if (text == "withdrawn") return Consent::withdrawn;
  if (text == "unknown") return Consent::unknown;
  return std::unexpected(records::BlobError::malformed(
      fmt::format("unknown consent {} — one of active|withdrawn|unknown", text::debug_str(text))));
}

// Works in three steps: check the source list against the stored commitment, choose between keep,
// shed and delete, then evict source by source. The check comes before the choice, so a wrong list
// is refused even when nothing would have been removed.
StoreResult<std::uint64_t> descend_aggregated_sources(const BackendDispatch& backend,
                                                      std::string_view aggregate_content_id,
                                                      const std::vector<SourcePair>& sources, Consent consent,
                                                      bool under_capacity_pressure,
                                                      std::optional<records::FountainTier> target_tier) {
  auto record = get_aggregation(backend, aggregate_content_id);
  MORVA_TRY(record);
  // An id nothing is stored under is the caller's to mend, not the store's.
  if (!*record)
    return std::unexpected(StoreError(StoreError::AggregationMetaRejected{
        {fmt::format("descend: no aggregation record for {}", aggregate_content_id),
         "aggregation_not_found"}}));
  const std::string& stored = (*record)->member_commitment;
  auto commitment = records::decode_member_commitment_hex(stored);
  // Empty text is refused on its own, whatever the decoder makes of it.
  if (!commitment || stored.empty())
    return meta_refusal(AggregationAdmitError::invalid, "stored member_commitment");
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const SourcePair& source : sources) ids.push_back(source.first);
  // Only member_commitment is filled in, as the value the digest of the ids is matched against.
  verify::SignedAggregationMeta committed;
  committed.member_commitment = *commitment;
  if (!verify::string_set_digest_matches(committed, ids))
    return meta_refusal(AggregationAdmitError::member_commitment);

  // Withdrawn consent deletes regardless of pressure or tier. Otherwise shedding needs pressure
  // and a target tier other than Full: active with pressure and no tier, or with Full, returns 0.
  const bool delete_all = consent == Consent::withdrawn;
  const bool shed =
      !delete_all && under_capacity_pressure && target_tier && *target_tier != records::FountainTier::Full;
  if (!delete_all && !shed) return 0;
  // The ids are sorted apart from their kinds, so this map finds each kind again. If an id is
  // listed twice, the later pair's kind wins.
  std::map<std::string, std::string, std::less<>> kind_of;
  for (const SourcePair& source : sources) kind_of.insert_or_assign(source.first, source.second);
  std::uint64_t removed = 0;
  // Sorting makes the eviction order independent of the order the caller listed the sources in.
  for (const std::string& id : verify::sorted_strings(ids)) {
    const std::string& kind = kind_of.find(id)->second;
    // Dereferencing target_tier is sound here: without delete_all this point is reached only when
    // shed is true, which requires a tier.
    auto count = delete_all ? evict_fountain_content_hard_delete(backend, id, kind)
                            : evict_fountain_content_to_tier(backend, id, kind, *target_tier);
    MORVA_TRY(count);
    removed += *count;
  }
  return removed;
}

StoreResult<std::uint64_t> evict_aggregated_tier(const BackendDispatch& backend,
                                                 std::string_view aggregate_content_id, std::uint32_t tier) {
  auto record = get_aggregation(backend, aggregate_content_id);
  MORVA_TRY(record);
  // `tier` is compared with the record's aggregation level, not with a FountainTier: a level 2
  // composite asked for with tier 1 is left alone.
  if (!*record || (*record)->aggregation_level != tier) return 0;
  // The composite is stored under its composite kind, so the record's source kind has to be
  // converted first. Its sources are not touched here.
  return evict_fountain_content_hard_delete(backend, aggregate_content_id,
                                            records::composite_corpus_kind((*record)->source_corpus_kind));
}

}  // namespace morva::persist::engine::fountain
