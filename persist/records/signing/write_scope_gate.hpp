// The small pure checks shared by directory writes and trace ingest: the write-path cohort-scope
// gate and the writer it judges (`WriterMemberships`), the closed value sets (cohort-scope kinds,
// device classes, observed regions, consent stances), the clock-skew bound on `asserted_at`, readers of the
// `scope`, `dimension` and `sub_delegation` members of envelope JSON, and comma-list and whitespace helpers.
//
// Invariants: set membership is exact byte comparison (no trimming, no case folding); a refusal
// carries the offending text unchanged.
// Not here: logging and counting of gate refusals (the callers do it), directory lookups that
// fill a `WriterMemberships`, the read predicate (persist/store/analytics/cohort_scope.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/read_scope_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct KeyRecord;
struct Family;
struct Community;

// The writer or reader of a cohort-scoped operation: the occurrence key that acts, the identity
// it resolves to (the occurrence key itself when it resolves to none) and that identity's
// families and communities as ordered sets (ascending byte order, no duplicates).
struct WriterMemberships {
  WriterMemberships() = default;
  WriterMemberships(std::string occurrence_key_id, std::string identity_key_id,
                    const std::vector<std::string>& family_key_ids,
                    const std::vector<std::string>& community_key_ids)
      : occurrence_key_id(std::move(occurrence_key_id)),
        identity_key_id(std::move(identity_key_id)),
        family_key_ids(family_key_ids.begin(), family_key_ids.end()),
        community_key_ids(community_key_ids.begin(), community_key_ids.end()) {}
  // From the identity's groups as the directory lists them: each contributes its key id only.
  [[nodiscard]] static WriterMemberships from_groups(std::string occurrence_key_id,
                                                     std::string identity_key_id,
                                                     const std::vector<Family>& families,
                                                     const std::vector<Community>& communities);

  std::string occurrence_key_id;
  std::string identity_key_id;
  std::set<std::string> family_key_ids;
  std::set<std::string> community_key_ids;

  friend bool operator==(const WriterMemberships&, const WriterMemberships&) = default;
};

// May `writer` place a row of kind `cohort_scope` with target `cohort_target_id`?
//   public kinds (species, biosphere, federation, affiliations): yes, whatever the target;
//   self: only into the writer's own scope — the target must be absent (the writer is meant) or
//         equal its identity or occurrence key, else WrongIdentity; callers that want a row
//         targeted at the identity must fill `identity_key_id` for `self` writes too;
//   family / community: the target must be present and among the writer's families /
//         communities, else NoFamilyMembership / NoCommunityMembership;
//   anything else (the empty text, "Family"): InvalidCohortScope carrying the text.
[[nodiscard]] std::expected<void, ReadScopeError> write_scope_gate(
    const WriterMemberships& writer, std::string_view cohort_scope,
    const std::optional<std::string>& cohort_target_id);

// Closed-set checks; each refuses with its federation::Error variant carrying the text as given.
[[nodiscard]] std::expected<void, federation::Error> validate_cohort_scope_kind(
    std::string_view cohort_scope);
[[nodiscard]] std::expected<void, federation::Error> validate_device_class(std::string_view device_class);
[[nodiscard]] std::expected<void, federation::Error> validate_observed_region(
    std::string_view observed_region);
[[nodiscard]] bool is_cohort_scope_kind(std::string_view text);
[[nodiscard]] bool is_consent_stance(std::string_view text);

// `asserted_at` may lie at most 300 seconds after `now` (exactly 300 passes); otherwise
// ClockSkewViolation with both times in the "+00:00" RFC 3339 form.
[[nodiscard]] std::expected<void, federation::Error> check_not_future_dated(Timestamp asserted_at,
                                                                            Timestamp now);

// Envelope readers. A value that is not an object behaves as an object without members.
[[nodiscard]] std::optional<std::string> envelope_dimension(const json::Value& envelope);
// `scope` as a set: a string gives one element, an array its string elements; else empty.
[[nodiscard]] std::set<std::string> delegation_scope_from_envelope(const json::Value& envelope);
[[nodiscard]] bool envelope_scope_contains(const json::Value& envelope, std::string_view scope);
[[nodiscard]] bool envelope_sub_delegation(const json::Value& envelope);
// A string member unchanged; an array member's string elements joined with "," in array order
// (none when it holds no string); nothing otherwise.
[[nodiscard]] std::optional<std::string> json_member_as_text_list(const json::Value& value,
                                                                  std::string_view member);
// Non-empty, and every member begins with "infra:".
[[nodiscard]] bool all_infra_scopes(const std::set<std::string>& scopes);

// Runs of ASCII white space become one space; leading white space and a trailing space dropped.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);
// True when one segment of `list` split at "," (untrimmed) equals `token`.
[[nodiscard]] bool csv_contains(std::string_view list, std::string_view token);
// The segments of `list` split at every ",", in order, empty segments kept.
[[nodiscard]] std::vector<std::string> split_commas(std::string_view list);

}  // namespace morva::persist::records
