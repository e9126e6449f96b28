// The ceremonies' bodies. A withdrawal looks for a stored one of the same target first and, after
// its own put, for the one a concurrent withdrawal stored, so the id returned always names a row.
// Removing a moderator checks that the row it withdraws is that appointment.
#include "persist/engine/attest/delegation_ops.hpp"

#include "base/try.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace morva::persist::engine::attest {
namespace {

namespace fed = records::federation;

using federation::DELEGATES_TO;
using federation::WITHDRAWS;

constexpr std::string_view COMMUNITY_MEMBER = "community_id";

// The withdrawal of `target` that `issuer` already has stored, if any.
Result<std::optional<std::string>> stored_withdrawal(const BackendDispatch& backend, std::string_view issuer,
                                                     std::string_view target) {
  // Reads all the rows the issuer has and filters them here, so the cost grows with what that
  // issuer has attested. A withdrawal whose envelope yields no reference is passed over, not
  // treated as an error.
  auto rows = directory_of(backend).list_attestations_by(issuer);
  MORVA_TRY(rows);
  for (const records::Attestation& row : *rows) {
    if (row.attestation_type != WITHDRAWS) continue;
    auto referenced = federation::references_attestation_id_of(row.attestation_envelope);
    if (referenced && *referenced == target) return std::optional<std::string>(row.attestation_id);
  }
  // An empty optional inside a successful result means that no withdrawal is stored. A failed
  // listing has already returned as an error, so callers can tell "none" from "could not look".
  return std::optional<std::string>();
}

// Emits the withdrawal, answering with the stored row's id when the directory already held one.
Result<std::string> withdraw(const BackendDispatch& backend, const store::LocalSigner& signer,
                             std::string_view target_attestation_id, std::string_view delegate_key_id) {
  // The lookup must use the id that the emitted row will carry as its attester. With another id,
  // both searches below would miss this signer's own withdrawals.
  const std::string issuer = store::emitter_key_id(signer);
  auto before = stored_withdrawal(backend, issuer, target_attestation_id);
  MORVA_TRY(before);
  // Makes a repeated withdrawal harmless: if a first call stored W1 for target T, a second call
  // for T finds W1 here, returns its id and signs nothing.
  if (*before) return **before;

  auto emitted =
      store::build_withdraws_delegation(put_through(backend), signer, target_attestation_id, delegate_key_id);
  if (!emitted) return emitted;
  // A successful put does not prove that this row was kept, since the directory may already hold a
  // withdrawal of the same target. Reading the new id back decides which id can be returned. Say
  // two calls both find nothing and emit W1 and W2, and the directory keeps W1: the second call
  // finds no W2, searches again and returns W1.
  auto stored = directory_of(backend).get_attestation(*emitted);
  MORVA_TRY(stored);
  if (stored->has_value()) return emitted;
  // A concurrent withdrawal of the same target won: the directory kept that one.
  auto winner = stored_withdrawal(backend, issuer, target_attestation_id);
  MORVA_TRY(winner);
  if (*winner) return **winner;
  // Reached when the put succeeded, yet neither the new id nor any withdrawal of the target can be
  // found. An error is returned here because the emitted id would name no row.
  return std::unexpected(
      fed::backend(fmt::format("withdrawal of {} was accepted but is not stored", target_attestation_id)));
}

// The result is a view into `envelope`, so the envelope must outlive it. An envelope that is no
// object, a missing member and a member that is not a string all give nullopt, so callers cannot
// tell these cases apart.
std::optional<std::string_view> string_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* member = envelope.as_object().find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

}  // namespace

Result<std::string> grant_delegation(const BackendDispatch& backend, const store::LocalSigner& signer,
                                     std::string_view delegate_key_id, std::span<const std::string> scopes,
                                     bool sub_delegation) {
  return store::build_delegates_to_attestation(put_through(backend), signer, delegate_key_id, scopes,
                                               sub_delegation);
}

Result<std::string> steward_bind(const BackendDispatch& backend, const store::LocalSigner& signer,
                                 std::string_view node_or_agent_key_id,
                                 std::span<const std::string> infra_scopes) {
  return grant_delegation(backend, signer, node_or_agent_key_id, infra_scopes, false);
}

