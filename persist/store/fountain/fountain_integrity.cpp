// The integrity re-check of stored fountain content.
#include "persist/store/fountain/fountain_integrity.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

namespace morva::persist::store {

// Walks the symbols in the order given, returning at the first whose id has no entry in the
// manifest's hash list or whose recomputed digest differs from that entry, and derives the content
// state from the bare row count once all have passed.
std::expected<records::FountainContentState, StoreError> verify_fountain_symbol(
    const records::FountainManifestV1& manifest, std::span<const records::FountainSymbolV1> symbols) {
  using records::FountainContentState;
  for (const records::FountainSymbolV1& symbol : symbols) {
    // Must precede the subscript below, which does no range check itself; with 3 hashes, id 3 is
    // already refused.
    if (symbol.symbol_id >= manifest.symbol_hashes.size())
      return std::unexpected(StoreError(
          StoreError::FountainIntegrity{fmt::format("symbol_id {} has no signed hash (symbol_hashes len {})",
                                                    symbol.symbol_id, manifest.symbol_hashes.size())}));
    const std::string computed = hex_encode(crypto::sha256(symbol.symbol_bytes));
    const std::string& signed_hash = manifest.symbol_hashes[symbol.symbol_id];
    if (computed != signed_hash)
      return std::unexpected(StoreError(StoreError::FountainIntegrity{fmt::format(
          "stored symbol {} sha256 {} != signed hash {}", symbol.symbol_id, computed, signed_hash)}));
  }
  const std::uint64_t stored = symbols.size();
  // Tested before min_viable_symbols, so with n_source 3 and a minimum of 5, three symbols still
  // give Full.
  if (stored >= manifest.n_source) return FountainContentState::Full;
  if (stored >= manifest.min_viable_symbols) return FountainContentState::Partial;
  return FountainContentState::EnvelopeOnly;
}

}  // namespace morva::persist::store
