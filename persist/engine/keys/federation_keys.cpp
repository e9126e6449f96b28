// The engine's federation-key operations.
#include "persist/engine/keys/federation_keys.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/pqc_sweep.hpp"
#include "persist/federation/register.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace morva::persist::engine::keys {
namespace {

// Runs the engine's key operations on whichever directory the handles' backend variant holds.
// Registration and the two reads pass straight through; put_public_key and
// attach_key_pqc_signature also ask is_engine_own_key_row whether the row belongs to this node. A
// put of the engine's own row copies what the later signing needs into a job, writes the row, and
// only then spawns the job. That job outlives the call, so shared_directory gives it a shared
// pointer to the directory and not a reference.
std::shared_ptr<const federation::FederationDirectory> shared_directory(const BackendDispatch& backend) {
  return std::visit(
      [](const auto& held) -> std::shared_ptr<const federation::FederationDirectory> { return held; },
      backend);
}

}  // namespace

// Compares the id and the key, since a record can carry the engine's derived id beside a different
// Ed25519 key. The key is compared as base64 text, so only the exact encoding that base64_encode
// yields will match.
bool is_engine_own_key_row(const EngineHandles& handles, const records::KeyRecord& record) {
  const store::LocalSigner* local = handles.local_signer.get();
  if (local == nullptr) return false;
  if (record.key_id != verify::derive_key_id(local->key_id(), local->public_key())) return false;
  return record.pubkey_ed25519_base64 == base64_encode(local->public_key());
}

federation::Result<bool> put_public_key(const EngineHandles& handles, records::KeyRecord record) {
  // The null checks come first because has_pqc() and the later spawn dereference these handles.
  // The answer is settled here, while the record is still intact.
  const bool fill = handles.local_signer != nullptr && handles.local_signer->has_pqc() && handles.runtime &&
                    is_engine_own_key_row(handles, record);
  ColdPathFillJob job;
  // Everything the job needs is copied now, because the write below moves the record away.
  if (fill) {
    job.kind = PendingRowKind::key;
    job.row_id = record.key_id;
    job.envelope = record.registration_envelope;
    job.scrub_signature_classical = record.scrub_signature_classical;
    job.scrub_key_id = record.scrub_key_id;
    job.signer = handles.local_signer->pqc_signer();
    job.backend = shared_directory(handles.backend);
    // Holds its own copy of the id, so the check needs neither the record nor the handles when the
    // job runs.
    job.is_own_key = [own = record.key_id](std::string_view candidate) { return candidate == own; };
  }
  // A refused write returns its error here, so no job starts for a row that was not stored.
  MORVA_TRY(directory_of(handles.backend).put_public_key(std::move(record)));
  if (!fill) return false;
  handles.runtime->spawn([job = std::move(job)] { cold_path_fill(job); });
  return true;
}

federation::Result<void> register_federation_key(const EngineHandles& handles, records::KeyRecord record) {
  return federation::admit_key_registration(directory_of(handles.backend), std::move(record));
}

federation::Result<std::optional<records::KeyRecord>> lookup_public_key(const EngineHandles& handles,
                                                                        std::string_view key_id) {
  return directory_of(handles.backend).lookup_public_key(key_id);
}

federation::Result<std::vector<records::KeyRecord>> lookup_keys_for_identity(const EngineHandles& handles,
                                                                             std::string_view identity_ref) {
  return directory_of(handles.backend).lookup_keys_for_identity(identity_ref);
}

federation::Result<void> attach_key_pqc_signature(const EngineHandles& handles, std::string_view key_id,
                                                  std::string_view pubkey_ml_dsa_65_base64,
                                                  std::string_view scrub_signature_pqc) {
  const federation::FederationDirectory& directory = directory_of(handles.backend);
  auto stored = directory.lookup_public_key(key_id);
  MORVA_TRY(stored);
  // A missing or complete row is the directory's refusal to give.
  if (*stored && !(*stored)->pqc_completed_at) {
    // The half verifies under the key it brings, so anyone could bind a key of their own to a
    // pending row: only this node completes, and only its own row with its own ML-DSA-65 key.
    const store::LocalSigner* local = handles.local_signer.get();
    // Also refuses when there is no local signer, which is what makes the dereference of local
    // below valid.
    if (!is_engine_own_key_row(handles, **stored)) {
      return std::unexpected(records::federation::Error(records::federation::InvalidArgument{
          fmt::format("attach_key_pqc_signature: federation_keys row {} is not this node's own key; only its "
                      "own rows are "
                      "completed here",
                      key_id)}));
    }
    // A failed key read, an absent ML-DSA-65 key and a different key all end in the same refusal;
    // the order of the tests keeps each dereference valid.
    auto own_pqc = local->local_pqc_public_key();
    if (!own_pqc || !*own_pqc || **own_pqc != pubkey_ml_dsa_65_base64) {
      return std::unexpected(records::federation::Error(records::federation::InvalidArgument{fmt::format(
          "attach_key_pqc_signature: the ML-DSA-65 key offered for federation_keys row {} is not this node's",
          key_id)}));
    }
  }
  return directory.attach_key_pqc_signature(key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
}

}  // namespace morva::persist::engine::keys
