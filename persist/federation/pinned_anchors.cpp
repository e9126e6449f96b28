// The pinning checks and the organisation admissions over them. A named member is replaced by the
// key row the directory holds for it, so a caller's own key material never reaches the check.
#include "persist/federation/pinned_anchors.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;

// identity_type is a comma-separated list. "node, witness" splits into "node" and " witness", and
// trimming lets the second match "witness". The comparison is of whole roles and exact in case, so
// "stewards" does not count as "steward".
bool has_role(std::string_view identity_type, std::string_view wanted) {
  const std::vector<std::string> roles = records::split_commas(identity_type);
  return std::any_of(roles.begin(), roles.end(),
                     [&](const std::string& role) { return text::trim_unicode_white_space(role) == wanted; });
}

// The key row of `key_id` while it is in force, else none.
Result<std::optional<records::KeyRecord>> key_in_force_now(const FederationDirectory& directory,
                                                           std::string_view key_id, Timestamp now) {
  auto key = directory.lookup_public_key(key_id);
  MORVA_TRY(key);
  // An unregistered key and one out of force both come back as none, so callers cannot tell them
  // apart. A directory that could not be read stays an error and is never turned into none.
  if (!key->has_value()) return std::optional<records::KeyRecord>();
  auto in_force = key_in_force(directory, **key, now);
  MORVA_TRY(in_force);
  if (!*in_force) return std::optional<records::KeyRecord>();
  return std::move(*key);
}

// The id and both public keys come from the directory's row and only the role from the caller.
// Copying a key from `named` here would let the caller choose what signatures are checked against.
verify::ThresholdMember registered_member(const verify::ThresholdMember& named,
                                          const records::KeyRecord& key) {
  return verify::ThresholdMember{key.key_id, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64,
                                 named.role};
}

}  // namespace

std::span<const verify::Ed25519PublicKey> embedded_anchor() {
  // Built on the first call and kept until the program ends, which is what lets the function hand
  // out a span instead of a copy.
  static const std::vector<verify::Ed25519PublicKey> anchor = verify::accord_holder_bootstrap_anchor();
  return anchor;
}

Result<bool> is_pinned_in_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role, std::span<const verify::Ed25519PublicKey> anchor,
                               Timestamp now) {
  auto key = key_in_force_now(directory, key_id, now);
  MORVA_TRY(key);
  // The role is tested on the row already in hand, so a key without it is answered before the
  // provenance chain is looked at.
  if (!*key || !has_role((*key)->identity_type, role)) return false;
  // A chain that could not be read is no verdict on the key's standing.
  auto verdict = check_root_binding(directory, key_id, (*key)->pubkey_ed25519_base64, anchor, now);
  MORVA_TRY(verdict);
  // Only a verdict that holds a chain counts as rooted; another verdict gives false, not an error.
  return std::holds_alternative<records::ProvenanceChain>(*verdict);
}

Result<bool> is_pinned_steward(const FederationDirectory& directory, std::string_view key_id,
                               std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  return is_pinned_in_role(directory, key_id, "steward", anchor, now);
}

Result<bool> is_pinned_steward(const FederationDirectory& directory, std::string_view key_id) {
  return is_pinned_steward(directory, key_id, embedded_anchor(), Timestamp::now());
}

// The two lists pass different tests. A key_directory member needs only a registered key in force,
// while a root steward must be a pinned steward. Names that fail are dropped without an error, so
// either list may come back shorter or empty, in the caller's order. A directory error ends the
// whole call, so a partly narrowed result is never returned.
Result<PinnedAnchors> pin_org_anchors(const FederationDirectory& directory,
                                      const std::vector<verify::ThresholdMember>& key_directory,
                                      const std::vector<std::string>& root_stewards,
                                      std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  PinnedAnchors pinned;
  for (const verify::ThresholdMember& named : key_directory) {
    auto key = key_in_force_now(directory, named.member_id, now);
    MORVA_TRY(key);
    if (*key) pinned.key_directory.push_back(registered_member(named, **key));
  }
  for (const std::string& steward : root_stewards) {
    auto pinned_steward = is_pinned_steward(directory, steward, anchor, now);
    MORVA_TRY(pinned_steward);
    if (*pinned_steward) pinned.root_stewards.push_back(steward);
  }
  return pinned;
}

