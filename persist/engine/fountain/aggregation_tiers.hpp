// The aggregation pyramid over fountain content: admitting a composite with its signed aggregation
// record, reading and listing records, descending into a composite's sources (keep, shed or
// delete them) and shedding one composite's stratum.
//
// Invariants: a composite passes the content admission first; its record must then name it (the
// record's id and the statement's content_id are the manifest's content_id, and the manifest's
// corpus kind is "aggregate:" and the sources' kind), and the aggregator's statement is checked
// with the keys registered for the manifest's pqc_key_id, found through the one signing-key
// lookup, never with keys the composite carries unconfirmed. A descent touches nothing before the
// listed sources re-derive the stored member commitment.
// Not here: the statement's signed form and checks (records/blobs/aggregation), the row readers.
#pragma once

#include "persist/engine/fountain/content_write.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::engine::fountain {

// FountainAdmissionRejected, then AggregationMetaRejected (the statement's checks, then
// "aggregation_meta_invalid" for unregistered aggregator keys or a record that does not name the
// composite), then write_content_unit's errors.
[[nodiscard]] StoreResult<void> put_aggregated_tier(const BackendDispatch& backend,
                                                    const records::FountainManifestV1& manifest,
                                                    const std::vector<records::FountainSymbolV1>& symbols,
                                                    const records::AggregationMetaV1& meta,
                                                    std::int64_t aggregated_at_unix_ms, Timestamp now);

[[nodiscard]] StoreResult<std::optional<records::AggregationRecordV1>> get_aggregation(
    const BackendDispatch& backend, std::string_view aggregate_content_id);

// Oldest fold first, then by id, at most `limit` (a caller refuses a negative count before it);
// Backend "list content_aggregation: {}" and the row decoders' texts.
[[nodiscard]] StoreResult<std::vector<records::AggregationRecordV1>> list_aggregations_at_level(
    const BackendDispatch& backend, std::int64_t level, std::uint64_t limit);

enum class Consent : std::uint8_t { active, withdrawn, unknown };

// "active", "withdrawn", "unknown"; otherwise "unknown consent {} — one of active|withdrawn|unknown".
[[nodiscard]] std::expected<Consent, records::BlobError> consent_from_python(std::string_view text);

using SourcePair = std::pair<std::string, std::string>;  // (content_id, corpus_kind)

// Symbol rows removed across the sources. Backend "descend: no aggregation record for {}";
// AggregationMetaRejected "aggregation_meta_invalid" for a stored commitment that is not 32 bytes
// of hex and "aggregation_meta_member_commitment" for sources that do not re-derive it; then the
// per-source evictions' errors (earlier sources stay evicted).
[[nodiscard]] StoreResult<std::uint64_t> descend_aggregated_sources(
    const BackendDispatch& backend, std::string_view aggregate_content_id,
    const std::vector<SourcePair>& sources, Consent consent, bool under_capacity_pressure,
    std::optional<records::FountainTier> target_tier);

// The composite's symbols removed when its level is `tier`; 0 without a record, at another level,
// or without a manifest under "aggregate:" and its sources' kind.
[[nodiscard]] StoreResult<std::uint64_t> evict_aggregated_tier(const BackendDispatch& backend,
                                                               std::string_view aggregate_content_id,
                                                               std::uint32_t tier);

}  // namespace morva::persist::engine::fountain
