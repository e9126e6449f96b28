// Scores-dimension, consent-record and local-tier admission rules. The steps of each rule run in
// a fixed order and the first refusal ends it; later steps of validate_scores_dimension see the
// trimmed dimension.
#include "persist/records/attestations/scores_dimension.hpp"

#include "base/ascii.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <algorithm>

namespace morva::persist::records {
namespace {

constexpr std::string_view CANONICAL_BINDING_PREFIX = "identity:canonical_binding:";
constexpr std::string_view SELF_DECLARED_LEVEL = "age_self_declared:level";

// Changes only the bytes A to Z. Bytes of multi-byte UTF-8 characters lie outside that range and
// pass through, so the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Callers in this file pass string literals as the reason, so the view stays valid however long
// the error is kept.
federation::Error rejected(std::string dimension, std::string_view reason) {
  return federation::DimensionRejected{std::move(dimension), reason};
}

federation::Error invalid(std::string text) { return federation::InvalidArgument{std::move(text)}; }

}  // namespace

std::vector<ReservedNamespace> reserved_dimension_namespaces() {
  // No prefix here is the start of another, so at most one entry can match a dimension. An entry
  // that overlaps another would make the order matter, because the lookup stops at the first
  // match. The closing colon keeps a name such as "systemic:v1" out of "system:".
  return {
      {"system:", {"substrate_persist"}},
      {"audit_chain:", {"substrate_persist"}},
      {"corpus_health:", {"substrate_persist"}},
      {"identity_continuity:", {"substrate_persist"}},
      {"federation_directory:", {"substrate_persist"}},
      {"transparency_log:cosigned:", {"witness"}},
      {"content_rating:", {"trusted_publisher"}},
      {"content_class:", {"substrate_persist"}},
      {"cw_class:", {"substrate_persist"}},
      {"age_assurance:", {"witness"}},
  };
}

DimensionAdmissionPolicy DimensionAdmissionPolicy::standard() {
  // The stems must be lower case, because validate_scores_dimension looks for them in a
  // lower-cased copy of the dimension. The records:: qualifier is needed too: inside this member
  // function the bare name would find the data member of the same name instead of the free
  // function.
  return {
      .morally_charged_stems = {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious",
                                "lies"},
      .reserved_dimension_namespaces = records::reserved_dimension_namespaces(),
      .require_version_segment = true,
      .verify_dimensions_exact_only = false,
  };
}

bool has_version_segment(std::string_view d) {
  // Each colon starts a new attempt, so one failed segment does not end the search. In "a:v2b:v1"
  // the digits after the first colon stop at 'b', and the second colon then finds v1. Text before
  // the first colon is not considered, so a plain "v2" has no version segment.
  for (std::size_t colon = d.find(':'); colon != std::string_view::npos; colon = d.find(':', colon + 1)) {
    std::size_t i = colon + 1;
    if (i >= d.size() || d[i] != 'v') continue;
    // The increment steps over the 'v'. If no digit follows, i stays equal to digits_start, which
    // is how "a:v" and "a:v:b" are turned down.
    const std::size_t digits_start = ++i;
    while (i < d.size() && is_ascii_digit(d[i])) ++i;
    if (i > digits_start && (i == d.size() || d[i] == ':')) return true;
  }
  return false;
}

bool is_verify_attestation_dimension(bool exact_only, std::string_view d) {
  if (d == "attestation:self_verify" || d == "attestation:hardware_rooted" ||
      d == "attestation:agent_integrity")
    return true;
  // The three exact names above hold under either setting; the flag switches off only the numbered
  // form below.
  if (exact_only) return false;
  constexpr std::string_view prefix = "attestation:l";
  if (!d.starts_with(prefix)) return false;
  const std::string_view rest = d.substr(prefix.size());
  const std::size_t colon = rest.find(':');
  // For "attestation:l3:tpm" the rest is "3:tpm" and the colon is at 1. A colon at 0 means there
  // are no digits and must be refused here, because all_of over an empty range returns true. A
  // colon in last place means nothing follows the level.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_ascii_digit);
}

std::expected<void, federation::Error> validate_scores_dimension(const DimensionAdmissionPolicy& policy,
                                                                 std::string_view attestation_type,
                                                                 const std::optional<std::string>& dimension,
                                                                 std::string_view identity_type) {
  if (attestation_type != "scores") return {};
  // An absent dimension and a blank one both end up empty and get the same refusal. From here on
  // the checks and the refusals use this trimmed copy; the caller's string is left as it was.
  const std::string d(
      text::trim_unicode_white_space(dimension ? std::string_view(*dimension) : std::string_view()));
  if (d.empty()) return std::unexpected(rejected("", "empty_or_missing_dimension"));

  if (d.starts_with("accord:") && identity_type != "accord_holder")
    return std::unexpected(federation::AccordDimensionRequiresAccordHolder{d, std::string(identity_type)});

  const auto reserved =
      std::find_if(policy.reserved_dimension_namespaces.begin(), policy.reserved_dimension_namespaces.end(),
                   [&](const ReservedNamespace& ns) { return d.starts_with(ns.prefix); });
  if (reserved != policy.reserved_dimension_namespaces.end() &&
      std::find(reserved->required.begin(), reserved->required.end(), identity_type) ==
          reserved->required.end()) {
    // A sorted copy makes the refusal read the same whatever the order in the policy table, which
    // is const here and must not be reordered.
    std::vector<std::string> required = reserved->required;
    std::sort(required.begin(), required.end());
    return std::unexpected(federation::ReservedPrefixEmitterMismatch{d, reserved->prefix, std::move(required),
                                                                     std::string(identity_type)});
  }

  // Matches the level itself or anything below it after a colon, so "age_self_declared:band:v1"
  // passes. No identity type is exempt. The index is in range: the equality test has already dealt
  // with the equal length, so a string with this prefix has at least one more character.
  if (d == SELF_DECLARED_LEVEL ||
      (d.starts_with(SELF_DECLARED_LEVEL) && d[SELF_DECLARED_LEVEL.size()] == ':'))
    return std::unexpected(rejected(d, "self_declared_level_reserved"));

  // A stem counts anywhere in the text, even inside another word: "devil:v1" contains "evil" and
  // "supplies:v1" contains "lies". Passing the namespace rule gives no exemption, so
  // "system:harm:v1" is refused even from substrate_persist.
  const std::string lowered = ascii_lower(d);
  for (const std::string& stem : policy.morally_charged_stems)
    if (lowered.find(stem) != std::string::npos) return std::unexpected(rejected(d, "morally_charged_stem"));

  if (!policy.require_version_segment) return {};
  // Any one of the three forms is enough; the optional from strip_canonical_binding_prefix counts
  // as true when a target follows the prefix. As this test comes last, the unversioned forms have
  // still met the stem rule: "attestation:l3:harm" does not get this far.
  if (has_version_segment(d) || is_verify_attestation_dimension(policy.verify_dimensions_exact_only, d) ||
      strip_canonical_binding_prefix(d))
    return {};
  return std::unexpected(rejected(d, "missing_version_segment"));
}

std::expected<std::string, federation::Error> require_consent_string(const json::Value& envelope,
                                                                     std::string_view member) {
  // A non-object envelope, a missing member, a non-string and a blank string all lead to the same
  // refusal. Trimming serves only the blank test, and the text is returned with its spaces.
  const json::Value* value = envelope.is_object() ? envelope.as_object().find(member) : nullptr;
  if (value != nullptr && value->is_string() && !text::trim_unicode_white_space(value->as_string()).empty())
    return std::string(value->as_string());
  return std::unexpected(invalid("consent_record requires a non-empty string '" + std::string(member) +
                                 "' (VUQ §5.6.8.7 admission rule 1)"));
}

std::expected<void, federation::Error> validate_consent_record(std::string_view attestation_type,
                                                               const json::Value& envelope,
                                                               std::string_view tier) {
  const json::Value* kind = envelope.is_object() ? envelope.as_object().find("subject_kind") : nullptr;
  // Anything that is not exactly a consent record is admitted here at once, whatever its type or
  // tier.
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "consent_record") return {};
  // The carrier is checked before the members, so a record with the wrong type gets this refusal
  // even if its members are missing too.
  if (attestation_type != "scores")
    return std::unexpected(
        invalid("consent_record subject_kind must ride attestation_type='scores' (VUQ §5.6.8.7), got '" +
                std::string(attestation_type) + "'"));
  // The order of these three checks decides which member is named when several are missing. Only
  // the stance is kept, because the rules below need its text.
  MORVA_TRY(require_consent_string(envelope, "subject_key_id"));
  auto stance = require_consent_string(envelope, "stance");
  MORVA_TRY(stance);
  MORVA_TRY(require_consent_string(envelope, "asserted_at"));
  // The stance is compared untrimmed, so " granted" passes the non-empty check and is refused
  // here.
  if (!is_consent_stance(*stance))
    return std::unexpected(
        invalid("consent_record stance '" + *stance +
                "' is not in the closed set {granted, revoked, expired} (VUQ §5.6.8.7 admission rule 2)"));
  // "expired" belongs to the closed set and so gets past the test above; it needs a refusal of its
  // own, which applies at every tier.
  if (*stance == "expired")
    return std::unexpected(
        invalid("consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT "
                "assert it (VUQ "
                "§5.6.8.7 admission rule 2)"));
  if (*stance == "revoked" && tier == "local")
    return std::unexpected(
        invalid("a consent_record with stance 'revoked' is NOT local-tier-eligible (VUQ §10.1.3 / §5.6.8.7 "
                "admission rule 3): "
                "it carries subject revocation authority — it must be federation-tier (hybrid-signed) or "
                "promoted within the "
                "§10.1.3 bounded window"));
  return {};
}

