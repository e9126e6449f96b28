// Pure helpers of the directory's default methods and admission rules: revoked-member sets,
// revocation and recant tests, the reserved-namespace prefix match, and small text, JSON and copy
// helpers. They apply rules to records already read; none touches a database and none can fail.
//
// Invariants: instants compare to the nanosecond; "at or before t" is <= t, "after t" is > t.
// Not here: the listings that feed them, the default methods that combine them.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/consent_rules.hpp"
#include "persist/federation/group_version_rules.hpp"
#include "persist/federation/revocation_fold.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/blobs/storage_budget.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/organization.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace morva::persist::store {

// ---- consent ------------------------------------------------------------------------------------

// The consent picks live with the consent default operations; named here too for the store's
// callers.
using federation::AttestationCursor;
using federation::ConsentPick;
using federation::DeletionSlaPick;
using federation::filter_by_dimension;
using federation::filter_consent_state;
using federation::fold_deletion_sla;
using federation::passes_consent_state_filter;

// ---- cohorts and groups -------------------------------------------------------------------------

// Membership revocations: any record with `removed_identity_key_id` and `effective_at`. The set
// refers to the revocations' texts, so it must not outlive them.
template <class Revocation>
[[nodiscard]] std::unordered_set<std::string_view> revoked_key_set(std::span<const Revocation> revocations,
                                                                   Timestamp at) {
  return federation::keys_revoked_at(revocations, at, federation::removed_member_key);
}

// The group-version, roster and supersede-envelope rules live with the default operations that
// use them; named here too for the store's callers.
using federation::check_supersede_envelope;
using federation::collect_roster_in_place;
using federation::find_by_version;
using federation::roster_entry_to_json;
using federation::RosterEntry;

// ---- revocations, bindings, admission -----------------------------------------------------------

// Occurrence revocations: any record with `occurrence_key_id` and `effective_at`.
template <class Revocation>
[[nodiscard]] bool any_key_at_or_before(std::span<const Revocation> revocations, std::string_view key,
                                        Timestamp at) {
  return federation::key_revoked_at(revocations, key, at, federation::revoked_occurrence_key);
}

using records::any_recant_or_withdraw_for;

// The first rule (any record with a `prefix` text) whose prefix begins `text`, in table order.
template <class Rule>
[[nodiscard]] std::optional<Rule> find_prefix_rule(std::vector<Rule> rules, std::string_view text) {
  for (auto& rule : rules)
    if (text.starts_with(std::string_view(rule.prefix))) return std::move(rule);
  return std::nullopt;
}

// Splits on ",", trims Unicode white space, drops empty segments. Views into `text`.
[[nodiscard]] std::vector<std::string_view> split_trim_nonempty(std::string_view text);

// The set's texts in its iteration order (unspecified: callers sort).
[[nodiscard]] std::vector<std::string> collect_map_keys(std::unordered_set<std::string> keys);

// The elements that are JSON strings, in order; other kinds are skipped.
[[nodiscard]] std::vector<std::string> json_strings_of_array(std::span<const json::Value> values);
[[nodiscard]] std::vector<std::string_view> json_str_refs_of_array(std::span<const json::Value> values);

struct SignedMembershipView {
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  json::Value signed_envelope;
};
[[nodiscard]] std::vector<SignedMembershipView> org_membership_signed_views(
    std::span<const records::OrgMembership> memberships);

// ---- canonical text, SQL text, copies -----------------------------------------------------------

// The object's member names in its stored (byte) order.
[[nodiscard]] std::vector<std::string_view> object_member_names(const json::Object& object);

// Each text as an SQL string literal. Quotes inside are doubled, so no text can leave its literal.
[[nodiscard]] std::vector<std::string> sql_quote_each(std::span<const std::string> texts);

// Splits on "."; empty segments are kept.
[[nodiscard]] std::vector<std::string_view> split_dotted(std::string_view text);

[[nodiscard]] std::vector<records::ScopeBudgetWire> clone_slice_to_vec(
    std::span<const records::ScopeBudgetWire> scopes);

}  // namespace morva::persist::store
