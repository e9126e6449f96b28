// The detached post-quantum completion that follows a write of a row carrying only its classical
// half: the own-key test and the spawn onto the engine's runtime.
//
// Invariants: a completion is started only after the write succeeded and only on an engine whose
// local signer has its ML-DSA-65 half; the fill itself (pqc_sweep.hpp) completes only rows whose
// classical half is this node's own, so another issuer's row never carries the engine's
// signature. The caller never waits for the task and never learns its outcome.
// Not here: the signing input and the attach (cold_path_fill).
#pragma once

#include "base/json/value.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/pqc_sweep.hpp"

#include <memory>
#include <string>

namespace morva::persist::engine::attest {

// Whether a key id names this node (the local signer's derived id, or the engine's own key id).
[[nodiscard]] OwnKeyTest own_key_test(const EngineHandles& handles);

// What a write keeps of its row for the completion.
struct ColdPathRow {
  PendingRowKind kind = PendingRowKind::attestation;
  std::string row_id;
  json::Value envelope;
  std::string scrub_signature_classical;
  std::string scrub_key_id;
};

// Spawns the completion of `row` on the engine's runtime when the local signer has its
// ML-DSA-65 half; otherwise does nothing. Returns at once.
void start_cold_path(const EngineHandles& handles, ColdPathRow row);

}  // namespace morva::persist::engine::attest
