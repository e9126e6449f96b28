// Payment-identifier walk, organisation-admin authority and partner-record quorum. The
// membership chain and the quorum count are verify-core's; this file picks the memberships in
// force and words the refusals.
#include "persist/records/groups/org_admin_checks.hpp"

#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/org_authority.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace morva::persist::records {
namespace {

// Every entry ends in its only underscore and no two are equal, so no entry can begin another and
// the table's order does not affect which one matches.
constexpr std::array<std::string_view, 17> PAYMENT_PREFIXES = {
    "ch_", "cus_",  "sub_", "pi_",    "in_", "card_", "pm_",  "ba_", "seti_",
    "re_", "prod_", "src_", "price_", "py_", "tok_",  "txn_", "ii_"};

// Only arrays under these names have to be sorted; an unsorted array under another name is let
// through.
constexpr std::array<std::string_view, 4> SET_VALUED_MEMBERS = {
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

// The view returned points into PAYMENT_PREFIXES and not into the value, so it stays valid after
// the value is gone. Numbers, booleans and null hold no text and give none.
std::optional<std::string_view> first_payment_prefix(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::String:
      return payment_identifier_prefix(value.as_string());
    case json::Value::Kind::Array:
      for (const json::Value& element : value.as_array())
        if (auto found = first_payment_prefix(element)) return found;
      return std::nullopt;
    case json::Value::Kind::Object:
      for (const json::Member& member : value.as_object()) {
        // Names are tested as well as values, so {"ch_x":1} is refused for its name alone.
        if (auto found = payment_identifier_prefix(member.name)) return found;
        if (auto found = first_payment_prefix(member.value)) return found;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Does `a` replace `b` as the current membership of their user?
bool is_newer(const OrgMembership& a, const OrgMembership& b) {
  // The comparison is strict: two rows equal in both time and id do not replace each other, and
  // the one seen first stays.
  if (a.asserted_at != b.asserted_at) return a.asserted_at > b.asserted_at;
  return a.attestation_id < b.attestation_id;
}

}  // namespace

std::optional<std::string_view> payment_identifier_prefix(std::string_view text) {
  // The size test asks for something after the prefix: "cus_A1" matches, a bare "cus_" does not.
  for (std::string_view prefix : PAYMENT_PREFIXES)
    if (text.size() > prefix.size() && text.starts_with(prefix)) return prefix;
  return std::nullopt;
}

std::expected<void, federation::Error> find_payment_identifier(const json::Value& value) {
  if (auto prefix = first_payment_prefix(value))
    return std::unexpected(federation::PaymentProcessorIdentifier{*prefix});
  return {};
}

std::expected<void, federation::Error> require_org_admin(
    std::string_view actor, std::string_view org_id, std::span<const OrgMembership> memberships,
    std::span<const verify::ThresholdMember> key_directory, std::span<const std::string> root_stewards,
    Timestamp now) {
  // A root steward passes before any membership is looked at, so an empty list is enough.
  if (std::find(root_stewards.begin(), root_stewards.end(), actor) != root_stewards.end()) return {};

  // Keys and pointers borrow from the caller's memberships; nothing is copied.
  std::map<std::string_view, const OrgMembership*> current;
  for (const OrgMembership& m : memberships) {
    auto [it, inserted] = current.try_emplace(m.user_id, &m);
    if (!inserted && is_newer(m, *it->second)) it->second = &m;
  }
  std::vector<verify::OrgMembershipEvidence> in_force;
  for (const OrgMembership& m : memberships) {
    // The current row is chosen before withdrawn and lapsed rows are dropped. In the other order,
    // withdrawing a user's latest membership would bring an older one back into force. Comparing
    // addresses keeps one row per user even when two rows are equal.
    if (current.at(m.user_id) != &m) continue;
    // A membership still counts at the very instant of valid_until: with now at 1000, 1000 is in
    // force and 999 is not. Status is not tested here, so a deactivated row goes on to
    // check_org_role.
    if (m.withdrawn_at || (m.valid_until && *m.valid_until < now)) continue;
    // Only the envelope and its signatures are handed on, not the row's own role, status or
    // org_id. The evidence borrows from memberships, which must outlive the check.
    in_force.push_back({&m.signed_envelope, m.ed25519_signature_base64,
                        m.mldsa65_signature_base64
                            ? std::optional<std::string_view>(*m.mldsa65_signature_base64)
                            : std::nullopt});
  }

  // The rows in force of all users are passed, not just the actor's, because a grant may rest on
  // the membership of whoever signed it.
  const verify::OrgRoleDecision decision = verify::check_org_role(actor, org_id, verify::OrgRole::OrgAdmin,
                                                                  in_force, key_directory, root_stewards);
  if (decision.authorised) return {};
  return std::unexpected(federation::OperationalAuthority{
      "actor " + std::string(actor) + " lacks OrgAdmin in org " + std::string(org_id) +
      " (reason: " + std::string(verify::reason_name(decision.reason)) + ")"});
}

std::expected<void, federation::Error> verify_partner_record_quorum(
    const SignedPartnerRecord& record, std::span<const verify::ThresholdMember> steward_roster) {
  const json::Value& envelope = record.partner_record.signed_envelope;
  // Sorting comes first: stewards who list the same set in different orders would sign different
  // canonical bytes, so the quorum is counted only over an envelope with one agreed order.
  if (auto sorted = verify::check_set_semantics_sorted(envelope, SET_VALUED_MEMBERS); !sorted)
    return std::unexpected(federation::SetSemanticsUnsorted{sorted.error().message()});
  // A steward counts only when both halves of its signature verify (the threshold rule of the
  // signed-object layer), not on its Ed25519 half alone: a classical-only signature would let a
  // quorum stand without the post-quantum half every other signed row of the store requires.
  if (auto quorum = verify::verify_steward_quorum(envelope, steward_roster, record.steward_signatures,
                                                  record.threshold);
      !quorum)
    return std::unexpected(
        federation::OperationalAuthority{"partner_record quorum: " + quorum.error().message()});
  return {};
}

}  // namespace morva::persist::records
