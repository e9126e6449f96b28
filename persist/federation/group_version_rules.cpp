// The version, roster and change-envelope rules of versioned groups.
#include "persist/federation/group_version_rules.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace morva::persist::federation {
namespace {

using records::federation::Conflict;
using records::federation::InvalidArgument;

// The member's text when it is a JSON string, else empty.
std::string_view string_member_or_empty(const json::Value& envelope, std::string_view name) {
  // A missing member and one of another type both read as empty, so either fails the comparison
  // with a non-empty expected text. The returned view points into the envelope, which must outlive
  // it.
  const json::Value* member = envelope.find(name);
  if (member == nullptr || !member->is_string()) return {};
  return member->as_string();
}

// Null in gives null out, so calls can be nested to walk down a path, and one null test at the end
// covers each missing or mistyped step.
const json::Value* object_member(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const json::Value* member = value->find(name);
  return member != nullptr && member->is_object() ? member : nullptr;
}

// The listed key ids when every element is a text; none otherwise.
std::optional<std::vector<std::string_view>> text_list(const json::Value* value) {
  // One element that is not a text voids the whole list instead of being skipped, since a
  // shortened list could match a roster it does not describe. An empty array is a valid empty
  // list, distinct from none. The views borrow from `value`.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string_view> out;
  for (const json::Value& element : value->as_array()) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.as_string());
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> group_version_number(std::int64_t stored) {
  // The range is tested before the narrowing cast, which therefore cannot wrap: 0, -1 and
  // 2147483648 give none, while 1 and 2147483647 pass.
  if (stored < 1 || stored > GROUP_VERSION_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(stored);
}

std::optional<records::GroupVersion> find_by_version(std::vector<records::GroupVersion> versions,
                                                     std::uint32_t version) {
  // The list is owned by this function, so the match can be moved out of it instead of copied. A
  // caller that still needs its list has to pass a copy.
  for (auto& v : versions)
    if (v.version == version) return std::move(v);
  return std::nullopt;
}

json::Value roster_entry_to_json(RosterEntry entry) {
  json::Object object;
  object.insert_or_assign("key_id", json::Value(std::move(entry.key_id)));
  object.insert_or_assign("role", json::Value(entry.role ? std::move(*entry.role) : std::string("member")));
  return json::Value(std::move(object));
}

// Order and repeated entries are kept as given; unlike the comparison in check_supersede_envelope,
// nothing is sorted or merged here.
json::Array collect_roster_in_place(std::vector<RosterEntry> entries) {
  json::Array out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(roster_entry_to_json(std::move(entry)));
  return out;
}

Result<void> check_supersede_envelope(std::string_view group_key_id,
                                      std::span<const RosterEntry> superseding_roster,
                                      std::string_view consensus_protocol,
                                      const json::Value& change_envelope) {
  // The member is "family_key_id" for every group kind.
  std::string_view named_group = string_member_or_empty(change_envelope, "family_key_id");
  // Group, protocol and roster are checked in that order and the first mismatch is the one
  // reported. A member that is absent shows up in the text as an empty name.
  if (named_group != group_key_id) {
    return std::unexpected(InvalidArgument{
        fmt::format("supersede: change_envelope family_key_id {} != group {}", named_group, group_key_id)});
  }
  std::string_view named_protocol = string_member_or_empty(change_envelope, "consensus_protocol");
  if (named_protocol != consensus_protocol) {
    return std::unexpected(
        InvalidArgument{fmt::format("supersede: change_envelope consensus_protocol {} != superseding row {}",
                                    named_protocol, consensus_protocol)});
  }
  // (key id, role) pairs, an absent role read as "member" on both sides, as the envelope builder
  // writes it; a role that is not a text matches no row.
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // Sets make the comparison independent of order and of repeated pairs. Members [{"key_id": "b",
  // "role": "admin"}, {"key_id": "a"}] become {(a, member), (b, admin)}, which equals a row
  // listing a without a role and then b as admin.
  std::set<Pair> envelope_roster;
  // Without a "members" array the set stays empty, and so matches only an empty roster.
  if (const json::Value* members = change_envelope.find("members");
      members != nullptr && members->is_array()) {
    for (const auto& member : members->as_array()) {
      const json::Value* key_id = member.is_object() ? member.find("key_id") : nullptr;
      if (key_id == nullptr || !key_id->is_string()) continue;
      const json::Value* role = member.find("role");
      // Stays unset when the role is present but not a text. The row's pairs below always hold a
      // role, so an unset one equals none of them and the check fails.
      std::optional<std::string> role_text;
      if (role == nullptr) {
        role_text = "member";
      } else if (role->is_string()) {
        role_text = role->as_string();
      }
      envelope_roster.emplace(key_id->as_string(), std::move(role_text));
    }
  }
  std::set<Pair> row_roster;
  for (const RosterEntry& entry : superseding_roster)
    row_roster.emplace(entry.key_id, entry.role.value_or("member"));
  // Equality works in both directions: a key added to the row, one dropped from it or a changed
  // role each cause the refusal.
  if (envelope_roster != row_roster) {
    return std::unexpected(
        InvalidArgument{"supersede: change_envelope roster does not match the superseding roster"});
  }
  return {};
}

Result<void> check_supersede_envelope_name(std::string_view group_name, const json::Value& change_envelope) {
  const json::Value* named = change_envelope.is_object() ? change_envelope.find("family_name") : nullptr;
  const std::string_view signed_name = named != nullptr && named->is_string() ? named->as_string() : "";
  // Presence is tested again here because `signed_name` is also empty when the member is missing.
  // Comparing the texts alone would let an envelope without a name pass for a row whose name is
  // empty.
  if (named != nullptr && named->is_string() && signed_name == group_name) return {};
  return std::unexpected(
      InvalidArgument{fmt::format("supersede: change_envelope family_name {} != superseding row {}",
                                  text::debug_str(signed_name), text::debug_str(group_name))});
}

Result<void> check_entrenchment_kept(std::string_view group_key_id, bool live_entrenched,
                                     bool new_entrenched) {
  // Only the step from entrenched to not entrenched is refused. A group that is not yet entrenched
  // may become so, and an unchanged flag passes.
  if (!live_entrenched || new_entrenched) return {};
  return std::unexpected(InvalidArgument{
      fmt::format("supersede: family {} has an entrenched consensus_protocol; a supersede must not lift "
                  "consensus_protocol_entrenched",
                  group_key_id)});
}

Result<void> check_authorization_supersedes_live(const std::optional<json::Value>& authorization,
                                                 std::span<const std::string> live_member_key_ids,
                                                 std::string_view live_consensus_protocol) {
  if (!authorization) return {};
  const json::Value* supersedes =
      object_member(object_member(&*authorization, "change_envelope"), "supersedes");
  if (supersedes == nullptr) return {};
  const auto stale = [] {
    return std::unexpected(
        Conflict{"supersede: the change envelope supersedes another roster or protocol than the live group's "
                 "(the group "
                 "changed after the quorum was verified)"});
  };
  // The ids are compared position by position, unlike the sets above: ["a", "b"] against a live
  // list of "b", "a" counts as stale. The live ids must therefore come in the order the envelope
  // was written with. The four-iterator std::equal also fails on lists of different length.
  auto prior_ids = text_list(supersedes->find("prior_member_key_ids"));
  if (!prior_ids || !std::equal(prior_ids->begin(), prior_ids->end(), live_member_key_ids.begin(),
                                live_member_key_ids.end()))
    return stale();
  const json::Value* prior_protocol = supersedes->find("prior_consensus_protocol");
  // Once "supersedes" is there, a missing or mistyped protocol is a Conflict and not a reason to
  // skip the check.
  if (prior_protocol == nullptr || !prior_protocol->is_string() ||
      prior_protocol->as_string() != live_consensus_protocol)
    return stale();
  return {};
}

}  // namespace morva::persist::federation