std::expected<void, federation::Error> check_local_tier_eligible(std::string_view attestation_type,
                                                                 const std::optional<std::string>& dimension,
                                                                 std::string_view writer_key_id,
                                                                 std::span<const std::string> subject_key_ids,
                                                                 std::string_view cohort_scope) {
  if (cohort_scope != "self")
    return std::unexpected(
        invalid("local-tier attestations must be cohort_scope='self' (private to the producing occurrence "
                "until promotion; "
                "VUQ §10.1.5 tier read-gate, AV-59) — got '" +
                std::string(cohort_scope) + "'"));
  if (dimension && dimension->starts_with("capacity:"))
    return std::unexpected(
        invalid("capacity:* attestations are ineligible for the local tier (VUQ §7.5 anti-Goodhart, AV-62): "
                "capacity is "
                "third-party-attested — federation-tier, signed, attesting_key_id != attested_key_id"));
  // There are two ways to revoke: the type "withdraws", whatever its dimension, or a dimension
  // that starts with "consent:state:revoked", whatever its type.
  const bool revokes =
      attestation_type == "withdraws" || (dimension && dimension->starts_with("consent:state:revoked"));
  // Only a writer who is also a subject is refused. With the writer "writer", a "withdraws" row
  // over the subjects {"subject"} passes, while one over {"subject", "writer"} does not.
  if (revokes &&
      std::find(subject_key_ids.begin(), subject_key_ids.end(), writer_key_id) != subject_key_ids.end())
    return std::unexpected(
        invalid("a subject-side revocation (the writer is a member of subject_key_ids) is NOT "
                "local-tier-eligible (VUQ "
                "§10.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window"));
  return {};
}

// The bare prefix gives nullopt, not an empty string, so a returned target has at least one
// character. validate_scores_dimension relies on this to refuse a binding that names no target.
std::optional<std::string> strip_canonical_binding_prefix(std::string_view dimension) {
  if (!dimension.starts_with(CANONICAL_BINDING_PREFIX) || dimension.size() == CANONICAL_BINDING_PREFIX.size())
    return std::nullopt;
  return std::string(dimension.substr(CANONICAL_BINDING_PREFIX.size()));
}

}  // namespace morva::persist::records
