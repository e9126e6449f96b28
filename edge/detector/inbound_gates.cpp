// The gates' rules and their log lines and events; dispatch.cpp decides what a refusal costs.
#include "edge/detector/inbound_gates.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "edge/edge_error.hpp"
#include "edge/inbound_support.hpp"
#include "edge/wire/announcement.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/records/keys/peer_metadata.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <unordered_map>

namespace morva::edge {

namespace rec = persist::records;
using log::LogField;
using log::LogLevel;

EdgeEvent path_event(std::uint8_t kind, ByteView destination_hash, std::string transport_id,
                     std::string peer_key_id, std::uint8_t severity, std::string message) {
  // The hash travels as hex text and the hop count is passed as 0 for every path event, since
  // callers have no parameter for it.
  return EdgeEvent::make(kind, std::move(message), std::move(peer_key_id), hex_encode(destination_hash),
                         std::move(transport_id), 0u, severity);
}

EdgeEvent resource_pressure_event(std::string resource_kind, std::string unit, std::uint8_t severity,
                                  double measurement, std::string message) {
  // A pressure event concerns a resource and not a peer or path, so the four optional slots stay
  // empty; the resource fields are set on the finished event below.
  EdgeEvent e = EdgeEvent::make(EVENT_RESOURCE_PRESSURE, std::move(message), std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, severity);
  e.resource_kind = std::move(resource_kind);
  e.unit = std::move(unit);
  e.measurement = measurement;
  return e;
}

// --- cohort scope -------------------------------------------------------------------------------

std::optional<wire::CohortScope> registered_cohort_scope(
    const persist::federation::FederationDirectory* directory, std::string_view sender) {
  // Every way of not finding a scope ends in the same nullopt, so the caller cannot tell a missing
  // directory from a missing row. check_sender_cohort_scope treats them alike: nothing is
  // registered that could match.
  if (directory == nullptr) return std::nullopt;
  auto row = directory->peer_metadata_for(sender);
  if (!row) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "consumer-side peer_metadata_for failed; treating sender as Public",
                   {LogField("event", "edge.cohort_scope.persist_lookup_failed"),
                    LogField("sender_key_id", sender), LogField("error", row.error().message())});
    return std::nullopt;
  }
  // The order matters: each test guards the dereference in the next. First the lookup may have
  // succeeded without a row, then the row may have no policy_blob, and then the blob may be
  // something other than an object, in which find would have no member to look for.
  if (!row->has_value() || !(*row)->policy_blob || !(*row)->policy_blob->is_object()) return std::nullopt;
  const json::Value* member = (*row)->policy_blob->find("cohort_scope");
  if (member == nullptr) return std::nullopt;
  auto scope = wire::cohort_scope_from_value(*member);
  // A member that does not read counts as no registration and leaves no log line, unlike the
  // failed lookup above.
  if (!scope) return std::nullopt;
  return *scope;
}

