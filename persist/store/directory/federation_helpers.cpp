// The directory rule helpers: consent picks, group and roster steps, the supersede check, and the
// small text, JSON and copy helpers the admission rules share.
//
// Invariants: every helper makes one pass over its input and keeps input order in its output.
// Not here: reading records, the default methods' own decisions.
#include "persist/store/directory/federation_helpers.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/text_forms.hpp"
#include "persist/records/attestations/attestation_body.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view CONSENT_STATE_PREFIX = "consent:state:";

// The envelope's "dimension" when it is a JSON string.
const std::string* dimension_of(const records::Attestation& attestation) {
  const json::Value* dimension = attestation.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return nullptr;
  return &dimension->as_string();
}

// The member's text when it is a JSON string, else empty.
std::string_view string_member_or_empty(const json::Value& envelope, std::string_view name) {
  const json::Value* member = envelope.find(name);
  if (member == nullptr || !member->is_string()) return {};
  return member->as_string();
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool passes_consent_state_filter(const records::Attestation& attestation, std::string_view holder_key,
                                 Timestamp at) {
  if (attestation.attesting_key_id != holder_key) return false;
  const std::string* dimension = dimension_of(attestation);
  if (dimension == nullptr || !dimension->starts_with(CONSENT_STATE_PREFIX)) return false;
  return !attestation.expires_at || *attestation.expires_at > at;
}

std::optional<records::Attestation> filter_by_dimension(AttestationCursor& cursor, std::string_view holder_key,
                                                        Timestamp at) {
  while (cursor.position < cursor.items.size()) {
    records::Attestation& next = cursor.items[cursor.position++];
    if (passes_consent_state_filter(next, holder_key, at)) return std::move(next);
  }
  return std::nullopt;
}

ConsentPick filter_consent_state(AttestationCursor& cursor, ConsentPick pick, std::string_view holder_key,
                                 Timestamp at) {
  while (cursor.position < cursor.items.size()) {
    records::Attestation& next = cursor.items[cursor.position++];
    if (!passes_consent_state_filter(next, holder_key, at)) continue;
    if (pick.asserted_at > next.asserted_at) continue;
    pick = ConsentPick{next.asserted_at, std::move(next)};
  }
  return pick;
}

DeletionSlaPick fold_deletion_sla(std::span<const records::Attestation> attestations, DeletionSlaPick pick) {
  for (const auto& attestation : attestations) {
    const std::string* dimension = dimension_of(attestation);
    if (dimension == nullptr) continue;
    std::optional<std::uint32_t> days = records::consent_deletion_sla_parse(*dimension);
    if (!days) continue;
    if (pick.asserted_at > attestation.asserted_at) continue;
    pick = DeletionSlaPick{attestation.asserted_at, *days};
  }
  return pick;
}

std::optional<records::GroupVersion> find_by_version(std::vector<records::GroupVersion> versions,
                                                     std::uint32_t version) {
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

json::Array collect_roster_in_place(std::vector<RosterEntry> entries) {
  json::Array out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(roster_entry_to_json(std::move(entry)));
  return out;
}

std::expected<void, records::federation::Error> check_supersede_envelope(
    std::string_view group_key_id, const std::set<std::string>& superseding_roster,
    std::string_view consensus_protocol, const json::Value& change_envelope) {
  using records::federation::InvalidArgument;
  // The member is "family_key_id" for every group kind.
  std::string_view named_group = string_member_or_empty(change_envelope, "family_key_id");
  if (named_group != group_key_id) {
    return std::unexpected(InvalidArgument{
        fmt::format("supersede: change_envelope family_key_id {} != group {}", named_group, group_key_id)});
  }
  std::string_view named_protocol = string_member_or_empty(change_envelope, "consensus_protocol");
  if (named_protocol != consensus_protocol) {
    return std::unexpected(InvalidArgument{fmt::format(
        "supersede: change_envelope consensus_protocol {} != superseding row {}", named_protocol, consensus_protocol)});
  }
  std::set<std::string> envelope_roster;
  if (const json::Value* members = change_envelope.find("members"); members != nullptr && members->is_array()) {
    for (const auto& member : members->as_array()) {
      const json::Value* key_id = member.is_object() ? member.find("key_id") : nullptr;
      if (key_id != nullptr && key_id->is_string()) envelope_roster.insert(key_id->as_string());
    }
  }
  if (envelope_roster != superseding_roster) {
    return std::unexpected(InvalidArgument{"supersede: change_envelope roster does not match the superseding roster"});
  }
  return {};
}

std::vector<std::string_view> split_trim_nonempty(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view segment : split_on(text, ',')) {
    std::string_view trimmed = text::trim_unicode_white_space(segment);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

std::vector<std::string> collect_map_keys(std::unordered_set<std::string> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  while (!keys.empty()) out.push_back(std::move(keys.extract(keys.begin()).value()));
  return out;
}

std::vector<std::string> json_strings_of_array(std::span<const json::Value> values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

std::vector<std::string_view> json_str_refs_of_array(std::span<const json::Value> values) {
  std::vector<std::string_view> out;
  for (const auto& v : values)
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

std::vector<SignedMembershipView> org_membership_signed_views(std::span<const records::OrgMembership> memberships) {
  std::vector<SignedMembershipView> out;
  out.reserve(memberships.size());
  for (const auto& m : memberships)
    out.push_back({m.ed25519_signature_base64, m.mldsa65_signature_base64, m.signed_envelope});
  return out;
}

std::vector<std::string_view> object_member_names(const json::Object& object) {
  std::vector<std::string_view> out;
  out.reserve(object.size());
  for (const auto& member : object) out.push_back(member.name);
  return out;
}

std::vector<std::string> sql_quote_each(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    std::string quoted = "'";
    for (char c : t) {
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    quoted += '\'';
    out.push_back(std::move(quoted));
  }
  return out;
}

std::vector<std::string_view> split_dotted(std::string_view text) { return split_on(text, '.'); }

std::vector<records::ScopeBudgetWire> clone_slice_to_vec(std::span<const records::ScopeBudgetWire> scopes) {
  return {scopes.begin(), scopes.end()};
}

}  // namespace morva::persist::store
