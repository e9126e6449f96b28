// The attestation bodies, tag parsers and protocol grammar, and the local-tier row builder.
#include "persist/records/attestations/attestation_body.hpp"

#include "base/json/schema.hpp"
#include "base/text_forms.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"

#include <algorithm>
#include <charconv>

namespace morva::persist::records {
namespace {

// Calls `each` on every `sep`-separated segment of `text` (empty segments included).
template <class F>
void for_each_segment(std::string_view text, char sep, F&& each) {
  // A text with n separators gives n + 1 calls, so an empty text still gives one call with an
  // empty segment. Each segment is a view into `text`, not a copy.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, end - start));
    // When the text ends in a separator, start now equals text.size(), which find and substr both
    // accept, so the last call gets an empty segment: "a:" gives "a" and "".
    start = end + 1;
  }
}

// The size test keeps a lone "v" an ordinary segment, so "x:v" has the axis "v" while "x:v1" has
// "x".
bool is_version_marker(std::string_view segment) {
  if (segment.size() < 2 || segment[0] != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII digits with one optional leading "+", no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is dropped: in "++7" the second "+" then fails the digit test below, as "-1"
  // does.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value past 4294967295 comes back as an error code, so "4294967296" gives none instead of
  // wrapping to 0. Leading zeros pass: "007" reads as 7.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The strict size comparison refuses the prefix standing alone: "custom:" is false, "custom:a"
// true.
bool has_nonempty_suffix_after(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix);
}

}  // namespace

json::Value build_withdraws_body(std::string_view references_attestation_id,
                                 std::string_view references_attestation_type) {
  return json::Value(json::Object{{"kind", "withdraws"},
                                  {"references_attestation_id", references_attestation_id},
                                  {"references_attestation_type", references_attestation_type}});
}

json::Value build_delegates_to_body(std::string_view delegate_key_id, std::span<const std::string> scopes,
                                    bool sub_delegation) {
  json::Array scope;
  scope.reserve(scopes.size());
  for (const std::string& s : scopes) scope.emplace_back(s);
  // The order here is not the written order: the JSON writer puts delegate_key_id first.
  // attestation_schema_key reduces the dimension text to delegates_to, the same word as kind.
  return json::Value(json::Object{{"kind", "delegates_to"},
                                  {"dimension", "self:delegates_to:v1"},
                                  {"delegate_key_id", delegate_key_id},
                                  {"scope", json::Value(std::move(scope))},
                                  {"sub_delegation", sub_delegation}});
}

std::optional<std::string_view> attestation_schema_key(std::string_view attestation_type) {
  // Trimming comes first because a trailing tab would otherwise turn "v1" into a segment that is
  // no version marker, and that segment would become the axis.
  const std::string_view trimmed = text::trim_unicode_white_space(attestation_type);
  if (trimmed.empty()) return std::nullopt;
  std::optional<std::string_view> axis;
  for_each_segment(trimmed, ':', [&](std::string_view segment) {
    // Each qualifying segment overwrites the one before, so the last stands: "a:v1:v2" sets "a"
    // and then skips both markers. The result points into the caller's text, which must outlive
    // it.
    if (!segment.empty() && !is_version_marker(segment)) axis = segment;
  });
  return axis;
}

std::optional<std::vector<std::string>> compile_attestation_schema(const json::Value& schema,
                                                                   const json::Value& instance) {
  auto compiled = json::CompiledSchema::compile(schema);
  if (!compiled) return std::vector<std::string>{"schema compile error: " + compiled.error().text()};
  std::vector<std::string> violations = compiled->validate(instance);
  // An empty list becomes none, so a returned list has at least one entry and its presence alone
  // means refusal.
  if (violations.empty()) return std::nullopt;
  return violations;
}

std::optional<AgeBand> age_band_flags(std::string_view tag) {
  bool adult = false;
  bool minor = false;
  for_each_segment(tag, ':', [&](std::string_view segment) {
    adult = adult || segment == "adult";
    minor = minor || segment == "minor";
  });
  // Equal flags cover both undecided cases: "adult:minor" sets both, "Adult" sets neither because
  // the comparison is case-sensitive.
  if (adult == minor) return std::nullopt;
  return adult ? AgeBand::adult : AgeBand::minor;
}

bool consensus_protocol_is_canonical(std::string_view p) {
  if (p == "founder_only" || p == "unanimous" || p == "majority") return true;
  if (has_nonempty_suffix_after(p, "weighted:") || has_nonempty_suffix_after(p, "custom:")) return true;
  constexpr std::string_view kQuorum = "quorum:";
  if (!p.starts_with(kQuorum)) return false;
  const std::string_view rest = p.substr(kQuorum.size());
  // The split is at the first slash, so "2/3/4" leaves "3/4" for N, which parse_u32 refuses at its
  // slash.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const auto m = parse_u32(rest.substr(0, slash));
  const auto n = parse_u32(rest.substr(slash + 1));
  // N >= 1 is tested apart because 0/0 would satisfy M <= N. M may be zero, so 0/1 passes.
  return m && n && *n >= 1 && *m <= *n;
}

bool roles_grant_steward_or_accord_holder(std::string_view roles) {
  bool granted = false;
  for_each_segment(roles, ',', [&](std::string_view segment) {
    granted = granted || segment == "steward" || segment == "accord_holder";
  });
  return granted;
}

std::optional<std::uint32_t> consent_deletion_sla_parse(std::string_view dimension) {
  constexpr std::string_view kPrefix = "consent:deletion_sla:";
  if (!dimension.starts_with(kPrefix)) return std::nullopt;
  std::optional<std::uint32_t> days;
  for_each_segment(dimension.substr(kPrefix.size()), ':', [&](std::string_view segment) {
    // The test is for presence, not value, so a first 0 is kept: "0:30" gives 0. A segment that
    // does not read, or overflows, is passed over and the search goes on: "days:30" gives 30.
    if (!days) days = parse_u32(segment);
  });
  return days;
}

std::string membership_event_id(std::initializer_list<std::string_view> parts) {
  std::string id;
  bool first = true;
  for (std::string_view part : parts) {
    // A flag is used instead of testing whether id is empty, because an empty first part must
    // still be followed by its colon: {"", "a"} gives ":a".
    if (!first) id.push_back(':');
    first = false;
    for (char c : part) {
      // The percent sign must be escaped as well as the colon. Otherwise a part "g%3Ax" would read
      // the same as an escaped "g:x"; it becomes "g%253Ax" instead.
      if (c == '%')
        id.append("%25");
      else if (c == ':')
        id.append("%3A");
      else
        id.push_back(c);
    }
  }
  return id;
}

HardCaseEvent membership_change_body(std::string_view change_type, std::string_view group_key_id,
                                     std::string_view removed_identity_key_id, Timestamp effective_at) {
  HardCaseEvent event;
  // Only whole seconds enter the id, so the same removal repeated within one second gets the same
  // id. The temporary from std::to_string lives until the call returns, and the id is an owned
  // string by then.
  event.event_id = membership_event_id({change_type, "removed", group_key_id, removed_identity_key_id,
                                        std::to_string(effective_at.unix_seconds())});
  event.kind = std::string(change_type);
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(removed_identity_key_id);
  event.detail = json::Value(json::Object{
      {"change_kind", "removed"},
      {"subject_key_id", removed_identity_key_id},
      {"cohort_key_id", group_key_id},
      {"effective_at", to_rfc3339(effective_at, Rfc3339Form::utc_offset)},
  });
  // The emission time is the effective time, fraction included. No clock is read, so equal
  // arguments give equal records.
  event.emitted_at = effective_at;
  return event;
}

Attestation Attestation::from_local_input(LocalAttestationInput input, std::string attestation_id,
                                          Timestamp now) {
  Attestation row;
  row.attestation_id = std::move(attestation_id);
  // This line and the next copy attesting_key_id and must stay ahead of the line that moves it out
  // of input; after the move they could read an emptied string.
  row.attested_key_id = input.attested_key_id ? std::move(*input.attested_key_id) : input.attesting_key_id;
  row.scrub_key_id = input.attesting_key_id;
  row.attesting_key_id = std::move(input.attesting_key_id);
  row.attestation_type = std::move(input.attestation_type);
  row.weight = input.weight;
  row.asserted_at = now;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(input.attestation_envelope);
  row.scrub_timestamp = now;
  row.subject_key_ids = std::move(input.subject_key_ids);
  row.cohort_scope = std::move(input.cohort_scope);
  // The member default is "federation", so the local tier has to be set explicitly, while
  // cohort_scope comes from the input. The signature and hash texts, never assigned here, stay
  // empty, and promoted_at stays none.
  row.tier = std::string(LOCAL_TIER);
  return row;
}

bool any_recant_or_withdraw_for(std::span<const Attestation> attestations, std::string_view id) {
  // The match is on attested_key_id alone: the attesting key, expiry, tier and envelope play no
  // part. An empty span gives false.
  return std::any_of(attestations.begin(), attestations.end(), [&](const Attestation& a) {
    return (a.attestation_type == "recants" || a.attestation_type == "withdraws") && a.attested_key_id == id;
  });
}

}  // namespace morva::persist::records
