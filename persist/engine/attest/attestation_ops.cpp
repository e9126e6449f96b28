// The operations' bodies. Every signed row goes through the directory's put (put_through), and an
// intake's completion starts only once that put has succeeded; the engine's own key id is its
// self key, or the one its local signer's key derives.
#include "persist/engine/attest/attestation_ops.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/attest/cold_path.hpp"

#include <fmt/format.h>

#include <utility>

namespace morva::persist::engine::attest {
namespace {

namespace fed = records::federation;

// The key id the engine stamps as itself, the one its local signer's signatures verify under.
std::expected<std::string, std::string> engine_key_id(const EngineHandles& handles) {
  if (!handles.self_key_id.empty()) return handles.self_key_id;
  if (handles.signer == nullptr) return std::unexpected(std::string("the engine holds no signer"));
  auto derived = store::local_derived_key_id(*handles.signer);
  if (!derived) return std::unexpected(derived.error().message());
  return std::move(*derived);
}

}  // namespace

store::PutAttestation put_through(const BackendDispatch& backend) {
  return [&backend](const records::Attestation& row) -> Result<void> {
    return directory_of(backend).put_attestation(records::SignedAttestation{row});
  };
}

Result<void> put_attestation(const EngineHandles& handles, records::SignedAttestation signed_row) {
  ColdPathRow pending{PendingRowKind::attestation, signed_row.attestation.attestation_id,
                      signed_row.attestation.attestation_envelope,
                      signed_row.attestation.scrub_signature_classical, signed_row.attestation.scrub_key_id};
  if (auto stored = directory_of(handles.backend).put_attestation(std::move(signed_row)); !stored)
    return stored;
  start_cold_path(handles, std::move(pending));
  return {};
}

Result<std::string> attestation_local_write(const BackendDispatch& backend,
                                            records::LocalAttestationInput input, bool replace) {
  const auto& directory = directory_of(backend);
  return replace ? directory.attestation_upsert_local(std::move(input))
                 : directory.attestation_insert_local(std::move(input));
}

Result<std::vector<std::string>> attestation_local_write_many(
    const BackendDispatch& backend, std::vector<records::LocalAttestationInput> inputs, bool replace) {
  const auto& directory = directory_of(backend);
  return replace ? directory.attestation_upsert_local_many(std::move(inputs))
                 : directory.attestation_insert_local_many(std::move(inputs));
}

Result<std::string> list_attestations_by(const BackendDispatch& backend, std::string_view attesting_key_id) {
  auto rows = directory_of(backend).list_attestations_by(attesting_key_id);
  MORVA_TRY(rows);
  return json::write_compact(*rows);
}

Result<std::string> emit_attestation(const BackendDispatch& backend, const store::LocalSigner& signer,
                                     const records::EmitAttestationInput& input) {
  return store::emit_attestation(put_through(backend), signer, input);
}

Result<std::string> emit_attestation_self(const EngineHandles& handles,
                                          const records::EmitAttestationInput& input) {
  MORVA_TRY(store::check_emit_envelope(input));
  auto key_id = engine_key_id(handles);
  if (!key_id) return std::unexpected(fed::backend("emit_attestation_self derive key_id: " + key_id.error()));
  const records::EmitAttestationInput signed_input = store::with_granted_members(input, *key_id);
  auto canonical = store::emit_canonicalize(signed_input.attestation_envelope);
  MORVA_TRY(canonical);
  auto signature = store::sign_hybrid(handles.local_signer.get(), *canonical);
  if (!signature) {
    return std::unexpected(
        fed::backend("emit_attestation_self sign_hybrid: " + signature.error().message() +
                     " — a conformant federation-tier emit requires a composed hybrid (Ed25519 + "
                     "ML-DSA-65) signer (MC 5.3.2.4.3.1)"));
  }
  return store::build_emitted_attestation(put_through(handles.backend), signed_input, *key_id, *signature,
                                          *canonical);
}

Result<bool> attestation_promote(const EngineHandles& handles, std::string_view attestation_id) {
  const auto& directory = directory_of(handles.backend);
  auto found = directory.get_attestation(attestation_id);
  MORVA_TRY(found);
  if (!found->has_value())
    return std::unexpected(
        fed::invalid_argument(fmt::format("attestation_promote: row {} does not exist", attestation_id)));
  const records::Attestation& row = **found;
  if (row.tier == "federation") return false;

  auto key_id = engine_key_id(handles);
  if (!key_id)
    return std::unexpected(fed::backend("attestation_promote derive scrub_key_id: " + key_id.error()));
  // The engine's signature vouches for the statement; it signs only what its own key attested.
  if (row.attesting_key_id != *key_id) {
    return std::unexpected(fed::invalid_argument(
        fmt::format("attestation_promote: row {} is attested by {}, not by this node's key {}; only "
                    "the node's own local rows "
                    "can be promoted",
                    attestation_id, row.attesting_key_id, *key_id)));
  }

  // What the row grants is signed with it: a relay cannot change the attested key, type, expiry,
  // weight or subjects of the promoted row without breaking the signature.
  auto envelope = store::promoted_envelope(row);
  MORVA_TRY(envelope);
  auto canonical = verify::jcs_canonical_bytes(*envelope);
  if (!canonical) {
    return std::unexpected(fed::backend(fmt::format(
        "attestation_promote canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().message())));
  }
  const std::string content_hash = hex_encode(crypto::sha256(*canonical));
  auto signature = store::sign_hybrid(handles.local_signer.get(), *canonical);
  if (!signature)
    return std::unexpected(fed::backend("attestation_promote sign_hybrid: " + signature.error().message()));
  const std::string classical = base64_encode(signature->classical.signature);
  const std::string pqc = base64_encode(signature->pqc.signature);
  // Microseconds: what a Postgres timestamp keeps, so the stored row hash matches the row read back.
  const Timestamp now = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  return directory.promote_attestation(attestation_id, content_hash, classical, pqc, *key_id, now);
}

}  // namespace morva::persist::engine::attest
