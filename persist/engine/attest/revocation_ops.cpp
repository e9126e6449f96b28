// The bodies: a stored revocation starts its post-quantum completion, the attaches are the
// directory's own.
#include "persist/engine/attest/revocation_ops.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/attest/cold_path.hpp"

#include <utility>

namespace morva::persist::engine::attest {

// Stores revocations and starts their post-quantum completion, lists them as JSON, and passes
// finished post-quantum signatures on to the directory. In put_revocation the order is fixed:
// gather what the completion needs, store the row, then start the completion.
Result<void> put_revocation(const EngineHandles& handles, records::SignedRevocation signed_row) {
  const records::Revocation& r = signed_row.revocation;
  // Must be built before the put: r refers into signed_row, whose contents are moved away there.
  ColdPathRow pending{PendingRowKind::revocation, r.revocation_id, r.revocation_envelope,
                      r.scrub_signature_classical, r.scrub_key_id};
  // A refused row returns here, so no completion is started for a revocation that was not stored.
  if (auto stored = directory_of(handles.backend).put_revocation(std::move(signed_row)); !stored)
    return stored;
  // Success tells the caller that the row is stored, not that its completion has finished.
  start_cold_path(handles, std::move(pending));
  return {};
}

Result<std::string> revocations_for(const BackendDispatch& backend, std::string_view revoked_key_id) {
  auto rows = directory_of(backend).revocations_for(revoked_key_id);
  MORVA_TRY(rows);
  return json::write_compact(*rows);
}

Result<void> attach_attestation_pqc_signature(const BackendDispatch& backend, std::string_view attestation_id,
                                              std::string_view scrub_signature_pqc) {
  return directory_of(backend).attach_attestation_pqc_signature(attestation_id, scrub_signature_pqc);
}

Result<void> attach_revocation_pqc_signature(const BackendDispatch& backend, std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc) {
  return directory_of(backend).attach_revocation_pqc_signature(revocation_id, scrub_signature_pqc);
}

}  // namespace morva::persist::engine::attest
