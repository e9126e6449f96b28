// Writing one admitted fountain content unit: the manifest (first admission of a unit wins), its
// symbols and, for a composite, its aggregation row, in one transaction.
//
// Invariants: the supplied symbols are checked against the unit's stored signed hashes inside
// the write transaction (after the manifest insert, which keeps the first manifest), so a second
// manifest for the same unit cannot put bytes beside a hash list they fail; a refused symbol
// writes nothing of the call. A symbol whose bytes are stored already keeps them; only its
// retention priority follows the new call. Values above the signed 64-bit columns are refused
// before the transaction.
// Not here: the admission checks of the inputs (federation/fountain_admission, aggregation).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/records/blobs/aggregation.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <optional>
#include <span>

namespace morva::persist::engine::fountain {

template <class T>
using StoreResult = std::expected<T, store::StoreError>;

// The numbers the store's signed 64-bit columns cannot hold: FountainAdmissionRejected
// "fountain_admit_length_range" for original_content_length, AggregationMetaRejected
// "aggregation_meta_invalid" for the aggregation row's. Checked before the signatures, as the
// record's own fault, and again by write_content_unit.
[[nodiscard]] StoreResult<void> check_ranges(const records::FountainManifestV1& manifest,
                                             const std::optional<records::AggregationRecordV1>& aggregation);

// check_ranges; FountainAdmissionRejected (symbol hash) when a symbol fails the stored hashes; Backend
// "put_fountain_content: {}" / "put_aggregated_tier: {}" (SQLite) or the Postgres step texts.
[[nodiscard]] StoreResult<void> write_content_unit(
    const BackendDispatch& backend, const records::FountainManifestV1& manifest,
    std::span<const records::FountainSymbolV1> symbols,
    const std::optional<records::AggregationRecordV1>& aggregation);

}  // namespace morva::persist::engine::fountain
