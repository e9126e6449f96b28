// Write-path scope gate, closed value sets, skew bound, key-material checks and envelope member
// readers. Everything here is a pure function of its arguments.
#include "persist/records/signing/write_scope_gate.hpp"

#include "base/encoding.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/key_record.hpp"

#include <algorithm>

namespace morva::persist::records {

// Starts from the two ids with empty sets and adds one key id per record, so a group listed twice
// counts once and the order of the lists has no effect. Names and member lists are not read: the
// caller must pass only groups the identity really belongs to, since nothing here checks it.
WriterMemberships WriterMemberships::from_groups(std::string occurrence_key_id, std::string identity_key_id,
                                                 const std::vector<Family>& families,
                                                 const std::vector<Community>& communities) {
  WriterMemberships out(std::move(occurrence_key_id), std::move(identity_key_id), {}, {});
  for (const Family& family : families) out.family_key_ids.insert(family.family_key_id);
  for (const Community& community : communities) out.community_key_ids.insert(community.community_key_id);
  return out;
}

namespace {

// These are the kinds `write_scope_gate` accepts: the four of `is_public_kind` plus self, family
// and community. A kind added here alone would pass `validate_cohort_scope_kind` and still be
// refused by the gate as InvalidCohortScope.
constexpr std::array<std::string_view, 7> COHORT_SCOPE_KINDS = {
    "self", "family", "community", "species", "biosphere", "federation", "affiliations"};
constexpr std::array<std::string_view, 6> DEVICE_CLASSES = {"phone",  "agent",   "laptop",
                                                            "server", "service", "embedded"};
constexpr std::array<std::string_view, 3> OBSERVED_REGIONS = {"us", "eu", "apac"};
constexpr std::array<std::string_view, 3> CONSENT_STANCES = {"granted", "revoked", "expired"};

// The wording of ClockSkewViolation says "5 minutes" as fixed text, so a change to this number has
// to be matched there.
constexpr std::int64_t MAX_FUTURE_SKEW_SECS = 300;

// The array length is deduced, so one helper serves sets of different sizes.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool is_public_kind(std::string_view kind) {
  return kind == "species" || kind == "biosphere" || kind == "federation" || kind == "affiliations";
}

// The presence test comes first because the target may be absent; a family or community write
// without a target is thus refused, never read as "any group of the writer".
bool is_member(const std::set<std::string>& ids, const std::optional<std::string>& target) {
  return target && ids.contains(*target);
}

// Null stands both for a value that is no object and for a missing member, so each reader below
// tests the pointer before it asks for the JSON kind.
const json::Value* member_of(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.as_object().find(name) : nullptr;
}

// Spelled out instead of calling `std::isspace`, which depends on the locale and is undefined for
// negative `char` values such as UTF-8 bytes. Vertical tab does not count as white space here.
bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::expected<void, ReadScopeError> write_scope_gate(const WriterMemberships& writer,
                                                     std::string_view cohort_scope,
                                                     const std::optional<std::string>& cohort_target_id) {
  // Decided before the target is looked at, so a public row passes even with a target unrelated to
  // the writer.
  if (is_public_kind(cohort_scope)) return {};
  if (cohort_scope == "self") {
    // A self row is shown to the identity its target names as that identity's own, so only
    // the writer itself may be named.
    if (!cohort_target_id || *cohort_target_id == writer.identity_key_id ||
        *cohort_target_id == writer.occurrence_key_id)
      return {};
    return std::unexpected(ReadScopeError(ReadScopeError::Kind::WrongIdentity));
  }
  if (cohort_scope == "family") {
    if (is_member(writer.family_key_ids, cohort_target_id)) return {};
    return std::unexpected(ReadScopeError(ReadScopeError::Kind::NoFamilyMembership));
  }
  if (cohort_scope == "community") {
    if (is_member(writer.community_key_ids, cohort_target_id)) return {};
    return std::unexpected(ReadScopeError(ReadScopeError::Kind::NoCommunityMembership));
  }
  // Every kind not matched above ends here, so an unknown kind is refused rather than treated as
  // public.
  return std::unexpected(ReadScopeError::invalid_cohort_scope(std::string(cohort_scope)));
}

bool is_cohort_scope_kind(std::string_view text) { return contains(COHORT_SCOPE_KINDS, text); }
bool is_consent_stance(std::string_view text) { return contains(CONSENT_STANCES, text); }

std::expected<void, federation::Error> validate_cohort_scope_kind(std::string_view cohort_scope) {
  if (is_cohort_scope_kind(cohort_scope)) return {};
  return std::unexpected(federation::CohortScopeRejected{std::string(cohort_scope)});
}

std::expected<void, federation::Error> validate_device_class(std::string_view device_class) {
  if (contains(DEVICE_CLASSES, device_class)) return {};
  return std::unexpected(federation::DeviceClassRejected{std::string(device_class)});
}

std::expected<void, federation::Error> validate_observed_region(std::string_view observed_region) {
  if (contains(OBSERVED_REGIONS, observed_region)) return {};
  return std::unexpected(federation::RegionRejected{std::string(observed_region)});
}

std::expected<void, federation::Error> check_not_future_dated(Timestamp asserted_at, Timestamp now) {
  const auto limit = now.checked_add(Duration::from_secs(MAX_FUTURE_SKEW_SECS));
  // A `now` so late that the bound overflows admits everything that is representable.
  if (!limit || asserted_at <= *limit) return {};
  return std::unexpected(federation::ClockSkewViolation{to_rfc3339(asserted_at, Rfc3339Form::utc_offset),
                                                        to_rfc3339(now, Rfc3339Form::utc_offset)});
}

std::optional<std::string> envelope_dimension(const json::Value& envelope) {
  const json::Value* dimension = member_of(envelope, "dimension");
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  return std::string(dimension->as_string());
}

std::set<std::string> delegation_scope_from_envelope(const json::Value& envelope) {
  std::set<std::string> scopes;
  const json::Value* scope = member_of(envelope, "scope");
  if (scope == nullptr) return scopes;
  if (scope->is_string()) {
    scopes.emplace(scope->as_string());
    return scopes;
  }
  if (!scope->is_array()) return scopes;
  for (const json::Value& element : scope->as_array())
    if (element.is_string()) scopes.emplace(element.as_string());
  return scopes;
}

// Gives the same answer as looking `wanted` up in `delegation_scope_from_envelope`, without
// building the set; both must keep treating strings, arrays and other kinds alike. A string scope
// is compared whole: "ab" does not contain "b".
bool envelope_scope_contains(const json::Value& envelope, std::string_view wanted) {
  const json::Value* scope = member_of(envelope, "scope");
  if (scope == nullptr) return false;
  if (scope->is_string()) return scope->as_string() == wanted;
  if (!scope->is_array()) return false;
  return std::any_of(scope->as_array().begin(), scope->as_array().end(),
                     [&](const json::Value& e) { return e.is_string() && e.as_string() == wanted; });
}

bool envelope_sub_delegation(const json::Value& envelope) {
  const json::Value* flag = member_of(envelope, "sub_delegation");
  // Only the JSON value true grants it; a missing member, the string "true" or a number reads as
  // false.
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

std::optional<std::string> json_member_as_text_list(const json::Value& value, std::string_view name) {
  const json::Value* member = member_of(value, name);
  if (member == nullptr) return std::nullopt;
  if (member->is_string()) return std::string(member->as_string());
  if (!member->is_array()) return std::nullopt;
  // Stays empty until the first string element, which keeps "no strings at all" (nothing returned)
  // apart from one empty string (an empty text returned). For ["a",2,"b"] it becomes "a", skips
  // the 2, then gains "," and "b".
  std::optional<std::string> joined;
  for (const json::Value& element : member->as_array()) {
    if (!element.is_string()) continue;
    if (joined)
      *joined += ',';
    else
      joined.emplace();
    *joined += element.as_string();
  }
  return joined;
}

bool all_infra_scopes(const std::set<std::string>& scopes) {
  // `std::all_of` is true for an empty range, so without the first test a delegation with no
  // scopes would count as infra-only.
  return !scopes.empty() && std::all_of(scopes.begin(), scopes.end(),
                                        [](const std::string& s) { return s.starts_with("infra:"); });
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is owed, not written, until the next visible character arrives; one still owed at the
  // end is dropped, which removes trailing white space.
  bool pending_space = false;
  for (char c : text) {
    if (is_ascii_white_space(c)) {
      // While `out` is empty no space is owed, which drops leading white space. "  a \t\n b  "
      // gives "a", one owed space written before "b", and nothing after it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

bool csv_contains(std::string_view list, std::string_view token) {
  // Looks at the first segment, then cuts it off with its comma. Without a comma, `substr(0,
  // npos)` is the whole rest, so the last segment is compared before the loop ends. An empty list
  // is one empty segment and therefore contains the empty token.
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Walks the list as `csv_contains` does, so both agree on what a segment is. The result has one
// element more than there are commas and is never empty: ",a,," gives "", "a", "", "".
std::vector<std::string> split_commas(std::string_view list) {
  std::vector<std::string> segments;
  for (;;) {
    const std::size_t comma = list.find(',');
    segments.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return segments;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace morva::persist::records
