// The engine's door for a signed trace batch from its host: the whole ingest (parse, verify every
// trace against the directory, scrub, admit, store in one transaction) on the open backend.
//
// Invariants: a caller's word never skips verification: bytes from the host are of unknown
// origin, and only a VerifiedBatch made in this process (trace_ingest.hpp) may stand for one, so
// every body handed in here is verified in full.
// Not here: the pipeline itself (ingest/trace_ingest.hpp), the Python conversion.
#pragma once

#include "base/bytes.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/ingest/trace_ingest.hpp"

#include <expected>

namespace morva::persist::engine::keys {

// The signer the ingest counter-signs with: the local signer (through its adapter) when its key
// id equals the engine's signing_key_id byte for byte, else the keyring signer.
[[nodiscard]] keyring::SharedHardwareSigner select_ingest_signer(const EngineHandles& handles);

// ingest_batch (the full check) on the engine's backend with the engine's scrubber, the selected
// signer and the engine's signing_key_id.
[[nodiscard]] std::expected<BatchSummary, store::IngestError> receive_and_persist(
    const EngineHandles& handles, ByteView body);

}  // namespace morva::persist::engine::keys
