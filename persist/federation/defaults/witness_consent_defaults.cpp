// Slots 108, 109 and 111: the wholeness-witness equivocation check and the two consent answers,
// written once over the directory's own listings (slots 9, 106, 110) and its hard-case log
// (slot 103).
//
// Invariants: every listing error ends the operation unchanged; hard cases recorded before a
// failure stay recorded. Event ids are functions of what a case is about (peer, epoch and roots;
// kind, target and revocation second), so a repeated check records nothing new. A target's
// deletion promise and its report that the deletion is done count only when the target attested
// them itself: anyone may attest about a key, and a third party must not lengthen a deadline or
// suppress a breach.
// Not here: the corpus and revocation storage (each backend's), the picks (consent_rules.hpp) and
// the witness grouping (witness_comparison.hpp).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/consent_rules.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/federation/witness_comparison.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::persist::federation {
namespace {

using records::Attestation;
using records::HardCaseEvent;

constexpr std::string_view CONSENT_SLA_BREACH = "consent_sla_breach";
constexpr std::string_view PROMOTION_OVERDUE = "consent_revocation_promotion_overdue";
constexpr std::string_view GRANTED_PREFIX = "consent:state:granted";
constexpr std::string_view REVOKED_PREFIX = "consent:state:revoked";
constexpr std::string_view EXPIRED_PREFIX = "consent:state:expired";
constexpr std::string_view DELETION_COMPLETE_PREFIX = "consent:deletion_complete";
constexpr std::uint64_t SECONDS_PER_DAY = 86'400;
// The longest window a signed 64-bit count of milliseconds holds; a longer one compares as a day.
constexpr std::uint64_t MAX_WINDOW_SECS = 9'223'372'036'854'775;
constexpr std::uint32_t MAX_WINDOW_NANOS = 807'000'000;

Duration comparable_window(Duration window) {
  if (window.secs > MAX_WINDOW_SECS || (window.secs == MAX_WINDOW_SECS && window.nanos > MAX_WINDOW_NANOS))
    return Duration::from_secs(SECONDS_PER_DAY);
  return window;
}

std::string offset_text(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_offset); }

HardCaseEvent consent_case(std::string_view kind, const Attestation& revocation, json::Object detail,
                           Timestamp now) {
  HardCaseEvent event;
  event.event_id =
      fmt::format("{}:{}:{}", kind, revocation.attested_key_id, revocation.asserted_at.unix_seconds());
  event.kind = std::string(kind);
  event.target_key_id = revocation.attested_key_id;
  event.subject_key_id = revocation.attesting_key_id;
  event.detail = json::Value(std::move(detail));
  event.emitted_at = now;
  return event;
}

bool has_dimension_prefix(const Attestation& attestation, std::string_view prefix) {
  const auto dimension = consent_dimension(attestation);
  return dimension && dimension->starts_with(prefix);
}

std::optional<std::uint32_t> sla_days(const Attestation& attestation) {
  const auto dimension = consent_dimension(attestation);
  if (!dimension) return std::nullopt;
  return records::consent_deletion_sla_parse(*dimension);
}

// The time a record's owner gave it: the signed one, or the row's own for this node's local tier
// (its own clock); none for a federation record whose owner signed no time, which orders nothing.
std::optional<Timestamp> owners_time(const Attestation& attestation) {
  if (attestation.tier != records::DEFAULT_TIER) return attestation.asserted_at;
  return signed_asserted_at(attestation);
}

// Whether the record is about its row's subject by its owner's word: this node's own local rows,
// or a federation record that signs its subject.
bool about_its_subject(const Attestation& attestation) {
  return attestation.tier != records::DEFAULT_TIER || signs_subject(attestation);
}

// The governing SLA among the target's own attestations: the latest asserted, ties to the later.
std::optional<DeletionSlaPick> governing_sla(std::span<const Attestation> own) {
  auto first =
      std::find_if(own.begin(), own.end(), [](const Attestation& a) { return sla_days(a).has_value(); });
  if (first == own.end()) return std::nullopt;
  const DeletionSlaPick seed{signed_order_time(*first), *sla_days(*first)};
  return fold_deletion_sla(std::span<const Attestation>(std::next(first), own.end()), seed);
}

