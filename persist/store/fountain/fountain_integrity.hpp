// The re-check of stored fountain content when it is read back: every stored symbol still hashes
// to the manifest's signed entry for its id, and the number stored tells whether the content is
// whole, partial or reduced to its manifest.
//
// Invariants: hashes compare byte for byte with the lower-case hex SHA-256 of the symbol's bytes;
// content ids and duplicate ids are not looked at here (admission refused them before storing).
// Not here: admission (federation/fountain_admission), the reads that fetch the rows.
#pragma once

#include "persist/records/blobs/fountain_records.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <span>

namespace morva::persist::store {

// Errors (FountainIntegrity), at the first stored symbol that fails, in order: "symbol_id {} has
// no signed hash (symbol_hashes len {})", "stored symbol {} sha256 {} != signed hash {}". With N
// symbols stored: N below n_source and below min_viable_symbols is EnvelopeOnly, below n_source
// only Partial, otherwise Full (missing repair symbols do not matter).
[[nodiscard]] std::expected<records::FountainContentState, StoreError> verify_fountain_symbol(
    const records::FountainManifestV1& manifest, std::span<const records::FountainSymbolV1> symbols);

}  // namespace morva::persist::store
