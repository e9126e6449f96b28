// Who holds a blob and what one key holds, from the holds_bytes attestations of the directory:
// the federation view (claims of the last 24 hours unless the blob is stored here), the local
// truth (every live claim, only for a stored blob) and the held-by listing of one key.
//
// Invariants: a claim counts only when its own author has not withdrawn it; the window is tested
// against one instant read at the start of the call; every listing keeps each entry once, where
// its first qualifying row came. Nothing here writes.
// Not here: the local-truth statements (store/blobs/blob_holders), the authenticity of claims.
#pragma once

#include "persist/engine/blobreads/blob_reads.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace morva::persist::engine::blobreads {

inline constexpr std::int64_t HOLDS_BYTES_TTL_SECONDS = 86400;

// Attesting key ids of the live claims on `sha256`; outside the window only when the blob is
// stored here. Backend "list_holders: {}" (SQLite); "list_holders local-truth probe: {}",
// "list_holders query: {}", "decode column {}: {}" or the pool's text (Postgres).
[[nodiscard]] BlobResult<std::vector<std::string>> list_holders(const BackendDispatch& backend,
                                                                const BlobAddress& sha256, Timestamp now);

// The local-truth listing; empty when no row holds the digest. `except_key` as the store's.
[[nodiscard]] BlobResult<std::vector<std::string>> list_local_holders(const BackendDispatch& backend,
                                                                      const BlobAddress& sha256,
                                                                      std::string_view except_key = {});

// The blobs `attesting_key_id`'s live, current claims name by the first evidence_refs element
// (64 hex digits of either case), de-duplicated by digest. Backend "list_held_by: {}" (SQLite);
// "list_held_by query: {}" or the pool's text (Postgres).
[[nodiscard]] BlobResult<std::vector<BlobAddress>> list_held_by(const BackendDispatch& backend,
                                                                std::string_view attesting_key_id,
                                                                Timestamp now);

// The compact JSON array of the texts, or of the digests in lower-case hex.
[[nodiscard]] std::string key_ids_json(const std::vector<std::string>& key_ids);
[[nodiscard]] std::string digests_json(const std::vector<BlobAddress>& digests);

}  // namespace morva::persist::engine::blobreads
