// The inbound pipeline's gates as functions over their inputs: the consumer-side cohort-scope
// gate, the trust short-circuit, the accord-holder gate of federation announcements and the
// delegation authority gate. Each logs its own lines (target "morva_edge::edge") and says
// whether the envelope goes on; the pipeline (dispatch.hpp) decides what a refusal costs.
//
// Every gate fails closed: a gate that is on but has no directory refuses; a trust score that is
// not a number counts as 0.0; an announcement whose body does not read is refused; a directory
// failure refuses.
#pragma once

#include "edge/edge_config.hpp"
#include "edge/events.hpp"
#include "edge/verify.hpp"
#include "edge/wire/edge_enums.hpp"
#include "edge/wire/envelope.hpp"
#include "edge/wire/scope.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge {

inline constexpr std::string_view EDGE_LOG_TARGET = "morva_edge::edge";

// The edge's event kinds the pipeline publishes.
inline constexpr std::uint8_t EVENT_PATH_DISCOVERED = 2;
inline constexpr std::uint8_t EVENT_PATH_LOST = 3;
inline constexpr std::uint8_t EVENT_RESOURCE_PRESSURE = 11;
inline constexpr std::uint8_t SEVERITY_INFO = 0;
inline constexpr std::uint8_t SEVERITY_WARNING = 1;

// A path event: `detail` the destination hash in hex, `extra` the transport, `code` the hops.
[[nodiscard]] EdgeEvent path_event(std::uint8_t kind, ByteView destination_hash, std::string transport_id,
                                   std::string peer_key_id, std::uint8_t severity, std::string message);
[[nodiscard]] EdgeEvent resource_pressure_event(std::string resource_kind, std::string unit,
                                                std::uint8_t severity, double measurement,
                                                std::string message);

// --- cohort scope -------------------------------------------------------------------------------

// The scope the directory registers for `sender`: its peer row's policy_blob "cohort_scope";
// none when there is no directory, no row, no such member or one that does not read (a failed
// lookup is logged and also gives none).
[[nodiscard]] std::optional<wire::CohortScope> registered_cohort_scope(
    const persist::federation::FederationDirectory* directory, std::string_view sender);

// true: go on. A claimed scope narrower than public must equal the registered one; a violation
// under Strict (the default) refuses, WarnOnly logs, Off (no enforcement) is silent.
[[nodiscard]] bool check_sender_cohort_scope(const wire::EdgeEnvelope& envelope,
                                             const persist::federation::FederationDirectory* directory,
                                             std::optional<CohortEnforcement> enforcement,
                                             EdgeEvents* events);

// --- trust short-circuit ------------------------------------------------------------------------

struct TrustGate {
  const persist::federation::TrustScoring* scorer = nullptr;
  double threshold = 0.0;
  bool enabled = true;
  std::uint8_t recursion_depth = 0;
};

// The score below the threshold that drops the envelope, or none (go on). Runs only when
// enabled, the threshold is above 0.0 and a scorer is present; an unknown key, a scorer failure
// and a score that is not a number all count as 0.0.
[[nodiscard]] std::optional<double> trust_short_circuit_score(std::string_view sender, const TrustGate& gate);

// --- accord-holder gate -------------------------------------------------------------------------

inline constexpr std::uint32_t ACCORD_SIGNATURES_REQUIRED = 2;

// For a FederationAnnouncement body: none when it goes on (not accord_carrier, or unexpired at
// `now` with at least two distinct holders' valid signatures), else the refusal reason. A body
// that does not read, and one whose expires_at is not after `now`, are refused as
// InvalidAccordSignature (nothing in the first can be checked; the signatures of the second no
// longer hold).
[[nodiscard]] std::optional<wire::RefusalReason> accord_holder_gate(std::string_view body_text,
                                                                    const VerifierDirectory& directory,
                                                                    Timestamp now);

// "InsufficientAccordSignatures { found: 1, required: 2 }", "InvalidAccordSignature", ...
[[nodiscard]] std::string refusal_reason_debug(const wire::RefusalReason& reason);

// --- delegation authority gate ------------------------------------------------------------------

inline constexpr std::string_view DELEGATION_REQUIRED_SCOPE = "message_io";

// For an OpaqueRequest or OpaqueEvent with the gate on: none when some root reaches `signer`
// under "message_io", else the sub-reason (no roots; across roots a missing scope, then a
// retraction, then a substrate fault, else unreached). No directory refuses with
// SubstrateUnavailable.
[[nodiscard]] std::optional<wire::DelegationRefusalSubReason> delegation_gate(
    const persist::federation::FederationDirectory* directory, const std::vector<std::string>& trust_roots,
    std::string_view signer, std::uint64_t max_depth);

// "NoTrustRoots", "SignerUnreached", ...
[[nodiscard]] std::string_view sub_reason_debug(wire::DelegationRefusalSubReason sub_reason);

}  // namespace morva::edge