bool check_sender_cohort_scope(const wire::EdgeEnvelope& envelope,
                               const persist::federation::FederationDirectory* directory,
                               std::optional<CohortEnforcement> enforcement, EdgeEvents* events) {
  const auto& claimed = envelope.cohort_scope;
  // An absent or Public claim asks for nothing that needs a registration, so it passes without a
  // directory lookup.
  if (!claimed || std::holds_alternative<wire::cohort_scope::Public>(*claimed)) return true;
  const auto registered = registered_cohort_scope(directory, envelope.signing_key_id);
  // The scopes must be equal; there is no ordering by which a wider registration covers a narrower
  // claim. With nothing registered this cannot succeed, so the claim is handled as a violation.
  if (registered && *registered == *claimed) return true;

  // Both texts are built once here because the WarnOnly line and the refusal line below print the
  // same pair.
  const std::string claimed_text = cohort_scope_text(*claimed);
  const std::string registered_text =
      text::debug_optional(registered, [](const wire::CohortScope& s) { return cohort_scope_text(s); });
  if (!enforcement) return true;  // Off
  if (*enforcement == CohortEnforcement::WarnOnly) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "consumer-side cohort_scope violation bypassed (WarnOnly mode)",
                   {LogField("event", "edge.cohort_scope.violation.warn_only"),
                    LogField("enforcement", "warn_only"), LogField("sender_key_id", envelope.signing_key_id),
                    LogField("claimed_scope", claimed_text), LogField("directory_scope", registered_text)});
    // WarnOnly stops at the log line: the pressure event is published only when the envelope is
    // really refused.
    return true;
  }
  log::log_event(
      EDGE_LOG_TARGET, LogLevel::Warn, "consumer-side cohort_scope violation REJECTED",
      {LogField("event", "edge.cohort_scope.violation"), LogField("sender_key_id", envelope.signing_key_id),
       LogField("claimed_scope", claimed_text), LogField("directory_scope", registered_text)});
  // The event's text is fixed, reference included: subscribers match it (log lines cite none).
  if (events != nullptr)
    events->publish(EdgeEvents::Category::Resource,
                    resource_pressure_event("cohort_scope_violation", "count", SEVERITY_WARNING, 1.0,
                                            "cohort_scope violation (MORVAEdge#48-A)"));
  return false;
}

// --- trust short-circuit ------------------------------------------------------------------------

std::optional<double> trust_short_circuit_score(std::string_view sender, const TrustGate& gate) {
  // Past this line the threshold is above 0.0, which is what lets 0.0 stand for "no trust" below:
  // such a score is then under the threshold and drops the envelope.
  if (!gate.enabled || !(gate.threshold > 0.0) || gate.scorer == nullptr) return std::nullopt;
  // Stays 0.0 on any scoring error. Only a Backend error is logged; the other kinds, such as an
  // unknown key, take the same score silently.
  double score = 0.0;
  auto scored = gate.scorer->trust_score(sender, gate.recursion_depth);
  if (scored) {
    score = *scored;
  } else if (std::holds_alternative<persist::federation::TrustScoringError::Backend>(
                 scored.error().payload())) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "trust_score resolver failed; treating as 0.0 (drop if threshold > 0)",
                   {LogField("event", "edge.trust_short_circuit.scoring_error"),
                    LogField("sender_key_id", sender), LogField("error", scored.error().message())});
  }
  // A score that is not a number would pass every comparison: it counts as no trust at all.
  if (std::isnan(score)) score = 0.0;
  // The comparison is strict, so a score equal to the threshold goes on: with a threshold of 0.5,
  // 0.5 passes and 0.49 is dropped.
  if (!(score < gate.threshold)) return std::nullopt;
  log::log_event(
      EDGE_LOG_TARGET, LogLevel::Warn, "inbound envelope dropped — sender trust below threshold",
      {LogField("event", "edge.trust_short_circuit"), LogField("sender_key_id", sender),
       LogField("score", text::debug_f64(score)), LogField("threshold", text::debug_f64(gate.threshold))});
  // This is the score that was compared, so after a scorer error or a NaN the caller receives 0.0.
  // A returned 0.0 still means drop; only nullopt means go on.
  return score;
}

// --- accord-holder gate -------------------------------------------------------------------------