// The breach case of one revocation, when the target's promised deadline has passed undone.
std::optional<HardCaseEvent> sla_breach(const Attestation& revocation, std::span<const Attestation> own,
                                        Timestamp now) {
  const std::optional<DeletionSlaPick> sla = governing_sla(own);
  if (!sla) return std::nullopt;
  // A revocation about nobody its owner named, or at a time its owner did not sign, sets no
  // deadline for anyone: a relay would choose both.
  const std::optional<Timestamp> revoked_at = owners_time(revocation);
  if (!about_its_subject(revocation) || !revoked_at) return std::nullopt;
  // A deadline past the representable range is never due.
  const std::optional<Timestamp> deadline =
      revoked_at->checked_add(Duration::from_secs(std::uint64_t{sla->days} * SECONDS_PER_DAY));
  if (!deadline) return std::nullopt;
  // Done after the revocation by the time its owner signed (an unsigned one cannot show it).
  const bool complete = std::any_of(own.begin(), own.end(), [&](const Attestation& a) {
    const std::optional<Timestamp> done_at = owners_time(a);
    return has_dimension_prefix(a, DELETION_COMPLETE_PREFIX) && done_at && *done_at > *revoked_at;
  });
  if (complete || !(now > *deadline)) return std::nullopt;
  return consent_case(CONSENT_SLA_BREACH, revocation,
                      json::Object{{"deadline", json::Value(offset_text(*deadline))},
                                   {"revocation_at", json::Value(offset_text(*revoked_at))},
                                   {"sla_days", json::Value(sla->days)}},
                      now);
}

// The overdue case of a local revocation older than the window that nobody promoted.
std::optional<HardCaseEvent> promotion_overdue(const Attestation& revocation, Duration window,
                                               std::uint64_t window_secs_given, Timestamp now) {
  if (revocation.tier == records::DEFAULT_TIER || revocation.promoted_at) return std::nullopt;
  const std::optional<Duration> age = now.duration_since(revocation.asserted_at);
  if (!age || !(*age > window)) return std::nullopt;
  return consent_case(PROMOTION_OVERDUE, revocation,
                      json::Object{{"promotion_window_secs", json::Value(window_secs_given)},
                                   {"revocation_at", json::Value(offset_text(revocation.asserted_at))}},
                      now);
}

}  // namespace

auto FederationDirectory::detect_witness_equivocation(std::string_view peer_id, Timestamp detected_at) const
    -> Result<WitnessClassification> {
  auto rows = list_wholeness_witnesses_for_peer(peer_id);
  MORVA_TRY(rows);
  auto classified = decode_witness_rows(*rows);
  if (!classified)
    return std::unexpected(Error(records::federation::WitnessAdmit{std::move(classified.error())}));
  if (const auto* found = std::get_if<WitnessClassification::Equivocating>(&classified->result)) {
    for (const verify::WitnessEquivocation& equivocation : found->records)
      MORVA_TRY(record_hard_case(compare_witnesses(equivocation, detected_at)));
  }
  return std::move(*classified);
}

auto FederationDirectory::consent_state(std::string_view target_key_id, std::string_view subject_key_id,
                                        Timestamp at) const -> Result<std::optional<ConsentState>> {
  auto listed = list_attestations_for(target_key_id);
  MORVA_TRY(listed);
  AttestationCursor cursor{std::move(*listed)};
  auto first = filter_by_dimension(cursor, subject_key_id, at);
  if (!first) return std::optional<ConsentState>();
  const Timestamp first_asserted = signed_order_time(*first);
  const ConsentPick pick =
      filter_consent_state(cursor, ConsentPick{first_asserted, std::move(*first)}, subject_key_id, at);
  // Any other "consent:state:" text still masks the older candidates.
  if (has_dimension_prefix(pick.attestation, GRANTED_PREFIX)) return std::optional(ConsentState::Granted);
  if (has_dimension_prefix(pick.attestation, REVOKED_PREFIX)) return std::optional(ConsentState::Revoked);
  if (has_dimension_prefix(pick.attestation, EXPIRED_PREFIX)) return std::optional(ConsentState::Expired);
  return std::optional<ConsentState>();
}

auto FederationDirectory::check_consent_sla(Timestamp now, Duration promotion_window) const
    -> Result<ConsentSlaReport> {
  const Duration window = comparable_window(promotion_window);
  auto revocations = list_consent_revocations(std::nullopt);
  MORVA_TRY(revocations);
  ConsentSlaReport report;
  report.revocations_examined = revocations->size();
  for (const Attestation& revocation : *revocations) {
    const std::string& target = revocation.attested_key_id;
    auto about_target = list_attestations_for(target);
    MORVA_TRY(about_target);
    std::vector<Attestation> own;
    for (Attestation& a : *about_target)
      if (a.attesting_key_id == target) own.push_back(std::move(a));

    if (auto breach = sla_breach(revocation, own, now)) {
      MORVA_TRY(record_hard_case(std::move(*breach)));
      ++report.sla_breaches;
    }
    if (auto overdue = promotion_overdue(revocation, window, promotion_window.secs, now)) {
      MORVA_TRY(record_hard_case(std::move(*overdue)));
      ++report.promotions_overdue;
    }
  }
  return report;
}

}  // namespace morva::persist::federation
