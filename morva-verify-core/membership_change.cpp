// Building and verifying membership-change envelopes.
#include "morva-verify-core/membership_change.hpp"

#include "base/json/members.hpp"
#include "base/try.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/constants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace morva::verify {
namespace {

std::unexpected<AccordFamilyError> malformed(std::string detail) {
  return std::unexpected(AccordFamilyError::malformed(std::move(detail)));
}

bool is_json_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Unsigned decimal digits with an optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view role_name(Role role) { return role == Role::founder ? "founder" : "member"; }

}  // namespace

json::Value build_membership_change(const json::Value& group, std::span<const std::string> new_member_key_ids,
                                    Role role, bool entrenched,
                                    std::optional<std::string_view> consensus_protocol) {
  const auto family_key_id = json::string_member(group, "family_key_id");
  const auto family_name = json::string_member(group, "family_name");
  const auto prior_protocol = json::string_member(group, "consensus_protocol");
  json::Array prior_ids;
  if (auto ids = group_member_key_ids(group)) {
    for (std::string& id : *ids) prior_ids.emplace_back(std::move(id));
  }
  json::Array members;
  for (const std::string& id : new_member_key_ids) {
    members.push_back(json::Object{{"key_id", id}, {"role", role_name(role)}});
  }
  const std::size_t n = new_member_key_ids.size();
  std::string protocol =
      consensus_protocol ? std::string(*consensus_protocol) : fmt::format("quorum:{}/{}", n / 2 + 1, n);

  return json::Object{
      {"family_key_id", family_key_id.value_or(GENESIS_FAMILY_KEY_ID)},
      {"family_name", family_name.value_or(std::string_view())},
      {"members", std::move(members)},
      {"consensus_protocol", std::move(protocol)},
      {"consensus_protocol_entrenched", entrenched},
      {"supersedes",
       json::Object{{"prior_member_key_ids", std::move(prior_ids)},
                    {"prior_consensus_protocol", prior_protocol.value_or(DEFAULT_PRIOR_CONSENSUS_PROTOCOL)}}},
  };
}

std::expected<std::uint64_t, AccordFamilyError> group_quorum_threshold(const json::Value& group) {
  auto ids = group_member_key_ids(group);
  MORVA_TRY(ids);
  const std::uint64_t members = ids->size();
  const auto protocol = json::string_member(group, "consensus_protocol");
  if (!protocol) return malformed("missing `consensus_protocol`");

  const auto not_quorum = [&] {
    return malformed(fmt::format("consensus_protocol {} is not quorum:M/N", *protocol));
  };
  const std::string_view text = *protocol;
  if (text.size() <= 6 || !text.starts_with("quorum:")) return not_quorum();
  const std::string_view rest = text.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return not_quorum();
  const auto m = parse_unsigned(rest.substr(0, slash));
  const auto n = parse_unsigned(rest.substr(slash + 1));
  if (!m || !n) return not_quorum();
  if (*n != members) return malformed(fmt::format("consensus_protocol N={} != member count {}", *n, members));
  // 2·M > N, written so that it cannot overflow.
  if (*m == 0 || *m <= *n / 2)
    return std::unexpected(AccordFamilyError(AccordFamilyError::NotStrictMajority{*m, *n}));
  return *m;
}

std::expected<void, AccordFamilyError> check_membership_envelope(const json::Value& current_group,
                                                                 const json::Value& envelope,
                                                                 std::span<const ThresholdMember> directory) {
  auto new_ids = group_member_key_ids(envelope);
  MORVA_TRY(new_ids);
  if (new_ids->empty()) return malformed("group has no members");
  std::set<std::string_view> seen;
  for (const std::string& id : *new_ids) {
    if (!seen.insert(id).second)
      return std::unexpected(AccordFamilyError(AccordFamilyError::DuplicateKeyId{id}));
  }
  MORVA_TRY(group_quorum_threshold(envelope));

  std::vector<ThresholdMember> entries;
  entries.reserve(new_ids->size());
  for (const std::string& id : *new_ids) {
    auto entry = std::find_if(directory.begin(), directory.end(),
                              [&](const ThresholdMember& m) { return m.member_id == id; });
    if (entry == directory.end())
      return std::unexpected(AccordFamilyError(AccordFamilyError::NoPinnedEntry{id}));
    entries.push_back(*entry);
  }
  if (auto unique = check_founder_keys_unique(entries); !unique) return unique;

  const json::Value* new_key = envelope.find("family_key_id");
  const json::Value* old_key = current_group.find("family_key_id");
  if ((new_key == nullptr) != (old_key == nullptr) || (new_key != nullptr && *new_key != *old_key)) {
    return malformed("membership change must keep the same family_key_id");
  }
  if (is_json_true(current_group.find("consensus_protocol_entrenched")) &&
      !is_json_true(envelope.find("consensus_protocol_entrenched"))) {
    return malformed("membership change must not lift consensus_protocol_entrenched");
  }
  const json::Value* supersedes = envelope.find("supersedes");
  if (supersedes == nullptr) return malformed("membership change missing `supersedes`");

  std::vector<std::string_view> prior;
  if (const json::Value* listed = supersedes->find("prior_member_key_ids");
      listed != nullptr && listed->is_array()) {
    for (const json::Value& id : listed->as_array()) {
      if (id.is_string()) prior.push_back(id.as_string());
    }
  }
  auto current_ids = group_member_key_ids(current_group);
  MORVA_TRY(current_ids);
  if (!std::equal(prior.begin(), prior.end(), current_ids->begin(), current_ids->end())) {
    return malformed("supersedes.prior_member_key_ids does not match the prior group");
  }
  return {};
}

std::expected<void, AccordFamilyError> verify_membership_change(
    const json::Value& current_group, const json::Value& envelope,
    std::span<const ThresholdSignature> signatures, std::span<const ThresholdMember> directory) {
  if (auto rules = check_membership_envelope(current_group, envelope, directory); !rules) return rules;
  auto roster = resolve_family_roster(current_group, directory);
  MORVA_TRY(roster);
  auto threshold = group_quorum_threshold(current_group);
  MORVA_TRY(threshold);
  auto bytes = jcs_canonical_bytes(envelope);
  if (!bytes)
    return std::unexpected(AccordFamilyError(AccordFamilyError::Canonicalize{bytes.error().message()}));

  auto count = verify_threshold_signatures(*bytes, *roster, signatures, static_cast<std::size_t>(*threshold));
  if (count) return {};
  const QuorumError& error = count.error();
  if (error.kind() == QuorumError::Kind::Insufficient) {
    return std::unexpected(
        AccordFamilyError(AccordFamilyError::QuorumNotMet{error.valid(), error.threshold()}));
  }
  return std::unexpected(AccordFamilyError(AccordFamilyError::QuorumRejected{error.debug()}));
}

}  // namespace morva::verify