Result<std::vector<verify::ThresholdMember>> pin_steward_roster(
    const FederationDirectory& directory, const std::vector<verify::ThresholdMember>& roster,
    std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  std::vector<verify::ThresholdMember> pinned;
  for (const verify::ThresholdMember& named : roster) {
    auto pinned_steward = is_pinned_steward(directory, named.member_id, anchor, now);
    MORVA_TRY(pinned_steward);
    if (!*pinned_steward) continue;
    // is_pinned_steward answers only yes or no, so the row is read again for its public keys. A
    // key that is gone or out of force by this second read is left out.
    auto key = key_in_force_now(directory, named.member_id, now);
    MORVA_TRY(key);
    if (*key) pinned.push_back(registered_member(named, **key));
  }
  return pinned;
}

Result<void> check_revocation_standing(const FederationDirectory& directory, const records::Revocation& r,
                                       std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  // The time check needs no directory, so a revocation dated too far ahead is refused before the
  // first read.
  if (auto fresh = records::check_not_future_dated(r.scrub_timestamp, now); !fresh) return fresh;
  // One text serves both refusals below: a revoker that is unregistered or out of force, and one
  // in force but without authority over the key.
  auto refused = [&] {
    return std::unexpected(fed::Error(fed::InvalidArgument{fmt::format(
        "revocation of {} by {}: the revoker is neither the key, the key that registered it nor a steward",
        r.revoked_key_id, r.revoking_key_id)}));
  };
  auto revoker = key_in_force_now(directory, r.revoking_key_id, now);
  MORVA_TRY(revoker);
  if (!*revoker) return refused();
  // Standing in force was settled just above, so a key that is expired or already revoked cannot
  // revoke itself. The revoked key's row is not needed for this case.
  if (r.revoking_key_id == r.revoked_key_id) return {};
  auto revoked = directory.lookup_public_key(r.revoked_key_id);
  MORVA_TRY(revoked);
  // scrub_key_id names the key that signed the registration. If "a" registered "b", a revocation
  // of "b" by "a" passes here. A revoked key with no row has no registrar, so only a pinned
  // steward can still revoke it.
  if (revoked->has_value() && (*revoked)->scrub_key_id == r.revoking_key_id) return {};
  // Asked last because it looks up the revoker again and follows its provenance chain, which the
  // two simpler grounds avoid.
  auto steward = is_pinned_steward(directory, r.revoking_key_id, anchor, now);
  MORVA_TRY(steward);
  if (*steward) return {};
  return refused();
}

Result<void> admit_organization(const FederationDirectory& directory, records::SignedOrganization record,
                                const std::vector<verify::ThresholdMember>& key_directory,
                                const std::vector<std::string>& root_stewards) {
  // The caller's lists stop here: the put below receives only the narrowed ones, and a directory
  // error returns before it is called.
  auto anchors =
      pin_org_anchors(directory, key_directory, root_stewards, embedded_anchor(), Timestamp::now());
  MORVA_TRY(anchors);
  return directory.put_organization(std::move(record), anchors->key_directory, anchors->root_stewards);
}

Result<void> admit_org_membership(const FederationDirectory& directory, records::SignedOrgMembership record,
                                  const std::vector<verify::ThresholdMember>& key_directory,
                                  const std::vector<std::string>& root_stewards) {
  // Narrowed anew for each write at the current time, so a key revoked since the last admission no
  // longer counts.
  auto anchors =
      pin_org_anchors(directory, key_directory, root_stewards, embedded_anchor(), Timestamp::now());
  MORVA_TRY(anchors);
  return directory.put_org_membership(std::move(record), anchors->key_directory, anchors->root_stewards);
}

Result<void> admit_partner_record(const FederationDirectory& directory, records::SignedPartnerRecord record,
                                  const std::vector<verify::ThresholdMember>& steward_roster) {
  // Stricter than the organisation lists: a roster member must be a pinned steward, not merely a
  // key in force.
  auto roster = pin_steward_roster(directory, steward_roster, embedded_anchor(), Timestamp::now());
  MORVA_TRY(roster);
  return directory.put_partner_record(std::move(record), *roster);
}

}  // namespace morva::persist::federation
