#include "persist/engine/attest/org_ops.hpp"

#include <algorithm>
#include <utility>

#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

namespace morva::persist::engine::attest {
namespace {

constexpr std::string_view STEWARD_ROLE = "steward";

bool has_steward_role(std::string_view identity_type) {
  const std::vector<std::string> roles = records::split_commas(identity_type);
  return std::any_of(roles.begin(), roles.end(), [](const std::string& role) {
    return text::trim_unicode_white_space(role) == STEWARD_ROLE;
  });
}

// The key row of `key_id` while it is in force, else none.
Result<std::optional<records::KeyRecord>> key_in_force_now(const federation::FederationDirectory& directory,
                                                           std::string_view key_id, Timestamp now) {
  auto key = directory.lookup_public_key(key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!key->has_value()) return std::optional<records::KeyRecord>();
  auto in_force = federation::key_in_force(directory, **key, now);
  if (!in_force) return std::unexpected(std::move(in_force.error()));
  if (!*in_force) return std::optional<records::KeyRecord>();
  return std::move(*key);
}

verify::ThresholdMember registered_member(const verify::ThresholdMember& named,
                                          const records::KeyRecord& key) {
  return verify::ThresholdMember{key.key_id, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64,
                                 named.role};
}

template <class Rows>
std::string write_rows(const Rows& rows) {
  return json::write_compact(rows);
}

std::span<const verify::Ed25519PublicKey> embedded_anchor() {
  static const std::vector<verify::Ed25519PublicKey> anchor = verify::accord_holder_bootstrap_anchor();
  return anchor;
}

}  // namespace

Result<bool> is_pinned_steward(const federation::FederationDirectory& directory, std::string_view key_id,
                               std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  auto key = key_in_force_now(directory, key_id, now);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key || !has_steward_role((*key)->identity_type)) return false;
  const records::RootingVerdict verdict =
      federation::root_binding(directory, key_id, (*key)->pubkey_ed25519_base64, anchor, now);
  return std::holds_alternative<records::ProvenanceChain>(verdict);
}

Result<bool> is_pinned_steward(const federation::FederationDirectory& directory, std::string_view key_id) {
  return is_pinned_steward(directory, key_id, embedded_anchor(), Timestamp::now());
}

Result<PinnedAnchors> pin_org_anchors(const federation::FederationDirectory& directory,
                                      const std::vector<verify::ThresholdMember>& key_directory,
                                      const std::vector<std::string>& root_stewards,
                                      std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  PinnedAnchors pinned;
  for (const verify::ThresholdMember& named : key_directory) {
    auto key = key_in_force_now(directory, named.member_id, now);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) pinned.key_directory.push_back(registered_member(named, **key));
  }
  for (const std::string& steward : root_stewards) {
    auto pinned_steward = is_pinned_steward(directory, steward, anchor, now);
    if (!pinned_steward) return std::unexpected(std::move(pinned_steward.error()));
    if (*pinned_steward) pinned.root_stewards.push_back(steward);
  }
  return pinned;
}

Result<std::vector<verify::ThresholdMember>> pin_steward_roster(
    const federation::FederationDirectory& directory, const std::vector<verify::ThresholdMember>& roster,
    std::span<const verify::Ed25519PublicKey> anchor, Timestamp now) {
  std::vector<verify::ThresholdMember> pinned;
  for (const verify::ThresholdMember& named : roster) {
    auto pinned_steward = is_pinned_steward(directory, named.member_id, anchor, now);
    if (!pinned_steward) return std::unexpected(std::move(pinned_steward.error()));
    if (!*pinned_steward) continue;
    auto key = key_in_force_now(directory, named.member_id, now);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) pinned.push_back(registered_member(named, **key));
  }
  return pinned;
}

Result<void> put_organization(const BackendDispatch& backend, records::SignedOrganization record,
                              const std::vector<verify::ThresholdMember>& key_directory,
                              const std::vector<std::string>& root_stewards) {
  const auto& directory = directory_of(backend);
  auto anchors =
      pin_org_anchors(directory, key_directory, root_stewards, embedded_anchor(), Timestamp::now());
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  return directory.put_organization(std::move(record), anchors->key_directory, anchors->root_stewards);
}

Result<void> put_org_membership(const BackendDispatch& backend, records::SignedOrgMembership record,
                                const std::vector<verify::ThresholdMember>& key_directory,
                                const std::vector<std::string>& root_stewards) {
  const auto& directory = directory_of(backend);
  auto anchors =
      pin_org_anchors(directory, key_directory, root_stewards, embedded_anchor(), Timestamp::now());
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  return directory.put_org_membership(std::move(record), anchors->key_directory, anchors->root_stewards);
}

Result<void> put_partner_record(const BackendDispatch& backend, records::SignedPartnerRecord record,
                                const std::vector<verify::ThresholdMember>& steward_roster) {
  const auto& directory = directory_of(backend);
  auto roster = pin_steward_roster(directory, steward_roster, embedded_anchor(), Timestamp::now());
  if (!roster) return std::unexpected(std::move(roster.error()));
  return directory.put_partner_record(std::move(record), *roster);
}

Result<std::string> list_org_rows_for_json(const BackendDispatch& backend, std::string_view subject_id,
                                           OperationalRowKind kind) {
  const auto& directory = directory_of(backend);
  switch (kind) {
    case OperationalRowKind::Organization: {
      auto rows = directory.list_organizations_for(subject_id);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return write_rows(*rows);
    }
    case OperationalRowKind::OrgMembership: {
      auto rows = directory.list_org_memberships_for(subject_id);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return write_rows(*rows);
    }
    case OperationalRowKind::PartnerRecord:
      break;
  }
  auto rows = directory.list_partner_records_for(subject_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return write_rows(*rows);
}

Result<std::string> list_org_rows_since_json(const BackendDispatch& backend,
                                             std::optional<federation::ListingCursor> after,
                                             std::uint32_t limit, OperationalRowKind kind) {
  const auto& directory = directory_of(backend);
  switch (kind) {
    case OperationalRowKind::Organization: {
      auto rows = directory.list_organizations_since(std::move(after), limit);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return write_rows(*rows);
    }
    case OperationalRowKind::OrgMembership: {
      auto rows = directory.list_org_memberships_since(std::move(after), limit);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return write_rows(*rows);
    }
    case OperationalRowKind::PartnerRecord:
      break;
  }
  auto rows = directory.list_partner_records_since(std::move(after), limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return write_rows(*rows);
}

Result<std::string> list_signed_partner_records_since_json(const BackendDispatch& backend,
                                                           std::optional<federation::ListingCursor> after,
                                                           std::uint32_t limit) {
  auto rows = directory_of(backend).list_signed_partner_records_since(std::move(after), limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return write_rows(*rows);
}

}  // namespace morva::persist::engine::attest
