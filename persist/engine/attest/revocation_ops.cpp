#include "persist/engine/attest/revocation_ops.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json/json.hpp"
#include "persist/engine/attest/cold_path.hpp"
#include "persist/engine/attest/org_ops.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

namespace morva::persist::engine::attest {
namespace {

namespace fed = records::federation;

}  // namespace

Result<void> check_revocation_standing(const federation::FederationDirectory& directory,
                                       const records::Revocation& r,
                                       std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  if (auto fresh = records::check_not_future_dated(r.scrub_timestamp, now); !fresh) return fresh;
  auto refused = [&] {
    return std::unexpected(fed::Error(fed::InvalidArgument{fmt::format(
        "revocation of {} by {}: the revoker is neither the key, the key that registered it nor a steward",
        r.revoked_key_id, r.revoking_key_id)}));
  };
  auto revoker = directory.lookup_public_key(r.revoking_key_id);
  if (!revoker) return std::unexpected(std::move(revoker.error()));
  if (!revoker->has_value()) return refused();
  auto in_force = federation::key_in_force(directory, **revoker, now);
  if (!in_force) return std::unexpected(std::move(in_force.error()));
  if (!*in_force) return refused();
  if (r.revoking_key_id == r.revoked_key_id) return {};
  auto revoked = directory.lookup_public_key(r.revoked_key_id);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (revoked->has_value() && (*revoked)->scrub_key_id == r.revoking_key_id) return {};
  auto steward = is_pinned_steward(directory, r.revoking_key_id, anchor, now);
  if (!steward) return std::unexpected(std::move(steward.error()));
  if (*steward) return {};
  return refused();
}

Result<void> put_revocation(const EngineHandles& handles, records::SignedRevocation signed_row) {
  const records::Revocation& r = signed_row.revocation;
  static const std::vector<verify::Ed25519PublicKey> anchor = verify::accord_holder_bootstrap_anchor();
  if (auto standing = check_revocation_standing(directory_of(handles.backend), r, anchor, Timestamp::now());
      !standing)
    return standing;
  ColdPathRow pending{PendingRowKind::revocation, r.revocation_id, r.revocation_envelope,
                      r.scrub_signature_classical, r.scrub_key_id};
  if (auto stored = directory_of(handles.backend).put_revocation(std::move(signed_row)); !stored)
    return stored;
  start_cold_path(handles, std::move(pending));
  return {};
}

Result<std::string> revocations_for_json(const BackendDispatch& backend, std::string_view revoked_key_id) {
  auto rows = directory_of(backend).revocations_for(revoked_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return json::write_compact(*rows);
}

Result<void> attach_key_pqc_signature(const BackendDispatch& backend, std::string_view key_id,
                                      std::string_view pubkey_ml_dsa_65_base64,
                                      std::string_view scrub_signature_pqc) {
  return directory_of(backend).attach_key_pqc_signature(key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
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
