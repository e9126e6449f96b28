// Evicting one actor's blobs: every holds_bytes claim the actor made at federation tier is
// withdrawn by a `withdraws` the engine signs with its local signer, and the claimed blob's row is
// deleted unless another key still holds it.
//
// Invariants: the withdrawal of a claim precedes any delete for it; a blob that some other key
// holds by a live claim is kept (the bytes are theirs too), so this never deletes what others
// still hold; a failed withdrawal is counted and logged, never raised; a failed delete ends the
// call, leaving what was done before it.
// Not here: the withdrawal's form and signature (store/blobs/blob_eviction emit_withdraws), the
// cache sweep (eviction_sweeper).
#pragma once

#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/federation/blobs.hpp"  // EvictActorReport

#include <string>
#include <string_view>

namespace morva::persist::engine::blobreads {

// The report; blobs_evicted counts rows this call removed. Backend "evict_actor:
// list_attestations_by failed: {}", and the delete's and holder listing's failures.
[[nodiscard]] BlobResult<federation::EvictActorReport> evict_actor(const EngineHandles& handles,
                                                                   std::string_view attesting_key_id,
                                                                   Timestamp now);

}  // namespace morva::persist::engine::blobreads