Result<std::string> revoke_delegation(const BackendDispatch& backend, const store::LocalSigner& signer,
                                      std::string_view target_attestation_id,
                                      std::string_view delegate_key_id) {
  // Shares withdraw with remove_moderator, so revoking the same target twice with one signer gives
  // the id of the stored withdrawal and no second row.
  return withdraw(backend, signer, target_attestation_id, delegate_key_id);
}

Result<std::string> add_moderator(const BackendDispatch& backend, const store::LocalSigner& signer,
                                  std::string_view community_id, std::string_view moderator_key_id,
                                  std::string_view duty) {
  const std::string scope[] = {std::string(duty)};
  // The duty becomes the only scope of the grant, and the final `true` turns sub-delegation on.
  // remove_moderator later looks for this same duty in the stored envelope's scope, so both must
  // use the same spelling.
  json::Value body = records::build_delegates_to_body(moderator_key_id, scope, true);
  // The community has to be in the body before the emission below, because the envelope is what
  // gets signed. remove_moderator reads the member back under the same constant.
  body.as_object().insert_or_assign(std::string(COMMUNITY_MEMBER), json::Value(std::string(community_id)));
  auto input = records::EmitAttestationInput::for_key(std::string(DELEGATES_TO), std::move(body));
  // The moderator is named twice: in the body, and here as the key the row attests.
  // remove_moderator compares this field, not the body, with the key it is given.
  input.attested_key_id = std::string(moderator_key_id);
  return store::emit_attestation(put_through(backend), signer, input);
}

Result<std::string> remove_moderator(const BackendDispatch& backend, const store::LocalSigner& signer,
                                     std::string_view community_id, std::string_view target_attestation_id,
                                     std::string_view moderator_key_id, std::string_view duty) {
  auto target = directory_of(backend).get_attestation(target_attestation_id);
  MORVA_TRY(target);
  // A target that is not stored skips the check, as there is no row to compare, and the withdrawal
  // is still emitted. A failed read has already returned above, so an error is never mistaken for
  // a missing row.
  if (target->has_value()) {
    const records::Attestation& edge = **target;
    const std::string issuer = store::emitter_key_id(signer);
    const auto community = string_member(edge.attestation_envelope, COMMUNITY_MEMBER);
    // One mismatch is enough to refuse: wrong type, another issuer, another moderator, a scope
    // without the duty, or a different community. The community counts only when the envelope
    // names one as a string. For example, an appointment made for "c1" is refused when the call
    // says "c2", while a delegation with no community member passes this part for either.
    if (edge.attestation_type != DELEGATES_TO || edge.attesting_key_id != issuer ||
        edge.attested_key_id != moderator_key_id ||
        !records::envelope_scope_contains(edge.attestation_envelope, duty) ||
        (community && *community != community_id)) {
      return std::unexpected(fed::invalid_argument(
          fmt::format("remove_moderator: {} is not an appointment by {} of {} for duty {} in community {}",
                      target_attestation_id, issuer, moderator_key_id, duty, community_id)));
    }
  }
  return withdraw(backend, signer, target_attestation_id, moderator_key_id);
}

Result<std::string> file_moderation(const BackendDispatch& backend, const store::LocalSigner& signer,
                                    std::string_view content_sha256, std::string_view community_id,
                                    std::string_view /*duty*/, std::string_view allegation_type) {
  // The allegation type goes into the dimension unchanged: "spam" gives "moderation:spam:v1".
  // Score and confidence are the same for every report, so reports differ only in dimension,
  // content and community.
  json::Value body(json::Object{{"kind", json::Value("scores")},
                                {"dimension", json::Value(fmt::format("moderation:{}:v1", allegation_type))},
                                // Named as floats: json::Value(0.9) would take the bool constructor.
                                {"score", json::Value::from_f64(1.0)},
                                {"confidence", json::Value::from_f64(0.9)},
                                {"content_sha256", json::Value(std::string(content_sha256))},
                                {"community_id", json::Value(std::string(community_id))}});
  auto input = records::EmitAttestationInput::for_key("scores", std::move(body));
  return store::emit_attestation(put_through(backend), signer, input);
}

}  // namespace morva::persist::engine::attest
