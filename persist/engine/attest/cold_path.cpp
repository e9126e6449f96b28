// The own-key test and the spawn: nothing starts without a runtime and a post-quantum signer.
#include "persist/engine/attest/cold_path.hpp"

#include <utility>

namespace morva::persist::engine::attest {

OwnKeyTest own_key_test(const EngineHandles& handles) {
  // The closure holds its own copies of the signer handle and the key id, not a reference to
  // `handles`, because the spawned task may call it after start_cold_path has returned.
  return [signer = handles.local_signer, self = handles.self_key_id](std::string_view key_id) {
    return store::is_local_key_id(signer.get(), self, {}, key_id);
  };
}

void start_cold_path(const EngineHandles& handles, ColdPathRow row) {
  if (handles.local_signer == nullptr || handles.runtime == nullptr) return;
  keyring::SharedPqcSigner signer = handles.local_signer->pqc_signer();
  if (signer == nullptr) return;
  // Each backend alternative converts to a shared pointer to the common directory interface. The
  // job owns that share, so the directory stays alive until the detached task is done with it,
  // even if the caller drops its handles first.
  auto directory = std::visit(
      [](const auto& shared) -> std::shared_ptr<const federation::FederationDirectory> { return shared; },
      handles.backend);
  spawn_cold_path_fill(handles.runtime->io_context(),
                       ColdPathFillJob{row.kind, std::move(row.row_id), std::move(row.envelope),
                                       std::move(row.scrub_signature_classical), std::move(row.scrub_key_id),
                                       std::move(signer), std::move(directory), own_key_test(handles)});
}

}  // namespace morva::persist::engine::attest
