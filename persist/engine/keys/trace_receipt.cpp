// Signed trace receipt.
#include "persist/engine/keys/trace_receipt.hpp"

#include <memory>

namespace morva::persist::engine::keys {

keyring::SharedHardwareSigner select_ingest_signer(const EngineHandles& handles) {
  if (handles.local_signer != nullptr && handles.local_signer->key_id() == handles.signing_key_id)
    return std::make_shared<store::LocalSignerAdapter>(handles.local_signer);
  return handles.signer;
}

std::expected<BatchSummary, store::IngestError> receive_and_persist(const EngineHandles& handles,
                                                                    ByteView body) {
  const IngestPipeline pipeline{handles.scrubber, select_ingest_signer(handles), handles.signing_key_id};
  return visit_backend(handles.backend,
                       [&](const auto& backend) { return ingest_batch(backend, pipeline, body); });
}

}  // namespace morva::persist::engine::keys
