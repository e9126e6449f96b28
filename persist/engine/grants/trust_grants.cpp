// The authority check (in force, then own key or pinned steward) and the grant, revoke and
// lookup over it. A revoker without standing may still end a grant it made itself.
#include "persist/engine/grants/trust_grants.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/attest/cold_path.hpp"
#include "persist/engine/attest/org_ops.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/trust_grant_rules.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

namespace fed = records::federation;
using federation::SigningKey;

// Revocation tells the two reasons apart by comparing this text with the refusal it got, so the
// two texts must stay different.
constexpr std::string_view NOT_IN_FORCE = "not a registered key in force";
constexpr std::string_view NO_STANDING = "neither this node's key nor a pinned steward";

using federation::embedded_anchor;

// None when `key_id` is in force and this node's own key or a pinned steward; else the reason.
Result<std::optional<std::string_view>> authority_refusal(const federation::FederationDirectory& directory,
                                                          const OwnKeyTest& is_own_key,
                                                          std::string_view key_id,
                                                          std::span<const verify::Ed25519PublicKey> anchor,
                                                          Timestamp now) {
  // Being in force is tested before ownership, so even the node's own id is refused when its key
  // is unregistered or past its validity window.
  auto key = federation::signing_key_in_force(directory, key_id, now);
  MORVA_TRY(key);
  if (key->standing != SigningKey::Standing::in_force) return std::optional<std::string_view>(NOT_IN_FORCE);
  if (is_own_key(key_id)) return std::optional<std::string_view>();
  // The steward test runs last, only for a key in force that is not the node's own. A failed read
  // returns as an error and never turns into a refusal.
  auto steward = attest::is_pinned_steward(directory, key_id, anchor, now);
  MORVA_TRY(steward);
  if (*steward) return std::optional<std::string_view>();
  return std::optional<std::string_view>(NO_STANDING);
}

fed::Error invalid_argument(std::string text) { return fed::InvalidArgument{std::move(text)}; }

}  // namespace

// Keeps a failed directory read apart from a "no": the first is an error, the second is false with
// the reason dropped.
Result<bool> may_grant_trust(const federation::FederationDirectory& directory, const OwnKeyTest& is_own_key,
                             std::string_view key_id, std::span<const verify::Ed25519PublicKey> anchor,
                             Timestamp now) {
  auto refusal = authority_refusal(directory, is_own_key, key_id, anchor, now);
  MORVA_TRY(refusal);
  return !refusal->has_value();
}

Result<void> federation_grant_trust(const EngineHandles& handles, records::TrustGrant grant,
                                    std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  if (auto ok = federation::validate_trust_grant(grant); !ok) return ok;
  auto refusal = authority_refusal(directory_of(handles.backend), attest::own_key_test(handles),
                                   grant.trusted_by, anchor, now);
  MORVA_TRY(refusal);
  // The outer value is the Result and the inner one the optional reason: `*refusal` asks whether
  // there is a reason, `**refusal` is its text.
  if (*refusal)
    return std::unexpected(invalid_argument(
        fmt::format("grant.trusted_by {} may not grant trust: {}", grant.trusted_by, **refusal)));
  // The grant is moved only here, since the check and the error text above still read
  // grant.trusted_by.
  return directory_of(handles.backend).grant_trust(std::move(grant));
}

Result<void> federation_grant_trust(const EngineHandles& handles, records::TrustGrant grant) {
  return federation_grant_trust(handles, std::move(grant), embedded_anchor(), Timestamp::now());
}

Result<void> federation_revoke_trust(const EngineHandles& handles, std::string_view key,
                                     std::string_view revoked_by,
                                     std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  const federation::FederationDirectory& directory = directory_of(handles.backend);
  // The directory refuses these with its own texts before anything is read.
  if (key.empty() || revoked_by.empty()) return directory.revoke_trust(key, revoked_by);
  // The refusal is kept as a value, not returned at once, because the grantor exception below may
  // still clear it.
  auto refusal = authority_refusal(directory, attest::own_key_test(handles), revoked_by, anchor, now);
  MORVA_TRY(refusal);
  // Only a lack of standing can be made good by being the grantor; a key that is not in force
  // stays refused even for a grant it made. For example, "peer" is in force but neither own key
  // nor steward. If the grant of "grantee2" names it in trusted_by, the reason is reset and the
  // revocation goes on.
  if (*refusal && **refusal == NO_STANDING) {
    // The grantor of the grant being ended may end it too.
    auto current = directory.lookup_trust(key);
    MORVA_TRY(current);
    // Without a grant on `key` there is no grantor to match, so the refusal stands.
    if (*current && (*current)->trusted_by == revoked_by) refusal->reset();
  }
  if (*refusal)
    return std::unexpected(invalid_argument(
        fmt::format("revoked_by {} may not revoke the trust of {}: {}", revoked_by, key, **refusal)));
  return directory.revoke_trust(key, revoked_by);
}

Result<void> federation_revoke_trust(const EngineHandles& handles, std::string_view key,
                                     std::string_view revoked_by) {
  return federation_revoke_trust(handles, key, revoked_by, embedded_anchor(), Timestamp::now());
}

// Has three outcomes: a read error, success with an empty optional when the key has no grant, and
// success with the JSON text.
Result<std::optional<std::string>> federation_lookup_trust(const BackendDispatch& backend,
                                                           std::string_view key) {
  auto row = directory_of(backend).lookup_trust(key);
  MORVA_TRY(row);
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**row));
}

}  // namespace morva::persist::engine::grants
