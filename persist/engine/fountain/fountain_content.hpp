// Fountain-coded content: admission of a signed manifest with any subset of its symbols, the
// degraded read that re-verifies every held symbol, the publisher's held listing and the two
// symbol evictions.
//
// Invariants: a manifest is verified against its publisher's registered key (pqc_key_id, through
// the directory's one signing-key lookup), never against keys it carries itself; every check runs
// before the first write, and the write keeps the first manifest of a unit and refuses symbols
// that fail its stored hashes. A read returns no unverified byte: one bad symbol fails it whole.
// Symbols belong to their (content_id, corpus_kind) unit.
// Not here: the checks themselves (federation/fountain_admission, store/fountain/
// fountain_integrity), the evictions' statements (store/fountain/fountain_store).
#pragma once

#include "persist/engine/fountain/content_write.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::engine::fountain {

// verify_fountain_manifest as the store reports it: a refusal is FountainAdmissionRejected, a
// failed key lookup Backend with the admission's text (the store's failure, never a refusal).
[[nodiscard]] StoreResult<void> admit_fountain_manifest(const federation::FederationDirectory& directory,
                                                        const records::FountainManifestV1& manifest,
                                                        std::span<const records::FountainSymbolV1> symbols,
                                                        Timestamp now);

// Admission refusals are FountainAdmissionRejected; then write_content_unit's errors.
[[nodiscard]] StoreResult<void> put_fountain_content(const BackendDispatch& backend,
                                                     const records::FountainManifestV1& manifest,
                                                     const std::vector<records::FountainSymbolV1>& symbols,
                                                     Timestamp now);

struct FountainRead {
  records::FountainManifestV1 manifest;
  records::FountainContentState state = records::FountainContentState::EnvelopeOnly;
  std::vector<records::FountainSymbolV1> symbols;  // ascending symbol_id; empty for EnvelopeOnly
};

// None without a manifest of the pair. FountainIntegrity for a stored symbol that fails its
// signed hash; Backend "read content_symbols: {}", "symbol_id out of u32 range",
// "retention_priority out of u8 range" and the manifest read's errors.
[[nodiscard]] StoreResult<std::optional<FountainRead>> get_fountain_content(const BackendDispatch& backend,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind);

// {"manifest":..,"min_viable_symbols":n,"n_source":n,"present":n,"state":"..","symbols":[..]}:
// keys sorted at every level, "symbols" only for full and partial.
[[nodiscard]] std::string fountain_read_json(const FountainRead& read);

// The publisher's held units, newest admission first, as the compact JSON array.
[[nodiscard]] StoreResult<std::string> list_held_fountain_content(const BackendDispatch& backend,
                                                                  std::string_view publisher_key_id);

// Symbols deleted; 0 without a manifest of the pair.
[[nodiscard]] StoreResult<std::uint64_t> evict_fountain_content_to_tier(const BackendDispatch& backend,
                                                                        std::string_view content_id,
                                                                        std::string_view corpus_kind,
                                                                        records::FountainTier tier);
[[nodiscard]] StoreResult<std::uint64_t> evict_fountain_content_hard_delete(const BackendDispatch& backend,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind);

}  // namespace morva::persist::engine::fountain