std::optional<wire::RefusalReason> accord_holder_gate(std::string_view body_text,
                                                      const VerifierDirectory& directory, Timestamp now) {
  // Parsing comes first because the priority is inside the body. Until it reads, nobody can say
  // whether the accord rules apply, so a body that fails is refused whatever priority it was meant
  // to have.
  auto announcement = wire::FederationAnnouncement::from_slice(
      ByteView(reinterpret_cast<const std::uint8_t*>(body_text.data()), body_text.size()));
  if (!announcement) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "FederationAnnouncement body parse failed at AccordCarrier gate; refusing",
                   {LogField("error", announcement.error().text())});
    return wire::RefusalReason{wire::refusal_reason::InvalidAccordSignature{}};
  }
  // Announcements of any other priority leave here, with neither their expiry nor their signatures
  // examined by this gate.
  if (announcement->priority != wire::AnnouncementPriority::AccordCarrier) return std::nullopt;
  // The holders' signatures vouch for the accord until its expiry and no longer: an old
  // announcement replayed later carries no authority, however genuine its signatures.
  if (!(now < announcement->expires_at)) {
    // Expiry is exclusive: an announcement whose expires_at equals `now` is already refused.
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "AccordCarrier FederationAnnouncement has expired; refusing",
                   {LogField("expires_at", to_rfc3339(announcement->expires_at))});
    // The same reason is returned for an unreadable body and for signatures that do not verify, so
    // the log line above is what identifies an expiry.
    return wire::RefusalReason{wire::refusal_reason::InvalidAccordSignature{}};
  }

  // A failed listing and an empty one give the same refusal, since neither leaves a key to check
  // against; only the failure is logged.
  auto holders = directory.list_accord_holders();
  if (!holders) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "list_accord_holders failed; treating as NoAccordHoldersConfigured",
                   {LogField("error", holders.error().text())});
    return wire::RefusalReason{wire::refusal_reason::NoAccordHoldersConfigured{}};
  }
  if (holders->empty()) return wire::RefusalReason{wire::refusal_reason::NoAccordHoldersConfigured{}};

  // Built once, as every signature is checked against the same bytes.
  const Bytes signing_bytes = announcement->accord_signing_bytes();
  std::unordered_map<std::string, std::array<std::uint8_t, 32>> by_key;
  // If the directory lists a key_id twice, the later entry's public key is the one used.
  for (const AccordHolderKey& h : *holders) by_key.insert_or_assign(h.key_id, h.ed25519_public_key);
  // A set of key ids, so that one holder cannot fill the quorum alone: two valid signatures from
  // the same key_id give a size of 1, which is below the required 2.
  std::set<std::string> signers;
  for (const wire::AccordSignature& sig : announcement->accord_signatures) {
    auto it = by_key.find(sig.key_id);
    // A signature from an unknown key, or one that fails to verify, is skipped and does not refuse
    // the announcement. Two valid holders are enough even when other entries are bad.
    if (it == by_key.end()) continue;
    if (verify_base64_ed25519(it->second, signing_bytes, sig.signature_ed25519_base64))
      signers.insert(sig.key_id);
  }
  // Capped before the cast, because a larger size would otherwise wrap to a small count.
  const auto found = static_cast<std::uint32_t>(std::min<std::size_t>(signers.size(), 0xFFFF'FFFFu));
  if (found >= ACCORD_SIGNATURES_REQUIRED) return std::nullopt;
  // Separates signatures that were present but all failed from too few good ones. Three entries
  // with none valid give InvalidAccordSignature; no entries give found 0, required 2; one valid
  // entry gives found 1, required 2, even if others failed.
  if (found == 0 && !announcement->accord_signatures.empty())
    return wire::RefusalReason{wire::refusal_reason::InvalidAccordSignature{}};
  return wire::RefusalReason{
      wire::refusal_reason::InsufficientAccordSignatures{found, ACCORD_SIGNATURES_REQUIRED}};
}

std::string_view sub_reason_debug(wire::DelegationRefusalSubReason sub_reason) {
  // Indexed by the enum's numeric value, so the names must stay in the enum's order, and a new
  // sub-reason needs its name added at the matching position.
  static constexpr std::array<std::string_view, 5> NAMES{"NoTrustRoots", "SignerUnreached", "RetractedAtRoot",
                                                         "MissingScope", "SubstrateUnavailable"};
  return NAMES[static_cast<std::size_t>(sub_reason)];
}

std::string refusal_reason_debug(const wire::RefusalReason& reason) {
  // There is one lambda per alternative and no catch-all, so a reason added to the variant does
  // not compile until it gets its text here.
  return std::visit(Overloaded{
                        [](const wire::refusal_reason::InsufficientAccordSignatures& r) {
                          // Doubled braces are fmt's escape for a literal brace, so the output has
                          // single ones.
                          return fmt::format("InsufficientAccordSignatures {{ found: {}, required: {} }}",
                                             r.found, r.required);
                        },
                        [](const wire::refusal_reason::InvalidAccordSignature&) {
                          return std::string("InvalidAccordSignature");
                        },
                        [](const wire::refusal_reason::NoAccordHoldersConfigured&) {
                          return std::string("NoAccordHoldersConfigured");
                        },
                        [](const wire::refusal_reason::DelegationNotAuthorized& r) {
                          return fmt::format(
                              "DelegationNotAuthorized {{ required_scope: {}, sub_reason: {} }}",
                              text::debug_str(r.required_scope), sub_reason_debug(r.sub_reason));
                        },
                    },
                    static_cast<const wire::RefusalReason::variant&>(reason));
}

// --- delegation authority gate ------------------------------------------------------------------

std::optional<wire::DelegationRefusalSubReason> delegation_gate(
    const persist::federation::FederationDirectory* directory, const std::vector<std::string>& trust_roots,
    std::string_view signer, std::uint64_t max_depth) {
  using Sub = wire::DelegationRefusalSubReason;
  // Tested before the roots, so with neither a directory nor roots the answer is
  // SubstrateUnavailable and not NoTrustRoots.
  if (directory == nullptr) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                   "delegation_authority_gate_enabled but no federation_directory wired; refusing",
                   {LogField("event", "edge.delegation_gate.no_directory")});
    return Sub::SubstrateUnavailable;
  }
  if (trust_roots.empty()) return Sub::NoTrustRoots;
  // Matters where size_t is 32 bits wide: a plain cast would turn a max_depth of 4294967296 into
  // 0, while this caps it at the largest depth that fits.
  const auto depth = static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, SIZE_MAX));
  // The failures are only noted during the loop, because a later root may still reach the signer.
  bool missing_scope = false, retracted = false, substrate = false;
  for (const std::string& root : trust_roots) {
    switch (persist::federation::reachable_under_scope_with_reasons(*directory, root, signer,
                                                                    DELEGATION_REQUIRED_SCOPE, depth)) {
      case rec::ReachabilityVerdict::Reachable:
        // One root that reaches the signer is enough: the remaining roots are not asked, and
        // whatever earlier roots reported is dropped.
        return std::nullopt;
      case rec::ReachabilityVerdict::RetractedAtRoot:
        retracted = true;
        break;
      case rec::ReachabilityVerdict::MissingScope:
        missing_scope = true;
        break;
      case rec::ReachabilityVerdict::SubstrateUnavailable:
        log::log_event(EDGE_LOG_TARGET, LogLevel::Warn,
                       "reachable_under_scope_with_reasons returned SubstrateUnavailable verdict",
                       {LogField("event", "edge.delegation_gate.substrate_fault"), LogField("root", root)});
        // A fault at one root does not end the search; it decides the result only if no root
        // reaches the signer and none reports a missing scope or a retraction.
        substrate = true;
        break;
      // These set no flag, so when every root ends here the result is the final SignerUnreached.
      case rec::ReachabilityVerdict::SignerUnreached:
      case rec::ReachabilityVerdict::NoTrustRoots:
        break;
    }
  }
  // The rank is fixed and does not depend on the order of the roots: if one reports a retraction
  // and another a missing scope, the result is MissingScope either way round.
  if (missing_scope) return Sub::MissingScope;
  if (retracted) return Sub::RetractedAtRoot;
  if (substrate) return Sub::SubstrateUnavailable;
  return Sub::SignerUnreached;
}

}  // namespace morva::edge
